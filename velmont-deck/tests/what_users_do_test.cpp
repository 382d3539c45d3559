// What users do to their folders, played at random between the program's
// rounds. Each sequence starts on a small home (two skills, commands two
// folders deep, an agent, a rule and two hooks, all switched on in Codex,
// Claude Code, Kiro, Copilot and Grok) and mixes what users ordinarily do
// (delete a copy, link or hook file, write their own file where one was,
// edit a copy, move a folder into dotfiles and link it back, point a link
// elsewhere, unplug the drive behind a link, move a hooks folder with its
// setting, damage a record, reset ~/.velmont-deck, add a member to a hook
// file) with the program's rounds, driven through the real dispatcher with
// the calls the UI sends (the Manager's Apply, the palette's toggle, the
// resync, switching everything off). After every step:
// - every byte the user wrote is where they put it, unchanged, unless they
//   confirmed a take-over, or it is kept in backups (with the Apply's note
//   when an Apply moved it);
// - a hook switched off, or taken out by the user, stands in no tool's file
//   unless the sync's error names that file;
// - a hook file the program emptied and the user left alone is never
//   refused as the user's;
// - once everything is switched off, nothing of the program's is left in the
//   tools unless an error of that Apply names it. Every sequence ends so, once
//   the user has plugged their drives back and removed the records they
//   damaged.
//
// A failure prints the seed and the shortest steps that still fail.
// RC_PARAMS="seed=<n>" plays other sequences, RC_PARAMS="max_success=<n>"
// plays more of them, and a failure's reproduce=... replays it; without
// RC_PARAMS a fixed seed plays the same sequences every run.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/state.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_scan.hpp"
#include "app/app_context.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/headless/headless_platform.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection/rule_sync.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace {

using namespace velmont_core;
namespace fs = std::filesystem;
using adapter_registry::ProjectionMode;
using vdeck_test::read_file;
using vdeck_test::write_file;

constexpr std::array<ToolId, 5> tools_on{ToolId::Codex, ToolId::Claude, ToolId::Kiro, ToolId::Copilot, ToolId::Grok};
// The library's items, as the scan names them.
constexpr std::array<std::string_view, 9> library_ids{
    "skill:docx",       "skill:group/pdf",           "agent:reviewer.md",
    "rule:style.md",    "command:other.md",          "command:group/deploy.md",
    "command:ops/release/ship.md", "hook:fmt",      "hook:lint"};
constexpr std::array<std::string_view, 2> hook_ids{"fmt", "lint"};

ToolId tool_at(int i) { return tools_on[static_cast<std::size_t>(i) % tools_on.size()]; }
std::string item_at(int i) { return std::string(library_ids[static_cast<std::size_t>(i) % library_ids.size()]); }
std::string hook_item(int i) { return "hook:" + std::string(hook_ids[static_cast<std::size_t>(i) % hook_ids.size()]); }

bool hook_folder_tool(ToolId t) { return t == ToolId::Kiro || t == ToolId::Copilot || t == ToolId::Grok; }

std::string show_path(const fs::path& p) { return paths::tildify(p); }

bool at_or_under(const fs::path& root, const fs::path& p) { return path_compare::is_at_or_under(root, p); }

bool exists_here(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Where the path is once the links on the way to it are followed, the last
// component itself not followed; none when its folder cannot be reached.
std::optional<fs::path> real_of(const fs::path& p) {
    std::error_code ec;
    fs::path parent = fs::canonical(p.parent_path(), ec);
    if (ec) return std::nullopt;
    return parent / p.filename();
}

// Whether a link on the way to the path leads nowhere (a drive unplugged).
bool way_cut(const fs::path& p) {
    fs::path at;
    for (const fs::path& part : p.parent_path()) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode) && ::stat(at.c_str(), &st) != 0) return true;
    }
    return false;
}

std::optional<std::string> bytes_at(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return read_file(p);
}

