/*
 * Turns the settings document into records and back, and supplies the values used when a document
 * or a path is absent. A load reads the text, reuses the last parsed record if text, file and home
 * folder are unchanged, and otherwise parses through the codecs at the end. The per-tool defaults
 * come from one table indexed by ToolId. Stored paths stay as they are in the record; the
 * resolving functions normalise them on use. Migrations change only the record in memory, so they
 * last only if the caller saves afterwards.
 */
#include "settings/settings.hpp"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/file_io.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/read_cache.hpp"
#include "json/write.hpp"

namespace velmont_core::settings {

namespace {

// One row of the fresh-install table; null marks an absent optional path.
// The instruction-file and commands cells double as the adapters' fallbacks.
struct ToolRow {
    // The skills, agents and rules cells go to expand_tilde unchecked in defaults_for, so they
    // must not be null. Only the instruction, hooks and commands paths may be.
    bool enabled;
    const char* skills;
    const char* agents;
    const char* rules;
    const char* instructions;
    bool hooks_enabled;
    const char* hooks_file;
    const char* hooks_dir;
    const char* commands;
};

// Rows stand in ToolId order, since row_of indexes by the enum value: a new tool needs its row at
// the matching place and a larger array size. A row names a hooks file or a hooks folder, not
// both, and one with neither has hooks switched off.
constexpr std::array<ToolRow, 9> tool_rows{{
    {true, "~/.codex/skills", "~/.codex/agents", "~/.codex/velmont-rules", "~/.codex/AGENTS.md", true,
     "~/.codex/hooks.json", nullptr, "~/.codex/prompts"},
    {true, "~/.claude/skills", "~/.claude/agents", "~/.claude/rules", "~/.claude/CLAUDE.md", true,
     "~/.claude/settings.json", nullptr, "~/.claude/commands"},
    {true, "~/.cursor/skills", "~/.cursor/agents", "~/.cursor/rules", nullptr, true, "~/.cursor/hooks.json", nullptr,
     "~/.cursor/commands"},
    {false, "~/.openclaw/skills", "~/.openclaw/agents", "~/.openclaw/velmont-rules", "~/.openclaw/workspace/SOUL.md",
     false, nullptr, nullptr, nullptr},
    {true, "~/.agents/skills", "~/.agents/agents", "~/.agents/rules", "~/.agents/AGENTS.md", true,
     "~/.agents/hooks.json", nullptr, "~/.agents/commands"},
    {false, "~/.kiro/skills", "~/.kiro/agents", "~/.kiro/steering", "~/.kiro/steering/AGENTS.md", true, nullptr,
     "~/.kiro/hooks", nullptr},
    {false, "~/.copilot/skills", "~/.copilot/agents", "~/.copilot/instructions", "~/.copilot/copilot-instructions.md",
     true, nullptr, "~/.copilot/hooks", nullptr},
    {false, "~/.gemini/config/skills", "~/.gemini/antigravity/agents", "~/.gemini/antigravity/rules",
     "~/.gemini/AGENTS.md", true, "~/.gemini/config/hooks.json", nullptr, nullptr},
    {false, "~/.grok/skills", "~/.grok/agents", "~/.grok/rules", nullptr, true, nullptr, "~/.grok/hooks",
     "~/.grok/commands"},
}};

const ToolRow& row_of(ToolId tool) { return tool_rows[static_cast<std::size_t>(tool)]; }

// Carries a null cell over as an absent path, so that it does not become an empty one.
std::optional<fs::path> expanded(const char* text) {
    if (!text) return std::nullopt;
    return paths::expand_tilde(text);
}

}  // namespace

fs::path configured_path(const fs::path& p) {
    const std::string& text = p.native();
    // Only "~" alone or a leading "~/" stands for the home folder. A name such as "~work/skills"
    // is left as it is, and so counts as relative.
    fs::path expanded = text == "~" || text.starts_with("~/") ? paths::expand_tilde(json::lossy_utf8(text)) : p;
    if (path_compare::is_normal(expanded)) return expanded;
    // Reached only when the text is not yet normal; a path already in normal form is returned
    // above without being rebuilt.
    return fs::path(path_compare::normal_text(expanded));
}

std::string RelativeToolPath::message() const {
    return std::string(display_name(tool)) + " " + std::string(key) + " \"" + json::lossy_utf8(path.string()) +
           "\" is not an absolute path";
}

// Collects every offending path instead of stopping at the first. The keys are string literals, so
// the string_view in each result stays valid after the call.
std::vector<RelativeToolPath> relative_tool_paths(ToolId tool, const ToolSettings& t) {
    std::vector<RelativeToolPath> out;
    auto check = [&](std::string_view key, const fs::path& p) {
        // The test runs on the expanded form but the stored one is reported: "~/x" passes once the
        // home folder is put in, while "skills/x" is listed just as the user wrote it.
        if (!configured_path(p).is_absolute()) out.push_back(RelativeToolPath{tool, key, p});
    };
    auto check_set = [&](std::string_view key, const std::optional<fs::path>& p) {
        if (p) check(key, *p);
    };
    check("skillsPath", t.skills_path);
    check("agentsPath", t.agents_path);
    check("rulesPath", t.rules_path);
    check_set("instructionsPath", t.instructions_path);
    check_set("hooksFile", t.hooks_file);
    check_set("hooksDir", t.hooks_dir);
    check_set("commandsPath", t.commands_path);
    return out;
}

// Stops at the first tool with a finding. The front entry can be moved out because the list is a
// local of this loop step.
std::optional<RelativeToolPath> first_relative_tool_path(const ToolsSettings& tools) {
    for (ToolId tool : all_tools)
        if (auto relative = relative_tool_paths(tool, tools.get(tool)); !relative.empty())
            return std::move(relative.front());
    return std::nullopt;
}

// Builds the record from the table alone, without looking at the disk, so the folders it names
// need not exist.
ToolSettings ToolSettings::defaults_for(ToolId tool) {
    const ToolRow& r = row_of(tool);
    ToolSettings t;
    t.enabled = r.enabled;
    t.skills_path = paths::expand_tilde(r.skills);
    t.agents_path = paths::expand_tilde(r.agents);
    t.rules_path = paths::expand_tilde(r.rules);
    t.instructions_path = expanded(r.instructions);
    t.hooks_enabled = r.hooks_enabled;
    t.hooks_file = expanded(r.hooks_file);
    t.hooks_dir = expanded(r.hooks_dir);
    t.commands_path = expanded(r.commands);
    return t;
}

// These five serve as member initialisers of ToolsSettings, so a merely constructed record already
// holds full rows for these tools, while codex, claude, cursor and openclaw start out empty and
// disabled.
ToolSettings default_openstandard() { return ToolSettings::defaults_for(ToolId::Openstandard); }
ToolSettings default_kiro() { return ToolSettings::defaults_for(ToolId::Kiro); }
ToolSettings default_copilot() { return ToolSettings::defaults_for(ToolId::Copilot); }
ToolSettings default_antigravity() { return ToolSettings::defaults_for(ToolId::Antigravity); }
ToolSettings default_grok() { return ToolSettings::defaults_for(ToolId::Grok); }

// None for a tool whose cell is null, such as Cursor here or Kiro for commands: the fallback
// itself can be absent, and callers must handle that.
std::optional<fs::path> default_instructions_path(ToolId tool) { return expanded(row_of(tool).instructions); }
std::optional<fs::path> default_commands_path(ToolId tool) { return expanded(row_of(tool).commands); }

// Fills the four tools that have no member initialiser and sets the other five to the same rows
// they already hold.
ToolsSettings ToolsSettings::defaults() {
    ToolsSettings t;
    for (ToolId tool : all_tools) t.get(tool) = ToolSettings::defaults_for(tool);
    return t;
}

ToolSettings& ToolsSettings::get(ToolId tool) {
    // Shares the switch of the const overload. Casting the const away is allowed because this
    // overload runs only on a non-const object.
    return const_cast<ToolSettings&>(static_cast<const ToolsSettings&>(*this).get(tool));
}

const ToolSettings& ToolsSettings::get(ToolId tool) const {
    switch (tool) {
        case ToolId::Codex: return codex;
        case ToolId::Claude: return claude;
        case ToolId::Cursor: return cursor;
        case ToolId::Openclaw: return openclaw;
        case ToolId::Openstandard: return openstandard;
        case ToolId::Kiro: return kiro;
        case ToolId::Copilot: return copilot;
        case ToolId::Antigravity: return antigravity;
        case ToolId::Grok: return grok;
    }
    // Reached only for a value outside the enumerators listed above; the function must still
    // return a reference to something that outlives the call.
    return codex;
}

// "My Repo (2)" becomes "my-repo-2": the space and the bracket before the 2 share one hyphen, and
// the hyphen from the closing bracket is removed at the end. The result is never empty, so it can
// serve as an id.
std::string slugify(std::string_view label) {
    std::string out;
    // Byte-wise is enough: every byte of a non-ASCII character is "other",
    // and a run of others gives one hyphen either way.
    for (char ch : label) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(ch);
        else if (!out.empty() && out.back() != '-') out.push_back('-');
    }
    if (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "source" : out;
}

Settings Settings::defaults() {
    Settings s;
    s.shared_root = paths::expand_tilde("~/.velmont");
    // A fresh installation starts with the current paths, so its migrations are marked as done and
    // return false when called.
    s.watcher_force_migrated = true;
    s.codex_agents_path_migrated = true;
    s.antigravity_skills_path_migrated = true;
    s.kiro_rules_agents_md_migrated = true;
    s.color_scheme = ColorScheme::System;
    s.tools = ToolsSettings::defaults();
    return s;
}

fs::path Settings::config_path() { return paths::home_dir() / ".velmont-deck" / "config.json"; }

CoreResult<Settings> Settings::load() { return load_from(config_path()); }

namespace {

// Every command loads the settings afresh, and the file seldom changes
// between two: the last text read is kept with what it read to. Reading
// depends on the text and on the home folder ("~/" paths), nothing else, so
// the same file, text and home read to the same settings.
struct LastSettings {
    std::string file;
    std::string home;
    std::string text;
    // The record as parsed, before any migration. load_from returns copies of it, so a caller's
    // changes do not reach later loads.
    Settings settings;
};

// Guards only the pointer below. The record behind it is const and shared, so a reader can go on
// using it after another thread has put a newer one in place.
std::mutex last_settings_mu;
std::shared_ptr<const LastSettings> last_settings;

}  // namespace

CoreResult<Settings> Settings::load_from(const fs::path& file) {
    auto text = read_cache::read_text(file);
    if (!text) {
        // Only a file that does not exist means a fresh installation. Returning defaults for other
        // failures would let a later save replace settings that are merely unreadable at the
        // moment.
        if (text.error().kind() == CoreError::Kind::Io && text.error().os_error() == ENOENT) return defaults();
        return std::unexpected(text.error());
    }
    const std::string home = paths::home_dir().native();
    std::shared_ptr<const LastSettings> last;
    {
        // Held just long enough to copy the pointer; comparing and parsing happen outside the
        // lock. Two threads may then parse the same text, and the later one's record is kept.
        std::lock_guard lock(last_settings_mu);
        last = last_settings;
    }
    // The text is compared in full, so a changed document is parsed again without save_to having
    // to clear anything. The home folder counts because the same "~/" text reads to other paths
    // under another home.
    if (last && last->text == *text && last->file == file.native() && last->home == home) return last->settings;
    auto parsed = json::from_text<Settings>(*text);
    // A failed parse leaves the kept record as it was and reports the error instead of falling
    // back to older settings.
    if (!parsed) return std::unexpected(CoreError::settings_parse(parsed.error().text()));
    // The record is copied here, not moved, because the caller still receives the parsed one
    // below. The text is no longer needed and can be moved.
    auto kept = std::make_shared<const LastSettings>(LastSettings{file.native(), home, std::move(*text), *parsed});
    std::lock_guard lock(last_settings_mu);
    last_settings = std::move(kept);
    return std::move(*parsed);
}

CoreResult<void> Settings::save() const { return save_to(config_path()); }

CoreResult<void> Settings::save_to(const fs::path& file) const {
    // Serialised first, so a record that cannot be written touches nothing.
    auto text = json::write(json::to_value(*this), json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto written = file_io::write_state_file(file, *text);
    if (!written) return std::unexpected(written.error());
    return {};
}

// Works on a copy, so the stored list keeps its labels and paths as written. Any id already in an
// entry is replaced, and it depends on order: moving one of two equally labelled sources changes
// which of them gets the suffix.
std::vector<SourceConfig> Settings::resolve_sources() const {
    std::vector<SourceConfig> out =
        sources.empty() ? std::vector<SourceConfig>{SourceConfig{"", "Default", shared_root}} : sources;
    // Every id handed out stays taken, suffixed ones too, so that no two
    // sources ever share an id ("a", "a-2", "a" give a, a-2, a-3).
    std::set<std::string> taken;
    // The last number tried for each slug, so that many equal labels do not each start counting
    // from 2 again.
    std::map<std::string, unsigned> last_suffix;
    for (SourceConfig& s : out) {
        std::string slug = slugify(s.label);
        std::string id = slug;
        if (taken.contains(id)) {
            // Starts at 1 and is raised before use, so the first suffix is 2. With "a", "a-2",
            // "a", the third source tries a-2, finds it taken and settles on a-3.
            unsigned& n = last_suffix.try_emplace(slug, 1).first->second;
            do {
                ++n;
                id = slug + "-" + std::to_string(n);
            } while (taken.contains(id));
        }
        // Inserted as a copy before the id is moved into the source; the other way round, an empty
        // string would be recorded as taken.
        taken.insert(id);
        s.id = std::move(id);
        s.path = configured_path(s.path);
    }
    return out;
}

fs::path Settings::resolved_suites_path() const {
    return suites_path ? configured_path(*suites_path) : paths::home_dir() / ".velmont-suites.json";
}

std::optional<fs::path> Settings::resolved_cli_tools_path() const {
    if (!cli_tools_path) return std::nullopt;
    return configured_path(*cli_tools_path);
}

fs::path Settings::resolved_favorites_path() const {
    return skills.favorites_path ? configured_path(*skills.favorites_path)
                                 : paths::state_dir() / "skills-favorites.json";
}

// Moves only the one known earlier location; any other agents path is the user's choice and stays.
// The flag is set in either case, so a user who later picks the earlier folder again keeps it.
bool Settings::migrate_codex_agents_path() {
    if (codex_agents_path_migrated) return false;
    codex_agents_path_migrated = true;
    if (path_compare::same_path(tools.codex.agents_path, paths::expand_tilde("~/.agents/agents")))
        tools.codex.agents_path = paths::expand_tilde("~/.codex/agents");
    return true;
}

// Same pattern as the codex migration: only a skills path equal to "~/.gemini/skills" is replaced,
// and the flag prevents a second run.
bool Settings::migrate_antigravity_skills_path() {
    if (antigravity_skills_path_migrated) return false;
    antigravity_skills_path_migrated = true;
    if (path_compare::same_path(tools.antigravity.skills_path, paths::expand_tilde("~/.gemini/skills")))
        tools.antigravity.skills_path = paths::expand_tilde("~/.gemini/config/skills");
    return true;
}

// Fills in an absent path only; one that is set is kept, whatever it points to.
bool Settings::migrate_kiro_rules_agents_md() {
    if (kiro_rules_agents_md_migrated) return false;
    kiro_rules_agents_md_migrated = true;
    if (!tools.kiro.instructions_path) tools.kiro.instructions_path = paths::expand_tilde("~/.kiro/steering/AGENTS.md");
    return true;
}

// One match is enough: a source in another place with the same folder name counts as present, as
// does one with the same home-relative text under another name.
bool source_present(const std::vector<SourceConfig>& sources, const SourceRef& ref) {
    for (const SourceConfig& s : sources) {
        SourceRef mine = s.portable_ref();
        if (mine.rel_home == ref.rel_home || mine.folder == ref.folder) return true;
    }
    return false;
}

}  // namespace velmont_core::settings

namespace velmont_core::json {

using namespace settings;

// A tool entry must be complete in its switches and its three main folders, even when the tool is
// disabled. Without one of them, the whole settings document fails to read.
Status Codec<ToolSettings>::read(const Value& v, ToolSettings& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct ToolSettings")
        .required("enabled", out.enabled)
        .required("skillsPath", out.skills_path)
        .required("agentsPath", out.agents_path)
        .required("rulesPath", out.rules_path)
        .optional("instructionsPath", out.instructions_path)
        .required("hooksEnabled", out.hooks_enabled)
        .optional("hooksFile", out.hooks_file)
        .optional("hooksDir", out.hooks_dir)
        .optional("commandsPath", out.commands_path)
        .finish();
}

Value Codec<ToolSettings>::write(const ToolSettings& t) {
    Value o = Value::object();
    o.push("enabled", t.enabled);
    o.push("skillsPath", t.skills_path);
    o.push("agentsPath", t.agents_path);
    o.push("rulesPath", t.rules_path);
    o.push("instructionsPath", to_value(t.instructions_path));
    o.push("hooksEnabled", t.hooks_enabled);
    o.push("hooksFile", to_value(t.hooks_file));
    o.push("hooksDir", to_value(t.hooks_dir));
    o.push("commandsPath", to_value(t.commands_path));
    return o;
}

// Codex, Claude, Cursor and Openclaw must be present. The other five may be absent, so a document
// that does not name them still loads.
Status Codec<ToolsSettings>::read(const Value& v, ToolsSettings& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct ToolsSettings")
        .required("codex", out.codex)
        .required("claude", out.claude)
        .required("cursor", out.cursor)
        .required("openclaw", out.openclaw)
        .defaulted("openstandard", out.openstandard)
        .defaulted("kiro", out.kiro)
        .defaulted("copilot", out.copilot)
        .defaulted("antigravity", out.antigravity)
        .defaulted("grok", out.grok)
        .finish();
}

Value Codec<ToolsSettings>::write(const ToolsSettings& t) {
    Value o = Value::object();
    // Keys come from wire_name here but are spelled out in the reader, so the two must agree for a
    // saved document to load again.
    for (ToolId tool : all_tools) o.push(wire_name(tool), to_value(t.get(tool)));
    return o;
}

// Only "sharedRoot" and "tools" are indispensable. A new setting should be defaulted or optional,
// since a required key would make existing documents without it fail to load.
Status Codec<Settings>::read(const Value& v, Settings& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct Settings")
        .defaulted("sources", out.sources)
        .required("sharedRoot", out.shared_root)
        .optional("suitesPath", out.suites_path)
        .optional("cliToolsPath", out.cli_tools_path)
        .defaulted("watcherEnabled", out.watcher_enabled)
        .defaulted("watcherForceMigrated", out.watcher_force_migrated)
        .defaulted("codexAgentsPathMigrated", out.codex_agents_path_migrated)
        .defaulted("antigravitySkillsPathMigrated", out.antigravity_skills_path_migrated)
        .defaulted("kiroRulesAgentsMdMigrated", out.kiro_rules_agents_md_migrated)
        .defaulted("editor", out.editor)
        .defaulted("colorScheme", out.color_scheme)
        .defaulted("paletteShortcut", out.palette_shortcut)
        .defaulted("paletteQuickSearchShortcuts", out.palette_quick_search_shortcuts)
        .defaulted("pasteIntoFocused", out.paste_into_focused)
        .defaulted("skills", out.skills)
        .defaulted("telemetry", out.telemetry)
        .defaulted("usageTracing", out.usage_tracing)
        .optional("mainWindow", out.main_window)
        .required("tools", out.tools)
        .finish();
}

Value Codec<Settings>::write(const Settings& s) {
    Value o = Value::object();
    o.push("sources", to_value(s.sources));
    o.push("sharedRoot", s.shared_root);
    o.push("suitesPath", to_value(s.suites_path));
    o.push("cliToolsPath", to_value(s.cli_tools_path));
    o.push("watcherEnabled", s.watcher_enabled);
    // The migration flags must be written with the rest: one left out would read as false at the
    // next load, and its migration would run again over paths the user may have changed since.
    o.push("watcherForceMigrated", s.watcher_force_migrated);
    o.push("codexAgentsPathMigrated", s.codex_agents_path_migrated);
    o.push("antigravitySkillsPathMigrated", s.antigravity_skills_path_migrated);
    o.push("kiroRulesAgentsMdMigrated", s.kiro_rules_agents_md_migrated);
    o.push("editor", to_value(s.editor));
    o.push("colorScheme", to_value(s.color_scheme));
    o.push("paletteShortcut", s.palette_shortcut);
    o.push("paletteQuickSearchShortcuts", to_value(s.palette_quick_search_shortcuts));
    o.push("pasteIntoFocused", s.paste_into_focused);
    o.push("skills", to_value(s.skills));
    o.push("telemetry", to_value(s.telemetry));
    o.push("usageTracing", to_value(s.usage_tracing));
    o.push("mainWindow", to_value(s.main_window));
    o.push("tools", to_value(s.tools));
    return o;
}

}  // namespace velmont_core::json
