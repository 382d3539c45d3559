#pragma once
// The sub-records of the settings document. A value-initialised record holds
// what a document that lacks the record's optional keys reads as.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "model/ids.hpp"
#include "model/source_ref.hpp"

namespace velmont_core::settings {

namespace fs = std::filesystem;

// One library source. The stored id is never trusted: resolution derives it
// from the label every time.
struct SourceConfig {
    std::string id;
    std::string label;
    // May begin with "~/"; resolution expands it.
    fs::path path;

    SourceRef portable_ref() const;
    bool operator==(const SourceConfig&) const = default;
};

// Which application opens a capability's file. `kind` is the UI's free text
// ("default", "vscode", "cursor", "custom").
struct EditorPref {
    std::string kind = "default";
    std::optional<std::string> custom_app;

    static EditorPref defaults() { return {}; }
    bool operator==(const EditorPref&) const = default;
};

enum class ColorScheme { System, Light, Dark };

struct SkillsConfig {
    bool enabled = false;
    // None selects ~/.velmont-deck/skills-favorites.json.
    std::optional<fs::path> favorites_path;
    bool operator==(const SkillsConfig&) const = default;
};

struct TelemetryConfig {
    bool enabled = true;
    bool operator==(const TelemetryConfig&) const = default;
};

// codex, claude, cursor, kiro, grok: whose usage is traced when the key is
// missing. An explicitly empty list stays empty.
std::vector<ToolId> default_usage_capture_tools();

struct UsageTracingConfig {
    bool enabled = true;
    std::vector<ToolId> capture_tools = default_usage_capture_tools();
    // Carried through every save; nothing deletes usage data by age.
    uint32_t retention_days = 90;
    uint16_t collector_port = 17321;
    // Empty until one is created ("trace-" and a UUID).
    std::string collector_token;

    static UsageTracingConfig defaults() { return {}; }
    // Makes the token when tracing is on and has none (an empty one; a token
    // of spaces stays). True when one was made.
    bool ensure_token();
    bool operator==(const UsageTracingConfig&) const = default;
};

struct MainWindowState {
    uint32_t width = 0;
    uint32_t height = 0;
    std::optional<int32_t> x;
    std::optional<int32_t> y;
    bool operator==(const MainWindowState&) const = default;
};

}  // namespace velmont_core::settings

namespace velmont_core {

inline constexpr std::array<std::string_view, 3> color_scheme_names{"system", "light", "dark"};
template <>
constexpr std::span<const std::string_view> wire_names<settings::ColorScheme>() {
    return color_scheme_names;
}

}  // namespace velmont_core

namespace velmont_core::json {

VDECK_ENUM_CODEC(settings::ColorScheme)

#define VDECK_SETTINGS_CODEC(T)                                \
    template <>                                                \
    struct Codec<settings::T> {                                \
        static Status read(const Value& v, settings::T& out, const Ctx& ctx); \
        static Value write(const settings::T& x);              \
    };
VDECK_SETTINGS_CODEC(SourceConfig)
VDECK_SETTINGS_CODEC(EditorPref)
VDECK_SETTINGS_CODEC(SkillsConfig)
VDECK_SETTINGS_CODEC(TelemetryConfig)
VDECK_SETTINGS_CODEC(UsageTracingConfig)
VDECK_SETTINGS_CODEC(MainWindowState)
#undef VDECK_SETTINGS_CODEC

}  // namespace velmont_core::json
