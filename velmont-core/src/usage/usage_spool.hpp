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
// it removed the pair, is removed and not stored again. A pair's receipt
// is written in the commit of its rows: one whose rows cannot be stored
// leaves none, and is replayed again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "usage/usage_attribution.hpp"
#include "usage/usage_catalog.hpp"
#include "usage/usage_store.hpp"

namespace velmont_core::usage_spool {

namespace fs = std::filesystem;

// `Waiting`: left for a later drain without counting as a failed replay
// (its attribution did not come in time).
enum class SpoolOutcome { Stored, StoredBefore, Discarded, Kept, Rejected, Waiting };

// The turn of one drain at a time: two over the same pairs would store a
// pair twice and count a pair the other just removed as failed. Taken or
// not at once, never waited for; given back when it goes, from whatever
// thread.
class DrainTurn {
public:
    // The turn, when no other drain of this process holds it.
    static std::optional<DrainTurn> take();
    DrainTurn(DrainTurn&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    DrainTurn& operator=(DrainTurn&&) = delete;
    ~DrainTurn();

private:
    DrainTurn() : held_(true) {}
    bool held_;
};

// The spool's ".body" files one at a time, in listing order, as a drain
// takes them; a ".meta" whose body never came is set aside on the way once
// it is old. Empty once the folder cannot be made or listed.
class SpoolReading {
public:
    SpoolReading();
    std::optional<fs::path> next_body();

private:
    fs::directory_iterator it_;
};

// Whether the spool folder holds a ".body" for a drain to replay.
bool has_spooled_posts();

// How a replay attributes a pair's payload: normalised and attributed as a
// collected event is, within a bound; none when it did not finish in time,
// and the pair waits for a later drain.
using Attribute = std::function<std::optional<usage_catalog::AttributedPayload>(
    const json::Value& payload, std::string_view tool, const std::optional<std::string>& received_at,
    const std::optional<post_receipts::PostIdentity>& post)>;

// One pair, given its ".body". An event without its own time stamp takes
// the spool file's time.
SpoolOutcome process_spool_entry(const fs::path& body, const usage_store::UsageStore& store, const Attribute& attribute);

}  // namespace velmont_core::usage_spool