std::optional<json::Value> json_at(const fs::path& p) {
    auto text = bytes_at(p);
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Whether the document holds an entry marked as the program's, for the hook
// (or for any hook when `hook` is empty).
bool holds_mark(const json::Value& v, std::string_view hook = {}) {
    if (v.is_array()) {
        for (const auto& e : v.as_array())
            if (holds_mark(e, hook)) return true;
    } else if (v.is_object()) {
        if (const json::Value* m = v.find("_velmontDeck")) {
            const json::Value* id = m->is_object() ? m->find("hookId") : nullptr;
            if (hook.empty() || (id && id->is_string() && id->as_string() == hook)) return true;
        }
        for (const auto& member : v.as_object())
            if (holds_mark(member.value, hook)) return true;
    }
    return false;
}

void write_in_place(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// ---- the home, the program and what the user put there ----

// A file the user wrote, by where it is now.
struct UserFile {
    std::string bytes;
    // Where the user put it, through their links.
    fs::path put_at;
    // The program's copy they edited (its target), when they wrote over one:
    // the program may keep it aside in its backups before it replaces it.
    std::optional<fs::path> copy;
    ToolId tool = ToolId::Codex;
};

// A member the user added to a JSON file: a top-level key, or an entry in
// the list of a hook event ("hooks.<event>").
struct UserMember {
    fs::path file;
    std::string key;
    json::Value value;
};

struct UserText {
    fs::path file;
    std::string text;
};

// A staged change of the Manager: one cell toggled, a stale cell's refresh,
// or a tool's whole column switched on or off.
struct Pick {
    enum class Kind { Toggle, Refresh, Column };
    Kind kind = Kind::Toggle;
    int tool = 0;
    int item = 0;
    bool on = false;
};

// The answer to the take-over question of an Apply that finds real files.
enum class Answer { TakeOver, KeepMine, Cancel };

std::string key_of(ToolId tool, std::string_view item) { return std::string(wire_name(tool)) + "|" + std::string(item); }

bool stands_on(std::string_view state) { return state == "enabled" || state == "stale" || state == "broken"; }

class Home {
public:
    Home()
        : platform_(new velmont_deck::platform::HeadlessPlatform([](const std::string&) {})),
          app_(std::unique_ptr<velmont_deck::platform::Platform>(platform_), velmont_deck::PoolSizes{4, 2}),
          dispatcher_(app_, velmont_deck::commands::all()) {
        const fs::path lib = home() / ".velmont";
        write_file(lib / "skills/docx/SKILL.md", "---\nname: docx\ndescription: Word files\n---\nDocx.\n");
        write_file(lib / "skills/group/pdf/SKILL.md", "---\nname: pdf\ndescription: PDF files\n---\nPdf.\n");
        write_file(lib / "agents/reviewer.md", "---\nname: Reviewer\ndescription: Checks code\n---\nReview the diff.\n");
        write_file(lib / "rules/style.md", "Use tabs.\n");
        write_file(lib / "commands/other.md", "Other.\n");
        write_file(lib / "commands/group/deploy.md", "Deploy it.\n");
        write_file(lib / "commands/ops/release/ship.md", "Ship it.\n");
        const std::string targets = R"("targets": ["codex", "claude", "kiro", "copilot", "grok"])";
        write_file(lib / "hooks/fmt/hook.json", R"({"id": "fmt", "command": "${HOOK_DIR}/fmt.sh",
            "events": [{"name": "PreToolUse", "matcher": "Write"}], )" + targets + "}");
        write_file(lib / "hooks/lint/hook.json", R"({"id": "lint", "command": "${HOOK_DIR}/lint.sh",
            "events": [{"name": "PostToolUse"}, {"name": "Stop"}], )" + targets + "}");
        Settings s = Settings::defaults();
        s.usage_tracing.enabled = false;
        for (ToolId t : all_tools)
            s.tools.get(t).enabled = std::find(tools_on.begin(), tools_on.end(), t) != tools_on.end();
        if (auto saved = s.save(); !saved) faults_.push_back("the settings did not save: " + saved.error().message());
        std::vector<Pick> everything;
        for (int t = 0; t < static_cast<int>(tools_on.size()); ++t) everything.push_back({Pick::Kind::Column, t, 0, true});
        apply(everything, Answer::KeepMine);
        for (ToolId t : tools_on)
            for (auto id : library_ids)
                if (id.starts_with("hook:") && !target(t, std::string(id)))
                    faults_.push_back("no hook target in " + std::string(wire_name(t)));
    }

    static fs::path home() { return vdeck_test::home(); }

    // ---- what users do ----

    // Takes away what stands at the cell's target: a copy, a link, a hook
    // file, the instruction file.
    void delete_at(ToolId tool, const std::string& item) {
        auto p = target(tool, item);
        if (!p) return;
        auto r = real_of(*p);
        if (!r || !exists_here(*r)) return;
        const bool programs = !users_at_or_under(*r);
        const bool edited_copy = edited_copy_at(*r);
        forget_users_at_or_under(*r);
        if (copy_cell(tool, item) && (programs || edited_copy)) deleted_copies_[*p] = tool;
        hook_taken_out(tool, item, *p);
        std::error_code ec;
        fs::remove_all(*r, ec);
    }

    // The user's own file where the cell's target is, whatever stood there;
    // or (variant 3) beside it, under a name of theirs: for a Codex agent,
    // the Markdown file of the same name.
    void write_own(ToolId tool, const std::string& item, int variant) {
        auto p = target(tool, item);
        if (!p) return;
        std::error_code ec;
        fs::create_directories(p->parent_path(), ec);
        auto r = real_of(*p);
        if (ec || !r) return;
        if (variant == 3) {
            const fs::path name = p->extension() == ".toml" ? fs::path(p->stem().string() + ".md")
                                                             : fs::path("mine-" + p->filename().string());
            const fs::path beside = r->parent_path() / name;
            if (exists_here(beside)) return;
            return add_file(beside, p->parent_path() / name, "My own file beside, " + std::to_string(++count_) + ".\n",
                            tool, std::nullopt);
        }
        // Written over the program's copy, or where it deleted one that no
        // round has seen gone: to the program that is an edit of its copy.
        const bool programs = exists_here(*r) && !users_at_or_under(*r);
        const bool edit = copy_cell(tool, item) && (programs || edited_copy_at(*r) || deleted_copies_.contains(*p));
        forget_users_at_or_under(*r);
        fs::remove_all(*r, ec);
        deleted_copies_.erase(*p);
        const int n = ++count_;
        const std::string mine = "mine " + std::to_string(n);
        auto mode = mode_of(tool, item);
        std::optional<fs::path> copy = edit ? std::optional(*p) : std::nullopt;
        if (mode == ProjectionMode::InstructionBlock) {
            const std::string text = "My own instructions, " + mine + ".\n";
            write_file(*r, text);
            texts_.push_back({*r, text});
        } else if (mode == ProjectionMode::JsonHooks) {
            json::Value entry = own_hook_entry(mine);
            json::Value doc = json::Value::object();
            doc.push("mine", n);
            json::Value hooks = json::Value::object();
            hooks.push("PreToolUse", json::Array{entry});
            doc.push("hooks", std::move(hooks));
            write_file(*r, *json::write(doc, json::Style::Pretty) + "\n");
            members_.push_back({*r, "mine", n});
            members_.push_back({*r, "hooks.PreToolUse", entry});
        } else if (item.starts_with("hook:")) {
            const std::string text = variant % 3 == 0   ? std::string(R"({"hooks":{}})") + "\n"
                                     : variant % 3 == 1 ? R"({"hooks": {}, "owner": ")" + mine + "\"}\n"
                                                        : R"({"hooks": {"PreToolUse": [)" +
                                                              *json::write(own_hook_entry(mine)) + "]}}\n";
            add_file(*r, *p, text, tool, std::nullopt);
        } else if (item.starts_with("skill:")) {
            add_file(*r / "SKILL.md", *p / "SKILL.md", "---\nname: mine\n---\nMy own skill, " + mine + ".\n", tool, copy);
        } else if (mode == ProjectionMode::CodexAgentToml) {
            add_file(*r, *p, "name = \"mine\"\n# " + mine + "\n", tool, copy);
        } else {
            add_file(*r, *p, "My own text, " + mine + ".\n", tool, copy);
        }
        hook_taken_out(tool, item, *p);
    }

    // A line added to a copy, or to the instruction file outside the block;
    // or (`beside`) a file of the user's put into a copied folder.
    void edit(ToolId tool, const std::string& item, bool beside) {
        auto p = target(tool, item);
        if (!p) return;
        auto r = real_of(*p);
        if (!r) return;
        const std::string line = "\nedited " + std::to_string(++count_) + "\n";
        if (mode_of(tool, item) == ProjectionMode::InstructionBlock && !beside) {
            // Through the link the user may keep it as, to the file itself.
            std::error_code ec;
            if (fs::is_symlink(*r, ec) && !fs::exists(*r, ec)) return;
            const fs::path file = fs::exists(*r, ec) ? fs::canonical(*r, ec) : *r;
            std::ofstream out(file, std::ios::binary | std::ios::app);
            if (out << line << std::flush) texts_.push_back({file, line});
            return;
        }
        if (!copy_cell(tool, item)) return;
        std::error_code ec;
        const bool folder = fs::is_directory(fs::symlink_status(*r, ec));
        if (beside) {
            if (!folder) return;
            const std::string name = "notes-" + std::to_string(count_) + ".md";
            return add_file(*r / name, *p / name, "My notes" + line, tool,
                            edited_copy_at(*r) || !users_at_or_under(*r) ? p : std::nullopt);
        }
        const fs::path file = folder ? *r / "SKILL.md" : *r;
        const fs::path put_at = folder ? *p / "SKILL.md" : *p;
        if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return;
        std::optional<fs::path> copy = *p;
        if (auto known = files_.find(file); known != files_.end()) copy = known->second.copy;
        add_file(file, put_at, read_file(file) + line, tool, copy);
    }

    // A member of the user's in a hook file: a key of their own, or (in a
    // tool's shared hook file) a hook entry of their own.
    void add_member(ToolId tool, int hook, int variant) {
        const std::string item = hook_item(hook);
        auto p = target(tool, item);
        if (!p) return;
        std::error_code ec;
        fs::path file = fs::canonical(*p, ec);
        if (ec) return;
        auto doc = json_at(file);
        if (!doc || !doc->is_object()) return;
        const int n = ++count_;
        std::string key;
        json::Value value;
        if (variant % 2 == 1 && !hook_folder_tool(tool)) {
            json::Value* hooks = doc->find("hooks");
            if (!hooks) hooks = &doc->push("hooks", json::Value::object());
            if (!hooks->is_object()) return;
            json::Value* list = hooks->find("PostToolUse");
            if (!list) list = &hooks->push("PostToolUse", json::Value::array());
            if (!list->is_array()) return;
            key = "hooks.PostToolUse";
            value = own_hook_entry("mine " + std::to_string(n));
            list->push_back(value);
        } else {
            key = "mine" + std::to_string(n);
            value = n;
            doc->set(key, value);
        }
        const std::string text = *json::write(*doc, json::Style::Pretty) + "\n";
        write_in_place(file, text);
        emptied_.erase(*p);
        if (auto known = files_.find(file); known != files_.end()) known->second.bytes = text;
        else members_.push_back({file, key, value});
    }

    // Moves one of the tool's folders or files into ~/dotfiles, or into a
    // folder of its own on a drive (~/drive/<n>/), and links it back.
    void move_to_dotfiles(ToolId tool, int place, bool drive = false) {
        auto x = place_of(tool, place);
        if (!x || !exists_here(*x) || fs::is_symlink(*x)) return;
        auto r = real_of(*x);
        if (!r) return;
        // In a folder of its own, which a drive may take away with it.
        const std::string name = std::string(wire_name(tool)) + "-" + x->filename().string() + "-" + std::to_string(++count_);
        const fs::path d = home() / (drive ? "drive" : "dotfiles") / name / x->filename();
        std::error_code ec;
        fs::create_directories(d.parent_path(), ec);
        fs::rename(*r, d, ec);
        if (ec) return;
        fs::create_symlink(d, *r, ec);
        moved(*r, d);
        links_[*r] = d;
    }

    // A dotfiles folder moved elsewhere and its link pointed there.
    void repoint(int which) {
        std::vector<fs::path> live;
        for (const auto& [link, text] : links_)
            if (exists_here(text)) live.push_back(link);
        if (live.empty()) return;
        const fs::path link = live[static_cast<std::size_t>(which) % live.size()];
        const fs::path from = links_[link];
        const fs::path to = home() / "src" / "dotfiles" / std::to_string(++count_) / from.filename();
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        fs::rename(from, to, ec);
        if (ec) return;
        fs::remove(link, ec);
        fs::create_symlink(to, link, ec);
        moved(from, to);
        links_[link] = to;
    }

    // The program's link at the cell's target pointed at the user's own.
    void point_elsewhere(ToolId tool, const std::string& item) {
        if (mode_of(tool, item) != ProjectionMode::Link) return;
        auto p = target(tool, item);
        if (!p) return;
        auto r = real_of(*p);
        if (!r || !fs::is_symlink(*r) || links_.contains(*r)) return;
        const int n = ++count_;
        const fs::path mine = home() / "elsewhere" / std::to_string(n) / p->filename();
        if (item.starts_with("skill:"))
            add_file(mine / "SKILL.md", mine / "SKILL.md", "---\nname: mine\n---\nElsewhere " + std::to_string(n) + ".\n",
                     tool, std::nullopt);
        else
            add_file(mine, mine, "Elsewhere " + std::to_string(n) + ".\n", tool, std::nullopt);
        std::error_code ec;
        fs::remove(*r, ec);
        fs::create_symlink(mine, *r, ec);
        links_[*r] = mine;
    }

    // The drive holding the folder that the place's link leads into (the
    // place moved onto a drive first when it is no link yet) is unplugged:
    // the link leads into a folder that is not there.
    void unplug(ToolId tool, int place) {
        auto x = place_of(tool, place);
        if (!x) return;
        if (!fs::is_symlink(*x)) move_to_dotfiles(tool, place, true);
        auto r = real_of(*x);
        if (!r) return;
        auto link = links_.find(*r);
        if (link == links_.end()) return;
        const fs::path drive = link->second.parent_path();
        if (!exists_here(drive)) return;
        const fs::path away = home() / ".unplugged" / (drive.filename().string() + "-" + std::to_string(++count_));
        std::error_code ec;
        fs::create_directories(away.parent_path(), ec);
        fs::rename(drive, away, ec);
        if (ec) return;
        moved(drive, away);
        unplugged_.push_back({drive, away});
    }

    void plug_back() {
        for (auto it = unplugged_.rbegin(); it != unplugged_.rend(); ++it) {
            std::error_code ec;
            fs::rename(it->second, it->first, ec);
            if (!ec) moved(it->second, it->first);
        }
        unplugged_.clear();
    }

    // One of the tool's folders or files (its hooks, skills, commands or
    // agents, its instruction file) moved to ~/.config/<tool>/, and the
    // setting changed to it in the settings card.
    void move_with_setting(ToolId tool, int which) {
        auto settings = Settings::load();
        if (!settings) return;
        const auto a = adapter_registry::resolve(*settings, tool);
        std::optional<fs::path> from;
        std::string key;
        switch (which % 4) {
            case 0: std::tie(from, key) = a.hooks_dir ? std::pair(a.hooks_dir, "hooksDir") : std::pair(a.hooks_file, "hooksFile"); break;
            case 1: std::tie(from, key) = std::pair(std::optional(a.skills), "skillsPath"); break;
            case 2: std::tie(from, key) = a.commands ? std::pair(a.commands, "commandsPath") : std::pair(std::optional(a.agents), "agentsPath"); break;
            default: std::tie(from, key) = std::pair(a.instructions, "instructionsPath"); break;
        }
        if (!from || !exists_here(*from)) return;
        auto r = real_of(*from);
        if (!r) return;
        const fs::path to = home() / ".config" / wire_name(tool) / (std::to_string(++count_) + "-" + from->filename().string());
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        auto real_to = real_of(to);
        if (ec || !real_to) return;
        fs::rename(*r, *real_to, ec);
        if (ec) return;
        moved(*r, *real_to);
        // Where the program's things are seen from now.
        auto seen_at = [&](const fs::path& p) {
            return p == *from ? to : at_or_under(*from, p) ? to / p.lexically_relative(*from) : p;
        };
        auto rekeyed = [&](auto& by_path) {
            std::remove_reference_t<decltype(by_path)> out;
            for (auto& [path, v] : by_path) out[seen_at(path)] = v;
            by_path = std::move(out);
        };
        rekeyed(emptied_);
        rekeyed(deleted_copies_);
        for (auto& [file, f] : files_) {
            f.put_at = seen_at(f.put_at);
            if (f.copy) f.copy = seen_at(*f.copy);
        }
        auto loaded = call("cmd_load_settings", json::Value::object());
        if (!loaded.ok) return note_fault("cmd_load_settings failed: " + loaded.text);
        json::Value doc = loaded.value;
        json::Value* t = doc.find("tools") ? doc.find("tools")->find(wire_name(tool)) : nullptr;
        if (!t) return note_fault("the settings hold no " + std::string(wire_name(tool)));
        t->set(key, to.string());
        // A save may answer that it could not reach a hook file to take the
        // tracer's hooks out (a link into an unplugged drive); it is saved.
        (void)call("cmd_save_settings", wrap("settings", std::move(doc)));
        auto saved = Settings::load();
        if (!saved) return note_fault("the settings do not load: " + saved.error().message());
        const auto now = adapter_registry::resolve(*saved, tool);
        const std::optional<fs::path> set = which % 4 == 0 ? (now.hooks_dir ? now.hooks_dir : now.hooks_file)
                                          : which % 4 == 1 ? std::optional(now.skills)
                                          : which % 4 == 2 ? (now.commands ? now.commands : std::optional(now.agents))
                                                           : now.instructions;
        if (set != to) note_fault("the settings card did not save " + std::string(wire_name(tool)) + "'s " + key);
    }

    // A record of copies that no longer reads (a hand edit gone wrong): from
    // then on everything in its folder is the user's.
    void damage_record(ToolId tool, int kind) {
        auto root = copy_root(tool, kind);
        if (!root) return;
        std::error_code ec;
        fs::path real = fs::canonical(*root, ec);
        if (ec) return;
        for (const auto& [file, put_at] : files_below(real, *root))
            if (!files_.contains(file)) add_file(file, put_at, read_file(file), tool, std::nullopt);
        add_file(real / managed_copy::record_file_name, *root / managed_copy::record_file_name,
                 "{\"version\": 1, \"entries\": {", tool, std::nullopt);
    }

    // The user removes the records they damaged, as the errors ask.
    void mend_records() {
        std::vector<fs::path> damaged;
        for (const auto& [file, f] : files_)
            if (file.filename() == managed_copy::record_file_name) damaged.push_back(file);
        for (const fs::path& file : damaged) {
            std::error_code ec;
            fs::remove(file, ec);
            files_.erase(file);
        }
    }

    void damage_note() {
        const fs::path note = paths::state_dir() / "emptied-hook-files.json";
        std::error_code ec;
        fs::create_directories(note.parent_path(), ec);
        write_in_place(note, "{\"emptied\": [");
        emptied_.clear();
    }

    // ~/.velmont-deck deleted, its settings kept.
    void reset_state() {
        const fs::path state = paths::state_dir();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(state, ec))
            if (entry.path().filename() != "config.json") fs::remove_all(entry.path(), ec);
        forget_users_at_or_under(state);
        emptied_.clear();
    }

    // ---- the program's rounds ----

    // The Manager: a load, the staged changes, the take-over question, and
    // Apply as managerState.ts sends it.
    void apply(const std::vector<Pick>& picks, Answer answer) {
        round_begins();
        auto load = manager_load();
        if (!load) return;
        std::map<std::string, bool> staged;
        auto state = [&](const std::string& key) -> std::string {
            auto it = load->states.find(key);
            return it == load->states.end() ? "" : it->second;
        };
        auto stage = [&](const std::string& key, bool wanted) {
            if (wanted == (state(key) == "enabled")) staged.erase(key);
            else staged[key] = wanted;
        };
        auto changeable = [&](const std::string& key) {
            auto s = state(key);
            return !s.empty() && s != "stale";
        };
        for (const Pick& pick : picks) {
            const ToolId tool = tool_at(pick.tool);
            const std::string key = key_of(tool, item_at(pick.item));
            switch (pick.kind) {
                case Pick::Kind::Toggle:
                    if (changeable(key)) stage(key, !(staged.contains(key) ? staged[key] : state(key) == "enabled"));
                    break;
                case Pick::Kind::Refresh:
                    if (state(key) == "stale") stage(key, true);
                    break;
                case Pick::Kind::Column:
                    for (auto id : library_ids)
                        if (changeable(key_of(tool, id))) stage(key_of(tool, id), pick.on);
                    break;
            }
        }
        if (staged.empty()) return;
        std::vector<std::pair<ToolId, std::string>> conflicts;
        for (const auto& [key, wanted] : staged)
            if (wanted && state(key) == "foreign_file") conflicts.push_back(cell_of(key));
        bool force = false;
        if (!conflicts.empty()) {
            if (answer == Answer::Cancel) return;
            force = answer == Answer::TakeOver;
        }
        // A take-over the user confirmed may replace what they had there; what
    // it left stays theirs.
        if (force)
            for (const auto& [tool, item] : conflicts) {
                auto mode = mode_of(tool, item);
                if (mode != ProjectionMode::Link && mode != ProjectionMode::ManagedCopy &&
                    mode != ProjectionMode::CodexAgentToml)
                    continue;
                if (auto p = target(tool, item))
                    if (auto r = real_of(*p)) take_over(*r);
            }
        run_apply(*load, staged, force);
        round_ends();
    }

    // The palette's toggle of one cell (paletteState.ts projectOne).
    void palette_toggle(ToolId tool, const std::string& item) {
        round_begins();
        auto load = manager_load();
        if (!load) return;
        const std::string key = key_of(tool, item);
        auto found = load->states.find(key);
        if (found == load->states.end()) return;
        const bool on = found->second != "enabled";
        json::Value desired = json::Value::object();
        for (const auto& it : load->items.as_array()) {
            const std::string& id = it.find("id")->as_string();
            auto s = load->states.find(key_of(tool, id));
            desired.push(id, s != load->states.end() && stands_on(s->second));
        }
        desired.set(item, on);
        json::Value input = sync_input(tool, load->items, desired);
        json::Value plan_input = input;
        plan_input.push("force", false);
        auto plan = call("cmd_plan", wrap("input", std::move(plan_input)));
        if (!plan.ok) return round_ends();
        json::Value ops = staged_operations(plan.value, {item});
        if (!ops.as_array().empty()) {
            auto applied = call("cmd_apply", wrap("operations", std::move(ops)));
            forgetting_round(tool);
            if (!applied.ok) return round_ends();
            take_apply_result(applied.value);
        }
        if (!call("cmd_sync_rules", wrap("input", input)).ok) return round_ends();
        auto hooks = call("cmd_sync_hooks", wrap("input", input));
        if (hooks.ok) {
            hooks_synced(tool, hooks.value, {{item, on}});
            if (on && item.starts_with("hook:")) check_refill(tool, item, hooks.value);
        }
        round_ends();
    }

    void resync() {
        round_begins();
        if (auto done = call("cmd_rescan_resync", json::Value::object()); !done.ok)
            note_fault("cmd_rescan_resync failed: " + done.text);
        for (ToolId t : tools_on) forgetting_round(t);
        resynced_ = true;
        round_ends();
    }

    // Every tool's column switched off and applied; then nothing of the
    // program's may be left in the tools unless an error names it.
    void all_off() {
        std::vector<Pick> off;
        for (int t = 0; t < static_cast<int>(tools_on.size()); ++t) off.push_back({Pick::Kind::Column, t, 0, false});
        errors_.clear();
        unreached_.clear();
        apply(off, Answer::KeepMine);
        for (ToolId tool : tools_on)
            if (!unreached_.contains(tool)) look_for_leftovers(tool);
    }

    // ---- checks ----

    // Every check after a step; the faults found, if any.
    std::vector<std::string> check() {
        check_user_bytes();
        check_hooks_off();
        check_own_kept();
        std::vector<std::string> out = std::move(faults_);
        faults_.clear();
        notes_.clear();
        taken_over_.clear();
        resynced_ = false;
        return out;
    }

