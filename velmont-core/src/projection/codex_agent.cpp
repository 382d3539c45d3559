/*
 * Turns a Markdown agent into TOML text. to_toml calls parse, which splits the text at its front
 * matter, looks up name and description there and trims the body into the instructions; each value
 * then passes through toml_string. That scans the value with shape_of, tries the delimiters in a
 * fixed order and falls back to escaped_basic when the value fits between none of them unchanged.
 * Nothing is kept between calls.
 */
#include "projection/codex_agent.hpp"

#include <cstdio>
#include <vector>

#include "base/front_matter.hpp"
#include "base/text_trim.hpp"

namespace velmont_core::codex_agent {

namespace {

using text_trim::trim;


// Tab and LF are ordinary text; CR, the other C0 characters and DEL need
// escapes.
bool is_control(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20;
    // the cast keeps it ordinary text.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t' && c != '\n') || b == 0x7F;
}

struct Shape {
    bool control = false;
    bool lf = false;
    bool dquote = false;
    bool squote = false;
    bool backslash = false;
    bool dquote_run3 = false;
    bool squote_run3 = false;
};

// Runs are counted apart from single quotes: ""a" holds three double quotes, but the run restarts
// at the a, so dquote_run3 stays false.
Shape shape_of(std::string_view s) {
    Shape sh;
    int dq = 0, sq = 0;
    for (char c : s) {
        if (is_control(c)) sh.control = true;
        if (c == '\n') sh.lf = true;
        if (c == '\\') sh.backslash = true;
        if (c == '"') {
            sh.dquote = true;
            if (++dq >= 3) sh.dquote_run3 = true;
        } else {
            dq = 0;
        }
        if (c == '\'') {
            sh.squote = true;
            if (++sq >= 3) sh.squote_run3 = true;
        } else {
            sq = 0;
        }
    }
    return sh;
}

std::string escaped_basic(std::string_view s, bool multi_line) {
    std::string out = multi_line ? "\"\"\"\n" : "\"";
    int quotes = 0;  // unescaped double quotes just written
    for (char c : s) {
        if (c == '"') {
            // A third quote in a row would close a multi-line string, so it is escaped and the
            // count restarts: five quotes come out as ""\""".
            if (!multi_line || quotes == 2) {
                out += "\\\"";
                quotes = 0;
            } else {
                out.push_back('"');
                ++quotes;
            }
            continue;
        }
        quotes = 0;
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += multi_line ? "\n" : "\\n"; break;
            default:
                if (is_control(c)) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out += multi_line ? "\"\"\"" : "\"";
    return out;
}

std::string delimited(std::string_view delim, std::string_view s, bool lf) {
    std::string out(delim);
    // TOML drops a newline right after a multi-line delimiter, so this one adds nothing and
    // protects a newline the value itself starts with.
    if (lf) out.push_back('\n');
    out += s;
    out += delim;
    return out;
}

}  // namespace

SplitMarkdown split(std::string_view text) {
    if (text.size() >= 4 && text.starts_with("---\n")) {
        std::string_view rest = text.substr(4);
        if (auto m = rest.find("\n---\n"); m != std::string_view::npos)
            return {rest.substr(0, m), rest.substr(m + 5)};
        // A closing --- with no newline after it, as at the end of the text, still ends the front
        // matter.
        if (auto m = rest.find("\n---"); m != std::string_view::npos)
            return {rest.substr(0, m), text_trim::trim_start(rest.substr(m + 4))};
    }
    return {std::nullopt, text};
}

std::optional<std::string> field(std::string_view front_matter, std::string_view key) {
    auto lines = front_matter::lines(front_matter);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto rest = front_matter::value_of(lines[i], key);
        if (!rest) continue;
        std::string value(trim(*rest));
        for (std::size_t k = i + 1; k < lines.size(); ++k) {
            std::string_view next = lines[k];
            // A blank or unindented line ends the value, so the next key is not drawn in.
            if (text_trim::is_blank(next) || !text_trim::starts_with_space(next)) break;
            if (!value.empty()) value.push_back(' ');
            value += trim(next);
        }
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

CodexAgent parse(std::string_view markdown, std::string_view fallback_name) {
    SplitMarkdown parts = split(markdown);
    CodexAgent agent;
    std::optional<std::string> name;
    if (parts.front_matter) {
        name = field(*parts.front_matter, "name");
        agent.description = field(*parts.front_matter, "description").value_or("");
    }
    // An empty name counts as a missing one.
    agent.name = name && !name->empty() ? *name : std::string(fallback_name);
    agent.developer_instructions = std::string(trim(parts.body));
    return agent;
}

std::string toml_string(std::string_view s) {
    Shape sh = shape_of(s);
    if (!sh.dquote && !sh.backslash && !sh.lf && !sh.control) return delimited("\"", s, false);
    if (!sh.control && !sh.lf && !sh.squote) return delimited("'", s, false);
    // A backslash would start an escape here, so such a value goes on to the literal form: C:\it's
    // becomes '''C:\it's'''.
    if (!sh.control && !sh.backslash && !sh.dquote_run3) return delimited("\"\"\"", s, sh.lf);
    if (!sh.control && !sh.squote_run3) return delimited("'''", s, sh.lf);
    // Reached with a control character, or with three single quotes in a row beside a backslash or
    // three double quotes in a row.
    return escaped_basic(s, sh.lf);
}

std::string to_toml(std::string_view markdown, std::string_view fallback_name) {
    CodexAgent a = parse(markdown, fallback_name);
    std::string out;
    out += "name = " + toml_string(a.name) + "\n";
    out += "description = " + toml_string(a.description) + "\n";
    out += "developer_instructions = " + toml_string(a.developer_instructions) + "\n";
    return out;
}

}  // namespace velmont_core::codex_agent
