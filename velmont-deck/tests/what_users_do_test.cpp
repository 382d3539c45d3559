// What users do to their folders and to their library, played at random
// between the program's rounds. Each sequence starts on a small home (two
// skills, one with a script, commands two folders deep, an agent, a rule and
// two hooks, all switched on in Codex, Claude Code, Kiro, Copilot and Grok)
// and mixes what users ordinarily do with the program's rounds, driven
// through the real dispatcher with the calls the UI sends (the Manager's
// Apply, the palette's toggle, the resync, switching everything off), and
// once in a while a second program (deck-ipc) applying into the same folder
// at the same moment.
//
// What users do: delete a copy, link or hook file; write their own file
// where one was or beside it; edit a copy or an instruction file; put a file
// of theirs into a copied folder; run a skill from its copy, which leaves a
// __pycache__ or node_modules there, or open it in an editor, which leaves a
// swap file; save a file again as it is; move a folder into dotfiles and
// link it back, absolutely or relatively as GNU Stow does; point a link
// elsewhere; unplug the drive behind a link; move a folder with its setting;
// let two tools share one folder; link a tool's folder into the library;
// keep an item of the library where a tool reads it and link it into the
// library, absolutely or as Stow does (a skill of theirs, a library skill
// moved there, a command); damage a record or the note of emptied hook
// files; reset ~/.velmont-deck; add a member to a hook file, or a command of
// theirs to a hook group of the program's; and change the library: a
// skill's SKILL.md, its script, a file added or removed, a script made
// executable, a single-file item, both files at once as a `git pull` does,
// an item renamed or deleted, a hook's command, a `git status` in a skill
// that is a git checkout. Each step is drawn among the places where it acts
// as the home is then (an edit among the copies and instruction files
// there); only when there is none is it a no-op.
//
// After every step, judged by what the user wrote and by the library as it
// is on disk, never by the program's own records:
// - every byte the user wrote (the library's files, a record or note they
//   damaged, among them) is where they put it, unchanged, unless they
//   confirmed a take-over of a tool's target, or the Manager's Apply kept it
//   aside in backups and said so in a note; a resync moves none of it, and a
//   damaged note may only be kept aside beside itself;
// - a backup folder the program makes holds something of the user's;
// - what a run left beside the files of the program's copy, or the user put
//   there, stays untouched, makes no copy stale and holds up no round; a
//   switch-off leaves it with a note, and from then on the folder is the
//   user's;
// - a command the user added to a hook group of the program's stays under
//   its event, in a group with the same matcher;
// - a copy that no longer holds the library item as it is now (a file's
//   bytes, a file added or removed, an executable bit, a .git taken along)
//   never reads "enabled", and a place where only the user wrote reads as
//   no copy at all;
// - where the library keeps its own item at a tool's target the cell reads
//   "enabled" and names where the item leads, and nothing there is written
//   or removed;
// - a round asked to put a cell on or off (an Apply, a palette toggle, a
//   resync keeping what is on) does so, or the home holds what warrants it
//   not to (a file of the user's there, a drive away, a link of theirs on the
//   way, a record they damaged, another tool's copy in a shared folder), and
//   an Apply then names the error or asked the take-over question;
// - a hook switched off, or taken out by the user, stands in no tool's file
//   unless the sync's error names that file, and a hook file the program
//   emptied and the user left alone is never refused as the user's;
// - nothing of the program's shows in the Manager as the user's;
// - once everything is switched off, nothing of the program's is left in
//   the tools unless an error of that Apply names it (what is left of an
//   item the library no longer has is no cell to switch off). Every
//   sequence ends so, once the user has plugged their drives back and
//   removed the records they damaged.
//
// A failure prints the seed, the shortest steps that still fail, and what
// each of them found to act on. RC_PARAMS="seed=<n>" plays other sequences,
// RC_PARAMS="max_success=<n>" plays more of them, and a failure's
// reproduce=... replays it; without RC_PARAMS a fixed seed plays the same
// 300 sequences every run. That run takes 75-104 s in the RelWithDebInfo
// build CI makes, alone (ctest -R WhatUsersDo), on 15 cores at a load of 14
// to 17 from other builds (72-78 s on 8 cores at a load of 2.5 to 9, alone
// or beside the other tests, before a skill's run, an item kept in a tool's
// folder, a command in a hook group and a file saved again were among its
// steps); it is the longest test, so it sets the suite's time.
// RC_PARAMS="max_success=1500" takes about six minutes, and the shrinking
// of a failure may take minutes more.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/state.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_scan.hpp"
#include "app/app_context.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
#include "deck_ipc_process.hpp"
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
constexpr std::array<std::string_view, 2> hook_ids{"fmt", "lint"};

bool hook_folder_tool(ToolId t) { return t == ToolId::Kiro || t == ToolId::Copilot || t == ToolId::Grok; }

std::string show_path(const fs::path& p) { return paths::tildify(p); }

bool at_or_under(const fs::path& root, const fs::path& p) { return path_compare::is_at_or_under(root, p); }