private:
    struct Load {
        json::Value settings;
        json::Value items;
        std::map<std::string, std::string> states;
    };

    struct Answered {
        bool ok = false;
        json::Value value;
        std::string text;
    };

    Answered call(std::string command, json::Value args) {
        std::promise<velmont_deck::dispatch::Reply> answer;
        auto reply = answer.get_future();
        dispatcher_.dispatch({std::move(command), std::move(args), "main", {}},
                             [&answer](velmont_deck::dispatch::Reply r) { answer.set_value(std::move(r)); });
        auto r = reply.get();
        Answered out{r.ok, {}, r.json};
        if (auto v = json::parse(r.json)) out.value = std::move(*v);
        return out;
    }

    static json::Value wrap(std::string_view key, json::Value v) {
        json::Value o = json::Value::object();
        o.push(key, std::move(v));
        return o;
    }

    static json::Value sync_input(ToolId tool, const json::Value& items, const json::Value& desired) {
        json::Value input = json::Value::object();
        input.push("toolId", wire_name(tool));
        input.push("items", items);
        input.push("desiredEnabledByItemId", desired);
        return input;
    }

    // stagedPlan.ts: the operations of staged items only, the plan itself
    // when it holds no other.
    static json::Value staged_operations(const json::Value& plan, const std::set<std::string>& staged) {
        json::Value out = json::Value::array();
        for (const auto& op : plan.as_array())
            if (staged.contains(op.find("itemId")->as_string())) out.push_back(op);
        return out;
    }

    std::optional<Load> manager_load() {
        auto settings = call("cmd_load_settings", json::Value::object());
        if (!settings.ok) {
            note_fault("cmd_load_settings failed: " + settings.text);
            return std::nullopt;
        }
        json::Value scan_input = json::Value::object();
        scan_input.push("sources", *settings.value.find("sources"));
        auto scan = call("cmd_scan", wrap("input", std::move(scan_input)));
        if (!scan.ok) {
            note_fault("cmd_scan failed: " + scan.text);
            return std::nullopt;
        }
        Load load{settings.value, *scan.value.find("items"), {}};
        json::Value args = json::Value::object();
        args.push("items", load.items);
        args.push("tools", *settings.value.find("tools"));
        auto inspected = call("cmd_inspect", std::move(args));
        if (!inspected.ok) {
            note_fault("cmd_inspect failed: " + inspected.text);
            return std::nullopt;
        }
        for (const auto& s : inspected.value.find("states")->as_array())
            load.states[key_of(*from_wire<ToolId>(s.find("tool")->as_string()), s.find("itemId")->as_string())] =
                s.find("state")->as_string();
        return load;
    }

    void run_apply(const Load& load, const std::map<std::string, bool>& staged, bool force) {
        std::set<ToolId> touched;
        for (const auto& [key, wanted] : staged) touched.insert(cell_of(key).first);
        json::Value tools = *load.settings.find("tools");
        for (auto& member : tools.as_object())
            if (!touched.contains(*from_wire<ToolId>(member.key))) member.value.set("enabled", false);
        json::Value args = json::Value::object();
        args.push("items", load.items);
        args.push("tools", tools);
        auto fresh = call("cmd_inspect", std::move(args));
        if (!fresh.ok) {
            unreached_.insert(touched.begin(), touched.end());
            return;
        }
        std::map<std::string, bool> fresh_on;
        for (const auto& s : fresh.value.find("states")->as_array())
            fresh_on[key_of(*from_wire<ToolId>(s.find("tool")->as_string()), s.find("itemId")->as_string())] =
                stands_on(s.find("state")->as_string());
        std::vector<ToolId> order;
        for (ToolId t : all_tools)
            if (touched.contains(t) && load.settings.find("tools")->find(wire_name(t))->find("enabled")->as_bool())
                order.push_back(t);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const ToolId tool = order[i];
            json::Value desired = json::Value::object();
            std::set<std::string> staged_here;
            std::map<std::string, bool> staged_hooks;
            for (const auto& it : load.items.as_array()) {
                const std::string& id = it.find("id")->as_string();
                const std::string key = key_of(tool, id);
                if (auto s = staged.find(key); s != staged.end()) {
                    desired.push(id, s->second);
                    staged_here.insert(id);
                    if (id.starts_with("hook:")) staged_hooks[id] = s->second;
                } else if (auto f = fresh_on.find(key); f != fresh_on.end()) {
                    desired.push(id, f->second);
                }
            }
            json::Value input = sync_input(tool, load.items, desired);
            json::Value plan_input = input;
            plan_input.push("force", force);
            auto plan = call("cmd_plan", wrap("input", std::move(plan_input)));
            const auto here = order.begin() + static_cast<std::ptrdiff_t>(i);
            if (!plan.ok) return not_reached(here, order.end());
            json::Value ops = staged_operations(plan.value, staged_here);
            bool failed = false;
            if (!ops.as_array().empty()) {
                auto applied = call("cmd_apply", wrap("operations", std::move(ops)));
                forgetting_round(tool);
                if (applied.ok) take_apply_result(applied.value);
                failed = !applied.ok;
            }
            auto rules = call("cmd_sync_rules", wrap("input", input));
            if (rules.ok) take_sync_errors(rules.value);
            auto hooks = call("cmd_sync_hooks", wrap("input", input));
            if (hooks.ok) {
                take_sync_errors(hooks.value);
                hooks_synced(tool, hooks.value, staged_hooks);
                for (const auto& [id, on] : staged_hooks)
                    if (on) check_refill(tool, id, hooks.value);
            }
            if (failed || !rules.ok || !hooks.ok) return not_reached(here + 1, order.end());
        }
    }

    // A rejected call ends the Apply: the tools from there on are not reached.
    void not_reached(std::vector<ToolId>::const_iterator from, std::vector<ToolId>::const_iterator to) {
        unreached_.insert(from, to);
    }

    void take_apply_result(const json::Value& result) {
        for (const auto& e : result.find("errors")->as_array())
            errors_.push_back(e.find("operation")->find("targetPath")->as_string());
        if (const json::Value* notes = result.find("notes"))
            for (const auto& n : notes->as_array()) notes_.push_back(n.as_string());
    }

    void take_sync_errors(const json::Value& result) {
        for (const auto& e : result.find("errors")->as_array()) errors_.push_back(e.find("path")->as_string());
    }

    // After a hook sync of the tool: the hooks switched off there are off,
    // the ones switched on are on.
    void hooks_synced(ToolId tool, const json::Value& result, const std::map<std::string, bool>& staged) {
        std::set<fs::path> refused;
        for (const auto& e : result.find("errors")->as_array()) refused.insert(e.find("path")->as_string());
        hook_errors_[tool] = std::move(refused);
        for (const auto& [id, on] : staged) {
            if (on) off_hooks_.erase({tool, id});
            else off_hooks_.insert({tool, id});
        }
    }

    // A hook file the program emptied, which the user left alone, is the
    // program's to fill again.
    void check_refill(ToolId tool, const std::string& item, const json::Value& result) {
        auto p = target(tool, item);
        std::error_code ec;
        if (!p || !emptied_.contains(*p) || !fs::exists(*p, ec)) return;
        for (const auto& e : result.find("errors")->as_array())
            if (fs::path(e.find("path")->as_string()) == *p)
                note_fault("the hook file " + show_path(*p) + " that the program emptied is refused: " +
                           *json::write(e));
    }

    // The program's own state of the hook files before a round, to tell the
    // files it empties in it.
    void round_begins() {
        marked_before_.clear();
        for (ToolId tool : tools_on) {
            if (!hook_folder_tool(tool)) continue;
            for (auto id : hook_ids) {
                auto p = target(tool, "hook:" + std::string(id));
                if (!p) continue;
                auto doc = json_at(*p);
                marked_before_[*p] = doc && holds_mark(*doc, id);
            }
        }
    }

    void round_ends() {
        for (const auto& [p, marked] : marked_before_) {
            auto doc = json_at(p);
            const std::string id = p.stem().string();
            if (doc && holds_mark(*doc, id)) {
                emptied_.erase(p);
            } else if (marked && doc) {
                std::error_code ec;
                fs::path file = fs::canonical(p, ec);
                if (!ec && !files_.contains(file)) emptied_[p] = true;
            }
        }
        marked_before_.clear();
    }

    // A round of the tool: it forgets the copies the user deleted where the
    // way to them is open.
    void forgetting_round(ToolId tool) {
        std::erase_if(deleted_copies_, [&](const auto& entry) { return entry.second == tool && !way_cut(entry.first); });
    }

    // ---- the tools' places ----

    // The library never changes: it is scanned once.
    std::optional<CapabilityItem> item_named(const std::string& id) {
        if (library_.empty())
            if (auto settings = Settings::load()) library_ = api::scan(*settings).items;
        for (const CapabilityItem& item : library_)
            if (item.id == id) return item;
        return std::nullopt;
    }

    static std::optional<ProjectionMode> mode_of(ToolId tool, const std::string& item) {
        auto kind = from_wire<CapabilityKind>(item.substr(0, item.find(':')));
        if (!kind) return std::nullopt;
        return adapter_registry::ResolvedAdapter::projection_mode_for(tool, *kind);
    }

    static bool copy_cell(ToolId tool, const std::string& item) {
        auto mode = mode_of(tool, item);
        return mode == ProjectionMode::ManagedCopy || mode == ProjectionMode::CodexAgentToml;
    }

    // Where the cell lands in its tool under the settings as they are: its
    // link or copy, its hook file or the tool's shared hook file, or the
    // instruction file of the rules block.
    std::optional<fs::path> target(ToolId tool, const std::string& item) {
        auto settings = Settings::load();
        auto mode = mode_of(tool, item);
        if (!settings || !mode) return std::nullopt;
        auto a = adapter_registry::resolve(*settings, tool);
        switch (*mode) {
            case ProjectionMode::InstructionBlock: return a.instructions;
            case ProjectionMode::JsonHooks: return a.hooks_file;
            case ProjectionMode::KiroHookFiles:
            case ProjectionMode::CopilotHookFiles:
            case ProjectionMode::GrokHookFiles:
                if (!a.hooks_dir) return std::nullopt;
                return *a.hooks_dir / (item.substr(item.find(':') + 1) + ".json");
            default: break;
        }
        auto found = item_named(item);
        if (!found) return std::nullopt;
        return a.target_path_for(*found);
    }

    // The tool's folders and files a user moves: its home folder, its skills,
    // its commands (or agents), a folder inside them, its hooks, one hook
    // file (or its instruction file).
    std::optional<fs::path> place_of(ToolId tool, int place) {
        auto settings = Settings::load();
        if (!settings) return std::nullopt;
        auto a = adapter_registry::resolve(*settings, tool);
        switch (place % 6) {
            case 0: return a.skills.parent_path();
            case 1: return a.skills;
            case 2: return a.commands ? *a.commands : a.agents;
            case 3: return a.commands && tool != ToolId::Grok ? *a.commands / "group" : a.skills / "group";
            case 4: return a.hooks_dir ? a.hooks_dir : a.hooks_file;
            default:
                if (a.hooks_dir) return *a.hooks_dir / "fmt.json";
                return a.instructions;
        }
    }

    // The folders the tool keeps copies in, with their records.
    std::optional<fs::path> copy_root(ToolId tool, int kind) {
        auto settings = Settings::load();
        if (!settings) return std::nullopt;
        auto a = adapter_registry::resolve(*settings, tool);
        std::vector<fs::path> roots;
        for (CapabilityKind k : {CapabilityKind::Skill, CapabilityKind::Agent, CapabilityKind::Command}) {
            auto mode = adapter_registry::ResolvedAdapter::projection_mode_for(tool, k);
            if (mode == ProjectionMode::ManagedCopy || mode == ProjectionMode::CodexAgentToml)
                if (const fs::path* f = a.folder_for(k)) roots.push_back(*f);
        }
        if (roots.empty()) return std::nullopt;
        return roots[static_cast<std::size_t>(kind) % roots.size()];
    }

    // The regular files below a folder, through the user's links only, with
    // where the user sees them.
    std::vector<std::pair<fs::path, fs::path>> files_below(const fs::path& real, const fs::path& seen) {
        std::vector<std::pair<fs::path, fs::path>> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(real, ec)) {
            const fs::path& p = entry.path();
            const fs::path shown = seen / p.filename();
            auto type = fs::symlink_status(p, ec).type();
            if (type == fs::file_type::symlink) {
                auto link = links_.find(p);
                if (link == links_.end()) continue;
                const fs::path to = where_now(link->second);
                if (fs::is_directory(to, ec)) {
                    auto below = files_below(to, shown);
                    out.insert(out.end(), below.begin(), below.end());
                } else if (fs::is_regular_file(to, ec)) {
                    out.push_back({to, shown});
                }
            } else if (type == fs::file_type::directory) {
                auto below = files_below(p, shown);
                out.insert(out.end(), below.begin(), below.end());
            } else if (type == fs::file_type::regular) {
                out.push_back({p, shown});
            }
        }
        return out;
    }

    // Where what a link leads to is now: on an unplugged drive, where the
    // drive is.
    fs::path where_now(const fs::path& p) const {
        for (const auto& [drive, away] : unplugged_)
            if (at_or_under(drive, p)) return p == drive ? away : away / p.lexically_relative(drive);
        return p;
    }

    // ---- what the user wrote ----

    void add_file(const fs::path& real, const fs::path& put_at, const std::string& bytes, ToolId tool,
                  std::optional<fs::path> copy) {
        write_file(real, bytes);
        files_[real] = UserFile{bytes, put_at, std::move(copy), tool};
    }

    static json::Value own_hook_entry(const std::string& command) {
        json::Value run = json::Value::object();
        run.push("command", command);
        run.push("type", "command");
        json::Value entry = json::Value::object();
        entry.push("hooks", json::Array{run});
        return entry;
    }

    bool users_at_or_under(const fs::path& r) const {
        for (const auto& [file, f] : files_)
            if (at_or_under(r, file)) return true;
        for (const auto& [link, text] : links_)
            if (at_or_under(r, link)) return true;
        return false;
    }

    bool edited_copy_at(const fs::path& r) const {
        for (const auto& [file, f] : files_)
            if (at_or_under(r, file) && f.copy) return true;
        return false;
    }

    void forget_users_at_or_under(const fs::path& r) {
        std::erase_if(files_, [&](const auto& e) { return at_or_under(r, e.first); });
        std::erase_if(links_, [&](const auto& e) { return at_or_under(r, e.first); });
        std::erase_if(members_, [&](const UserMember& m) { return at_or_under(r, m.file); });
        std::erase_if(texts_, [&](const UserText& t) { return at_or_under(r, t.file); });
    }

    // What was at `from` is at `to` now.
    void moved(const fs::path& from, const fs::path& to) {
        auto moved_path = [&](const fs::path& p) {
            if (p == from) return to;
            return at_or_under(from, p) ? to / p.lexically_relative(from) : p;
        };
        std::map<fs::path, UserFile> files;
        for (auto& [file, f] : files_) files[moved_path(file)] = std::move(f);
        files_ = std::move(files);
        std::map<fs::path, fs::path> links;
        for (auto& [link, text] : links_) links[moved_path(link)] = text;
        links_ = std::move(links);
        for (UserMember& m : members_) m.file = moved_path(m.file);
        for (UserText& t : texts_) t.file = moved_path(t.file);
    }

    // The user took the hook out of the tool: it must not come back by itself.
    void hook_taken_out(ToolId tool, const std::string& item, const fs::path& p) {
        auto mode = mode_of(tool, item);
        if (mode == ProjectionMode::JsonHooks) {
            for (auto id : hook_ids) off_hooks_.insert({tool, "hook:" + std::string(id)});
        } else if (item.starts_with("hook:")) {
            off_hooks_.insert({tool, item});
            emptied_.erase(p);
        }
    }

    static std::pair<ToolId, std::string> cell_of(const std::string& key) {
        auto bar = key.find('|');
        return {*from_wire<ToolId>(key.substr(0, bar)), key.substr(bar + 1)};
    }

    void note_fault(std::string text) { faults_.push_back(std::move(text)); }

    // Where a copy of the user's file stands in a backup folder, the copy
    // keeping its name there.
    static fs::path kept_path(const fs::path& folder, const UserFile& f) {
        fs::path kept = folder / f.copy->filename();
        if (f.put_at != *f.copy) kept /= f.put_at.lexically_relative(*f.copy);
        return kept;
    }

    // Where the program says it kept an edited copy, or the user's files in
    // one: "Kept the edited copy <copy> in <folder>", "Kept the files of
    // yours in the copy <copy> (<their paths>) in <folder>".
    std::optional<fs::path> kept_by_note(const fs::path& copy) const {
        const std::string whole = "Kept the edited copy " + show_path(copy) + " in ";
        const std::string parts = "Kept the files of yours in the copy " + show_path(copy) + " (";
        for (const std::string& note : notes_) {
            if (note.starts_with(whole)) return paths::expand_tilde(note.substr(whole.size()));
            if (const std::size_t at = note.rfind(") in "); note.starts_with(parts) && at != std::string::npos)
                return paths::expand_tilde(note.substr(at + 5));
        }
        return std::nullopt;
    }

    // A copy of the user's file in the tool's backups, without a note (a
    // resync tells no one).
    std::optional<fs::path> kept_in_backups(const UserFile& f) const {
        const fs::path dir = paths::state_dir() / "backups" / wire_name(f.tool);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            fs::path candidate = kept_path(entry.path(), f);
            if (!files_.contains(candidate) && bytes_at(candidate) == f.bytes) return candidate;
        }
        return std::nullopt;
    }

    void check_user_bytes() {
        std::map<fs::path, UserFile> kept;
        for (auto it = files_.begin(); it != files_.end();) {
            const auto& [file, f] = *it;
            struct stat st {};
            const bool plain = ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (plain && read_file(file) == f.bytes && !taken_over(file)) {
                ++it;
                continue;
            }
            std::optional<fs::path> aside;
            if (f.copy) {
                if (auto folder = kept_by_note(*f.copy)) {
                    fs::path candidate = kept_path(*folder, f);
                    if (bytes_at(candidate) == f.bytes) aside = candidate;
                }
                if (!aside && resynced_) aside = kept_in_backups(f);
            }
            if (aside) {
                kept[*aside] = UserFile{f.bytes, *aside, std::nullopt, f.tool};
            } else if (!taken_over(file)) {
                std::string now = !exists_here(file) ? "it is gone"
                                  : !plain           ? "something else stands there"
                                                     : "it holds other bytes";
                note_fault("the user's " + show_path(f.put_at) + (f.copy ? " (an edited copy)" : "") + ": " + now +
                           (f.copy ? ", and no backup holds it" : ""));
            }
            it = files_.erase(it);
        }
        files_.merge(kept);
        for (auto it = links_.begin(); it != links_.end();) {
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(it->first, ec)) && fs::read_symlink(it->first, ec) == it->second &&
                !taken_over(it->first)) {
                ++it;
                continue;
            }
            if (!taken_over(it->first))
                note_fault("the user's link " + show_path(it->first) + " to " + show_path(it->second) + " is gone");
            it = links_.erase(it);
        }
        std::erase_if(members_, [&](const UserMember& m) {
            auto doc = json_at(m.file);
            bool there = false;
            if (doc && doc->is_object()) {
                if (m.key.starts_with("hooks.")) {
                    const json::Value* hooks = doc->find("hooks");
                    const json::Value* list = hooks && hooks->is_object() ? hooks->find(m.key.substr(6)) : nullptr;
                    if (list && list->is_array())
                        there = std::find(list->as_array().begin(), list->as_array().end(), m.value) !=
                                list->as_array().end();
                } else {
                    const json::Value* v = doc->find(m.key);
                    there = v && *v == m.value;
                }
            }
            if (!there) note_fault("the user's member " + m.key + " of " + show_path(m.file) + " is gone");
            return !there;
        });
        std::erase_if(texts_, [&](const UserText& t) {
            auto text = bytes_at(t.file);
            bool there = text && text->find(t.text) != std::string::npos;
            if (!there) note_fault("the user's text in " + show_path(t.file) + " is gone");
            return !there;
        });
    }

    // What the Manager shows as the user's (or another source's) at a cell's
    // target must be something the user put there: anything else is the
    // program's own that it lost track of.
    void check_own_kept() {
        auto load = manager_load();
        if (!load) return;
        for (const auto& [key, state] : load->states) {
            if (state != "foreign_file" && state != "foreign_link") continue;
            auto [tool, item] = cell_of(key);
            auto p = target(tool, item);
            if (!p) continue;
            auto r = real_of(*p);
            if (!r || users_at_or_under(*r)) continue;
            note_fault("the program's " + show_path(*p) + " (" + std::string(display_name(tool)) + " " + item +
                       ") shows as " + state);
        }
    }

    void check_hooks_off() {
        for (const auto& [tool, item] : off_hooks_) {
            auto p = target(tool, item);
            if (!p) continue;
            auto doc = json_at(*p);
            const std::string id = item.substr(5);
            if (!doc || !holds_mark(*doc, id)) continue;
            if (hook_errors_[tool].contains(*p)) continue;
            note_fault("the hook " + id + ", switched off in " + std::string(display_name(tool)) + ", stands in " +
                       show_path(*p));
        }
    }

    // What the user's or an error of the last Apply accounts for.
    static std::optional<ino_t> inode_of(const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
        return st.st_ino;
    }

    // The user's files and links at or under `r`, as they are before a
    // take-over they confirmed.
    void take_over(const fs::path& r) {
        for (const auto& [file, f] : files_)
            if (at_or_under(r, file)) taken_over_[file] = inode_of(file);
        for (const auto& [link, text] : links_)
            if (at_or_under(r, link)) taken_over_[link] = inode_of(link);
    }

    // Whether the take-over replaced what the user had at `p`.
    bool taken_over(const fs::path& p) const {
        auto it = taken_over_.find(p);
        return it != taken_over_.end() && inode_of(p) != it->second;
    }

    bool excused(const fs::path& seen) const {
        for (const fs::path& e : errors_)
            if (at_or_under(e, seen)) return true;
        return false;
    }

    void leftover(const fs::path& seen, const std::string& what) {
        if (!excused(seen))
            note_fault("after everything was switched off, " + show_path(seen) + " is still the program's (" + what +
                       ") and no error names it");
    }

    void look_for_leftovers(ToolId tool) {
        auto settings = Settings::load();
        if (!settings) return;
        auto a = adapter_registry::resolve(*settings, tool);
        std::set<fs::path> shared;
        if (a.instructions) shared.insert(*a.instructions);
        if (a.hooks_file) shared.insert(*a.hooks_file);
        std::set<fs::path> seen_real;
        std::vector<fs::path> folders{a.skills, a.agents, a.rules};
        if (a.commands) folders.push_back(*a.commands);
        for (const fs::path& folder : folders) walk(folder, shared, seen_real, false);
        if (a.hooks_dir) walk(*a.hooks_dir, shared, seen_real, true);
        if (a.hooks_file)
            if (auto doc = json_at(*a.hooks_file); doc && holds_mark(*doc)) leftover(*a.hooks_file, "a hook entry");
        if (a.instructions)
            if (auto text = bytes_at(*a.instructions); text && text->find(rule_sync::start_marker) != std::string::npos)
                leftover(*a.instructions, "the rules block");
    }

    void walk(const fs::path& seen, const std::set<fs::path>& shared, std::set<fs::path>& seen_real, bool hooks) {
        std::error_code ec;
        const auto type = fs::symlink_status(seen, ec).type();
        if (type == fs::file_type::not_found || shared.contains(seen)) return;
        auto real = real_of(seen);
        if (!real) return;
        if (type == fs::file_type::symlink) {
            auto link = links_.find(*real);
            if (link == links_.end()) return leftover(seen, "a link to " + show_path(fs::read_symlink(seen, ec)));
            if (!exists_here(link->second)) return;
        }
        fs::path end = fs::canonical(seen, ec);
        if (ec || !seen_real.insert(end).second) return;
        if (fs::is_directory(end, ec)) {
            for (const auto& entry : fs::directory_iterator(end, ec))
                walk(seen / entry.path().filename(), shared, seen_real, hooks);
            return;
        }
        if (end.filename() == managed_copy::record_file_name) return;
        if (hooks) {
            if (auto doc = json_at(end); doc && holds_mark(*doc)) leftover(seen, "a hook file");
            return;
        }
        if (!files_.contains(end)) leftover(seen, "a file");
    }

    velmont_deck::platform::HeadlessPlatform* platform_;
    velmont_deck::AppContext app_;
    velmont_deck::dispatch::Dispatcher dispatcher_;

    std::map<fs::path, UserFile> files_;
    // The user's links (where they stand) and what each leads to.
    std::map<fs::path, fs::path> links_;
    std::vector<UserMember> members_;
    std::vector<UserText> texts_;
    // Copy targets the user deleted that no round of their tool has seen gone.
    std::map<fs::path, ToolId> deleted_copies_;
    // Hook files the program emptied, untouched by the user since.
    std::map<fs::path, bool> emptied_;
    std::map<fs::path, bool> marked_before_;
    // Tool and hook item switched off, or taken out by the user.
    std::set<std::pair<ToolId, std::string>> off_hooks_;
    // The files the last hook sync of each tool refused.
    std::map<ToolId, std::set<fs::path>> hook_errors_;
    // Drives unplugged: where each was, where it is.
    std::vector<std::pair<fs::path, fs::path>> unplugged_;
    // Of the current step: the Apply's notes, the places of a take-over the
    // user confirmed, whether a resync ran.
    std::vector<std::string> notes_;
    std::map<fs::path, std::optional<ino_t>> taken_over_;
    bool resynced_ = false;
    // Of the last switch-off: the paths its errors named, the tools it did not reach.
    std::vector<fs::path> errors_;
    std::set<ToolId> unreached_;
    std::vector<std::string> faults_;
    std::vector<CapabilityItem> library_;
    int count_ = 0;
};

