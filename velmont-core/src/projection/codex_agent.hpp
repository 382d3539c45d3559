#pragma once
// Codex reads agents as TOML, the library keeps them as Markdown with an
// optional front matter. The conversion is byte-stable, because the
// inspection converts the source again and compares bytes with the copy.

#include <optional>
#include <string>
#include <string_view>

namespace velmont_core::codex_agent {

struct CodexAgent {
    std::string name;
    std::string description;
    std::string developer_instructions;
    bool operator==(const CodexAgent&) const = default;
};

// The front matter of a Markdown text (none when it has none) and its body.
struct SplitMarkdown {
    std::optional<std::string_view> front_matter;
    std::string_view body;
};
SplitMarkdown split(std::string_view markdown);

// One key of a front matter: a line "key:" at the very start of a line,
// indented continuation lines joined by spaces, one pair of surrounding
// quotes removed.
std::optional<std::string> field(std::string_view front_matter, std::string_view key);

CodexAgent parse(std::string_view markdown, std::string_view fallback_name);

// A value as TOML string: basic, literal, multi-line basic, multi-line
// literal, whichever fits first without escapes; otherwise escaped basic.
std::string toml_string(std::string_view value);

// The three-line document name / description / developer_instructions.
std::string to_toml(std::string_view markdown, std::string_view fallback_name);

}  // namespace velmont_core::codex_agent
