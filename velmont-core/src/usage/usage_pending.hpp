#pragma once
// Hook posts kept as they came until a look at the library that saw every
// change made before them attributes them. A post that comes while the
// collector's kept catalog may be out of date is answered at once and kept
// here, in the usage database and in the commit that answers it, so that
// an answered post survives the process; it is attributed later exactly as
// it would have been on arrival, and only its attributed rows ever reach
// the events (so the running totals never see it change).
//
// Settling a post takes it out and stores its rows in one transaction: a
// post settled twice (by the collector and by a start or a drain beside
// it) is stored once.
//
// Kept posts stand in line by their row, which a look's readiness is told
// by: a post kept after the rows a look was had for never takes a row
// among them, even once they are settled, so that "every row up to N" is
// all a settling needs to remember of what may be settled.

#include <span>
#include <string>
#include <string_view>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "usage/sqlite_db.hpp"
#include "usage/usage_attribution.hpp"
#include "usage/usage_store.hpp"

namespace velmont_core::usage_pending {

struct PendingPost {
    // Unique to the post.
    std::string key;
    std::string source_tool;
    usage_attribution::NormalizedBatch batch;
    bool operator==(const PendingPost&) const = default;
};

// A post of `source_tool` to keep, with a key of its own.
PendingPost pending_post(std::string_view source_tool, usage_attribution::NormalizedBatch batch);

// Keeps the post, on a connection the caller opened and inside the
// caller's transaction; the row it stands in: past every row kept before it
// in this process, settled or not, and every row the table holds.
CoreResult<int64_t> keep_on(sqlite_db::Connection& db, const PendingPost& post);

// Puts the kept post at the end of the line, as if kept now: one whose
// attribution did not answer in time is tried after every other the next
// time, in this process or the next. Nothing when it is no longer kept.
CoreResult<void> put_last_on(sqlite_db::Connection& db, std::string_view key);

// Takes the post out and stores the rows attributed to it (against the
// catalog's items), inside the caller's transaction; false, and nothing
// stored, when the post is no longer kept.
CoreResult<bool> settle_on(sqlite_db::Connection& db, std::string_view key,
                           std::span<const usage_store::UsageEventInput> rows,
                           const usage_store::CapabilityItems& items);

// The row of the last post in line; 0 when none is kept. A post kept
// afterwards in this process stands past it, even once it is settled.
CoreResult<int64_t> last_kept(const usage_store::UsageStore& store);

struct KeptPost {
    int64_t row = 0;
    PendingPost post;
};
// The kept posts in rows after `after` up to `upto`, in line, `most` at
// most; one whose stored form cannot be read is left out (and stays kept).
CoreResult<std::vector<KeptPost>> kept_between(const usage_store::UsageStore& store, int64_t after, int64_t upto,
                                               std::size_t most);

}  // namespace velmont_core::usage_pending