// A sequence writes thousands of small files, each synced to its disk: in
// memory where the machine has a folder for it.
fs::path homes_folder() {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
    return fs::temp_directory_path();
}

// A fresh HOME for each sequence, the program in it.
struct Sequence {
    vdeck_test::TempHome home{homes_folder()};
    Home state;
};

// ---- the steps ----

struct Cell {
    int tool = 0;
    int item = 0;
};

// What the steps so far acted on: a step more often acts on a cell or tool
// that one before it did, so that what users do meets the rounds.
struct Model {
    std::vector<Cell> cells;
};

using StepPtr = std::shared_ptr<const rc::state::Command<Model, Sequence>>;

std::string tool_name(int t) { return std::string(display_name(tool_at(t))); }
std::string cell_name(Cell c) { return tool_name(c.tool) + " " + item_at(c.item); }

// A number in [from, to), from the whole range: the numbers of a step are
// drawn at full size, whatever size a sequence's length is drawn with.
int in_range(int from, int to) { return *rc::gen::resize(100, rc::gen::inRange(from, to)); }

// Mostly one of the last cells acted on, else any.
Cell cell_in(const Model& m) {
    constexpr std::size_t recent = 6;
    if (m.cells.empty() || in_range(0, 3) == 0) return {in_range(0, 5), in_range(0, 9)};
    const std::size_t from = m.cells.size() > recent ? m.cells.size() - recent : 0;
    return m.cells[from + static_cast<std::size_t>(in_range(0, static_cast<int>(m.cells.size() - from)))];
}

