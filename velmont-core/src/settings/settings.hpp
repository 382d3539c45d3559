#pragma once
// The settings document ~/.velmont-deck/config.json: its records, the
// per-tool path table, loading and saving, source resolution and the
// one-time path migrations.
//
// Two default sets exist on purpose. `Settings::defaults()` is a fresh
// installation (no file yet): migration flags true, colour scheme "system".
// A document that exists but lacks a key reads that key from the
// missing-key values, which the value-initialised records hold: migration
// flags false, so the migrations run once for it, colour scheme "dark".
//
// Nothing here takes a lock: a load-change-save is not atomic, and callers
// that may overlap serialise their own saves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"
#include "model/ids.hpp"
#include "model/source_ref.hpp"
#include "settings/settings_sections.hpp"
#include "settings/settings_shortcuts.hpp"

namespace velmont_core::settings {

// One tool's folders and switches. Paths are kept exactly as written.
struct ToolSettings {
    bool enabled = false;
    fs::path skills_path;
    fs::path agents_path;
    fs::path rules_path;
    // None lets the adapter fall back to default_instructions_path.
    std::optional<fs::path> instructions_path;
    bool hooks_enabled = false;
    std::optional<fs::path> hooks_file;
    std::optional<fs::path> hooks_dir;
    // None lets the adapter fall back to default_commands_path.
    std::optional<fs::path> commands_path;

    // The tool's row of the fresh-install table, under the home folder.
    static ToolSettings defaults_for(ToolId tool);
    bool operator==(const ToolSettings&) const = default;
};

// What a `tools` object without the key of one of the last five tools reads
// as: that tool's fresh-install row.
ToolSettings default_openstandard();
ToolSettings default_kiro();
ToolSettings default_copilot();
ToolSettings default_antigravity();
ToolSettings default_grok();

// One record per tool, in ToolId order. codex, claude, cursor and openclaw
// are required in a document; the other five fall back to their defaults.
struct ToolsSettings {
    ToolSettings codex;
    ToolSettings claude;
    ToolSettings cursor;
    ToolSettings openclaw;
    ToolSettings openstandard = default_openstandard();
    ToolSettings kiro = default_kiro();
    ToolSettings copilot = default_copilot();
    ToolSettings antigravity = default_antigravity();
    ToolSettings grok = default_grok();

    static ToolsSettings defaults();
    ToolSettings& get(ToolId tool);
    const ToolSettings& get(ToolId tool) const;
    bool operator==(const ToolsSettings&) const = default;
};

// A configured tool path that is not absolute once "~/" is expanded: its
// folder would be read from wherever the program runs.
struct RelativeToolPath {
    ToolId tool = ToolId::Codex;
    // The key of the tool's record: "skillsPath", "hooksDir", ...
    std::string_view key;
    // As stored.
    fs::path path;
    // `Codex skillsPath "rel" is not an absolute path`.
    std::string message() const;
};
// In key order; the optional paths count only when set.
std::vector<RelativeToolPath> relative_tool_paths(ToolId tool, const ToolSettings& t);
// The first of every tool's, in ToolId order.
std::optional<RelativeToolPath> first_relative_tool_path(const ToolsSettings& tools);

// A configured path as the program uses it: "~/" expanded and in normal
// form, so that a trailing "/" or a "." component changes nothing.
fs::path configured_path(const fs::path& p);

// The adapters' fallbacks for an absent instructionsPath / commandsPath.
std::optional<fs::path> default_instructions_path(ToolId tool);
std::optional<fs::path> default_commands_path(ToolId tool);

// Lower-case ASCII letters and digits, every other run one "-", no "-" at
// either end; "source" when nothing is left.
std::string slugify(std::string_view label);

struct Settings {
    std::vector<SourceConfig> sources;
    fs::path shared_root;
    std::optional<fs::path> suites_path;
    std::optional<fs::path> cli_tools_path;
    bool watcher_enabled = true;
    bool watcher_force_migrated = false;
    bool codex_agents_path_migrated = false;
    bool antigravity_skills_path_migrated = false;
    bool kiro_rules_agents_md_migrated = false;
    EditorPref editor;
    ColorScheme color_scheme = ColorScheme::Dark;
    std::string palette_shortcut = settings_shortcuts::default_palette_shortcut();
    settings_shortcuts::PaletteQuickSearchShortcuts palette_quick_search_shortcuts;
    bool paste_into_focused = false;
    SkillsConfig skills;
    TelemetryConfig telemetry;
    UsageTracingConfig usage_tracing;
    std::optional<MainWindowState> main_window;
    ToolsSettings tools;

    // The fresh-install record; reads the home folder, touches no file.
    static Settings defaults();

    // ~/.velmont-deck/config.json
    static fs::path config_path();
    // A missing file gives defaults() and writes nothing; other read
    // failures are Io, a document that does not read is SettingsParse.
    static CoreResult<Settings> load();
    static CoreResult<Settings> load_from(const fs::path& file);
    // The pretty document without a final line feed, as a private state
    // file (0600 in a 0700 folder).
    CoreResult<void> save() const;
    CoreResult<void> save_to(const fs::path& file) const;

    // The sources in priority order with ids derived from the labels and
    // paths expanded; one "Default" source at sharedRoot when none is set.
    std::vector<SourceConfig> resolve_sources() const;

    // suitesPath expanded, else ~/.velmont-suites.json.
    fs::path resolved_suites_path() const;
    // cliToolsPath expanded, else none.
    std::optional<fs::path> resolved_cli_tools_path() const;
    // skills.favoritesPath expanded, else ~/.velmont-deck/skills-favorites.json.
    fs::path resolved_favorites_path() const;

    // Each runs once per record: false when its flag is already set;
    // otherwise it sets the flag, applies its rule and returns true, also
    // when the rule changed nothing. The caller saves.
    bool migrate_codex_agents_path();
    bool migrate_antigravity_skills_path();
    bool migrate_kiro_rules_agents_md();

    bool operator==(const Settings&) const = default;
};

// Whether one of `sources` has the same home-relative text or the same
// folder name as `ref`. Callers pass resolved sources.
bool source_present(const std::vector<SourceConfig>& sources, const SourceRef& ref);

}  // namespace velmont_core::settings

namespace velmont_core {
using settings::Settings;
using settings::SourceConfig;
using settings::ToolSettings;
using settings::ToolsSettings;
}  // namespace velmont_core

namespace velmont_core::json {

template <>
struct Codec<settings::ToolSettings> {
    static Status read(const Value& v, settings::ToolSettings& out, const Ctx& ctx);
    static Value write(const settings::ToolSettings& t);
};

template <>
struct Codec<settings::ToolsSettings> {
    static Status read(const Value& v, settings::ToolsSettings& out, const Ctx& ctx);
    static Value write(const settings::ToolsSettings& t);
};

template <>
struct Codec<settings::Settings> {
    static Status read(const Value& v, settings::Settings& out, const Ctx& ctx);
    static Value write(const settings::Settings& s);
};

}  // namespace velmont_core::json
