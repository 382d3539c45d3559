#pragma once
// A library at ~/.velmont and the default tool folders under the test's
// temporary HOME, for the projection tests.

#include <filesystem>
#include <string>

#include "model/capability.hpp"
#include "projection/planner.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace vdeck_test {

inline velmont_core::CapabilityItem library_item(velmont_core::CapabilityKind kind, const std::string& rel,
                                                 const std::string& content = "content") {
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
    if (kind == CapabilityKind::Skill) write_file(item.source_path / "SKILL.md", content);
    else write_file(item.source_path, content);
    return item;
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