int tool_in(const Model& m) { return cell_in(m).tool; }

void checked(Sequence& s, const std::string& step) {
    auto faults = s.state.check();
    if (faults.empty()) return;
    std::string text = "after " + step + ":";
    for (const auto& f : faults) text += "\n  - " + f;
    RC_FAIL(text);
}

// A step shows itself as what it does, acts on the home and is checked.
struct Step : rc::state::Command<Model, Sequence> {
    virtual std::string text() const = 0;
    virtual void act(Home& home) const = 0;
    virtual std::vector<Cell> acted_on() const { return {}; }
    void apply(Model& m) const override {
        for (Cell c : acted_on()) m.cells.push_back(c);
    }
    void show(std::ostream& os) const override { os << text(); }
    void run(const Model&, Sequence& s) const override {
        act(s.state);
        checked(s, text());
    }
};

// A step on one cell.
struct CellStep : Step {
    Cell cell;
    explicit CellStep(const Model& m) : cell(cell_in(m)) {}
    std::vector<Cell> acted_on() const override { return {cell}; }
    ToolId tool() const { return tool_at(cell.tool); }
    std::string item() const { return item_at(cell.item); }
};

// A step on one of a tool's places (see Home::place_of).
struct PlaceStep : Step {
    int tool;
    int place;
    explicit PlaceStep(const Model& m) : tool(tool_in(m)), place(in_range(0, 6)) {}
    std::vector<Cell> acted_on() const override { return {{tool, 0}}; }
};

