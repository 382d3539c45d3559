#pragma once
// Lays a suite out on disk for one harness: the skills (and, on a plugin
// mount, the agents, commands and hooks) copied into the shape the harness
// mounts, the generated plugin manifest, hook configuration and
// instructions file, and the manifest that describes the result. A
// capability that cannot be carried is recorded as skipped with a short
// reason and never stops the others; only a generated file that cannot be
// written fails the layout.
//
// Every file is written below the staging folder; every path the manifest
// records is formed from the final bundle folder.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bundles/agent_version.hpp"
#include "bundles/bundle_manifest.hpp"
#include "json/value.hpp"
#include "model/capability.hpp"
#include "model/suite.hpp"

namespace velmont_core::bundle_layout {

namespace fs = std::filesystem;

// Whether the command-line tool with this catalog id is installed.
using IsInstalled = std::function<bool(std::string_view)>;

struct LayoutInput {
    // An existing empty folder that receives every file.
    fs::path staging;
    // Where the bundle will be published.
    fs::path bundle_dir;
    const SuiteDefinition& suite;
    std::string version;
    // Sorted by capability id (agent_version::resolve_caps).
    const std::vector<agent_version::ResolvedCap>& capabilities;
    const IsInstalled& is_installed;
    bundle::Harness harness;
};

CoreResult<bundle::BundleManifest> write_layout(const LayoutInput& in);

// The agent block's required tools, each id once, each probed once.
std::vector<bundle::RequiredCli> required_clis(const SuiteDefinition& suite, const IsInstalled& is_installed);

// Pretty, keys in byte order, one final line feed; parents created.
CoreResult<void> write_json(const fs::path& path, const json::Value& value);

// The last component of the item's relative path, else its name.
std::string leaf_name(const CapabilityItem& item);

}  // namespace velmont_core::bundle_layout
