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

#include <span>
#include <string>
#include <string_view>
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
// caller's transaction.
CoreResult<void> keep_on(sqlite_db::Connection& db, const PendingPost& post);

// Takes the post out and stores the rows attributed to it (against the
// catalog's items), inside the caller's transaction; false, and nothing
// stored, when the post is no longer kept.
CoreResult<bool> settle_on(sqlite_db::Connection& db, std::string_view key,
                           std::span<const usage_store::UsageEventInput> rows,
                           const usage_store::CapabilityItems& items);

// The key and tool of every kept post, oldest first, without their
// batches.
CoreResult<std::vector<std::pair<std::string, std::string>>> pending_keys(const usage_store::UsageStore& store);
// The kept posts of `keys` that are still kept, on one connection; one
// whose stored form cannot be read is left out.
CoreResult<std::vector<PendingPost>> pending_posts_of(const usage_store::UsageStore& store,
                                                      std::span<const std::string> keys);

}  // namespace velmont_core::usage_pending