struct DeleteAt : CellStep {
    using CellStep::CellStep;
    std::string text() const override { return "the user deletes what stands at " + cell_name(cell); }
    void act(Home& h) const override { h.delete_at(tool(), item()); }
};

struct WriteOwn : CellStep {
    int variant;
    explicit WriteOwn(const Model& m) : CellStep(m), variant(in_range(0, 4)) {}
    std::string text() const override {
        if (variant == 3) return "the user writes a file of their own beside " + cell_name(cell);
        return "the user writes their own file (" + std::to_string(variant) + ") at " + cell_name(cell);
    }
    void act(Home& h) const override { h.write_own(tool(), item(), variant); }
};

struct Edit : CellStep {
    bool beside;
    explicit Edit(const Model& m) : CellStep(m), beside(in_range(0, 3) == 0) {}
    std::string text() const override {
        return beside ? "the user adds a file of theirs into the copy at " + cell_name(cell)
                      : "the user edits " + cell_name(cell);
    }
    void act(Home& h) const override { h.edit(tool(), item(), beside); }
};

struct PointElsewhere : CellStep {
    using CellStep::CellStep;
    std::string text() const override { return "the user points the link at " + cell_name(cell) + " at their own"; }
    void act(Home& h) const override { h.point_elsewhere(tool(), item()); }
};

