#pragma once
// The folder copies a round found in step, known so by the next round at no
// look while nothing reached the folders that were looked at, the copy's
// and its source's (quiet_folders), and both paths still lead to the
// folders looked at: in the app, a round with nothing to change then looks
// at one folder per copy, not at every file. Only a copy found in step is
// kept; anything else is looked at every round.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/file_look.hpp"
#include "base/quiet_folders.hpp"
#include "projection/managed_copy_record.hpp"

namespace velmont_core::quiet_copies {

namespace fs = std::filesystem;

// Whether the copy at `target`, by the entry of `record` (the very record
// object read then), of `source` (whose folder a look now finds as
// `source_now`), was found in step and nothing reached what was looked at.
bool still_in_step(const fs::path& target, const std::shared_ptr<const managed_copy::ManagedRecord>& record,
                   const fs::path& source, const file_look::Look& source_now);

// Keeps the copy at `target` as found in step, when both looks' marks were
// taken whole (each began in the folder it judged).
void found_in_step(const fs::path& target, std::shared_ptr<const managed_copy::ManagedRecord> record,
                   const fs::path& source, quiet_folders::Marks source_marks, quiet_folders::Marks copy_marks);

// Forgets what was found of the copy at `target`.
void forget(const fs::path& target);

// How many times this process knew a copy in step at no look.
uint64_t known_at_no_look();

}  // namespace velmont_core::quiet_copies
