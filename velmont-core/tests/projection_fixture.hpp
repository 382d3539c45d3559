#pragma once
// A library at ~/.velmont and the default tool folders under the test's
// temporary HOME, for the projection tests.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/capability.hpp"
#include "projection/managed_copy_record.hpp"
#include "projection/planner.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace vdeck_test {

// The item as the scan lists it, its files left to the caller.
inline velmont_core::CapabilityItem library_entry(velmont_core::CapabilityKind kind, const std::string& rel) {
    using namespace velmont_core;
    CapabilityItem item;
    item.kind = kind;
    item.id = std::string(wire_name(kind)) + ":" + rel;
    item.name = std::filesystem::path(rel).stem().string();
    item.relative_path = rel;
    item.source_path = home() / ".velmont" / library_folder(kind) / rel;
    item.source_id = "default";
    item.source_label = "Default";
    item.source = SourceRef{"~/.velmont", ".velmont"};
    item.valid = true;
    return item;
}

inline velmont_core::CapabilityItem library_item(velmont_core::CapabilityKind kind, const std::string& rel,
                                                 const std::string& content = "content") {
    velmont_core::CapabilityItem item = library_entry(kind, rel);
    if (kind == velmont_core::CapabilityKind::Skill) write_file(item.source_path / "SKILL.md", content);
    else write_file(item.source_path, content);
    return item;
}

// Every file below `dir` with its bytes, and every link with its text (not
// followed); what lies in `skipped` is left out.
inline std::map<std::string, std::string> contents(const std::filesystem::path& dir,
                                                   const std::filesystem::path& skipped = {}) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (!skipped.empty() && it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = it->path().lexically_relative(dir).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = read_file(it->path());
    }
    return out;
}

inline velmont_core::ResolvedAdapter default_adapter(velmont_core::ToolId tool) {
    return velmont_core::adapter_registry::resolve(velmont_core::Settings::defaults(), tool);
}

// The folders links may lead into under the default settings: the library
// at ~/.velmont and the program's own ~/.velmont-deck.
inline velmont_core::planner::LinkOwners owners() {
    return velmont_core::planner::LinkOwners::of(velmont_core::Settings::defaults());
}

}  // namespace vdeck_test

namespace vdeck_test {

// A library item whose files the user keeps where a tool reads them, the
// library reaching them through links: what stands at the tool's target is
// the library's own item, or holds it, or lies in it.
struct LeadingItem {
    const char* name;
    velmont_core::ToolId tool;
    velmont_core::CapabilityKind kind;
    std::string rel;
    // Puts the item's files and the links, given its source and its target.
    std::function<void(const std::filesystem::path& source, const std::filesystem::path& target)> put;
    // What the item's cell reads: the tool reads the library's own item at
    // its target, or the target and the item only overlap.
    velmont_core::LinkState reads = velmont_core::LinkState::Enabled;
};

inline void put_skill(const std::filesystem::path& folder) {
    write_file(folder / "SKILL.md", "---\nname: lint\n---\nRun scripts/run.sh.\n");
    write_file(folder / "scripts/run.sh", "echo run\n");
    write_file(folder / "reference.md", "reference\n");
}

inline void link_at(const std::filesystem::path& text, const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(text, at);
}

inline std::vector<LeadingItem> leading_items() {
    namespace fs = std::filesystem;
    using velmont_core::ToolId;
    using K = velmont_core::CapabilityKind;
    return {
        {"Claude's copy made the master", ToolId::Claude, K::Skill, "lint",
         [](const fs::path& s, const fs::path& t) { put_skill(t); link_at(t, s); }},
        // The copy the program made, recorded, then made the master and
        // edited there: it reads as a stale copy of the program's.
        {"Claude's recorded copy made the master and edited", ToolId::Claude, K::Skill, "lint",
         [](const fs::path& s, const fs::path& t) {
             put_skill(s);
             (void)velmont_core::managed_copy::write_managed_copy(s, t, t.parent_path(), "skill:lint");
             fs::remove_all(s);
             link_at(t, s);
             write_file(t / "SKILL.md", "---\nname: lint\n---\nRun scripts/run.sh twice.\n");
         }},
        {"the same, linked relative as Stow links", ToolId::Claude, K::Skill, "lint",
         [](const fs::path& s, const fs::path& t) { put_skill(t); link_at("../../.claude/skills/lint", s); }},
        {"a skill kept where Codex reads it", ToolId::Codex, K::Skill, "foo",
         [](const fs::path& s, const fs::path& t) { put_skill(t); link_at(t, s); }},
        {"a copied agent, a single file", ToolId::Claude, K::Agent, "review.md",
         [](const fs::path& s, const fs::path& t) { write_file(t, "agent\n"); link_at(t, s); }},
        {"a linked rule file, relative", ToolId::Cursor, K::Rule, "style.md",
         [](const fs::path& s, const fs::path& t) {
             write_file(t, "rule\n");
             link_at("../../.cursor/rules/style.md", s);
         }},
        {"a group of the library linked to the tool's folder", ToolId::Claude, K::Skill, "team/lint",
         [](const fs::path& s, const fs::path& t) { put_skill(t); link_at(t.parent_path(), s.parent_path()); }},
        {"the tool's folder kept in dotfiles", ToolId::Claude, K::Skill, "lint",
         [](const fs::path& s, const fs::path& t) {
             put_skill(home() / "dotfiles/claude/skills/lint");
             link_at(home() / "dotfiles/claude", home() / ".claude");
             link_at(t, s);
         }},
        {"through a link of the user's at the target", ToolId::Claude, K::Skill, "lint",
         [](const fs::path& s, const fs::path& t) {
             put_skill(home() / "dotfiles/lint");
             link_at(home() / "dotfiles/lint", t);
             link_at(t, s);
         }},
        {"the target holds the item", ToolId::Claude, K::Skill, "lint",
         [](const fs::path& s, const fs::path& t) { put_skill(t / "current"); link_at(t / "current", s); },
         velmont_core::LinkState::ForeignFile},
        {"the item holds the target", ToolId::Codex, K::Skill, "all",
         [](const fs::path& s, const fs::path& t) {
             put_skill(t.parent_path() / "lint");
             write_file(t.parent_path() / "SKILL.md", "all\n");
             link_at(t.parent_path(), s);
         },
         velmont_core::LinkState::ForeignFile},
    };
}

}  // namespace vdeck_test