bool exists_here(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where the path is once the links on the way to it are followed, the last
// component itself not followed; none when its folder cannot be reached.
std::optional<fs::path> real_of(const fs::path& p) {
    std::error_code ec;
    fs::path parent = fs::canonical(p.parent_path(), ec);
    if (ec) return std::nullopt;
    return parent / p.filename();
}

// Where the path leads once every link is followed, itself included; the
// path as it is when it leads nowhere.
fs::path end_of(const fs::path& p) {
    std::error_code ec;
    fs::path end = fs::canonical(p, ec);
    return ec ? p : end;
}

// Where a file is written through the links at its own name, the links on
// the way to it not followed: what the program keeps of a hook file it
// emptied, with its path, as the place it emptied it.
fs::path written_at(fs::path p) {
    std::error_code ec;
    for (int i = 0; i < 40 && is_link(p); ++i) {
        const fs::path text = fs::read_symlink(p, ec);
        if (ec) break;
        p = (text.is_absolute() ? text : p.parent_path() / text).lexically_normal();
    }
    return p;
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

bool executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

std::optional<json::Value> json_at(const fs::path& p) {
    auto text = bytes_at(p);
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The entries of the document marked as the program's for the hook (or for
// any hook when `hook` is empty), each as its text.
void marked_entries(const json::Value& v, std::string_view hook, std::vector<std::string>& out) {
    if (v.is_array()) {
        for (const auto& e : v.as_array()) marked_entries(e, hook, out);
    } else if (v.is_object()) {
        if (const json::Value* m = v.find("_velmontDeck")) {
            const json::Value* id = m->is_object() ? m->find("hookId") : nullptr;
            if (hook.empty() || (id && id->is_string() && id->as_string() == hook)) {
                out.push_back(*json::write(v));
                return;
            }
        }
        for (const auto& member : v.as_object()) marked_entries(member.value, hook, out);
    }
}

bool holds_mark(const json::Value& v, std::string_view hook = {}) {
    std::vector<std::string> entries;
    marked_entries(v, hook, entries);
    return !entries.empty();
}

void write_in_place(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---- the home, the program and what the user put there ----

// A file the user wrote, by where it is now.
struct UserFile {
    // What the file is to the user: their own, a file of their library, a
    // record of copies or the note of emptied hook files they damaged, or
    // what they or a run of the skill put beside the files of the program's
    // copy of it (a __pycache__, node_modules, an editor's swap file, notes
    // of theirs), which is no edit of the copy and stands in the way of no
    // round while the copy is the program's.
    enum class Kind { Own, Library, Record, Note, Left };
    std::string bytes;
    // Where the user put it, through their links.
    fs::path put_at;
    // The program's copy they edited (its target), when they wrote over one
    // or into one: the program may keep it aside in its backups before it
    // replaces it.
    std::optional<fs::path> copy;
    ToolId tool = ToolId::Codex;
    Kind kind = Kind::Own;
    // Of a file a run left: the copy's folder, where it is now.
    std::optional<fs::path> in_copy;
};

// A link the user made: its text, and where that leads from where it stands.
struct UserLink {
    fs::path text;
    fs::path to;
    // Whether it leads to a folder of the user's own (dotfiles, a drive),
    // which they may move again; not to a tool's folder or the library.
    bool own_folder = true;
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

// A command the user added to a hook group of the program's: it stays in a
// group with the same matcher under the same event, whatever the program
// does with its own group.
struct UserCommand {
    fs::path file;
    std::string event;
    std::optional<std::string> matcher;
    json::Value command;
};

// A staged change of the Manager: one cell toggled, a stale cell's refresh,
// or a tool's whole column switched on or off. `pick` chooses the cell.
struct Pick {
    enum class Kind { Toggle, Refresh, Column };
    Kind kind = Kind::Toggle;
    int pick = 0;
    bool on = false;
};

// The answer to the take-over question of an Apply that finds real files.
enum class Answer { TakeOver, KeepMine, Cancel };

std::string key_of(ToolId tool, std::string_view item) { return std::string(wire_name(tool)) + "|" + std::string(item); }

bool stands_on(std::string_view state) { return state == "enabled" || state == "stale" || state == "broken"; }

// How often the steps found something to act on, over a run.
struct Tally {
    int steps = 0;
    int idle = 0;
    int sequences = 0;
    int met_file_in_copy = 0;
    int met_refill_after_damaged_note = 0;
    int met_library_change = 0;
    int met_second_process = 0;
    int met_run_left = 0;
    int met_library_in_tool = 0;
    int met_users_command = 0;
    int met_saved_after_move = 0;
};
Tally tally;

// A tool, by the place of the cell in the Manager, and the item's id.
using Where = std::pair<ToolId, std::string>;

std::string cell_text(const Where& w) { return std::string(display_name(w.first)) + " " + w.second; }

// Two tools whose folder of a kind the user makes one, the first linked to
// the second.
struct Shared {
    ToolId from;
    ToolId to;
    CapabilityKind kind;
};
constexpr std::array<Shared, 4> sharings{{
    {ToolId::Codex, ToolId::Claude, CapabilityKind::Skill},
    {ToolId::Kiro, ToolId::Claude, CapabilityKind::Skill},
    {ToolId::Grok, ToolId::Codex, CapabilityKind::Skill},
    {ToolId::Grok, ToolId::Codex, CapabilityKind::Command},
}};

constexpr std::array<CapabilityKind, 3> folder_kinds{CapabilityKind::Skill, CapabilityKind::Agent,
                                                     CapabilityKind::Command};

class Home {
public:
    Home()
        : platform_(new velmont_deck::platform::HeadlessPlatform([](const std::string&) {})),
          app_(std::unique_ptr<velmont_deck::platform::Platform>(platform_), velmont_deck::PoolSizes{4, 2}),
          dispatcher_(app_, velmont_deck::commands::all()) {
        library_file("skills/docx/SKILL.md", "---\nname: docx\ndescription: Word files\n---\nDocx.\n");
        library_file("skills/docx/scripts/run.sh", "#!/bin/sh\necho docx\n");
        library_file("skills/group/pdf/SKILL.md", "---\nname: pdf\ndescription: PDF files\n---\nPdf.\n");
        library_file("agents/reviewer.md", "---\nname: Reviewer\ndescription: Checks code\n---\nReview the diff.\n");
        library_file("rules/style.md", "Use tabs.\n");
        library_file("commands/other.md", "Other.\n");
        library_file("commands/group/deploy.md", "Deploy it.\n");
        library_file("commands/ops/release/ship.md", "Ship it.\n");
        for (auto id : hook_ids) {
            hook_commands_["hook:" + std::string(id)] = std::string(id) + ".sh";
            write_manifest(std::string(id));
        }
        Settings s = Settings::defaults();
        s.usage_tracing.enabled = false;
        for (ToolId t : all_tools)
            s.tools.get(t).enabled = std::find(tools_on.begin(), tools_on.end(), t) != tools_on.end();
        if (auto saved = s.save(); !saved) faults_.push_back("the settings did not save: " + saved.error().message());
        std::vector<Staged> everything;
        for (ToolId t : tools_on) everything.push_back({Pick::Kind::Column, t, "", true});
        apply_staged(everything, Answer::KeepMine);
        for (ToolId t : tools_on)
            for (auto id : hook_ids)
                if (!target(t, "hook:" + std::string(id))) faults_.push_back("no hook target in " + std::string(wire_name(t)));
    }

    static fs::path home() { return vdeck_test::home(); }
    static fs::path library_root() { return home() / ".velmont"; }

    // The cell that the steps after it choose first (a pick of one more
    // than a multiple of three), as though a step had just acted on it.
    void focus(const Where& w) { recent_cells_.assign(1, w); }

    // What each step found to act on, in order.
    const std::vector<std::string>& done() const { return done_; }
    void did(std::string text) { done_.push_back(std::move(text)); }

    // ---- what users do ----
    // Each returns what it did, or nothing when the home held nothing it acts on.

    // Takes away what stands at the cell's target: a copy, a link, a hook
    // file, the instruction file.
    std::string delete_at(int pick) {
        auto w = choose(pick, [&](const Where& c) {
            auto r = user_reaches(c);
            return r && exists_here(*r);
        });
        if (!w) return {};
        auto p = target(*w);
        auto r = real_of(*p);
        const bool programs = !owned_at_or_under(*r);
        const bool edited_copy = edited_copy_at(*r);
        forget_users_at_or_under(*r);
        if (programs || edited_copy)
            for (const auto& [tool, copy] : copies_at(w->second, *r)) deleted_copies_[copy] = tool;
        hook_taken_out(*w, *p);
        std::error_code ec;
        fs::remove_all(*r, ec);
        return "the user deletes " + show_path(*p) + " (" + cell_text(*w) + ")";
    }

    // The user's own file where the cell's target is, whatever stood there;
    // or (variant 3) beside it, under a name of theirs: for a Codex agent,
    // the Markdown file of the same name.
    std::string write_own(int pick, int variant) {
        auto beside_of = [](const fs::path& p) {
            return p.extension() == ".toml" ? fs::path(p.stem().string() + ".md") : fs::path("mine-" + p.filename().string());
        };
        auto w = choose(pick, [&](const Where& c) {
            auto r = user_reaches(c);
            return r && (variant != 3 || (exists_here(r->parent_path()) && !exists_here(r->parent_path() / beside_of(*r))));
        });
        if (!w) return {};
        const ToolId tool = w->first;
        const std::string& item = w->second;
        auto p = target(*w);
        std::error_code ec;
        fs::create_directories(p->parent_path(), ec);
        auto r = real_of(*p);
        if (ec || !r) return {};
        if (variant == 3) {
            const fs::path name = beside_of(*p);
            add_file(r->parent_path() / name, p->parent_path() / name,
                     "My own file beside, " + std::to_string(++count_) + ".\n", tool, std::nullopt);
            return "the user writes " + show_path(p->parent_path() / name) + " beside " + cell_text(*w);
        }
        // Written over the program's copy, or where it deleted one that no
        // round has seen gone: to the program that is an edit of its copy.
        // (Of any tool whose copy is there, in a folder tools share.)
        const bool programs = exists_here(*r) && !owned_at_or_under(*r);
        // A link to a hook file the program emptied, which the user replaces
        // by a plain file of theirs holding the very same bytes (the empty
        // form `jq .` writes): only which file it is tells it from the
        // program's.
        const std::optional<std::string> emptied_bytes =
            emptied_.contains(*p) && is_link(*r) ? bytes_at(end_of(*r)) : std::nullopt;
        std::optional<fs::path> copy;
        for (const auto& [tool, at] : copies_at(w->second, *r))
            if (programs || edited_copy_at(*r) || deleted_copies_.contains(at)) copy = at;
        forget_users_at_or_under(*r);
        fs::remove_all(*r, ec);
        for (const auto& [tool, at] : copies_at(w->second, *r)) deleted_copies_.erase(at);
        const int n = ++count_;
        const std::string mine = "mine " + std::to_string(n);
        auto mode = mode_of(*w);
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
            const std::string text = variant == 0 && emptied_bytes ? *emptied_bytes
                                     : variant % 3 == 0            ? std::string(R"({"hooks":{}})") + "\n"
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
        hook_taken_out(*w, *p);
        return "the user writes their own file (" + std::to_string(variant) + ") at " + show_path(*p) + " (" +
               cell_text(*w) + ")";
    }

    // A line added to a copy, or to the instruction file outside the block.
    std::string edit(int pick) {
        auto w = choose(pick, [&](const Where& c) { return editable(c).has_value(); });
        if (!w) return {};
        auto file = editable(*w);
        const std::string line = "\nedited " + std::to_string(++count_) + "\n";
        auto p = target(*w);
        if (mode_of(*w) == ProjectionMode::InstructionBlock) {
            // Through the link the user may keep it as, to the file itself.
            std::ofstream out(*file, std::ios::binary | std::ios::app);
            if (out << line << std::flush) texts_.push_back({*file, line});
            return "the user adds a line to " + show_path(*p);
        }
        const fs::path put_at = *file == *real_of(*p) ? *p : *p / "SKILL.md";
        std::optional<fs::path> copy = *p;
        if (auto known = files_.find(*file); known != files_.end()) copy = known->second.copy;
        add_file(*file, put_at, read_file(*file) + line, w->first, copy);
        return "the user edits " + show_path(put_at) + " (" + cell_text(*w) + ")";
    }

    // A file of the user's put into a copied folder.
    std::string put_into_copy(int pick) {
        auto w = choose(pick, [&](const Where& c) {
            auto r = user_reaches(c);
            std::error_code ec;
            return r && copy_cell(c) && fs::is_directory(fs::symlink_status(*r, ec));
        });
        if (!w) return {};
        auto p = target(*w);
        auto r = real_of(*p);
        const std::string name = "notes-" + std::to_string(++count_) + ".md";
        const std::string bytes = "My notes " + std::to_string(count_) + "\n";
        // Beside the program's files, it is as what a run leaves there.
        if (stands(*w)) {
            add_file(*r / name, *p / name, bytes, w->first, std::nullopt, UserFile::Kind::Left);
            files_[*r / name].in_copy = *r;
        } else {
            add_file(*r / name, *p / name, bytes, w->first,
                     edited_copy_at(*r) || !owned_at_or_under(*r) ? p : std::nullopt);
        }
        met_file_in_copy_ = true;
        return "the user puts " + show_path(*p / name) + " into the copy (" + cell_text(*w) + ")";
    }

    // A member of the user's in a hook file: a key of their own, or (in a
    // tool's shared hook file) a hook entry of their own.
    std::string add_member(int pick, bool entry) {
        auto w = choose(pick, [&](const Where& c) {
            if (!c.second.starts_with("hook:")) return false;
            auto p = target(c);
            if (!p || way_cut(*p)) return false;
            auto doc = json_at(end_of(*p));
            return doc && doc->is_object() && (!entry || hook_folder_tool(c.first) || doc->find("hooks") == nullptr ||
                                               doc->find("hooks")->is_object());
        });
        if (!w) return {};
        auto p = target(*w);
        const fs::path file = end_of(*p);
        auto doc = json_at(file);
        const int n = ++count_;
        std::string key;
        json::Value value;
        if (entry && !hook_folder_tool(w->first)) {
            json::Value* hooks = doc->find("hooks");
            if (!hooks) hooks = &doc->push("hooks", json::Value::object());
            json::Value* list = hooks->find("PostToolUse");
            if (!list) list = &hooks->push("PostToolUse", json::Value::array());
            if (!list->is_array()) return {};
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
        return "the user adds " + key + " to " + show_path(*p);
    }

    // A run of a skill from the tool's copy of it, as the tool runs it,
    // leaves files of its own there: Python's __pycache__ (variant 0), an
    // npm install's node_modules (1), or an editor open on its SKILL.md a
    // swap file beside it (2).
    std::string run_skill(int pick, int variant) {
        auto w = choose(pick, [&](const Where& c) {
            return mode_of(c) == ProjectionMode::ManagedCopy && c.second.starts_with("skill:") && user_reaches(c) &&
                   stands(c);
        });
        if (!w) return {};
        auto p = target(*w);
        auto r = real_of(*p);
        const std::string n = std::to_string(++count_);
        const fs::path rel = variant == 0   ? "scripts/__pycache__/run.cpython-311.pyc"
                             : variant == 1 ? "node_modules/.package-lock.json"
                                            : ".SKILL.md.swp";
        const std::string bytes = variant == 0   ? std::string("\xa7\x0d\x0d\x0a\0\0", 6) + n
                                  : variant == 1 ? "{\"lockfileVersion\": 3, \"run\": " + n + "}\n"
                                                 : std::string("b0VIM 9.1\0", 10) + n;
        add_file(*r / rel, *p / rel, bytes, w->first, std::nullopt, UserFile::Kind::Left);
        files_[*r / rel].in_copy = *r;
        met_run_left_ = true;
        return (variant == 2 ? "an editor open on " : "a run of ") + cell_text(*w) + " leaves " + show_path(*p / rel);
    }

    // The user keeps an item of the library where a tool reads it and links
    // it into the library, absolutely or (`relative`) as GNU Stow does: a
    // skill of their own new to the library (variant 0), a library skill
    // moved there in place of the tool's copy or link (1), or a command of
    // their own (2).
    std::string keep_in_tool(int pick, int variant, bool relative) {
        // A folder of the tool's with no link on its way, where the item
        // stays put: no step of the user's moves what holds it.
        auto plain_folder = [&](const fs::path& f) {
            std::error_code ec;
            return fs::is_directory(fs::symlink_status(f, ec)) && end_of(f) == f && !at_or_under(library_root(), f) &&
                   !at_or_under(f, library_root());
        };
        const std::string n = std::to_string(++count_);
        fs::path place, link;
        if (variant == 1) {
            auto w = choose(pick, [&](const Where& c) {
                if (!c.second.starts_with("skill:")) return false;
                auto item = item_named(c.second);
                auto r = user_reaches(c);
                return item && !is_link(item->source_path) && end_of(item->source_path) == item->source_path && r &&
                       plain_folder(target(c)->parent_path()) && !users_at_or_under(*r) && !another_tool_there(c, *r);
            });
            if (!w) return {};
            place = *real_of(*target(*w));
            link = item_named(w->second)->source_path;
            std::error_code ec;
            fs::remove_all(place, ec);
            std::erase_if(deleted_copies_, [&](const auto& e) { return real_of(e.first) == place; });
            fs::rename(link, place, ec);
            if (ec) return {};
            moved(link, place);
        } else {
            const CapabilityKind kind = variant == 0 ? CapabilityKind::Skill : CapabilityKind::Command;
            std::vector<ToolId> all, recent;
            for (ToolId t : tools_on)
                if (auto f = folder_of(t, kind); f && plain_folder(*f)) {
                    all.push_back(t);
                    if (recent_tool(t)) recent.push_back(t);
                }
            auto tool = pick_of(pick, recent, all);
            if (!tool) return {};
            const fs::path folder = *folder_of(*tool, kind);
            if (variant == 0) {
                place = folder / ("mine-" + n);
                link = library_root() / "skills" / place.filename();
                add_file(place / "SKILL.md", place / "SKILL.md",
                         "---\nname: mine-" + n + "\ndescription: Kept where the tool reads it\n---\nMine " + n + ".\n",
                         *tool, std::nullopt, UserFile::Kind::Library);
            } else {
                place = folder / ("mine-" + n + ".md");
                link = library_root() / "commands" / place.filename();
                add_file(place, place, "My command " + n + ".\n", *tool, std::nullopt, UserFile::Kind::Library);
            }
            recent_tools_.push_back(*tool);
        }
        const fs::path text = relative ? place.lexically_relative(link.parent_path()) : place;
        std::error_code ec;
        fs::create_directories(link.parent_path(), ec);
        fs::create_symlink(text, link, ec);
        if (ec) return {};
        links_[link] = {text, place, false};
        library_.reset();
        library_changed_ = true;
        met_library_in_tool_ = true;
        return "the user keeps " + show_path(place) + " there and links it into the library: " + show_path(link) +
               " -> " + text.string();
    }

    // A command of the user's added to the program's hook group in a tool's
    // settings.json (or hooks.json): a guard of their own run beside it.
    std::string add_command(int pick) {
        auto group_of = [](json::Value& doc, std::string_view hook) -> std::pair<std::string, json::Value*> {
            json::Value* hooks = doc.is_object() ? doc.find("hooks") : nullptr;
            if (!hooks || !hooks->is_object()) return {};
            for (auto& event : hooks->as_object()) {
                if (!event.value.is_array()) continue;
                for (auto& group : event.value.as_array()) {
                    const json::Value* mark = group.is_object() ? group.find("_velmontDeck") : nullptr;
                    const json::Value* id = mark && mark->is_object() ? mark->find("hookId") : nullptr;
                    json::Value* runs = group.is_object() ? group.find("hooks") : nullptr;
                    if (id && id->is_string() && id->as_string() == hook && runs && runs->is_array())
                        return {event.key, &group};
                }
            }
            return {};
        };
        auto w = choose(pick, [&](const Where& c) {
            if (mode_of(c) != ProjectionMode::JsonHooks) return false;
            auto p = target(c);
            if (!p || way_cut(*p)) return false;
            auto doc = json_at(end_of(*p));
            return doc && group_of(*doc, c.second.substr(5)).second;
        });
        if (!w) return {};
        const fs::path file = end_of(*target(*w));
        json::Value doc = *json_at(file);
        auto [event, group] = group_of(doc, w->second.substr(5));
        json::Value command = json::Value::object();
        command.push("command", "~/bin/my-guard-" + std::to_string(++count_) + ".sh");
        command.push("type", "command");
        group->find("hooks")->push_back(command);
        const json::Value* m = group->find("matcher");
        std::optional<std::string> matcher;
        if (m && m->is_string()) matcher = m->as_string();
        const std::string text = *json::write(doc, json::Style::Pretty) + "\n";
        write_in_place(file, text);
        if (auto known = files_.find(file); known != files_.end()) known->second.bytes = text;
        else commands_.push_back({file, event, matcher, command});
        met_users_command_ = true;
        return "the user adds " + *json::write(command) + " to the group of " + cell_text(*w) + " under " + event +
               " in " + show_path(*target(*w));
    }

    // The user saves a file again as it is (an editor's save, a checkout
    // writing the same bytes): the same file, only its modification time
    // new. A hook file the program emptied is theirs from then on unless it
    // is where the program emptied it; a file of a copy of the program's is
    // still as the program wrote it.
    std::string save_again(int pick) {
        auto file_of = [&](const Where& c) -> std::optional<fs::path> {
            auto p = target(c);
            if (!p || way_cut(*p)) return std::nullopt;
            std::error_code ec;
            if (c.second.starts_with("hook:")) {
                if (!emptied_.contains(*p) || files_.contains(end_of(*p)) || !fs::is_regular_file(*p, ec))
                    return std::nullopt;
                return end_of(*p);
            }
            if (mode_of(c) != ProjectionMode::ManagedCopy || !user_reaches(c) || !stands(c)) return std::nullopt;
            auto r = real_of(*p);
            const fs::path f = fs::is_directory(fs::symlink_status(*r, ec)) ? *r / "SKILL.md" : *r;
            if (fs::symlink_status(f, ec).type() != fs::file_type::regular || files_.contains(f)) return std::nullopt;
            return f;
        };
        // A hook file away from where it was emptied first, rare as it is.
        auto moved_away = [&](const Where& c) {
            auto p = target(c);
            auto e = p ? emptied_.find(*p) : emptied_.end();
            return e != emptied_.end() && (e->second.path != *p || e->second.file != written_at(*p));
        };
        auto w = choose(pick, [&](const Where& c) { return moved_away(c) && file_of(c); });
        if (!w) w = choose(pick, [&](const Where& c) { return file_of(c).has_value(); });
        if (!w) return {};
        const fs::path p = *target(*w);
        const fs::path file = *file_of(*w);
        const std::string bytes = read_file(file);
        struct stat before {};
        ::stat(file.c_str(), &before);
        // A moment later than the file's time, should the clock's grain
        // hide the save.
        for (int i = 0; i < 200; ++i) {
            write_in_place(file, bytes);
            struct stat after {};
            if (::stat(file.c_str(), &after) != 0 || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string where = "";
        if (auto e = emptied_.find(p); e != emptied_.end()) {
            if (moved_away(*w)) {
                files_[file] = UserFile{bytes, p, std::nullopt, w->first, UserFile::Kind::Own, std::nullopt};
                emptied_.erase(e);
                met_saved_after_move_ = true;
                where = ", away from where the program emptied it";
            } else {
                where = ", where the program emptied it";
            }
        }
        return "the user saves " + show_path(p == file || w->second.starts_with("hook:") ? p : p / file.filename()) +
               " again as it is" + where;
    }

    // Moves one of the tools' folders or files into ~/dotfiles and links it
    // back: with the absolute path, or (`relative`) as GNU Stow links,
    // relative to the link's folder.
    std::string move_to_dotfiles(int pick, bool relative) {
        auto place = choose_place(pick, [&](ToolId, const fs::path& x) { return movable(x); });
        if (!place) return {};
        return move_out(place->first, place->second, relative, false);
    }

    // A dotfiles folder moved elsewhere and its link pointed there, written
    // as the link was (relative or absolute).
    std::string repoint(int pick) {
        std::vector<fs::path> live;
        for (const auto& [link, l] : links_)
            if (l.own_folder && exists_here(l.to)) live.push_back(link);
        if (live.empty()) return {};
        const fs::path link = live[static_cast<std::size_t>(pick) % live.size()];
        const UserLink old = links_[link];
        const fs::path to = home() / "src" / "dotfiles" / std::to_string(++count_) / old.to.filename();
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        fs::rename(old.to, to, ec);
        if (ec) return {};
        moved(old.to, to);
        fs::remove(link, ec);
        const fs::path text = old.text.is_relative() ? to.lexically_relative(link.parent_path()) : to;
        fs::create_symlink(text, link, ec);
        links_[link] = {text, to, true};
        return "the user moves " + show_path(old.to) + " to " + show_path(to) + " and points " + show_path(link) +
               " at " + text.string();
    }

    // The program's link at the cell's target pointed at the user's own.
    std::string point_elsewhere(int pick) {
        auto w = choose(pick, [&](const Where& c) {
            if (mode_of(c) != ProjectionMode::Link) return false;
            auto r = user_reaches(c);
            return r && is_link(*r) && !links_.contains(*r);
        });
        if (!w) return {};
        auto p = target(*w);
        auto r = real_of(*p);
        const int n = ++count_;
        const fs::path mine = home() / "elsewhere" / std::to_string(n) / p->filename();
        if (w->second.starts_with("skill:"))
            add_file(mine / "SKILL.md", mine / "SKILL.md", "---\nname: mine\n---\nElsewhere " + std::to_string(n) + ".\n",
                     w->first, std::nullopt);
        else
            add_file(mine, mine, "Elsewhere " + std::to_string(n) + ".\n", w->first, std::nullopt);
        std::error_code ec;
        fs::remove(*r, ec);
        fs::create_symlink(mine, *r, ec);
        links_[*r] = {mine, mine, true};
        return "the user points " + show_path(*p) + " at " + show_path(mine);
    }

    // The drive holding the folder that the place's link leads into (the
    // place moved onto a drive first when it is no link yet) is unplugged:
    // the link leads into a folder that is not there.
    std::string unplug(int pick) {
        auto place = choose_place(pick, [&](ToolId, const fs::path& x) {
            auto r = real_of(x);
            if (!r) return false;
            if (auto link = links_.find(*r); link != links_.end())
                return at_or_under(home() / "drive", link->second.to) && exists_here(link->second.to.parent_path());
            return movable(x);
        });
        if (!place) return {};
        std::string moved_out;
        if (auto r = real_of(place->second); r && !is_link(*r)) moved_out = move_out(place->first, place->second, false, true) + "; ";
        auto r = real_of(place->second);
        if (!r) return {};
        auto link = links_.find(*r);
        if (link == links_.end()) return {};
        const fs::path drive = link->second.to.parent_path();
        if (!exists_here(drive)) return {};
        const fs::path away = home() / ".unplugged" / (drive.filename().string() + "-" + std::to_string(++count_));
        std::error_code ec;
        fs::create_directories(away.parent_path(), ec);
        fs::rename(drive, away, ec);
        if (ec) return {};
        moved(drive, away);
        unplugged_.push_back({drive, away});
        return moved_out + "the drive holding " + show_path(drive) + " is unplugged";
    }

    std::string plug_back() {
        if (unplugged_.empty()) return {};
        for (auto it = unplugged_.rbegin(); it != unplugged_.rend(); ++it) {
            std::error_code ec;
            fs::rename(it->second, it->first, ec);
            if (!ec) moved(it->second, it->first);
        }
        unplugged_.clear();
        return "the user's drives are plugged back";
    }

    // One of the tool's folders or files (its hooks, skills, commands or
    // agents, its instruction file) moved to ~/.config/<tool>/, and the
    // setting changed to it in the settings card.
    std::string move_with_setting(int pick) {
        static constexpr std::array<const char*, 4> keys{"hooks", "skillsPath", "commands", "instructionsPath"};
        std::vector<std::pair<ToolId, int>> all, recent;
        for (ToolId t : tools_on)
            for (int which = 0; which < 4; ++which)
                if (auto from = setting_place(t, which);
                    from && exists_here(*from) && !library_place_near(real_of(*from).value_or(*from))) {
                    all.push_back({t, which});
                    if (recent_tool(t)) recent.push_back({t, which});
                }
        auto chosen = pick_of(pick, recent, all);
        if (!chosen) return {};
        const auto [tool, which] = *chosen;
        const auto a = adapter(tool);
        std::optional<fs::path> from = setting_place(tool, which);
        std::string key = which == 0   ? (a.hooks_dir ? "hooksDir" : "hooksFile")
                          : which == 1 ? "skillsPath"
                          : which == 2 ? (a.commands ? "commandsPath" : "agentsPath")
                                       : "instructionsPath";
        auto r = real_of(*from);
        if (!r) return {};
        const fs::path to = home() / ".config" / wire_name(tool) / (std::to_string(++count_) + "-" + from->filename().string());
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        auto real_to = real_of(to);
        if (ec || !real_to) return {};
        fs::rename(*r, *real_to, ec);
        if (ec) return {};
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
        std::set<fs::path> gone;
        for (const fs::path& g : gone_) gone.insert(seen_at(g));
        gone_.insert(gone.begin(), gone.end());
        for (auto& [file, f] : files_) {
            f.put_at = seen_at(f.put_at);
            if (f.copy) f.copy = seen_at(*f.copy);
        }
        auto loaded = call("cmd_load_settings", json::Value::object());
        if (!loaded.ok) {
            note_fault("cmd_load_settings failed: " + loaded.text);
            return {};
        }
        json::Value doc = loaded.value;
        json::Value* t = doc.find("tools") ? doc.find("tools")->find(wire_name(tool)) : nullptr;
        if (!t) {
            note_fault("the settings hold no " + std::string(wire_name(tool)));
            return {};
        }
        t->set(key, to.string());
        // A save may answer that it could not reach a hook file to take the
        // tracer's hooks out (a link into an unplugged drive); it is saved.
        (void)call("cmd_save_settings", wrap("settings", std::move(doc)));
        settings_.reset();
        if (setting_place(tool, which) != to)
            note_fault("the settings card did not save " + std::string(wire_name(tool)) + "'s " + key);
        recent_tools_.push_back(tool);
        return "the user moves " + show_path(*from) + " to " + show_path(to) + " and sets " + keys[which] + " there";
    }

    // Two tools' folders made one, as dotfile managers do: the first tool's
    // folder (nothing of the user's in it) replaced by a link to the second's.
    std::string share_folder(int pick) {
        std::vector<std::size_t> all;
        for (std::size_t i = 0; i < sharings.size(); ++i) {
            const Shared& s = sharings[i];
            auto from = folder_of(s.from, s.kind);
            auto to = folder_of(s.to, s.kind);
            if (from && to && movable(*from) && !users_folder(*from) && fs::is_directory(*to) &&
                end_of(*from) != end_of(*to) && !at_or_under(end_of(*from), end_of(*to)))
                all.push_back(i);
        }
        if (all.empty()) return {};
        const Shared& s = sharings[all[static_cast<std::size_t>(pick) % all.size()]];
        const fs::path from = *folder_of(s.from, s.kind);
        const fs::path to = *folder_of(s.to, s.kind);
        if (auto ids = ids_of_kind(s.kind); !ids.empty()) recent_cells_.push_back({s.from, ids.front()});
        return replace_by_link(s.from, from, to, "shares " + std::string(display_name(s.to)) + "'s folder");
    }

    // A tool's folder of a kind (nothing of the user's in it) replaced by a
    // link to the library's folder of that kind.
    std::string link_into_library(int pick) {
        std::vector<std::pair<ToolId, CapabilityKind>> all;
        for (ToolId t : tools_on)
            for (CapabilityKind k : folder_kinds) {
                auto folder = folder_of(t, k);
                if (folder && movable(*folder) && !users_folder(*folder)) all.push_back({t, k});
            }
        if (all.empty()) return {};
        const auto [tool, kind] = all[static_cast<std::size_t>(pick) % all.size()];
        const fs::path folder = *folder_of(tool, kind);
        if (auto ids = ids_of_kind(kind); !ids.empty()) recent_cells_.push_back({tool, ids.front()});
        return replace_by_link(tool, folder, library_root() / kind_folder(kind), "links it into the library");
    }

    // A record of copies that no longer reads (a hand edit gone wrong): from
    // then on everything in its folder is the user's.
    std::string damage_record(int pick) {
        std::vector<std::pair<ToolId, fs::path>> all, recent;
        for (ToolId t : {ToolId::Codex, ToolId::Claude, ToolId::Kiro})
            for (const fs::path& root : copy_roots(t)) {
                std::error_code ec;
                fs::path real = fs::canonical(root, ec);
                if (ec || files_.contains(real / managed_copy::record_file_name) || at_or_under(library_root(), real))
                    continue;
                all.push_back({t, root});
                if (recent_tool(t)) recent.push_back({t, root});
            }
        auto chosen = pick_of(pick, recent, all);
        if (!chosen) return {};
        const auto& [tool, root] = *chosen;
        const fs::path real = fs::canonical(root);
        for (const auto& [file, put_at] : files_below(real, root))
            if (!files_.contains(file)) add_file(file, put_at, read_file(file), tool, std::nullopt);
            else if (UserFile& f = files_[file]; f.kind == UserFile::Kind::Left) f.kind = UserFile::Kind::Own, f.in_copy.reset();
        add_file(real / managed_copy::record_file_name, root / managed_copy::record_file_name,
                 "{\"version\": 1, \"entries\": {", tool, std::nullopt, UserFile::Kind::Record);
        recent_tools_.push_back(tool);
        return "the user damages " + show_path(root / managed_copy::record_file_name);
    }

    // The user removes the records they damaged, as the errors ask.
    std::string mend_records() {
        std::vector<fs::path> damaged;
        for (const auto& [file, f] : files_)
            if (f.kind == UserFile::Kind::Record) damaged.push_back(file);
        for (const fs::path& file : damaged) {
            std::error_code ec;
            fs::remove(file, ec);
            files_.erase(file);
        }
        return damaged.empty() ? "" : "the user removes the records of copies that do not read";
    }

    // A hand edit of the note gone wrong: what the user wrote there is
    // theirs, to be kept aside, never deleted.
    std::string damage_note() {
        const fs::path note = paths::state_dir() / "emptied-hook-files.json";
        add_file(note, note, "{\"emptied\": [ " + std::to_string(++count_), ToolId::Codex, std::nullopt,
                 UserFile::Kind::Note);
        // What it vouched for is where the rounds after it act.
        for (const auto& [p, where] : emptied_)
            for (ToolId t : tools_on)
                if (hook_folder_tool(t) && target(t, "hook:" + p.stem().string()) == p)
                    recent_cells_.push_back({t, "hook:" + p.stem().string()});
        emptied_.clear();
        damaged_note_ = true;
        return "the user damages the note of emptied hook files";
    }

    // ~/.velmont-deck deleted, its settings kept.
    std::string reset_state() {
        const fs::path state = paths::state_dir();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(state, ec))
            if (entry.path().filename() != "config.json") fs::remove_all(entry.path(), ec);
        forget_users_at_or_under(state);
        emptied_.clear();
        backups_seen_.clear();
        return "the user deletes ~/.velmont-deck, keeping config.json";
    }

    // ---- what users do to their library ----

    enum class LibraryChange {
        SkillText, Script, FileAdded, FileRemoved, Mode, SingleFile, Pull, Renamed, Deleted, HookCommand, GitStatus
    };
    static constexpr int library_changes = 11;

    std::string change_library(LibraryChange what, int pick) {
        library_.reset();
        std::vector<fs::path> skills, singles, scripts, extras;
        std::error_code ec;
        for (const CapabilityItem& item : library()) {
            if (item.kind == CapabilityKind::Skill) skills.push_back(item.source_path);
            if (item.kind == CapabilityKind::Agent || item.kind == CapabilityKind::Command ||
                item.kind == CapabilityKind::Rule)
                singles.push_back(item.source_path);
        }
        for (const fs::path& skill : skills)
            for (auto it = fs::recursive_directory_iterator(skill, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->path().filename() == ".git") {
                    it.disable_recursion_pending();
                } else if (it->is_regular_file(ec) && it->path() != skill / "SKILL.md") {
                    extras.push_back(it->path());
                    if (it->path().extension() == ".sh") scripts.push_back(it->path());
                }
        auto one = [&](const std::vector<fs::path>& of) -> std::optional<fs::path> {
            if (of.empty()) return std::nullopt;
            return of[static_cast<std::size_t>(pick) % of.size()];
        };
        const int n = ++count_;
        const std::string stamp = std::to_string(n);
        std::string out;
        switch (what) {
            case LibraryChange::SkillText:
                if (auto s = one(skills)) {
                    append_library(*s / "SKILL.md", "\nUpdated " + stamp + ".\n");
                    out = "the library's " + show_path(*s / "SKILL.md") + " changes";
                }
                break;
            case LibraryChange::Script:
                if (auto s = one(scripts)) {
                    append_library(*s, "echo " + stamp + "\n");
                    out = "the library's script " + show_path(*s) + " changes, and nothing else";
                }
                break;
            case LibraryChange::FileAdded:
                if (auto s = one(skills)) {
                    library_file(*s / ("reference-" + stamp + ".md"), "Reference " + stamp + ".\n");
                    out = "a file is added to the library's " + show_path(*s);
                }
                break;
            case LibraryChange::FileRemoved:
                if (auto f = one(extras)) {
                    files_.erase(where_written(*f));
                    fs::remove(*f, ec);
                    out = "the library's " + show_path(*f) + " is removed";
                }
                break;
            case LibraryChange::Mode:
                if (auto f = one(extras)) {
                    const bool x = executable(*f);
                    fs::permissions(*f, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                    x ? fs::perm_options::remove : fs::perm_options::add, ec);
                    out = "the library's " + show_path(*f) + (x ? " is made not executable" : " is made executable");
                }
                break;
            case LibraryChange::SingleFile:
                if (auto f = one(singles)) {
                    append_library(*f, "Updated " + stamp + ".\n");
                    out = "the library's " + show_path(*f) + " changes";
                }
                break;
            case LibraryChange::Pull:
                if (auto s = one(skills)) {
                    append_library(*s / "SKILL.md", "\nPulled " + stamp + ".\n");
                    const fs::path script = *s / "scripts" / "run.sh";
                    if (files_.contains(script)) append_library(script, "echo pulled " + stamp + "\n");
                    else library_file(script, "#!/bin/sh\necho pulled " + stamp + "\n");
                    out = "a pull changes the library's " + show_path(*s) + ": SKILL.md and scripts/run.sh";
                }
                break;
            case LibraryChange::Renamed:
            case LibraryChange::Deleted: {
                std::vector<const CapabilityItem*> items;
                for (const CapabilityItem& item : library())
                    if (item.kind != CapabilityKind::Hook && !is_link(item.source_path)) items.push_back(&item);
                if (items.size() < 4) break;
                const CapabilityItem item = *items[static_cast<std::size_t>(pick) % items.size()];
                // Whatever the tools hold of it is no cell of the Manager's any more.
                for (ToolId t : tools_on)
                    if (auto p = target(t, item.id)) {
                        gone_.insert(*p);
                        if (auto r = real_of(*p)) gone_.insert(*r);
                    }
                const fs::path from = item.source_path;
                if (what == LibraryChange::Deleted) {
                    fs::remove_all(from, ec);
                    std::erase_if(files_, [&](const auto& e) { return at_or_under(from, e.first); });
                    out = "the library's " + show_path(from) + " is deleted";
                } else {
                    const fs::path to = from.parent_path() / (from.stem().string() + "-" + stamp +
                                                              from.extension().string());
                    fs::rename(from, to, ec);
                    moved(from, to);
                    for (auto& [file, f] : files_)
                        if (f.kind == UserFile::Kind::Library) f.put_at = file;
                    out = "the library's " + show_path(from) + " is renamed " + to.filename().string();
                }
                break;
            }
            case LibraryChange::GitStatus:
                // The skill is a git checkout, and `git status` rewrites its
                // index.
                if (auto s = one(skills)) {
                    if (!exists_here(*s / ".git")) library_file(*s / ".git" / "HEAD", "ref: refs/heads/main\n");
                    library_file(*s / ".git" / "index", "DIRC\n" + stamp + "\n");
                    out = "git status in the library's " + show_path(*s) + " rewrites .git/index";
                }
                break;
            case LibraryChange::HookCommand: {
                const std::string id(hook_ids[static_cast<std::size_t>(pick) % hook_ids.size()]);
                hook_commands_["hook:" + id] = id + "-" + stamp + ".sh";
                write_manifest(id);
                out = "the library's hook " + id + " runs " + hook_commands_["hook:" + id] + " now";
                break;
            }
        }
        library_.reset();
        if (!out.empty()) library_changed_ = true;
        return out;
    }

    // Moves the tool's folder or file `x` into ~/dotfiles, or into a folder
    // of its own on a drive (~/drive/<n>/), and links it back.
    std::string move_out(ToolId tool, const fs::path& x, bool relative, bool drive) {
        auto r = real_of(x);
        if (!r) return {};
        // In a folder of its own, which a drive may take away with it.
        const std::string name = std::string(wire_name(tool)) + "-" + x.filename().string() + "-" + std::to_string(++count_);
        const fs::path d = home() / (drive ? "drive" : "dotfiles") / name / x.filename();
        std::error_code ec;
        fs::create_directories(d.parent_path(), ec);
        fs::rename(*r, d, ec);
        if (ec) return {};
        const fs::path text = relative ? d.lexically_relative(r->parent_path()) : d;
        fs::create_symlink(text, *r, ec);
        moved(*r, d);
        links_[*r] = {text, d, true};
        return "the user moves " + show_path(x) + " to " + show_path(d) + " and links it back" +
               (relative ? " relatively (" + text.string() + ")" : "");
    }

    // ---- the program's rounds ----

    // A staged change with its cell (or tool, for a column) chosen.
    struct Staged {
        Pick::Kind kind = Pick::Kind::Toggle;
        ToolId tool = ToolId::Codex;
        std::string item;
        bool on = false;
    };

    // The Manager: a load, the staged changes, the take-over question, and
    // Apply as managerState.ts sends it.
    std::string apply(const std::vector<Pick>& picks, Answer answer) {
        std::vector<Staged> staged;
        for (const Pick& p : picks) {
            auto w = choose(p.pick, [&](const Where&) { return true; });
            if (!w) continue;
            staged.push_back({p.kind, w->first, w->second, p.on});
        }
        return apply_staged(staged, answer);
    }

    std::string apply_staged(const std::vector<Staged>& picks, Answer answer) {
        errors_.clear();
        skipped_.clear();
        unreached_.clear();
        round_begins();
        auto load = manager_load();
        if (!load) return "an Apply that could not load";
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
        for (const Staged& pick : picks) {
            const std::string key = key_of(pick.tool, pick.item);
            switch (pick.kind) {
                case Pick::Kind::Toggle:
                    if (changeable(key)) stage(key, !(staged.contains(key) ? staged[key] : state(key) == "enabled"));
                    break;
                case Pick::Kind::Refresh:
                    if (state(key) == "stale") stage(key, true);
                    break;
                case Pick::Kind::Column:
                    for (const std::string& id : item_ids())
                        if (changeable(key_of(pick.tool, id))) stage(key_of(pick.tool, id), pick.on);
                    break;
            }
        }
        std::string text = "an Apply of";
        for (const auto& [key, wanted] : staged) text += " [" + key + (wanted ? " on]" : " off]");
        if (staged.empty()) return {};
        std::set<std::string> conflicts;
        for (const auto& [key, wanted] : staged)
            if (wanted && state(key) == "foreign_file") conflicts.insert(key);
        bool force = false;
        if (!conflicts.empty()) {
            if (answer == Answer::Cancel) return text + ", cancelled at the take-over question";
            force = answer == Answer::TakeOver;
            text += force ? ", taking over real files" : ", keeping real files";
        }
        // A take-over the user confirmed may replace what they had at a
        // tool's target; what it left stays theirs.
        if (force)
            for (const std::string& key : conflicts) {
                const Where w = cell_of(key);
                auto mode = mode_of(w);
                if (mode != ProjectionMode::Link && mode != ProjectionMode::ManagedCopy &&
                    mode != ProjectionMode::CodexAgentToml)
                    continue;
                if (auto p = target(w))
                    if (auto r = real_of(*p)) take_over(*r);
            }
        run_apply(*load, staged, force);
        round_ends();
        check_asked("the Apply", staged, [&](const std::string& key) { return force && conflicts.contains(key); },
                    [&](const std::string& key) { return !force && conflicts.contains(key); });
        return text;
    }

    // The palette's toggle of one cell (paletteState.ts projectOne).
    std::string palette_toggle(int pick) {
        auto w = choose(pick, [&](const Where&) { return true; });
        if (!w) return {};
        const auto& [tool, item] = *w;
        errors_.clear();
        skipped_.clear();
        unreached_.clear();
        round_begins();
        auto load = manager_load();
        if (!load) return {};
        const std::string key = key_of(tool, item);
        auto found = load->states.find(key);
        if (found == load->states.end()) return {};
        const bool on = found->second != "enabled";
        const std::string text = "the palette switches " + cell_text(*w) + (on ? " on" : " off");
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
        if (!plan.ok) {
            plan_refused(tool, plan.text);
            round_ends();
            return text;
        }
        forgetting_round(tool);
        take_skips(plan.value);
        json::Value ops = staged_operations(plan.value, {item});
        if (!ops.as_array().empty()) {
            auto applied = call("cmd_apply", wrap("operations", std::move(ops)));
            forgetting_round(tool);
            if (!applied.ok) note_fault("cmd_apply failed: " + applied.text);
            else take_apply_result(applied.value);
        }
        auto rules = call("cmd_sync_rules", wrap("input", input));
        if (rules.ok) take_sync_errors(rules.value);
        auto hooks = call("cmd_sync_hooks", wrap("input", input));
        if (hooks.ok) {
            take_sync_errors(hooks.value);
            hooks_synced(tool, hooks.value, {{item, on}});
            if (on && item.starts_with("hook:")) check_refill(tool, item, hooks.value);
        }
        round_ends();
        check_asked("the palette", {{key, on}}, [](const std::string&) { return false; },
                    [](const std::string&) { return false; });
        return text;
    }

    // The watcher's round, asked for: every tool keeps what is on, brought
    // up to the library as it is now.
    std::string resync() {
        round_begins();
        auto before = manager_load();
        if (!before) return {};
        if (auto done = call("cmd_rescan_resync", json::Value::object()); !done.ok)
            note_fault("cmd_rescan_resync failed: " + done.text);
        for (ToolId t : tools_on) forgetting_round(t);
        round_ends();
        for (const auto& [key, state] : before->states) {
            if (!stands_on(state)) continue;
            const Where w = cell_of(key);
            auto off = not_as_library(w);
            if (!off || warrant(w, false)) continue;
            note_fault("the resync left " + cell_text(w) + " (it read " + state + ") not as the library has it: " + *off);
        }
        return "a resync";
    }

    // Every tool's column switched off and applied; then nothing of the
    // program's may be left in the tools unless an error names it. A stale
    // cell has no switch in the Manager, only its refresh: those are applied
    // first.
    std::string all_off() {
        std::vector<Staged> stale, off;
        if (auto load = manager_load())
            for (const auto& [key, state] : load->states)
                if (state == "stale") stale.push_back({Pick::Kind::Refresh, cell_of(key).first, cell_of(key).second, true});
        if (!stale.empty()) apply_staged(stale, Answer::KeepMine);
        std::vector<fs::path> refresh_errors = std::move(errors_);
        // A stale cell that the refresh did not reach stays, with its tool's
        // refusal.
        for (const Staged& cell : stale)
            if (unreached_.contains(cell.tool))
                if (auto p = target(cell.tool, cell.item)) refresh_errors.push_back(*p);
        for (ToolId t : tools_on) off.push_back({Pick::Kind::Column, t, "", false});
        apply_staged(off, Answer::KeepMine);
        errors_.insert(errors_.end(), refresh_errors.begin(), refresh_errors.end());
        for (ToolId tool : tools_on)
            if (!unreached_.contains(tool)) look_for_leftovers(tool);
        return "everything is switched off";
    }

    // A second program (deck-ipc, as `vdeck` or the app would be) applies
    // changes into a tool's copy folders while this program's Manager
    // applies others into one of them: each toggles its cells three times,
    // the two at once.
    std::string second_program(int pick, int split) {
        std::vector<std::pair<ToolId, CapabilityKind>> all;
        for (ToolId t : {ToolId::Claude, ToolId::Kiro})
            for (CapabilityKind k : folder_kinds) {
                if (ResolvedAdapter::projection_mode_for(t, k) != ProjectionMode::ManagedCopy) continue;
                if (folder_of(t, k) && ids_of_kind(k).size() >= 2) all.push_back({t, k});
            }
        if (all.empty()) return {};
        const auto [tool, kind] = all[static_cast<std::size_t>(pick) % all.size()];
        std::vector<std::string> theirs, mine;
        for (const std::string& id : ids_of_kind(kind))
            ((split >> (theirs.size() + mine.size())) & 1 ? theirs : mine).push_back(id);
        if (theirs.empty()) theirs.push_back(mine.back()), mine.pop_back();
        if (mine.empty()) mine.push_back(theirs.back()), theirs.pop_back();
        // The second program's Apply takes the tool's other copies too: the
        // longer it takes, the more of this program's it meets.
        for (CapabilityKind k : folder_kinds)
            if (k != kind && ResolvedAdapter::projection_mode_for(tool, k) == ProjectionMode::ManagedCopy)
                for (const std::string& id : ids_of_kind(k)) theirs.push_back(id);

        Second other;
        auto items = other.items();
        if (!items) {
            note_fault("the second program did not scan: " + other.failure);
            return {};
        }
        // In each round the two send their operations at the same moment.
        constexpr int rounds = 3;
        std::barrier meet(2);
        std::vector<TheirApply> done;
        std::thread them([&] {
            for (int k = 0; k < rounds; ++k) done.push_back(other.apply(*items, tool, theirs, [&] { meet.arrive_and_wait(); }));
        });
        std::vector<Staged> picks;
        for (const std::string& id : mine) picks.push_back({Pick::Kind::Toggle, tool, id, false});
        std::string text;
        for (int k = 0; k < rounds; ++k) {
            bool met = false;
            before_apply_ = [&] {
                if (!std::exchange(met, true)) meet.arrive_and_wait();
            };
            text = apply_staged(picks, Answer::KeepMine);
            before_apply_();
        }
        before_apply_ = nullptr;
        them.join();
        for (const std::string& id : mine) recent_cells_.push_back({tool, id});
        forgetting_round(tool);
        ++met_second_;
        for (const TheirApply& a : done)
            if (!a.failure.empty() && !(a.plan_refused && record_damaged(tool)))
                note_fault("the second program's Apply failed: " + a.failure);
        // The cells of its last Apply are judged as this program's are.
        const TheirApply& last = done.back();
        errors_.clear();
        unreached_.clear();
        if (!last.failure.empty()) unreached_.insert(tool);
        // What its Applies kept aside, each said in its notes.
        for (const TheirApply& a : done)
            if (a.result && &a != &last)
                if (const json::Value* notes = a.result->find("notes"))
                    for (const auto& n : notes->as_array()) notes_.push_back(n.as_string());
        if (last.result) take_apply_result(*last.result);
        skipped_ = last.skips;
        check_asked("the second program's Apply", last.staged, [](const std::string&) { return false; },
                    [&](const std::string& key) { return last.kept.contains(key); });
        std::string theirs_text = "a second program applies three times";
        for (const auto& [key, on] : last.staged) theirs_text += " [" + key + (on ? " on]" : " off]");
        return theirs_text + (text.empty() ? "" : ", while here three times " + text);
    }

    // ---- checks ----

    // Every check after a step; the faults found, if any.
    std::vector<std::string> check() {
        settle_left();
        check_user_bytes();
        check_backups();
        check_hooks_off();
        check_states();
        std::vector<std::string> out = std::move(faults_);
        faults_.clear();
        notes_.clear();
        taken_over_.clear();
        return out;
    }

    // What the sequence met, for the run's tally.
    bool met_file_in_copy() const { return met_file_in_copy_; }
    bool met_refill_after_damaged_note() const { return met_refill_after_damaged_note_; }
    bool met_library_change() const { return library_changed_; }
    bool met_run_left() const { return met_run_left_; }
    bool met_library_in_tool() const { return met_library_in_tool_; }
    bool met_users_command() const { return met_users_command_; }
    bool met_saved_after_move() const { return met_saved_after_move_; }
    bool met_second_program() const { return met_second_ > 0; }

private:
    struct Load {
        json::Value settings;
        json::Value items;
        std::map<std::string, std::string> states;
        // The cells whose state says where the library's item leads.
        std::set<std::string> leads;
    };

    struct Answered {
        bool ok = false;
        json::Value value;
        std::string text;
    };

    // What an Apply of the second program staged, kept at its take-over
    // question and skipped, and its answer.
    struct TheirApply {
        std::map<std::string, bool> staged;
        std::set<std::string> kept;
        std::vector<fs::path> skips;
        std::optional<json::Value> result;
        std::string failure;
        bool plan_refused = false;
    };

    // A deck-ipc of the same home, asked one request at a time.
    struct Second {
        vdeck_test::DeckIpcSession session;
        int id = 0;
        std::string failure;

        void send(const std::string& command, json::Value args) {
            json::Value request = json::Value::object();
            request.push("id", ++id);
            request.push("cmd", command);
            request.push("args", std::move(args));
            session.send(*json::write(request));
        }

        // The answer to the last request sent.
        std::optional<json::Value> answer() {
            const std::string want = "{\"id\":" + std::to_string(id) + ",";
            auto line = session.read_until([&](const std::string& l) { return l.starts_with(want); },
                                           std::chrono::seconds(60));
            if (!line) {
                failure = "no answer";
                return std::nullopt;
            }
            auto v = json::parse(*line);
            if (!v || !v->find("ok")) {
                failure = *line;
                return std::nullopt;
            }
            return *v->find("ok");
        }

        std::optional<json::Value> ask(const std::string& command, json::Value args) {
            send(command, std::move(args));
            return answer();
        }

        // The library as its Manager loads it.
        std::optional<std::pair<json::Value, json::Value>> items() {
            auto settings = ask("cmd_load_settings", json::Value::object());
            if (!settings) return std::nullopt;
            json::Value scan_input = json::Value::object();
            scan_input.push("sources", *settings->find("sources"));
            auto scan = ask("cmd_scan", wrap("input", std::move(scan_input)));
            if (!scan) return std::nullopt;
            return std::pair(*settings->find("tools"), *scan->find("items"));
        }

        // Its Manager's Apply of the cells toggled: a fresh look, the plan
        // (keeping what the user has at the take-over question), the
        // staged operations; `sent` runs once they are on their way.
        TheirApply apply(const std::pair<json::Value, json::Value>& library, ToolId tool,
                         const std::vector<std::string>& cells, const std::function<void()>& sent) {
            TheirApply out;
            json::Value tools = library.first;
            for (auto& member : tools.as_object())
                if (member.key != wire_name(tool)) member.value.set("enabled", false);
            json::Value args = json::Value::object();
            args.push("items", library.second);
            args.push("tools", tools);
            auto inspected = ask("cmd_inspect", std::move(args));
            if (!inspected) {
                sent();
                out.failure = failure;
                return out;
            }
            json::Value desired = json::Value::object();
            for (const auto& s : inspected->find("states")->as_array()) {
                const std::string& id = s.find("itemId")->as_string();
                const std::string& state = s.find("state")->as_string();
                bool on = stands_on(state);
                if (std::find(cells.begin(), cells.end(), id) != cells.end() && state != "stale") {
                    on = state != "enabled";
                    out.staged[key_of(tool, id)] = on;
                    if (on && state == "foreign_file") out.kept.insert(key_of(tool, id));
                }
                desired.push(id, on);
            }
            json::Value input = json::Value::object();
            input.push("toolId", wire_name(tool));
            input.push("items", library.second);
            input.push("desiredEnabledByItemId", std::move(desired));
            input.push("force", false);
            auto plan = ask("cmd_plan", wrap("input", std::move(input)));
            if (!plan) {
                sent();
                out.failure = failure;
                out.plan_refused = true;
                return out;
            }
            std::set<std::string> staged_ids;
            for (const auto& [key, on] : out.staged) staged_ids.insert(cell_of(key).second);
            json::Value ops = staged_operations(*plan, staged_ids);
            for (const auto& op : ops.as_array())
                if (op.find("kind")->as_string() == "skip_conflict") out.skips.push_back(op.find("targetPath")->as_string());
            if (ops.as_array().empty()) {
                sent();
                return out;
            }
            send("cmd_apply", wrap("operations", std::move(ops)));
            sent();
            out.result = answer();
            if (!out.result) out.failure = failure;
            return out;
        }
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
        Load load{settings.value, *scan.value.find("items"), {}, {}};
        json::Value args = json::Value::object();
        args.push("items", load.items);
        args.push("tools", *settings.value.find("tools"));
        auto inspected = call("cmd_inspect", std::move(args));
        if (!inspected.ok) {
            note_fault("cmd_inspect failed: " + inspected.text);
            return std::nullopt;
        }
        for (const auto& s : inspected.value.find("states")->as_array()) {
            const std::string key = key_of(*from_wire<ToolId>(s.find("tool")->as_string()), s.find("itemId")->as_string());
            load.states[key] = s.find("state")->as_string();
            if (s.find("sourceLeadsTo")) load.leads.insert(key);
        }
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
            note_fault("cmd_inspect failed: " + fresh.text);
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
            if (!plan.ok) {
                plan_refused(tool, plan.text);
                unreached_.insert(order.begin() + static_cast<std::ptrdiff_t>(i), order.end());
                break;
            }
            // The plan begins the tool's round, whatever it then holds.
            forgetting_round(tool);
            take_skips(plan.value);
            json::Value ops = staged_operations(plan.value, staged_here);
            if (!ops.as_array().empty()) {
                if (before_apply_) before_apply_();
                auto applied = call("cmd_apply", wrap("operations", std::move(ops)));
                forgetting_round(tool);
                if (applied.ok) take_apply_result(applied.value);
                else note_fault("cmd_apply failed for " + std::string(display_name(tool)) + ": " + applied.text);
            }
            auto rules = call("cmd_sync_rules", wrap("input", input));
            if (rules.ok) take_sync_errors(rules.value);
            else note_fault("cmd_sync_rules failed for " + std::string(display_name(tool)) + ": " + rules.text);
            auto hooks = call("cmd_sync_hooks", wrap("input", input));
            if (hooks.ok) {
                take_sync_errors(hooks.value);
                hooks_synced(tool, hooks.value, staged_hooks);
                for (const auto& [id, on] : staged_hooks)
                    if (on) check_refill(tool, id, hooks.value);
            } else {
                note_fault("cmd_sync_hooks failed for " + std::string(display_name(tool)) + ": " + hooks.text);
            }
        }
    }

    // A plan refused stops the Apply there; only a record of copies that
    // does not read (one the user damaged) warrants it.
    void plan_refused(ToolId tool, const std::string& text) {
        if (!record_damaged(tool))
            note_fault("the plan of " + std::string(display_name(tool)) +
                       " was refused, and the user damaged no record of its copies: " + text);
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

    // A conflict the plan skips names its target in the plan.
    void take_skips(const json::Value& plan) {
        for (const auto& op : plan.as_array())
            if (op.find("kind")->as_string() == "skip_conflict") skipped_.push_back(op.find("targetPath")->as_string());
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
        if (damaged_note_) met_refill_after_damaged_note_ = true;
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
                marked_before_[*p] = {tool, doc && holds_mark(*doc, id)};
            }
        }
    }

    void round_ends() {
        for (const auto& [p, before] : marked_before_) {
            const auto [tool, marked] = before;
            auto doc = json_at(p);
            const std::string id = p.stem().string();
            if (doc && holds_mark(*doc, id)) {
                emptied_.erase(p);
            } else if (marked && doc) {
                std::error_code ec;
                fs::path file = fs::canonical(p, ec);
                if (!ec && !files_.contains(file)) {
                    emptied_[p] = Emptied{p, written_at(p)};
                    // The round acted there: the rounds after it may fill it again.
                    recent_cells_.push_back({tool, "hook:" + id});
                }
            }
        }
        marked_before_.clear();
    }

    // A round of the tool: it forgets the copies the user deleted where the
    // way to them is open.
    void forgetting_round(ToolId tool) {
        std::erase_if(deleted_copies_, [&](const auto& entry) { return entry.second == tool && !way_cut(entry.first); });
    }

    // ---- what a round was asked, and what it did ----

    // Each cell a round was asked to switch on stands as the library has it,
    // each asked off holds nothing of the program's, or the home warrants
    // that it does not and (for an Apply) an error, a skip or the take-over
    // question names it.
    void check_asked(const std::string& round, const std::map<std::string, bool>& staged,
                     const std::function<bool(const std::string&)>& taken,
                     const std::function<bool(const std::string&)>& kept_at_question) {
        // The copies that a round left with only what a run of it left.
        const std::set<fs::path> left_alone = settle_left();
        for (const auto& [key, wanted] : staged) {
            const Where w = cell_of(key);
            if (unreached_.contains(w.first)) continue;
            std::optional<std::string> wrong;
            if (wanted) wrong = not_as_library(w);
            else if (stands(w)) wrong = "the program's projection is still there";
            if (!wanted && !wrong)
                if (auto p = target(w); p && real_of(*p) && left_alone.contains(*real_of(*p)) && !left_noted(*real_of(*p)))
                    note_fault(round + " switched " + cell_text(w) + " off, leaving what stood beside its files in " +
                               show_path(*p) + ", and no note says so");
            if (!wrong) continue;
            auto why = warrant(w, taken(key));
            const std::string asked = round + " asked to switch " + cell_text(w) + (wanted ? " on" : " off");
            if (!why) {
                note_fault(asked + ", and it did not (" + *wrong + "), though nothing in the home warrants that");
                continue;
            }
            auto p = target(w);
            // In a folder two tools share, the tool applied last holds a
            // place that both take in different forms.
            if (kept_at_question(key) || (p && named(*p)) || *why == shared_place || *why == library_own) continue;
            note_fault(asked + ", and it did not (" + *wrong + "; " + *why + "), and no error names it");
        }
    }

    // "Left ~/.claude/skills/docx with 2 files of yours (...)", the copy
    // named as whichever tool sees it.
    bool left_noted(const fs::path& r) const {
        return std::any_of(notes_.begin(), notes_.end(), [&](const std::string& n) {
            const std::size_t with = n.find(" with ");
            return n.starts_with("Left ") && with != std::string::npos &&
                   real_of(paths::expand_tilde(n.substr(5, with - 5))) == r;
        });
    }

    bool named(const fs::path& p) const {
        auto names = [&](const fs::path& e) {
            return at_or_under(e, p) || at_or_under(p, e) || end_of(e) == end_of(p) ||
                   (real_of(e) && real_of(p) && at_or_under(*real_of(e), *real_of(p)));
        };
        return std::any_of(errors_.begin(), errors_.end(), names) ||
               std::any_of(skipped_.begin(), skipped_.end(), names);
    }

    // What in the home warrants that a round leaves the cell as it is (not
    // projected, or its projection still there); none when nothing does.
    // `taken`: the user confirmed a take-over of what stands at the target.
    std::optional<std::string> warrant(const Where& w, bool taken) {
        auto p = target(w);
        if (!p) return "it has no place in the tool";
        if (way_cut(*p)) return "a link on the way to it leads into a drive that is away";
        auto r = real_of(*p);
        if (!r) return "its folder cannot be reached";
        if (record_damaged(w.first)) return "the user damaged a record of the tool's copies";
        if (link_on_the_way(w, *p)) return "a link of the user's stands between the tool's folder and it";
        if (at_or_under(library_root(), *r)) return "it lies in the library";
        if (library_place_near(*r)) return std::string(library_own);
        if (another_tool_there(w, *r)) return std::string(shared_place);
        if (at_or_under(*r, library_root())) return "it holds the library";
        auto mode = mode_of(w);
        std::error_code ec;
        if (is_link(*r) && !fs::exists(*r, ec)) return "a link there leads nowhere";
        switch (*mode) {
            case ProjectionMode::Link:
            case ProjectionMode::ManagedCopy:
            case ProjectionMode::CodexAgentToml:
                if (owned_at_or_under(*r) && !taken) return "something of the user's stands there";
                break;
            case ProjectionMode::KiroHookFiles:
            case ProjectionMode::CopilotHookFiles:
            case ProjectionMode::GrokHookFiles:
                if (files_.contains(end_of(*r))) return "a hook file of the user's stands there";
                // Emptied by the program, but its note was lost since.
                if (auto doc = json_at(end_of(*r)); doc && !holds_mark(*doc, w.second.substr(5)) && !emptied_.contains(*p))
                    return "a hook file stands there that the program cannot show it emptied";
                break;
            default: break;
        }
        return std::nullopt;
    }

    // The copies of the item that the tools keep at the place: the tool and
    // the target as it sees it.
    std::vector<std::pair<ToolId, fs::path>> copies_at(const std::string& item, const fs::path& r) {
        std::vector<std::pair<ToolId, fs::path>> out;
        for (ToolId t : tools_on)
            if (copy_cell({t, item}))
                if (auto p = target(t, item); p && real_of(*p) == r) out.push_back({t, *p});
        return out;
    }

    static constexpr std::string_view shared_place = "another tool's projection of it stands there";
    // The cell itself tells the user so.
    static constexpr std::string_view library_own = "the library keeps its own item there";

    bool record_damaged(ToolId tool) {
        for (const fs::path& root : copy_roots(tool))
            if (files_.contains(end_of(root) / managed_copy::record_file_name)) return true;
        return false;
    }

    // A link between the tool's folder for the item's kind and its target.
    bool link_on_the_way(const Where& w, const fs::path& p) {
        auto item = item_named(w.second);
        if (!item) return false;
        const ResolvedAdapter a = adapter(w.first);
        const fs::path* root = a.folder_for(item->kind);
        if (!root || !at_or_under(*root, p)) return false;
        fs::path at = *root;
        const fs::path rel = p.lexically_relative(*root);
        for (auto part = rel.begin(); part != rel.end() && std::next(part) != rel.end(); ++part) {
            at /= *part;
            if (is_link(at)) return true;
        }
        return false;
    }

    // Another tool's cell of the same item, projected another way, lands at
    // the same place (two tools sharing a folder).
    bool another_tool_there(const Where& w, const fs::path& r) {
        for (ToolId t : tools_on) {
            if (t == w.first || mode_of({t, w.second}) == mode_of(w)) continue;
            if (auto p = target(t, w.second))
                if (auto other = real_of(*p); other && *other == r) return true;
        }
        return false;
    }

    // Whether the program's projection of the cell stands: a link to the
    // item, a copy of the program's, the rule in the block, a hook entry.
    bool stands(const Where& w) {
        auto p = target(w);
        if (!p) return false;
        auto r = real_of(*p);
        if (!r) return false;
        auto mode = mode_of(w);
        switch (*mode) {
            case ProjectionMode::Link: {
                auto item = item_named(w.second);
                std::error_code ec;
                return item && is_link(*r) && fs::read_symlink(*r, ec) == item->source_path;
            }
            case ProjectionMode::ManagedCopy:
            case ProjectionMode::CodexAgentToml:
                return exists_here(*r) && !owned_at_or_under(*r) &&
                       (!left_at_or_under(*r) || programs_file_at_or_under(*r)) && !at_or_under(library_root(), *r) &&
                       !another_tool_there(w, *r) && !is_link(*r);
            case ProjectionMode::InstructionBlock: {
                auto text = bytes_at(end_of(*r));
                return text && contains(*text, rule_sync::start_marker) &&
                       contains(*text, "### " + relative_of(w.second));
            }
            default: {
                auto doc = json_at(end_of(*r));
                return doc && holds_mark(*doc, w.second.substr(5));
            }
        }
    }

    // What keeps the cell from standing as the library item is now; none
    // when it does.
    std::optional<std::string> not_as_library(const Where& w) {
        auto p = target(w);
        if (!p) return "no place";
        auto r = real_of(*p);
        if (!r) return "its folder cannot be reached";
        auto item = item_named(w.second);
        if (!item) return "the library has no such item";
        const fs::path source = item->source_path;
        switch (*mode_of(w)) {
            case ProjectionMode::Link: {
                std::error_code ec;
                if (!is_link(*r)) return exists_here(*r) ? "something else stands there" : "nothing stands there";
                if (fs::read_symlink(*r, ec) != source) return "the link there leads elsewhere";
                return std::nullopt;
            }
            case ProjectionMode::ManagedCopy: return copy_difference(*r, source);
            case ProjectionMode::CodexAgentToml: {
                auto toml = bytes_at(*r);
                if (!toml || is_link(*r)) return "no agent file there";
                auto body = bytes_at(source);
                if (!body) return "the library's agent does not read";
                const std::size_t cut = body->rfind("---\n");
                std::istringstream lines(cut == std::string::npos ? *body : body->substr(cut + 4));
                for (std::string line; std::getline(lines, line);)
                    if (!line.empty() && !contains(*toml, line)) return "the agent there lacks \"" + line + "\"";
                return std::nullopt;
            }
            case ProjectionMode::InstructionBlock: {
                auto text = bytes_at(end_of(*r));
                auto rule = bytes_at(source);
                if (!text || !contains(*text, rule_sync::start_marker)) return "no rules block";
                if (!contains(*text, "### " + relative_of(w.second))) return "the block lacks the rule";
                std::istringstream lines(rule.value_or(""));
                for (std::string line; std::getline(lines, line);)
                    if (!line.empty() && !contains(*text, line)) return "the block lacks the rule's \"" + line + "\"";
                return std::nullopt;
            }
            default: {
                auto doc = json_at(end_of(*r));
                if (!doc) return "no hook file that reads";
                std::vector<std::string> entries;
                marked_entries(*doc, w.second.substr(5), entries);
                if (entries.empty()) return "the hook stands not in it";
                const std::string command = "/" + hook_commands_[w.second] + "\"";
                for (const std::string& e : entries)
                    if (!contains(e, command)) return "an entry of the hook does not run " + hook_commands_[w.second];
                return std::nullopt;
            }
        }
    }

    // How a copy differs from its library item: a file's bytes or
    // executable bit, a file added or removed, a .git taken along. The
    // user's own files in it are no part of the copy.
    std::optional<std::string> copy_difference(const fs::path& copy, const fs::path& source) {
        std::error_code ec;
        if (is_link(copy)) return "a link stands there";
        if (!exists_here(copy)) return "nothing stands there";
        if (!fs::is_directory(source, ec)) {
            auto bytes = bytes_at(copy);
            if (!bytes) return "no file there";
            if (bytes != bytes_at(source)) return "its bytes differ from the library's";
            if (executable(copy) != executable(source)) return "its executable bit differs from the library's";
            return std::nullopt;
        }
        if (!fs::is_directory(copy, ec)) return "no folder there";
        std::set<fs::path> in_source;
        for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // A skill's history is no part of it: a copy never holds it.
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec)) continue;
            const fs::path rel = it->path().lexically_relative(source);
            in_source.insert(rel);
            const fs::path there = copy / rel;
            if (!bytes_at(there)) return rel.string() + " is missing";
            if (bytes_at(there) != bytes_at(it->path())) return rel.string() + " differs from the library's";
            if (executable(there) != executable(it->path()))
                return rel.string() + "'s executable bit differs from the library's";
        }
        for (auto it = fs::recursive_directory_iterator(copy, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path rel = it->path().lexically_relative(copy);
            if (it->is_directory(ec) || in_source.contains(rel) || files_.contains(it->path()) ||
                links_.contains(it->path()))
                continue;
            return rel.string() + " is not in the library";
        }
        return std::nullopt;
    }

    // ---- the tools' places ----

    const Settings* settings() {
        if (!settings_)
            if (auto s = Settings::load()) settings_ = std::move(*s);
        return settings_ ? &*settings_ : nullptr;
    }

    ResolvedAdapter adapter(ToolId tool) {
        const Settings* s = settings();
        return s ? adapter_registry::resolve(*s, tool) : ResolvedAdapter{};
    }

    std::optional<fs::path> folder_of(ToolId tool, CapabilityKind kind) {
        const ResolvedAdapter a = adapter(tool);
        const fs::path* folder = a.folder_for(kind);
        if (!folder) return std::nullopt;
        return *folder;
    }

    // The library as it is now, scanned once for each change.
    const std::vector<CapabilityItem>& library() {
        if (!library_) {
            library_.emplace();
            if (const Settings* s = settings()) library_ = api::scan(*s).items;
        }
        return *library_;
    }

    std::vector<std::string> item_ids() {
        std::vector<std::string> ids;
        for (const CapabilityItem& item : library()) ids.push_back(item.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::vector<std::string> ids_of_kind(CapabilityKind kind) {
        std::vector<std::string> ids;
        for (const CapabilityItem& item : library())
            if (item.kind == kind) ids.push_back(item.id);
        return ids;
    }

    std::optional<CapabilityItem> item_named(const std::string& id) {
        for (const CapabilityItem& item : library())
            if (item.id == id) return item;
        return std::nullopt;
    }

    static std::string relative_of(const std::string& id) { return id.substr(id.find(':') + 1); }

    static std::string kind_folder(CapabilityKind kind) {
        switch (kind) {
            case CapabilityKind::Skill: return "skills";
            case CapabilityKind::Agent: return "agents";
            case CapabilityKind::Command: return "commands";
            default: return "rules";
        }
    }

    static std::optional<ProjectionMode> mode_of(const Where& w) {
        auto kind = from_wire<CapabilityKind>(w.second.substr(0, w.second.find(':')));
        if (!kind) return std::nullopt;
        return adapter_registry::ResolvedAdapter::projection_mode_for(w.first, *kind);
    }

    static bool copy_cell(const Where& w) {
        auto mode = mode_of(w);
        return mode == ProjectionMode::ManagedCopy || mode == ProjectionMode::CodexAgentToml;
    }

    // Where the cell lands in its tool under the settings as they are: its
    // link or copy, its hook file or the tool's shared hook file, or the
    // instruction file of the rules block.
    std::optional<fs::path> target(ToolId tool, const std::string& item) { return target({tool, item}); }

    std::optional<fs::path> target(const Where& w) {
        auto mode = mode_of(w);
        if (!mode || !settings()) return std::nullopt;
        auto a = adapter(w.first);
        switch (*mode) {
            case ProjectionMode::InstructionBlock: return a.instructions;
            case ProjectionMode::JsonHooks: return a.hooks_file;
            case ProjectionMode::KiroHookFiles:
            case ProjectionMode::CopilotHookFiles:
            case ProjectionMode::GrokHookFiles:
                if (!a.hooks_dir) return std::nullopt;
                return *a.hooks_dir / (relative_of(w.second) + ".json");
            default: break;
        }
        auto found = item_named(w.second);
        if (!found) return std::nullopt;
        return a.target_path_for(*found);
    }

    // Where a step of the user's at the cell acts: the target's place, when
    // its folder can be reached and it is no place of the library's.
    std::optional<fs::path> user_reaches(const Where& w) {
        auto p = target(w);
        if (!p || way_cut(*p)) return std::nullopt;
        auto r = real_of(*p);
        if (!r || at_or_under(library_root(), *r) || library_place_near(*r)) return std::nullopt;
        return r;
    }

    // The file an edit of the cell writes to: the instruction file at the
    // end of its links, or a copy's file (a copied folder's SKILL.md).
    std::optional<fs::path> editable(const Where& w) {
        auto r = user_reaches(w);
        if (!r) return std::nullopt;
        std::error_code ec;
        if (mode_of(w) == ProjectionMode::InstructionBlock) {
            if (!fs::is_regular_file(*r, ec)) return std::nullopt;
            return fs::canonical(*r, ec);
        }
        if (!copy_cell(w)) return std::nullopt;
        const bool folder = fs::is_directory(fs::symlink_status(*r, ec));
        const fs::path file = folder ? *r / "SKILL.md" : *r;
        if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
        return file;
    }

    // The cell a pick chooses among those where `acts` holds: mostly one of
    // the last cells acted on, so that what users do meets the rounds, else
    // any.
    std::optional<Where> choose(int pick, const std::function<bool(const Where&)>& acts) {
        std::vector<Where> all, recent;
        for (ToolId t : tools_on)
            for (const std::string& id : item_ids())
                if (Where w{t, id}; mode_of(w) && acts(w)) all.push_back(w);
        const std::size_t from = recent_cells_.size() > 6 ? recent_cells_.size() - 6 : 0;
        for (std::size_t i = from; i < recent_cells_.size(); ++i)
            if (std::find(all.begin(), all.end(), recent_cells_[i]) != all.end()) {
                std::erase(recent, recent_cells_[i]);
                recent.push_back(recent_cells_[i]);
            }
        auto chosen = pick_of(pick, recent, all);
        if (chosen) recent_cells_.push_back(*chosen);
        return chosen;
    }

    // A third of the picks take the place acted on last, a third one of the
    // last few, a third any.
    template <typename T>
    static std::optional<T> pick_of(int pick, const std::vector<T>& recent, const std::vector<T>& all) {
        if (all.empty()) return std::nullopt;
        const auto at = static_cast<std::size_t>(pick / 3);
        if (!recent.empty() && pick % 3 == 1) return recent.back();
        if (!recent.empty() && pick % 3 == 2) return recent[at % recent.size()];
        return all[at % all.size()];
    }

    bool recent_tool(ToolId tool) const {
        const std::size_t from = recent_cells_.size() > 6 ? recent_cells_.size() - 6 : 0;
        for (std::size_t i = from; i < recent_cells_.size(); ++i)
            if (recent_cells_[i].first == tool) return true;
        const std::size_t t_from = recent_tools_.size() > 3 ? recent_tools_.size() - 3 : 0;
        return std::find(recent_tools_.begin() + static_cast<std::ptrdiff_t>(t_from), recent_tools_.end(), tool) !=
               recent_tools_.end();
    }

    // The tool's folders and files a user moves: its home folder, its skills,
    // its commands (or agents), a folder inside them, its hooks, one hook
    // file (or its instruction file).
    std::optional<fs::path> place_of(ToolId tool, int place) {
        if (!settings()) return std::nullopt;
        auto a = adapter(tool);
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

    std::optional<std::pair<ToolId, fs::path>> choose_place(int pick,
                                                            const std::function<bool(ToolId, const fs::path&)>& acts) {
        std::vector<std::pair<ToolId, fs::path>> all, recent;
        for (ToolId t : tools_on)
            for (int place = 0; place < 6; ++place)
                if (auto x = place_of(t, place); x && acts(t, *x) &&
                    std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.second == *x; }) == all.end()) {
                    all.push_back({t, *x});
                    if (recent_tool(t)) recent.push_back({t, *x});
                }
        auto chosen = pick_of(pick, recent, all);
        if (chosen) recent_tools_.push_back(chosen->first);
        return chosen;
    }

    // A folder or file of a tool's that the user may move: there, no link,
    // reached, and not the library.
    bool movable(const fs::path& x) {
        if (!exists_here(x) || is_link(x) || way_cut(x)) return false;
        auto r = real_of(x);
        return r && !at_or_under(library_root(), *r) && !at_or_under(*r, library_root()) && *r != home() &&
               !library_place_near(*r);
    }

    // Whether anything of the user's is at or under where the folder leads.
    bool users_folder(const fs::path& x) {
        auto r = real_of(x);
        return !r || users_at_or_under(*r);
    }

    std::optional<fs::path> setting_place(ToolId tool, int which) {
        if (!settings()) return std::nullopt;
        const auto a = adapter(tool);
        switch (which % 4) {
            case 0: return a.hooks_dir ? a.hooks_dir : a.hooks_file;
            case 1: return a.skills;
            case 2: return a.commands ? a.commands : std::optional(a.agents);
            default: return a.instructions;
        }
    }

    // The folders the tool keeps copies in, with their records.
    std::vector<fs::path> copy_roots(ToolId tool) {
        std::vector<fs::path> roots;
        if (!settings()) return roots;
        auto a = adapter(tool);
        for (CapabilityKind k : folder_kinds) {
            auto mode = adapter_registry::ResolvedAdapter::projection_mode_for(tool, k);
            if (mode == ProjectionMode::ManagedCopy || mode == ProjectionMode::CodexAgentToml)
                if (const fs::path* f = a.folder_for(k)) roots.push_back(*f);
        }
        return roots;
    }

    // The tool's folder, with nothing of the user's in it, deleted and made
    // a link to `to`.
    std::string replace_by_link(ToolId tool, const fs::path& folder, const fs::path& to, const std::string& words) {
        auto r = real_of(folder);
        if (!r) return {};
        std::error_code ec;
        fs::remove_all(*r, ec);
        if (ec) return {};
        std::erase_if(deleted_copies_, [&](const auto& e) { return at_or_under(folder, e.first); });
        fs::create_symlink(to, *r, ec);
        if (ec) return {};
        links_[*r] = {to, to, false};
        recent_tools_.push_back(tool);
        return "the user deletes " + show_path(folder) + " and " + words + ": " + show_path(folder) + " -> " +
               show_path(to);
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
                const fs::path to = where_now(link->second.to);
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
                  std::optional<fs::path> copy, UserFile::Kind kind = UserFile::Kind::Own) {
        std::error_code ec;
        fs::create_directories(real.parent_path(), ec);
        write_in_place(real, bytes);
        files_[real] = UserFile{bytes, put_at, std::move(copy), tool, kind, std::nullopt};
    }

    // A file of the library, known by where it is (an item the user keeps
    // in a tool's folder, through the library's link to it).
    void library_file(const fs::path& path, const std::string& bytes) {
        const fs::path p = path.is_absolute() ? path : library_root() / path;
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        add_file(where_written(p), p, bytes, ToolId::Codex, std::nullopt, UserFile::Kind::Library);
    }

    // Where a file of the library is, through the library's links to it.
    static fs::path where_written(const fs::path& p) {
        if (exists_here(p)) return end_of(p);
        return real_of(p).value_or(p);
    }

    void append_library(const fs::path& p, const std::string& more) {
        auto known = files_.find(where_written(p));
        library_file(p, (known != files_.end() ? known->second.bytes : read_file(p)) + more);
    }

    void write_manifest(const std::string& id) {
        const std::string targets = R"("targets": ["codex", "claude", "kiro", "copilot", "grok"])";
        const std::string events = id == "fmt" ? R"([{"name": "PreToolUse", "matcher": "Write"}])"
                                               : R"([{"name": "PostToolUse"}, {"name": "Stop"}])";
        library_file("hooks/" + id + "/hook.json", R"({"id": ")" + id + R"(", "command": "${HOOK_DIR}/)" +
                                                       hook_commands_["hook:" + id] + R"(", "events": )" + events +
                                                       ", " + targets + "}\n");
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
        for (const auto& [link, l] : links_)
            if (at_or_under(r, link)) return true;
        return false;
    }

    // The same, leaving out what a run left in a copy of the program's.
    bool owned_at_or_under(const fs::path& r) const {
        for (const auto& [file, f] : files_)
            if (f.kind != UserFile::Kind::Left && at_or_under(r, file)) return true;
        for (const auto& [link, l] : links_)
            if (at_or_under(r, link)) return true;
        return false;
    }

    bool left_at_or_under(const fs::path& r) const {
        for (const auto& [file, f] : files_)
            if (f.kind == UserFile::Kind::Left && at_or_under(r, file)) return true;
        return false;
    }

    // Whether a file the user did not write (the program's) is at or under
    // `r`, its record aside.
    bool programs_file_at_or_under(const fs::path& r) const {
        std::error_code ec;
        const auto type = fs::symlink_status(r, ec).type();
        if (type == fs::file_type::regular) return !files_.contains(r);
        if (type != fs::file_type::directory) return false;
        for (auto it = fs::recursive_directory_iterator(r, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->symlink_status(ec).type() == fs::file_type::regular && !files_.contains(it->path()) &&
                it->path().filename() != managed_copy::record_file_name)
                return true;
        return false;
    }

    // Whether what stands at `r` is only what the user wrote there
    // themselves, none of it an edit of a copy of the program's.
    bool only_users_own(const fs::path& r) const {
        std::error_code ec;
        auto own = [&](const fs::path& p) {
            auto f = files_.find(p);
            return f != files_.end() && f->second.kind == UserFile::Kind::Own && !f->second.copy;
        };
        const auto type = fs::symlink_status(r, ec).type();
        if (type == fs::file_type::regular) return own(r);
        if (type != fs::file_type::directory) return false;
        bool any = false;
        for (auto it = fs::recursive_directory_iterator(r, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto t = it->symlink_status(ec).type();
            if (t == fs::file_type::directory) continue;
            if (t != fs::file_type::regular || !own(it->path())) return false;
            any = true;
        }
        return any && !ec;
    }

    // The places outside the library where the user keeps an item of it: a
    // skill or command of theirs in a tool's folder, linked into the library.
    std::vector<fs::path> library_places() const {
        std::vector<fs::path> out;
        for (const auto& [link, l] : links_)
            if (at_or_under(library_root(), link)) out.push_back(end_of(link));
        return out;
    }

    // Whether `r` is such a place, lies in one or holds one.
    bool library_place_near(const fs::path& r) const {
        for (const fs::path& q : library_places())
            if (at_or_under(q, r) || at_or_under(r, q)) return true;
        return false;
    }

    // What a run left in a copy is the user's once the program's files are
    // gone from it (a switch-off): the folder is theirs from then on. The
    // copies whose files went.
    std::set<fs::path> settle_left() {
        std::set<fs::path> out;
        for (auto& [file, f] : files_)
            if (f.kind == UserFile::Kind::Left && !(f.in_copy && programs_file_at_or_under(*f.in_copy))) {
                if (f.in_copy) out.insert(*f.in_copy);
                f.kind = UserFile::Kind::Own;
                f.in_copy.reset();
            }
        return out;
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
        std::erase_if(commands_, [&](const UserCommand& c) { return at_or_under(r, c.file); });
    }

    // What was at `from` is at `to` now.
    void moved(const fs::path& from, const fs::path& to) {
        auto moved_path = [&](const fs::path& p) {
            if (p == from) return to;
            return at_or_under(from, p) ? to / p.lexically_relative(from) : p;
        };
        std::map<fs::path, UserFile> files;
        for (auto& [file, f] : files_) {
            if (f.in_copy) f.in_copy = moved_path(*f.in_copy);
            files[moved_path(file)] = std::move(f);
        }
        files_ = std::move(files);
        std::map<fs::path, UserLink> links;
        for (auto& [link, l] : links_) {
            const fs::path at = moved_path(link);
            // A relative link leads elsewhere once it is moved.
            if (l.text.is_relative()) l.to = (at.parent_path() / l.text).lexically_normal();
            links[at] = l;
        }
        links_ = std::move(links);
        for (UserMember& m : members_) m.file = moved_path(m.file);
        for (UserText& t : texts_) t.file = moved_path(t.file);
        for (UserCommand& c : commands_) c.file = moved_path(c.file);
        std::set<fs::path> gone;
        for (const fs::path& g : gone_) gone.insert(moved_path(g));
        gone_.insert(gone.begin(), gone.end());
    }

    // The user took the hook out of the tool: it must not come back by itself.
    void hook_taken_out(const Where& w, const fs::path& p) {
        auto mode = mode_of(w);
        if (mode == ProjectionMode::JsonHooks) {
            for (auto id : hook_ids) off_hooks_.insert({w.first, "hook:" + std::string(id)});
        } else if (w.second.starts_with("hook:")) {
            off_hooks_.insert(w);
            emptied_.erase(p);
        }
    }

    static Where cell_of(const std::string& key) {
        auto bar = key.find('|');
        return {*from_wire<ToolId>(key.substr(0, bar)), key.substr(bar + 1)};
    }

    void note_fault(std::string text) { faults_.push_back(std::move(text)); }

    // Where the program says it kept the user's file, now at `file`, that
    // it found in one of its copies: "Kept the edited copy <copy> in
    // <folder>", or "Kept the files of yours in the copy <copy> (<files>) in
    // <folder>", the copy (as whichever tool sees it) holding the file and
    // keeping its name in the folder.
    std::optional<fs::path> kept_by_note(const fs::path& file) const {
        const std::string whole = "Kept the edited copy ", parts = "Kept the files of yours in the copy ";
        for (const std::string& note : notes_) {
            std::string named, folder;
            if (const std::size_t in = note.rfind(" in "); note.starts_with(whole) && in != std::string::npos) {
                named = note.substr(whole.size(), in - whole.size());
                folder = note.substr(in + 4);
            } else if (const std::size_t open = note.find(" (", parts.size()), in = note.rfind(") in ");
                       note.starts_with(parts) && open != std::string::npos && in != std::string::npos) {
                named = note.substr(parts.size(), open - parts.size());
                folder = note.substr(in + 5);
            } else {
                continue;
            }
            const fs::path copy = paths::expand_tilde(named);
            auto real = real_of(copy);
            if (!real || !at_or_under(*real, file)) continue;
            fs::path kept = paths::expand_tilde(folder) / copy.filename();
            if (*real != file) kept /= file.lexically_relative(*real);
            return kept;
        }
        return std::nullopt;
    }

    // A damaged note kept aside beside itself, under a name of its own.
    std::optional<fs::path> note_kept_aside(const UserFile& f) const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(paths::state_dir(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("emptied-hook-files.unreadable-") && !files_.contains(entry.path()) &&
                bytes_at(entry.path()) == f.bytes)
                return entry.path();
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
            if (f.copy)
                if (auto candidate = kept_by_note(file); candidate && bytes_at(*candidate) == f.bytes) aside = candidate;
            if (f.kind == UserFile::Kind::Note) aside = note_kept_aside(f);
            if (aside) {
                kept[*aside] = UserFile{f.bytes, *aside, std::nullopt, f.tool, f.kind, std::nullopt};
            } else if (!taken_over(file)) {
                std::string now = !exists_here(file) ? "it is gone"
                                  : !plain           ? "something else stands there"
                                                     : "it holds other bytes";
                static constexpr std::array<const char*, 5> what{"", " (of their library)", " (a record they damaged)",
                                                                 " (the note they damaged)", " (beside the program's files)"};
                note_fault("the user's " + show_path(f.put_at) + what[static_cast<std::size_t>(f.kind)] +
                           (f.copy ? " (an edited copy)" : "") + ": " + now +
                           (f.copy ? ", and no backup that a note names holds it" : ""));
            }
            it = files_.erase(it);
        }
        files_.merge(kept);
        for (auto it = links_.begin(); it != links_.end();) {
            std::error_code ec;
            if (is_link(it->first) && fs::read_symlink(it->first, ec) == it->second.text && !taken_over(it->first)) {
                ++it;
                continue;
            }
            if (!taken_over(it->first))
                note_fault("the user's link " + show_path(it->first) + " to " + it->second.text.string() + " is gone");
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
        std::erase_if(commands_, [&](const UserCommand& c) {
            const bool there = command_in_group(c);
            if (!there)
                note_fault("the user's command " + *json::write(c.command) + " under " + c.event + " in " +
                           show_path(c.file) + " is in no group with " +
                           (c.matcher ? "the matcher \"" + *c.matcher + "\"" : "no matcher"));
            return !there;
        });
    }

    // The groups of the event in the hook file that run `command`, by their
    // matcher.
    static bool command_in_group(const UserCommand& c) {
        auto doc = json_at(c.file);
        const json::Value* hooks = doc && doc->is_object() ? doc->find("hooks") : nullptr;
        const json::Value* list = hooks && hooks->is_object() ? hooks->find(c.event) : nullptr;
        if (!list || !list->is_array()) return false;
        for (const auto& group : list->as_array()) {
            if (!group.is_object()) continue;
            const json::Value* m = group.find("matcher");
            const bool same = c.matcher ? m && m->is_string() && m->as_string() == *c.matcher : m == nullptr;
            const json::Value* runs = group.find("hooks");
            if (same && runs && runs->is_array() &&
                std::find(runs->as_array().begin(), runs->as_array().end(), c.command) != runs->as_array().end())
                return true;
        }
        return false;
    }

    // A folder the program makes in its backups keeps something of the
    // user's: a copy nobody edited is no backup to make.
    void check_backups() {
        std::error_code ec;
        for (const auto& tool : fs::directory_iterator(paths::state_dir() / "backups", ec))
            for (const auto& folder : fs::directory_iterator(tool.path(), ec)) {
                if (!backups_seen_.insert(folder.path()).second) continue;
                if (users_at_or_under(folder.path())) continue;
                note_fault("the program kept " + show_path(folder.path()) +
                           " aside, and it holds nothing the user wrote");
            }
    }

    // What the Manager shows, judged by the disk: nothing of the program's
    // shows as the user's (or another source's), and a copy that does not
    // hold the library item as it is now, or whose skill file or single
    // file the user changed, never reads "enabled".
    void check_states() {
        auto load = manager_load();
        if (!load) return;
        for (const auto& [key, state] : load->states) {
            const Where w = cell_of(key);
            auto p = target(w);
            if (!p) continue;
            auto r = real_of(*p);
            if (!r) continue;
            // Where the library keeps the item itself the tool reads it: the
            // cell says so, and no take-over is offered.
            if (auto mode = mode_of(w); mode == ProjectionMode::Link || mode == ProjectionMode::ManagedCopy)
                if (auto item = item_named(w.second); item && end_of(item->source_path) == *r) {
                    if (state != "enabled" || !load->leads.contains(key))
                        note_fault(cell_text(w) + " reads " + state + (load->leads.contains(key) ? "" : " and names no source") +
                                   ", but the library keeps its own item at " + show_path(*p));
                    continue;
                }
            if (state == "enabled" && copy_cell(w) && stands(w)) {
                if (auto off = not_as_library(w))
                    note_fault(cell_text(w) + " reads enabled, but " + show_path(*p) + " is not the library's now: " +
                               *off);
                continue;
            }
            // A file the program wrote that the user changed since makes the
            // copy stale, whatever else the user put beside it.
            if (state == "enabled" && mode_of(w) == ProjectionMode::ManagedCopy)
                for (const fs::path& written : {*r, *r / "SKILL.md"})
                    if (auto f = files_.find(written); f != files_.end() && f->second.kind == UserFile::Kind::Own) {
                        note_fault(cell_text(w) + " reads enabled, but the user changed " + show_path(f->second.put_at) +
                                   " in it");
                        break;
                    }
            // What a run left beside the program's files makes no copy stale.
            if (state == "stale" && mode_of(w) == ProjectionMode::ManagedCopy && left_at_or_under(*r) && stands(w) &&
                !not_as_library(w))
                note_fault(cell_text(w) + " reads stale, but " + show_path(*p) +
                           " is the library's now beside what a run of the skill left there");
            // A place where only the user wrote, none of it an edit of a
            // copy, is theirs: a copy of the program's that was deleted
            // there, or removed leaving what a run left, is no more.
            if ((state == "enabled" || state == "stale") && copy_cell(w) && !record_damaged(w.first) &&
                only_users_own(*r))
                note_fault(cell_text(w) + " reads " + state + ", but what stands at " + show_path(*p) +
                           " is the user's own");
            if (state != "foreign_file" && state != "foreign_link") continue;
            if (owned_at_or_under(*r) || another_tool_there(w, *r) || at_or_under(library_root(), *r)) continue;
            note_fault("the program's " + show_path(*p) + " (" + cell_text(w) + ") shows as " + state);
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

    static std::optional<ino_t> inode_of(const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
        return st.st_ino;
    }

    // The user's files and links at or under `r`, as they are before a
    // take-over they confirmed. The library is never what they take over.
    void take_over(const fs::path& r) {
        for (const auto& [file, f] : files_)
            if (at_or_under(r, file) && f.kind != UserFile::Kind::Library) taken_over_[file] = inode_of(file);
        for (const auto& [link, l] : links_)
            if (at_or_under(r, link)) taken_over_[link] = inode_of(link);
    }

    // Whether the take-over replaced what the user had at `p`.
    bool taken_over(const fs::path& p) const {
        auto it = taken_over_.find(p);
        return it != taken_over_.end() && inode_of(p) != it->second;
    }

    // What an error of the last Apply accounts for.
    // Whether `p`, as it is seen, through the links on its way or through
    // all of them, lies at or under `at`.
    static bool reached_under(const fs::path& at, const fs::path& p) {
        auto real = real_of(p);
        return at_or_under(at, p) || (real && at_or_under(at, *real)) || at_or_under(at, end_of(p));
    }

    // What an error of the switch-off accounts for, or a tool it did not
    // reach (whose folder another tool shares).
    bool excused(const fs::path& seen) {
        for (const fs::path& e : errors_)
            if (reached_under(e, seen) || reached_under(end_of(e), seen)) return true;
        for (ToolId t : unreached_)
            for (CapabilityKind k : {CapabilityKind::Skill, CapabilityKind::Agent, CapabilityKind::Rule, CapabilityKind::Command})
                if (auto folder = folder_of(t, k); folder && reached_under(end_of(*folder), seen)) return true;
        return false;
    }

    void leftover(const fs::path& seen, const std::string& what) {
        // Through the links on its way as they are now: a drive that was
        // away when the item went may be back.
        for (const fs::path& gone : gone_)
            if (reached_under(gone, seen) || (real_of(gone) && reached_under(*real_of(gone), seen))) return;
        if (!excused(seen))
            note_fault("after everything was switched off, " + show_path(seen) + " is still the program's (" + what +
                       ") and no error names it");
    }

    void look_for_leftovers(ToolId tool) {
        if (!settings()) return;
        auto a = adapter(tool);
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
            if (link == links_.end()) return leftover(seen, "a link to " + fs::read_symlink(seen, ec).string());
            if (!exists_here(end_of(*real))) return;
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

    std::optional<Settings> settings_;
    std::optional<std::vector<CapabilityItem>> library_;
    std::map<std::string, std::string> hook_commands_;

    std::map<fs::path, UserFile> files_;
    // The user's links, by where they stand.
    std::map<fs::path, UserLink> links_;
    std::vector<UserMember> members_;
    std::vector<UserText> texts_;
    std::vector<UserCommand> commands_;
    // Copy targets the user deleted that no round of their tool has seen gone.
    std::map<fs::path, ToolId> deleted_copies_;
    // Hook files the program emptied, untouched by the user since, and
    // where it emptied each: the hook file's path and the end of its links.
    struct Emptied {
        fs::path path;
        fs::path file;
    };
    std::map<fs::path, Emptied> emptied_;
    std::map<fs::path, std::pair<ToolId, bool>> marked_before_;
    // Tool and hook item switched off, or taken out by the user.
    std::set<Where> off_hooks_;
    // The files the last hook sync of each tool refused.
    std::map<ToolId, std::set<fs::path>> hook_errors_;
    // Drives unplugged: where each was, where it is.
    std::vector<std::pair<fs::path, fs::path>> unplugged_;
    // Where the tools held what the library no longer has.
    std::set<fs::path> gone_;
    std::set<fs::path> backups_seen_;
    // Of the current step: the Apply's notes, the places of a take-over the
    // user confirmed.
    std::vector<std::string> notes_;
    std::map<fs::path, std::optional<ino_t>> taken_over_;
    // Of the last round: the paths its errors and skipped conflicts named,
    // the tools it did not reach.
    std::vector<fs::path> errors_;
    std::vector<fs::path> skipped_;
    std::set<ToolId> unreached_;
    std::vector<std::string> faults_;
    // The cells and tools the last steps acted on.
    std::vector<Where> recent_cells_;
    std::vector<ToolId> recent_tools_;
    std::vector<std::string> done_;
    // Runs as an Apply sends its operations (a second program's Apply
    // meeting it there).
    std::function<void()> before_apply_;
    bool damaged_note_ = false;
    bool met_file_in_copy_ = false;
    bool met_refill_after_damaged_note_ = false;
    bool library_changed_ = false;
    bool met_run_left_ = false;
    bool met_library_in_tool_ = false;
    bool met_users_command_ = false;
    bool met_saved_after_move_ = false;
    int met_second_ = 0;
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

// The steps choose where they act when they run, among the places that the
// home holds then; the model only counts them.
struct Model {};

using StepPtr = std::shared_ptr<const rc::state::Command<Model, Sequence>>;

// A number from the whole range: the numbers of a step are drawn at full
// size, whatever size a sequence's length is drawn with.
int any_pick() { return *rc::gen::resize(100, rc::gen::inRange(0, 1 << 20)); }
int in_range(int from, int to) { return *rc::gen::resize(100, rc::gen::inRange(from, to)); }

void checked(Sequence& s, const std::string& step) {
    auto faults = s.state.check();
    if (faults.empty()) return;
    std::string text = "after " + step + ":";
    for (const auto& f : faults) text += "\n  - " + f;
    text += "\nwhat the steps did:";
    for (const auto& d : s.state.done()) text += "\n  " + d;
    RC_FAIL(text);
}

// A step shows itself as what it does, acts on the home and is checked.
struct Step : rc::state::Command<Model, Sequence> {
    virtual std::string text() const = 0;
    // What it did; nothing when the home held nothing it acts on.
    virtual std::string act(Home& home) const = 0;
    virtual bool users() const { return true; }
    void show(std::ostream& os) const override { os << text(); }
    void run(const Model&, Sequence& s) const override {
        std::string did = act(s.state);
        if (users()) {
            ++tally.steps;
            if (did.empty()) ++tally.idle;
        }
        s.state.did(did.empty() ? text() + ": nothing to act on" : did);
        checked(s, did.empty() ? text() : did);
    }
};

// A step of the user's that chooses where it acts by one number.
template <std::string (Home::*Act)(int)>
struct Chosen : Step {
    const char* words;
    bool by_user;
    int pick = any_pick();
    Chosen(const Model&, const char* w, bool u) : words(w), by_user(u) {}
    std::string text() const override { return words + (" #" + std::to_string(pick)); }
    std::string act(Home& h) const override { return (h.*Act)(pick); }
    bool users() const override { return by_user; }
};

struct WriteOwn : Step {
    int pick = any_pick();
    int variant = in_range(0, 4);
    explicit WriteOwn(const Model&) {}
    std::string text() const override { return "the user writes their own file (" + std::to_string(variant) + ") #" + std::to_string(pick); }
    std::string act(Home& h) const override { return h.write_own(pick, variant); }
};

struct AddMember : Step {
    int pick = any_pick();
    bool entry = *rc::gen::arbitrary<bool>();
    explicit AddMember(const Model&) {}
    std::string text() const override {
        return std::string("the user adds ") + (entry ? "a hook entry" : "a member") + " of theirs to a hook file #" +
               std::to_string(pick);
    }
    std::string act(Home& h) const override { return h.add_member(pick, entry); }
};

struct MoveToDotfiles : Step {
    int pick = any_pick();
    bool relative = *rc::gen::arbitrary<bool>();
    explicit MoveToDotfiles(const Model&) {}
    std::string text() const override {
        return std::string("the user moves a tool's place into ~/dotfiles and links it back") +
               (relative ? " relatively" : "") + " #" + std::to_string(pick);
    }
    std::string act(Home& h) const override { return h.move_to_dotfiles(pick, relative); }
};

struct RunSkill : Step {
    int pick = any_pick();
    int variant = in_range(0, 3);
    explicit RunSkill(const Model&) {}
    std::string text() const override {
        static constexpr std::array<const char*, 3> left{"__pycache__", "node_modules", "a swap file"};
        return "a run of a skill leaves " + std::string(left[static_cast<std::size_t>(variant)]) + " in a copy #" +
               std::to_string(pick);
    }
    std::string act(Home& h) const override { return h.run_skill(pick, variant); }
};

struct KeepInTool : Step {
    int pick = any_pick();
    int variant = in_range(0, 3);
    bool relative = *rc::gen::arbitrary<bool>();
    explicit KeepInTool(const Model&) {}
    std::string text() const override {
        return "the user keeps an item (" + std::to_string(variant) + ") in a tool's folder and links it into the library" +
               (relative ? " relatively" : "") + " #" + std::to_string(pick);
    }
    std::string act(Home& h) const override { return h.keep_in_tool(pick, variant, relative); }
};

struct ChangeLibrary : Step {
    Home::LibraryChange what = static_cast<Home::LibraryChange>(in_range(0, Home::library_changes));
    int pick = any_pick();
    explicit ChangeLibrary(const Model&) {}
    std::string text() const override {
        return "the library changes (" + std::to_string(static_cast<int>(what)) + ") #" + std::to_string(pick);
    }
    std::string act(Home& h) const override { return h.change_library(what, pick); }
};

// A step of no parameters: what it says, what it does.
template <std::string (Home::*Act)()>
struct Plain : Step {
    std::string words;
    bool by_user;
    Plain(const Model&, std::string w, bool u) : words(std::move(w)), by_user(u) {}
    std::string text() const override { return words; }
    std::string act(Home& h) const override { return (h.*Act)(); }
    bool users() const override { return by_user; }
};

struct Apply : Step {
    std::vector<Pick> picks;
    Answer answer = *rc::gen::element(Answer::KeepMine, Answer::TakeOver, Answer::Cancel);
    explicit Apply(const Model&) {
        const int n = in_range(1, 5);
        for (int i = 0; i < n; ++i) {
            Pick p;
            p.kind = *rc::gen::element(Pick::Kind::Toggle, Pick::Kind::Toggle, Pick::Kind::Refresh, Pick::Kind::Column);
            p.pick = any_pick();
            p.on = *rc::gen::arbitrary<bool>();
            picks.push_back(p);
        }
    }
    std::string text() const override {
        std::string out = "an Apply of";
        for (const Pick& p : picks) {
            switch (p.kind) {
                case Pick::Kind::Toggle: out += " [toggle #" + std::to_string(p.pick) + "]"; break;
                case Pick::Kind::Refresh: out += " [refresh #" + std::to_string(p.pick) + "]"; break;
                case Pick::Kind::Column: out += " [#" + std::to_string(p.pick) + (p.on ? " all on]" : " all off]"); break;
            }
        }
        out += answer == Answer::TakeOver ? ", taking over real files"
               : answer == Answer::Cancel ? ", cancelled at real files"
                                          : ", keeping real files";
        return out;
    }
    std::string act(Home& h) const override { return h.apply(picks, answer); }
    bool users() const override { return false; }
};

struct SecondProgram : Step {
    int pick = any_pick();
    int split = any_pick();
    explicit SecondProgram(const Model&) {}
    std::string text() const override {
        return "a second program applies into a copy folder at once #" + std::to_string(pick) + "/" +
               std::to_string(split);
    }
    std::string act(Home& h) const override { return h.second_program(pick, split); }
    bool users() const override { return false; }
};

template <typename S>
rc::Gen<StepPtr> step(const Model& m) {
    return rc::gen::exec([m] { return StepPtr(std::make_shared<const S>(m)); });
}

template <std::string (Home::*Act)(int)>
rc::Gen<StepPtr> chosen(const Model& m, const char* words, bool by_user = true) {
    return rc::gen::exec([m, words, by_user] { return StepPtr(std::make_shared<const Chosen<Act>>(m, words, by_user)); });
}

template <std::string (Home::*Act)()>
rc::Gen<StepPtr> plain(const Model& m, const char* words, bool by_user = true) {
    return rc::gen::exec([m, words, by_user] { return StepPtr(std::make_shared<const Plain<Act>>(m, words, by_user)); });
}

rc::Gen<StepPtr> next_step(const Model& m) {
    return rc::gen::weightedOneOf<StepPtr>({
        {2, chosen<&Home::delete_at>(m, "the user deletes what stands at a cell")},
        {2, step<WriteOwn>(m)},
        {2, chosen<&Home::edit>(m, "the user edits a copy or an instruction file")},
        {1, chosen<&Home::put_into_copy>(m, "the user puts a file of theirs into a copied folder")},
        {1, step<AddMember>(m)},
        {1, chosen<&Home::add_command>(m, "the user adds a command of theirs to a hook group of the program's")},
        {1, step<RunSkill>(m)},
        {1, step<KeepInTool>(m)},
        {1, chosen<&Home::save_again>(m, "the user saves a file again as it is")},
        {2, step<MoveToDotfiles>(m)},
        {1, chosen<&Home::repoint>(m, "the user moves the folder a link of theirs leads to and points the link there")},
        {1, chosen<&Home::point_elsewhere>(m, "the user points the program's link at their own")},
        {1, chosen<&Home::unplug>(m, "the drive behind a tool's place is unplugged")},
        {1, plain<&Home::plug_back>(m, "the user's drives are plugged back")},
        {2, chosen<&Home::move_with_setting>(m, "the user moves a tool's folder to ~/.config and sets it")},
        {1, chosen<&Home::share_folder>(m, "the user makes two tools share one folder")},
        {1, chosen<&Home::link_into_library>(m, "the user links a tool's folder into the library")},
        {1, chosen<&Home::damage_record>(m, "the user damages a record of copies")},
        {1, plain<&Home::mend_records>(m, "the user removes the records of copies that do not read")},
        {1, plain<&Home::damage_note>(m, "the user damages the note of emptied hook files")},
        {1, plain<&Home::reset_state>(m, "the user deletes ~/.velmont-deck, keeping config.json")},
        {4, step<ChangeLibrary>(m)},
        {6, step<Apply>(m)},
        {3, plain<&Home::resync>(m, "a resync", false)},
        {2, chosen<&Home::palette_toggle>(m, "the palette toggles a cell", false)},
        {1, step<SecondProgram>(m)},
        {1, plain<&Home::all_off>(m, "everything is switched off", false)},
    });
}

// The longest sequence a run plays; they average about half of it.
constexpr int max_steps = 40;

void play() {
    auto steps = *rc::gen::resize(max_steps, rc::state::gen::commands(Model{}, &next_step));
    Sequence s;
    checked(s, "the first Apply, everything on");
    rc::state::runAll(steps, Model{}, s);
    for (const std::string& did : {s.state.plug_back(), s.state.mend_records(), s.state.all_off()})
        if (!did.empty()) s.state.did(did);
    checked(s, "the drives plugged back, the damaged records removed and everything switched off");
    ++tally.sequences;
    tally.met_file_in_copy += s.state.met_file_in_copy();
    tally.met_refill_after_damaged_note += s.state.met_refill_after_damaged_note();
    tally.met_library_change += s.state.met_library_change();
    tally.met_second_process += s.state.met_second_program();
    tally.met_run_left += s.state.met_run_left();
    tally.met_library_in_tool += s.state.met_library_in_tool();
    tally.met_users_command += s.state.met_users_command();
    tally.met_saved_after_move += s.state.met_saved_after_move();
}

TEST(WhatUsersDo, NoByteOfTheUsersIsLostAndNothingOfTheProgramsIsLeftBehind) {
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    if (!std::getenv("RC_PARAMS")) {
        params.seed = 49;
        params.maxSuccess = 300;
    }
    rc::detail::TestMetadata metadata;
    metadata.id = "WhatUsersDo/NoByteOfTheUsersIsLostAndNothingOfTheProgramsIsLeftBehind";
    metadata.description = "what users do to their folders";
    tally = {};
    const auto result = rc::detail::checkProperty(rc::detail::toProperty(&play), metadata, params);
    if (!result.template is<rc::detail::SuccessResult>()) {
        std::ostringstream text;
        rc::detail::printResultMessage(result, text);
        FAIL() << text.str() << "\nPlayed again with RC_PARAMS=\"seed=" << params.seed
               << " max_success=" << params.maxSuccess << "\"";
    }
    std::cout << tally.sequences << " sequences: " << tally.idle << " of " << tally.steps
              << " steps of the user's found nothing to act on; a file of the user's in a copied folder met a round in "
              << tally.met_file_in_copy << ", a refill after a damaged note in " << tally.met_refill_after_damaged_note
              << ", a library change in " << tally.met_library_change << ", a second program in "
              << tally.met_second_process << ", what a skill's run left in a copy in " << tally.met_run_left
              << ", an item the library keeps in a tool's folder in " << tally.met_library_in_tool
              << ", a command of the user's in a hook group of the program's in " << tally.met_users_command
              << ", an emptied hook file saved again after a move in " << tally.met_saved_after_move << "\n";
}

// ---- what the sequences found, each in its shortest steps ----

// The faults that the checks after the last step found, one to a line.
std::string faults_of(Sequence& s) {
    std::string out;
    for (const auto& f : s.state.check()) out += f + "\n";
    return out;
}


// What users ordinarily do between the program's rounds, each case in the
// few steps that show it, every step judged as the sequences judge theirs.
TEST(WhatUsersDo, WhatUsersOrdinarilyDoMeetsEveryRound) {
    using Change = Home::LibraryChange;
    using Act = std::function<std::string(Home&)>;
    const Where claude_docx{ToolId::Claude, "skill:docx"};
    auto at = [](Where w, std::function<std::string(Home&)> act) {
        return [w, act](Home& h) {
            h.focus(w);
            return act(h);
        };
    };
    auto apply = [](Where w, Answer answer, Pick::Kind kind = Pick::Kind::Toggle) {
        return [w, answer, kind](Home& h) {
            h.focus(w);
            return h.apply({{kind, 1, false}}, answer);
        };
    };
    auto library = [](Change c) { return [c](Home& h) { return h.change_library(c, 0); }; };
    const Act resync = [](Home& h) { return h.resync(); };
    const Act all_off = [](Home& h) { return h.all_off(); };
    const Act all_on_taking_over = [](Home& h) {
        for (ToolId t : tools_on) {
            h.focus({t, "skill:docx"});
            h.apply({{Pick::Kind::Column, 1, true}}, Answer::TakeOver);
        }
        return "every column switched on, taking over real files";
    };
    struct Case {
        const char* name;
        std::vector<Act> steps;
    };
    const Case cases[] = {
        {"a run leaves __pycache__ in Claude's copy; the library's script changes; everything off; on again, then "
         "taken over",
         {at(claude_docx, [](Home& h) { return h.run_skill(1, 0); }), library(Change::Script), resync, all_off,
          apply(claude_docx, Answer::KeepMine), apply(claude_docx, Answer::TakeOver)}},
        {"an editor leaves a swap file beside SKILL.md in Claude's copy; SKILL.md changes in the library; a resync",
         {at(claude_docx, [](Home& h) { return h.run_skill(1, 2); }), library(Change::SkillText), resync, all_off}},
        {"an npm install leaves node_modules in Kiro's copy; a pull; an Apply of the stale copy; Kiro's docx off",
         {at({ToolId::Kiro, "skill:docx"}, [](Home& h) { return h.run_skill(1, 1); }), library(Change::Pull),
          apply({ToolId::Kiro, "skill:docx"}, Answer::KeepMine, Pick::Kind::Refresh),
          apply({ToolId::Kiro, "skill:docx"}, Answer::KeepMine)}},
        {"the library's docx is a git checkout that git status touches; its SKILL.md changes; a resync",
         {library(Change::GitStatus), library(Change::SkillText), resync, library(Change::GitStatus), resync,
          all_off}},
        {"the user keeps docx in Claude's folder, linked into the library absolutely",
         {at(claude_docx, [](Home& h) { return h.keep_in_tool(1, 1, false); }), all_on_taking_over, resync,
          library(Change::Pull), resync, all_off, all_on_taking_over}},
        {"the user keeps docx in Codex's folder, linked into the library as GNU Stow links",
         {at({ToolId::Codex, "skill:docx"}, [](Home& h) { return h.keep_in_tool(1, 1, true); }), all_on_taking_over,
          library(Change::FileAdded), resync, all_off}},
        {"a skill and a command of the user's kept in Claude's folders, linked into the library",
         {at(claude_docx, [](Home& h) { return h.keep_in_tool(1, 0, true); }),
          at(claude_docx, [](Home& h) { return h.keep_in_tool(1, 2, false); }), all_on_taking_over, resync,
          all_off}},
        {"the user adds a command to Claude's fmt group; fmt's command changes in the library; fmt off",
         {at({ToolId::Claude, "hook:fmt"}, [](Home& h) { return h.add_command(1); }), library(Change::HookCommand),
          resync, apply({ToolId::Claude, "hook:fmt"}, Answer::KeepMine)}},
        {"the user adds a command to Codex's fmt group; everything off",
         {at({ToolId::Codex, "hook:fmt"}, [](Home& h) { return h.add_command(1); }), all_off}},
        {"Claude's copy of docx deleted, an Apply of Claude's rule, the user's own docx, docx on",
         {at(claude_docx, [](Home& h) { return h.delete_at(1); }), apply({ToolId::Claude, "rule:style.md"}, Answer::KeepMine),
          at(claude_docx, [](Home& h) { return h.write_own(1, 0); }), apply(claude_docx, Answer::KeepMine),
          apply(claude_docx, Answer::TakeOver)}},
        {"Kiro's fmt hook file kept in dotfiles, emptied, the dotfiles moved and linked anew, saved again as it is, "
         "fmt on",
         {[](Home& h) { return h.move_out(ToolId::Kiro, Home::home() / ".kiro/hooks/fmt.json", false, false); },
          at({ToolId::Kiro, "hook:fmt"}, [](Home& h) { return h.palette_toggle(1); }),
          [](Home& h) { return h.repoint(0); }, at({ToolId::Kiro, "hook:fmt"}, [](Home& h) { return h.save_again(1); }),
          at({ToolId::Kiro, "hook:fmt"}, [](Home& h) { return h.palette_toggle(1); })}},
        {"Grok's fmt hook file kept in dotfiles, emptied, the hooks folder moved with its setting, saved again as it "
         "is, fmt on",
         {[](Home& h) { return h.move_out(ToolId::Grok, Home::home() / ".grok/hooks/fmt.json", false, false); },
          at({ToolId::Grok, "hook:fmt"}, [](Home& h) { return h.palette_toggle(1); }),
          at({ToolId::Grok, "hook:fmt"}, [](Home& h) { return h.move_with_setting(2); }),
          at({ToolId::Grok, "hook:fmt"}, [](Home& h) { return h.save_again(1); }),
          at({ToolId::Grok, "hook:fmt"}, [](Home& h) { return h.palette_toggle(1); })}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sequence s;
        for (const Act& step : c.steps) {
            const std::string did = step(s.state);
            ASSERT_NE(did, "") << "a step found nothing to act on";
            s.state.did(did);
            const std::string faults = faults_of(s);
            EXPECT_EQ(faults, "") << "after " << did;
            if (!faults.empty()) break;
        }
    }
}

// A file the user put into a copied folder is theirs: the switch-off takes
// the program's files away and leaves it where it is.
TEST(WhatUsersDo, AFileTheUserPutIntoACopiedFolderStaysWhenTheCopyGoes) {
    Sequence s;
    s.state.focus({ToolId::Claude, "skill:docx"});
    ASSERT_NE(s.state.put_into_copy(1), "");
    s.state.all_off();
    EXPECT_EQ(faults_of(s), "");
}

// The user's own file at one hook's path that Kiro's layout does not read
// (its hooks an object, not a list) inspects as broken, so every Apply asks
// to write that hook and is refused there; the hooks switched off in the same
// sync must still go.
TEST(WhatUsersDo, AHookFileThatDoesNotReadKeepsNoHookSwitchedOffInItsFolder) {
    Sequence s;
    s.state.focus({ToolId::Kiro, "hook:fmt"});
    ASSERT_NE(s.state.write_own(1, 0), "");
    s.state.all_off();
    EXPECT_EQ(faults_of(s), "");
}

// A hook file the user keeps as a link into their dotfiles, emptied by the
// program when the hook went off; the user then puts a plain file of theirs
// in the link's place holding the very same bytes. It is theirs: switching
// the hook on again neither writes into it nor takes it away.
TEST(WhatUsersDo, AHookLinkTheUserReplacedByTheirOwnEmptyFileIsTheirs) {
    const std::pair<ToolId, const char*> files[] = {
        {ToolId::Kiro, ".kiro/hooks/fmt.json"},
        {ToolId::Copilot, ".copilot/hooks/fmt.json"},
        {ToolId::Grok, ".grok/hooks/fmt.json"},
    };
    for (const auto& [tool, file] : files) {
        SCOPED_TRACE(file);
        Sequence s;
        const Where hook{tool, "hook:fmt"};
        ASSERT_TRUE(fs::is_regular_file(Home::home() / file));
        ASSERT_NE(s.state.move_out(tool, Home::home() / file, false, false), "");
        for (int step = 0; step < 3; ++step) {
            s.state.focus(hook);
            ASSERT_NE(step == 1 ? s.state.write_own(1, 0) : s.state.palette_toggle(1), "");
        }
        EXPECT_EQ(faults_of(s), "");
    }
}

// A library update is the most ordinary round there is: whatever file of a
// skill it changes, the resync brings every copy up to it, and a copy that
// nobody touched is never kept aside as edited.
TEST(WhatUsersDo, ALibraryChangeReachesEveryCopyAndKeepsNoneAside) {
    using Change = Home::LibraryChange;
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {
        {"SKILL.md", Change::SkillText},
        {"only scripts/run.sh", Change::Script},
        {"a file added", Change::FileAdded},
        {"a file removed", Change::FileRemoved},
        {"scripts/run.sh made executable", Change::Mode},
        {"SKILL.md and scripts/run.sh, as a pull", Change::Pull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sequence s;
        ASSERT_NE(s.state.change_library(c.change, 0).find("docx"), std::string::npos);
        EXPECT_EQ(faults_of(s), "");
        s.state.resync();
        EXPECT_EQ(faults_of(s), "");
        s.state.all_off();
        EXPECT_EQ(faults_of(s), "");
    }
}

// The watcher's round moves nothing of the user's: what holds a file of
// theirs waits for the Manager's Apply, which says where it keeps it.
TEST(WhatUsersDo, AResyncLeavesTheUsersFilesWhereTheyAre) {
    struct Case {
        const char* name;
        std::function<void(Home&)> user;
    };
    const Case cases[] = {
        {"a file of theirs in a copied skill, the skill updated",
         [](Home& h) {
             h.focus({ToolId::Claude, "skill:docx"});
             ASSERT_NE(h.put_into_copy(1), "");
             ASSERT_NE(h.change_library(Home::LibraryChange::SkillText, 0).find("docx"), std::string::npos);
         }},
        {"their own agent at Codex's copy",
         [](Home& h) {
             h.focus({ToolId::Codex, "agent:reviewer.md"});
             ASSERT_NE(h.write_own(1, 0), "");
         }},
        {"their own command in a folder they moved into dotfiles",
         [](Home& h) {
             ASSERT_NE(h.move_out(ToolId::Claude, Home::home() / ".claude/commands/group", false, false), "");
             h.focus({ToolId::Claude, "command:group/deploy.md"});
             ASSERT_NE(h.write_own(1, 0), "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sequence s;
        c.user(s.state);
        s.state.resync();
        EXPECT_EQ(faults_of(s), "");
    }
}

// Two programs applying copies into one folder at once (the app and vdeck)
// lose none of each other's record entries, so no copy of the program's is
// left to read as the user's. Each meeting is a race: six of them.
TEST(WhatUsersDo, TwoProgramsApplyingIntoOneFolderLoseNoCopy) {
    Sequence s;
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(s.state.second_program(1, i), "");
        ASSERT_EQ(faults_of(s), "") << "meeting " << i;
    }
}

// A copy the user deleted is made again by one program's Apply while the
// other, at the same moment, switches the other copies of the same folder
// and forgets the copies that vanished: the copy made again is the very one
// recorded before, so only the copy on disk can tell that it is back, and
// neither may take it out of the folder's record. The two meet at a moment
// the scheduler picks, so a dozen times each way.
TEST(WhatUsersDo, ACopyTheUserDeletedIsMadeAgainBesideASecondProgramsApply) {
    struct Case {
        const char* name;
        int split;  // the skills the second program applies, a bit each (docx, group/pdf)
    };
    const Case cases[] = {
        {"made again here, the second program switching the other skill off and on", 2},
        {"made again by the second program, here the other skill switched off", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sequence s;
        for (int i = 0; i < 12; ++i) {
            s.state.focus({ToolId::Claude, "skill:docx"});
            ASSERT_NE(s.state.delete_at(1), "");
            const std::string met = s.state.second_program(0, c.split);
            ASSERT_NE(met.find("[claude|skill:docx"), std::string::npos) << met;
            ASSERT_EQ(faults_of(s), "") << "meeting " << i;
        }
    }
}

// A tool's folder the user linked into the library (~/.claude/skills ->
// ~/.velmont/skills): the tool's targets are the library's own items, and no
// round, not even a take-over the user confirmed, may cost the library a
// file.
TEST(WhatUsersDo, AToolFolderLinkedIntoTheLibraryNeverCostsTheLibraryAFile) {
    std::string first;
    for (int pick = 0;; ++pick) {
        Sequence s;
        const std::string linked = s.state.link_into_library(pick);
        ASSERT_NE(linked, "");
        // Every folder that can be linked, once.
        if (linked == first) break;
        if (pick == 0) first = linked;
        SCOPED_TRACE(linked);
        s.state.apply({{Pick::Kind::Column, 1, true}}, Answer::TakeOver);
        s.state.all_off();
        EXPECT_EQ(faults_of(s), "");
    }
}

}  // namespace
