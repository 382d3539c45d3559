#pragma once
// The starter layout for an empty library: guides, an agent, two commands,
// a demo hook with its script, a rule, two skills, both skills locks and
// the lock-management script, compiled into the program and written into
// a source folder on request.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"
#include "model/ids.hpp"

namespace velmont_core::scaffold {

namespace fs = std::filesystem;

// merge leaves existing files alone; overwrite replaces them.
enum class ScaffoldMode { Merge, Overwrite };

// One node of an embedded folder tree: a file (its bytes) or a folder (its
// entries, in listing order). Paths are relative, with "/" separators; the
// root folder has none.
struct EmbeddedEntry {
    enum class Kind { File, Folder };
    Kind kind = Kind::Folder;
    std::string path;
    std::string_view bytes;
    // Written with the execute bits (a hook's script).
    bool executable = false;
    std::vector<EmbeddedEntry> entries;
};

// The starter layout: 12 entries at the root, 15 files in all.
extern const EmbeddedEntry DEMO;

// The folder's own files in entry order, then each sub-folder's files by
// the same rule, sub-folders in entry order.
std::vector<const EmbeddedEntry*> collect_files(const EmbeddedEntry& folder);

struct ScaffoldResult {
    uint32_t written = 0;
    uint32_t skipped = 0;
    uint32_t replaced = 0;
    // "<relative path>: <reason>" per file that was not written, in order.
    std::vector<std::string> errors;
    fs::path destination_root;
    bool operator==(const ScaffoldResult&) const = default;
};

// Writes every file of `tree` under `destination` (created as needed),
// each through the atomic writer, a script executable for its owner.
// NotADirectory when the destination is something else; Io when it cannot
// be created. A file that fails, or whose path would leave the
// destination, is reported in the result and the others go on.
CoreResult<ScaffoldResult> scaffold_tree(const EmbeddedEntry& tree, const fs::path& destination, ScaffoldMode mode);

// scaffold_tree with the starter layout.
CoreResult<ScaffoldResult> scaffold_demo(const fs::path& destination, ScaffoldMode mode);

namespace detail {
// The generated table of the starter layout's files, in tree order.
struct EmbeddedBlob {
    const char* path;
    const unsigned char* bytes;
    std::size_t size;
    bool executable;
};
extern const EmbeddedBlob demo_blobs[];
extern const std::size_t demo_blob_count;
}  // namespace detail

}  // namespace velmont_core::scaffold

namespace velmont_core {

inline constexpr std::array<std::string_view, 2> scaffold_mode_names{"merge", "overwrite"};
template <>
constexpr std::span<const std::string_view> wire_names<scaffold::ScaffoldMode>() {
    return scaffold_mode_names;
}

}  // namespace velmont_core

namespace velmont_core::json {

VDECK_ENUM_CODEC(scaffold::ScaffoldMode)

template <>
struct Codec<scaffold::ScaffoldResult> {
    static Value write(const scaffold::ScaffoldResult& r);
};

}  // namespace velmont_core::json
