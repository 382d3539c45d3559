/*
 * Turns the text of an mcp.json into a checked McpManifest or into one error with a kind and a
 * message. load_manifest reads the file and passes the text to parse_manifest, which gets a
 * RawManifest from read_raw and then applies the rules that need more than the JSON shape. Schema
 * comes first, then name, env and the fields of the chosen transport. Failures travel back as
 * std::expected, and the order of the checks decides which error a manifest with several faults
 * shows.
 */
#include "library/mcp.hpp"

#include <cerrno>
#include <cstring>

#include "base/file_io.hpp"
#include "base/text_trim.hpp"
#include "json/parse.hpp"

namespace velmont_core::mcp {

namespace {

// The file as written, before validation.
struct RawManifest {
    std::optional<std::string> schema;
    std::string name;
    McpTransport transport = McpTransport::Stdio;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    // Kept as a plain JSON value so that a wrong shape, such as an object of names and values,
    // reaches env_names and gets its own error kind instead of a general data fault.
    std::optional<json::Value> env;
};

McpManifestError fail(McpManifestError::Kind kind, std::string message) {
    return McpManifestError{kind, std::move(message)};
}

// The kind of a read failure only: no path, no error number.
std::string read_failure_kind(const CoreError& e) {
    // Zero means the failure carries no system error number, so it is described as a problem with
    // the content.
    switch (e.os_error()) {
        case 0: return "invalid data";
        case ENOENT: return "not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EISDIR: return "is a directory";
        default: {
            std::string text = std::strerror(e.os_error());
            // The text follows "cannot read mcp.json: ", so a leading ASCII capital is lowered:
            // "Input/output error" becomes "input/output error".
            if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
            return text;
        }
    }
}

McpManifestError invalid(const char* error_class, const json::Error& e) {
    json::Position at = e.pos.value_or(json::Position{0, 0});
    return fail(McpManifestError::Kind::Invalid, std::string("invalid mcp.json (") + error_class + " error at line " +
                                                     std::to_string(at.line) + ", column " +
                                                     std::to_string(at.column) + ")");
}

// Malformed text is a syntax fault, text that stops early an end-of-input
// fault, and well-formed text of the wrong shape a data fault.
std::expected<RawManifest, McpManifestError> read_raw(std::string_view text) {
    // Only the first JSON value is parsed here. What follows it is checked last, so a text with
    // both a wrong field and trailing characters is reported as a data fault.
    auto parsed = json::parse_prefix(text);
    if (!parsed) {
        const json::Error& e = parsed.error();
        if (!e.pos) return std::unexpected(invalid("Io", e));
        // The class hangs on the wording of the parser's message: if that prefix changed, early
        // ends would be reported as "Syntax".
        return std::unexpected(invalid(e.message.starts_with("EOF while parsing") ? "Eof" : "Syntax", e));
    }
    RawManifest raw;
    json::Ctx ctx(text);
    auto st = json::RecordReader(parsed->root, ctx, "struct RawManifest")
                  .optional("$schema", raw.schema)
                  .defaulted("name", raw.name)
                  .required("transport", raw.transport)
                  .optional("command", raw.command)
                  .defaulted("args", raw.args)
                  .optional("url", raw.url)
                  .optional("env", raw.env)
                  .finish();
    if (!st) return std::unexpected(invalid("Data", st.error()));
    if (auto t = json::check_trailing(text, parsed->end); !t) return std::unexpected(invalid("Syntax", t.error()));
    return raw;
}

// An absent env gives an empty list. One bad element refuses the whole array, and names that occur
// twice are kept twice.
std::expected<std::vector<std::string>, McpManifestError> env_names(const std::optional<json::Value>& env) {
    std::vector<std::string> names;
    if (!env) return names;
    auto refused = [] {
        // The message is fixed and does not quote the entry, since an entry like "TOKEN=abc" would
        // carry a value into the shown text.
        return fail(McpManifestError::Kind::EnvNotNames,
                    "env must be an array of variable names; values are never stored");
    };
    if (!env->is_array()) return std::unexpected(refused());
    for (const json::Value& v : env->as_array()) {
        if (!v.is_string() || !is_env_name(v.as_string())) return std::unexpected(refused());
        names.push_back(v.as_string());
    }
    return names;
}

std::string not_used(std::string_view field, McpTransport transport) {
    return "`" + std::string(field) + "` is not used by the " + std::string(wire_name(transport)) + " transport";
}

}  // namespace

bool is_env_name(std::string_view text) {
    // Must come before text[0] is read. After it, "_A1" passes, "1A" fails on its first character
    // and "A-B" on the dash.
    if (text.empty()) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(text[0])) return false;
    for (char c : text.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

std::expected<McpManifest, McpManifestError> parse_manifest(std::string_view text) {
    auto raw = read_raw(text);
    if (!raw) return std::unexpected(std::move(raw.error()));

    // A manifest without $schema is accepted; one that has it must match exactly.
    if (raw->schema && *raw->schema != schema_id)
        return std::unexpected(fail(McpManifestError::Kind::UnsupportedSchema,
                                    "unsupported $schema (expected " + std::string(schema_id) + ")"));

    McpManifest m;
    // A missing name was defaulted to an empty string, so it ends in the same error as a blank
    // one.
    m.name = std::string(text_trim::trim(raw->name));
    if (m.name.empty()) return std::unexpected(fail(McpManifestError::Kind::NameRequired, "mcp server name is required"));

    auto names = env_names(raw->env);
    if (!names) return std::unexpected(std::move(names.error()));
    m.env_names = std::move(*names);

    std::optional<std::string> command;
    // A blank command counts as none: it fails the stdio rule below and does not disturb an http
    // manifest. Otherwise the text is moved over untrimmed.
    if (raw->command && !text_trim::is_blank(*raw->command)) command = std::move(raw->command);

    m.transport = raw->transport;
    if (raw->transport == McpTransport::Http) {
        // Only the start of the url is tested, in lower case and without trimming, so a leading
        // blank is refused.
        if (!raw->url || !(raw->url->starts_with("https://") || raw->url->starts_with("http://")))
            return std::unexpected(
                fail(McpManifestError::Kind::HttpRequiresUrl, "http transport requires an http(s) url"));
        // Arguments without a command are still a command-line leftover.
        if (command || !raw->args.empty())
            return std::unexpected(fail(McpManifestError::Kind::FieldNotUsed, not_used("command", McpTransport::Http)));
        m.url = std::move(raw->url);
    } else {
        if (!command)
            return std::unexpected(
                fail(McpManifestError::Kind::StdioRequiresCommand, "stdio transport requires a command"));
        // Presence alone counts here: unlike a blank command under http, even an empty url is
        // refused.
        if (raw->url)
            return std::unexpected(fail(McpManifestError::Kind::FieldNotUsed, not_used("url", McpTransport::Stdio)));
        m.command = std::move(command);
        m.args = std::move(raw->args);
    }
    return m;
}

std::expected<McpManifest, McpManifestError> load_manifest(const fs::path& server_folder) {
    auto text = file_io::read_text(server_folder / "mcp.json");
    if (!text)
        return std::unexpected(
            fail(McpManifestError::Kind::Read, "cannot read mcp.json: " + read_failure_kind(text.error())));
    return parse_manifest(*text);
}

}  // namespace velmont_core::mcp
