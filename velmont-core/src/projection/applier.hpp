#pragma once
// Carries out planned operations: links, managed copies (with their
// record) and Codex agent conversions. Each operation is judged against
// the disk again when it runs; one that cannot be done safely fails with
// an error in the result, and the next one runs all the same. A managed
// copy the user edited is kept aside before it is replaced or removed, and
// the result's notes say where.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "model/plan.hpp"
#include "projection/managed_copy_record.hpp"

namespace velmont_core::applier {

namespace fs = std::filesystem;

enum class Outcome { Created, Removed, Replaced, Refreshed, Skipped };

// Called after each operation with its index, the operation, whether it
// succeeded and its error when it failed.
using Progress = std::function<void(std::size_t index, const PlannedOperation& op, bool success, const ApplyError* error)>;

// Asked before each operation that acts on disk; an error refuses it.
using Guard = std::function<std::optional<ApplyError>(const PlannedOperation& op)>;

struct Options {
    // What becomes of a copy of the program's that no longer holds what the
    // program wrote there (the user edited it, or put a file of theirs into
    // a copied folder) when an operation would replace or remove it. On, it
    // is kept aside first and the result's notes say where: for an apply
    // whose notes the user reads. Off, the operation is refused and the
    // copy stays as it is: for a round that nobody watches.
    bool keep_edits_aside = true;
};

// Runs every operation in order and never stops early. Each root's record
// is read once and written twice: before the first copy, with an entry
// for every copy to be made (pending until it is done), and after the last
// operation that may change it. The guard (and, when edits are not kept
// aside, the look for an edited copy at the target) is asked about every
// operation before the first one runs.
ApplyResult apply(const std::vector<PlannedOperation>& operations);
ApplyResult apply(const std::vector<PlannedOperation>& operations, const Progress& progress, const Guard& guard = {},
                  const Options& options = {});

// One operation, applied as a batch of one.
std::expected<Outcome, ApplyError> execute(const PlannedOperation& op);

// Writes one managed copy of `source` at the operation's target (converted
// to Codex TOML when the operation says so), records it, and prunes older
// copies of the same capability in the root.
CoreResult<void> write_managed(const PlannedOperation& op, const fs::path& source);

CoreResult<void> ensure_parent(const fs::path& path);

}  // namespace velmont_core::applier