struct PaletteToggle : CellStep {
    using CellStep::CellStep;
    std::string text() const override { return "the palette toggles " + cell_name(cell); }
    void act(Home& h) const override { h.palette_toggle(tool(), item()); }
};

struct AddMember : Step {
    int tool;
    int hook;
    bool entry;
    explicit AddMember(const Model& m)
        : tool(tool_in(m)), hook(in_range(0, 2)), entry(*rc::gen::arbitrary<bool>()) {}
    std::string text() const override {
        return "the user adds " + std::string(entry ? "a hook entry" : "a member") + " of theirs to " +
               cell_name({tool, 7 + hook});
    }
    void act(Home& h) const override { h.add_member(tool_at(tool), hook, entry); }
    std::vector<Cell> acted_on() const override { return {{tool, 7 + hook}}; }
};

struct MoveToDotfiles : PlaceStep {
    using PlaceStep::PlaceStep;
    std::string text() const override {
        return "the user moves " + tool_name(tool) + "'s place " + std::to_string(place) +
               " into ~/dotfiles and links it back";
    }
    void act(Home& h) const override { h.move_to_dotfiles(tool_at(tool), place); }
};

struct Unplug : PlaceStep {
    using PlaceStep::PlaceStep;
    std::string text() const override {
        return "the drive holding " + tool_name(tool) + "'s place " + std::to_string(place) + " is unplugged";
    }
    void act(Home& h) const override { h.unplug(tool_at(tool), place); }
};

