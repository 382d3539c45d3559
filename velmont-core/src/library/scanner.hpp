#pragma once
// Turns the library sources into capabilities: walks each source's kind
// folders, recognises items by marker files and extensions, and lets a
// higher-priority source hide an item of the same kind and path in a lower
// one. Problems never stop a scan; they come back as data.

#include <filesystem>
#include <vector>

#include "base/tree_walk.hpp"
#include "model/capability.hpp"
#include "model/ids.hpp"
#include "settings/settings.hpp"

namespace velmont_core::scanner {

namespace fs = std::filesystem;

// Folders deeper than this below the kind folder are not listed (one level
// deeper can still be an item, found while its parent is listed).
inline constexpr unsigned max_depth = 16;

struct Options {
    // The kinds whose folders are walked.
    std::vector<CapabilityKind> kinds{all_kinds.begin(), all_kinds.end()};
    // Folders left out wherever the walks reach them; once abandoned, the
    // scan returns what it found so far.
    tree_walk::Limits limits{};
    // When set, every folder the scan lists is kept there with its entries,
    // for a caller that walks the items' folders next (their versions) and
    // need not read them again.
    tree_walk::Listings* listed = nullptr;
};

// Sources in priority order, first highest, paths already expanded. The
// items come back sorted by id, byte-wise and stable; lockedSkills empty.
ScanResult scan_all(const std::vector<SourceConfig>& sources, const Options& options = {});

// Lists `folder` (at `depth` below `kind_folder`) and appends its items,
// then walks its sub-folders. A folder already on the current walk path (a
// link loop) is not entered again. The first call passes the kind folder
// twice with depth 0.
void walk(const fs::path& kind_folder, const fs::path& folder, CapabilityKind kind, const SourceConfig& source,
          unsigned depth, std::vector<CapabilityItem>& items, std::vector<ScanError>& errors,
          const Options& options = {});

}  // namespace velmont_core::scanner
