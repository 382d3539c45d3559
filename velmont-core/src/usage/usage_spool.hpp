#pragma once
// Replay of the events the tracer script could not post: each pair of a
// ".meta" (token and tool) and a ".body" (the payload) in the spool folder
// goes through the same chain as a live post (normalisation, attribution,
// the store), and is removed once stored. Pairs of a tool the collector
// does not serve are thrown away. The token a pair was spooled with is not
// asked for: the spool is the user's own private folder, and a pair spooled
// while the token file was missing (with none) or before the token changed
// holds the user's event all the same. A pair that cannot be
// read or parsed, or whose storing fails, stays for the next drain, until
// it has failed 20 replays or is 7 days old: then it moves to the folder
// "rejected" inside the spool, kept for the user and never tried again. So
// does a ".body" or ".meta" left alone for 7 days.
//
// A pair is named as the script named its post (post_receipts.hpp): a pair
// of a post that was stored already, by the collector that answered after
// the script had given up, or by a replay whose process was killed before
// it removed the pair, is removed and not stored again.

#include <cstdint>
#include <filesystem>

#include "usage/usage_attribution.hpp"
#include "usage/usage_catalog.hpp"
#include "usage/usage_store.hpp"

namespace velmont_core::usage_spool {

namespace fs = std::filesystem;

enum class SpoolOutcome { Stored, StoredBefore, Discarded, Kept, Rejected };

// Every ".body" of the spool folder, in listing order; the number of pairs
// stored (it stops at its largest value). Never fails: a folder that cannot
// be made or listed gives 0.
uint32_t drain_spool(usage_attribution::AttributionState& attribution, const usage_catalog::CatalogSource& catalogs);

// Whether the spool folder holds a ".body" for a drain to replay.
bool has_spooled_posts();

// One pair, given its ".body". An event without its own time stamp takes
// the spool file's time.
SpoolOutcome process_spool_entry(const fs::path& body, usage_attribution::AttributionState& attribution,
                                 const usage_store::UsageStore& store, const usage_catalog::CatalogSource& catalogs);

}  // namespace velmont_core::usage_spool