struct Repoint : Step {
    int link;
    explicit Repoint(const Model&) : link(in_range(0, 4)) {}
    std::string text() const override {
        return "the user moves the folder of their link " + std::to_string(link) +
               " to ~/src/dotfiles and points the link there";
    }
    void act(Home& h) const override { h.repoint(link); }
};

struct MoveWithSetting : Step {
    int tool;
    int which;
    explicit MoveWithSetting(const Model& m) : tool(tool_in(m)), which(in_range(0, 4)) {}
    std::string text() const override {
        static constexpr std::array<const char*, 4> what{"hooks", "skills folder", "commands (or agents) folder",
                                                         "instruction file"};
        return "the user moves " + tool_name(tool) + "'s " + what[static_cast<std::size_t>(which)] +
               " to ~/.config and sets it";
    }
    void act(Home& h) const override { h.move_with_setting(tool_at(tool), which); }
};

struct DamageRecord : Step {
    int tool;
    int kind;
    explicit DamageRecord(const Model&) : tool(in_range(0, 3)), kind(in_range(0, 3)) {}
    std::string text() const override {
        return "the record of copies " + std::to_string(kind) + " of " + tool_name(tool) + " is damaged";
    }
    void act(Home& h) const override { h.damage_record(tool_at(tool), kind); }
};

// A step of no parameters: what it says, what it does.
template <void (Home::*Act)()>
struct Plain : Step {
    std::string words;
    Plain(const Model&, std::string w) : words(std::move(w)) {}
    std::string text() const override { return words; }
    void act(Home& h) const override { (h.*Act)(); }
};

struct Apply : Step {
    std::vector<Pick> picks;
    Answer answer;
    explicit Apply(const Model& m) : answer(*rc::gen::element(Answer::KeepMine, Answer::TakeOver, Answer::Cancel)) {
        const int n = in_range(1, 5);
        for (int i = 0; i < n; ++i) {
            Cell c = cell_in(m);
            Pick p;
            p.kind = *rc::gen::element(Pick::Kind::Toggle, Pick::Kind::Toggle, Pick::Kind::Refresh, Pick::Kind::Column);
            p.tool = c.tool;
            p.item = c.item;
            p.on = *rc::gen::arbitrary<bool>();
            picks.push_back(p);
        }
    }
    std::vector<Cell> acted_on() const override {
        std::vector<Cell> out;
        for (const Pick& p : picks) out.push_back({p.tool, p.item});
        return out;
    }
    std::string text() const override {
        std::string out = "an Apply of";
        for (const Pick& p : picks) {
            switch (p.kind) {
                case Pick::Kind::Toggle: out += " [toggle " + cell_name({p.tool, p.item}) + "]"; break;
                case Pick::Kind::Refresh: out += " [refresh " + cell_name({p.tool, p.item}) + "]"; break;
                case Pick::Kind::Column: out += " [" + tool_name(p.tool) + (p.on ? " all on]" : " all off]"); break;
            }
        }
        out += answer == Answer::TakeOver ? ", taking over real files"
               : answer == Answer::Cancel ? ", cancelled at real files"
                                          : ", keeping real files";
        return out;
    }
    void act(Home& h) const override { h.apply(picks, answer); }
};

template <typename S>
rc::Gen<StepPtr> step(const Model& m) {
    return rc::gen::exec([m] { return StepPtr(std::make_shared<const S>(m)); });
}

template <void (Home::*Act)()>
rc::Gen<StepPtr> plain(const Model& m, const char* words) {
    return rc::gen::exec([m, words] { return StepPtr(std::make_shared<const Plain<Act>>(m, words)); });
}

rc::Gen<StepPtr> next_step(const Model& m) {
    return rc::gen::weightedOneOf<StepPtr>({
        {2, step<DeleteAt>(m)},
        {2, step<WriteOwn>(m)},
        {2, step<Edit>(m)},
        {1, step<AddMember>(m)},
        {2, step<MoveToDotfiles>(m)},
        {1, step<Repoint>(m)},
        {1, step<PointElsewhere>(m)},
        {1, step<Unplug>(m)},
        {1, plain<&Home::plug_back>(m, "the user's drives are plugged back")},
        {2, step<MoveWithSetting>(m)},
        {1, step<DamageRecord>(m)},
        {1, plain<&Home::mend_records>(m, "the user removes the records of copies that do not read")},
        {1, plain<&Home::damage_note>(m, "the note of emptied hook files is damaged")},
        {1, plain<&Home::reset_state>(m, "the user deletes ~/.velmont-deck, keeping config.json")},
        {6, step<Apply>(m)},
        {3, plain<&Home::resync>(m, "a resync")},
        {2, step<PaletteToggle>(m)},
        {1, plain<&Home::all_off>(m, "everything is switched off")},
    });
}

// The longest sequence a run plays; they average about half of it.
constexpr int max_steps = 40;

void play() {
    auto steps = *rc::gen::resize(max_steps, rc::state::gen::commands(Model{}, &next_step));
    Sequence s;
    checked(s, "the first Apply, everything on");
    rc::state::runAll(steps, Model{}, s);
    s.state.plug_back();
    s.state.mend_records();
    s.state.all_off();
    checked(s, "the drives plugged back, the damaged records removed and everything switched off");
}

TEST(WhatUsersDo, NoByteOfTheUsersIsLostAndNothingOfTheProgramsIsLeftBehind) {
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    // 300 sequences of 1 to 41 steps (21 on average), each after the first
    // Apply and before the last switch-off: about half a minute on 8 cores.
    if (!std::getenv("RC_PARAMS")) {
        params.seed = 49;
        params.maxSuccess = 300;
    }
    rc::detail::TestMetadata metadata;
    metadata.id = "WhatUsersDo/NoByteOfTheUsersIsLostAndNothingOfTheProgramsIsLeftBehind";
    metadata.description = "what users do to their folders";
    const auto result = rc::detail::checkProperty(rc::detail::toProperty(&play), metadata, params);
    if (!result.template is<rc::detail::SuccessResult>()) {
        std::ostringstream text;
        rc::detail::printResultMessage(result, text);
        FAIL() << text.str() << "\nPlayed again with RC_PARAMS=\"seed=" << params.seed
               << " max_success=" << params.maxSuccess << "\"";
    }
}


// ---- what the sequences found, each in its shortest steps ----

// The faults that the checks after the last step found, one to a line.
std::string faults_of(Sequence& s) {
    std::string out;
    for (const auto& f : s.state.check()) out += f + "\n";
    return out;
}

TEST(WhatUsersDo, AFileTheUserPutIntoACopiedFolderIsKeptAsideWhenTheCopyGoes) {
    Sequence s;
    s.state.edit(ToolId::Claude, "skill:docx", true);
    s.state.all_off();
    EXPECT_EQ(faults_of(s), "");
}

// The user's own file at one hook's path that Kiro's layout does not read
// (its hooks an object, not a list) inspects as broken, so every Apply asks
// to write that hook and is refused there; the hooks switched off in the same
// sync must still go.
TEST(WhatUsersDo, AHookFileThatDoesNotReadKeepsNoHookSwitchedOffInItsFolder) {
    Sequence s;
    s.state.write_own(ToolId::Kiro, "hook:fmt", 0);
    s.state.all_off();
    EXPECT_EQ(faults_of(s), "");
}

}  // namespace
