/*
 * Makes a uniquely named folder through mkdtemp and hands it to a move-only owner whose destructor
 * removes it.
 */
#include "base/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>

#include "base/managed_copy.hpp"

namespace velmont_core::temp_dir {

CoreResult<TempDir> TempDir::create(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(CoreError::io_errno(errno));
    return TempDir(fs::path(pattern));
}

TempDir::~TempDir() {
    // A moved-from owner holds an empty path, so only the last owner removes the folder.
    if (!path_.empty()) (void)managed_copy::remove_existing(path_);
}

}  // namespace velmont_core::temp_dir
