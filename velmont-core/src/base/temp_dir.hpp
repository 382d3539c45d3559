#pragma once
// A private folder of its own in the system's temporary area, for work that
// must not happen where it lands (a skill installed before it is copied into
// the library). It goes, with all it holds, when its owner does.

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace velmont_core::temp_dir {

namespace fs = std::filesystem;

class TempDir {
public:
    // A new, empty 0700 folder "<prefix>XXXXXX" in the temporary area.
    static CoreResult<TempDir> create(std::string_view prefix);

    TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Removes the folder and its content, links not followed; a failure is
    // dropped.
    ~TempDir();

    const fs::path& path() const { return path_; }

private:
    explicit TempDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

}  // namespace velmont_core::temp_dir
