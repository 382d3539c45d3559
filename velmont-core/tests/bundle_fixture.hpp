/*
 * Writes a library of skills, agents, commands, rules, hooks and MCP servers into the test's home,
 * and makes a suite that refers to what the scan found there. Tests scan first, build the suite
 * from those items, lay out a bundle and compare the result through tree. The entries are chosen
 * to clash, to lead outside or to be left out, so a change here changes the expected lists of the
 * tests that use it.
 */
#pragma once
// A small library at ~/lib with one capability or more of every kind, as
// the scanner lists it, for the bundle tests.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "library/scanner.hpp"
#include "model/suite.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace vdeck_test {

inline std::vector<velmont_core::CapabilityItem> bundle_library() {
    const fs::path lib = home() / "lib";
    write_file(lib / "skills/pdf/SKILL.md", "---\nname: pdf\ndescription: PDF tools\n---\nUse it.\n");
    // Finder files lie at two depths; neither belongs in a bundle.
    write_file(lib / "skills/pdf/.DS_Store", "finder");
    write_script(lib / "skills/pdf/scripts/run.sh", "#!/bin/sh\necho run\n");
    write_file(lib / "skills/pdf/scripts/.DS_Store", "finder");
    // One link leads to a file inside the skill, the next to a folder inside it, and a third to a
    // file that exists but lies outside.
    fs::create_symlink("scripts/run.sh", lib / "skills/pdf/run-link.sh");
    fs::create_directory_symlink("scripts", lib / "skills/pdf/tools");
    write_file(home() / "outside.txt", "not the skill's");
    fs::create_symlink(home() / "outside.txt", lib / "skills/pdf/outside.txt");
    // This skill has another id, zz/pdf, but the same name as the first, so the two collide.
    write_file(lib / "skills/zz/pdf/SKILL.md", "---\nname: pdf\n---\nAnother pdf.\n");
    write_file(lib / "agents/reviewer.md", "---\nname: Reviewer\ndescription: Reviews\n---\nReview.\n");
    write_file(lib / "commands/deploy.md", "Deploy it.\n");
    write_file(lib / "rules/style.md", "---\nglobs: x\n---\n\nUse tabs.\n");
    // Nothing follows the front matter, so this rule has an empty body.
    write_file(lib / "rules/only-front.md", "---\nglobs: y\n---\n");
    write_file(lib / "hooks/fmt/hook.json",
               R"({"id": "fmt", "command": "${HOOK_DIR}/fmt.sh", "timeout": 30,
                   "events": [{"name": "PreToolUse", "matcher": "Write"}, {"name": "Notification"}],
                   "targets": ["cursor", "claude"]})");
    write_script(lib / "hooks/fmt/fmt.sh", "#!/bin/sh\n");
    write_file(lib / "hooks/codex-only/hook.json",
               R"({"id": "codex-only", "command": "true", "events": [{"name": "Stop"}], "targets": ["codex"]})");
    write_file(lib / "mcp/db/mcp.json", R"({"name": "db", "transport": "http", "url": "https://db.example/mcp"})");
    // Shares the name db with the server above while differing in transport, so a test can tell
    // which one was kept.
    write_file(lib / "mcp/db-again/mcp.json", R"({"name": "db", "transport": "stdio", "command": "db"})");
    write_file(lib / "mcp/fs/mcp.json",
               R"({"name": "fs", "transport": "stdio", "command": "npx", "args": ["-y", "fs"], "env": ["TOKEN"]})");
    return velmont_core::scanner::scan_all({velmont_core::SourceConfig{"lib", "Lib", lib}}).items;
}

// Every capability of the library, a missing one, and an agent block.
inline velmont_core::SuiteDefinition bundle_suite(const std::vector<velmont_core::CapabilityItem>& items) {
    velmont_core::SuiteDefinition s;
    s.id = "dev";
    s.name = "My Suite";
    s.description = "For the tests";
    for (const auto& item : items) s.capabilities.push_back({item.id, std::nullopt});
    s.capabilities.push_back({"skill:absent", std::nullopt});
    // The spaces around the instructions and the second gh are there to be tidied by the code
    // under test.
    s.agent = velmont_core::AgentSpec{"🤖", "  Be brief.  \n", {"gh", "jq", "gh"}};
    return s;
}

// The files and links below `dir`, relative, sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    // The iterator does not enter linked folders by default, and is_directory follows links, so
    // the second test is what keeps a link to a folder in the list. Empty folders do not show.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink()) out.insert(fs::relative(it->path(), dir).generic_string());
    return {out.begin(), out.end()};
}

}  // namespace vdeck_test
