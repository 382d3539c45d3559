#pragma once
// Small hook libraries for the hook tests: a hook folder with its manifest
// and scan item, the default adapter of a tool, and JSON file reading.

#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "library/hook_manifest.hpp"
#include "settings/adapter_registry.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

namespace vdeck_test {

struct LibraryHook {
    velmont_core::CapabilityItem item;
    velmont_core::HookManifest manifest;
};

// ~/lib/hooks/<folder>/hook.json with `manifest_json`, as the scan lists it.
inline LibraryHook library_hook(const std::string& folder, const std::string& manifest_json) {
    fs::path dir = home() / "lib" / "hooks" / folder;
    write_file(dir / "hook.json", manifest_json);
    auto m = velmont_core::hook_sync::load_manifest(dir);
    EXPECT_TRUE(m) << (m ? "" : m.error());
    velmont_core::CapabilityItem item;
    item.id = "hook:" + (m ? m->id : folder);
    item.kind = velmont_core::CapabilityKind::Hook;
    item.name = folder;
    item.source_path = dir;
    item.relative_path = folder;
    item.source_id = "lib";
    item.source_label = "Lib";
    item.source = velmont_core::SourceRef{"~/lib", "lib"};
    item.valid = true;
    return {item, m ? *m : velmont_core::HookManifest{}};
}

// The tool's adapter under the default settings of the test's HOME.
inline velmont_core::ResolvedAdapter default_adapter(velmont_core::ToolId tool) {
    return velmont_core::adapter_registry::resolve(velmont_core::Settings::defaults(), tool);
}

inline velmont_core::json::Value read_json(const fs::path& p) {
    auto v = velmont_core::json::parse(read_file(p));
    EXPECT_TRUE(v) << p;
    return v ? *v : velmont_core::json::Value();
}

inline velmont_core::json::Value parse(const std::string& text) {
    auto v = velmont_core::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : velmont_core::json::Value();
}

}  // namespace vdeck_test
