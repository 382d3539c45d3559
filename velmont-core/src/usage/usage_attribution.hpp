#pragma once
// One tool's hook payload in tool-neutral form. The tools name the same
// things differently (snake_case and camelCase keys, their own event names,
// their own ids for a prompt turn); normalisation gives the canonical event
// name, a correlation id shared by every event of one prompt turn, and one
// half-filled usage row per skill or agent the payload mentions, ranked by
// how sure the mention is. Attribution (usage_catalog.hpp) then ties the
// rows to capabilities. Normalisation never fails: whatever the payload
// holds, a batch comes back, possibly empty.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"
#include "usage/post_receipts.hpp"
#include "usage/usage_store.hpp"

namespace velmont_core::usage_attribution {

namespace fs = std::filesystem;

// The tools whose payloads the collector takes, in their fixed order.
inline constexpr std::array<std::string_view, 5> accepted_tools{"codex", "claude", "cursor", "kiro", "grok"};
bool is_accepted_tool(std::string_view tool);

// One skill or agent that a payload mentions.
struct SkillReference {
    // 1 to 128 ASCII letters, digits, "-" and "_".
    std::string name;
    // The file the name was taken from, for mentions by path.
    std::optional<fs::path> path;
    // How it was found ("skill_tool", "slash_reference", ...): the row's
    // attribution source.
    std::string source;
    // Whether the catalog decides that it is stored at all.
    bool needs_catalog_match = false;
    // Higher wins.
    uint8_t rank = 0;
    bool operator==(const SkillReference&) const = default;
};

struct NormalizedOccurrence {
    usage_store::UsageEventInput event;
    // 64 hexadecimal digits, the same for every occurrence of a payload.
    std::string correlation_id;
    std::optional<fs::path> path;
    bool needs_catalog_match = false;
    bool operator==(const NormalizedOccurrence&) const = default;
};

struct NormalizedBatch {
    // One per distinct reference, in ascending order of its path (or name).
    std::vector<NormalizedOccurrence> occurrences;
    std::vector<fs::path> workspace_roots;
    bool operator==(const NormalizedBatch&) const = default;
};

// The shared state of normalisation: per-session prompt counters, so that
// the events of one prompt turn of a tool without turn ids share an id. The
// counters live as long as the process; a random value of the process goes
// into every id made from them, so a resumed session's turns after a
// restart do not repeat the ids of its turns before it.
class AttributionState {
public:
    AttributionState();
    AttributionState(const AttributionState&) = delete;
    AttributionState& operator=(const AttributionState&) = delete;

    // `received_at` stands in for the current time where the payload has no
    // time stamp of its own (a spooled event takes the spool file's time).
    // A post the tracer script named takes the correlation it took when it
    // was first normalised here: the collector counts a prompt turn as it
    // normalises the post, and a post it then could not store (the script
    // spooled it) keeps that turn, and its place beside the turn's tool
    // uses, when it is replayed.
    NormalizedBatch normalize(const json::Value& payload, std::string_view tool,
                              const std::optional<std::string>& received_at = std::nullopt,
                              const std::optional<post_receipts::PostIdentity>& post = std::nullopt);

    // How many posts' correlations are kept: far more than come between a
    // post and its replay, which the spool drain makes within 30 s.
    static constexpr std::size_t posts_remembered = 8192;

private:
    std::string correlation_id(const json::Value& payload, std::string_view tool, std::string_view event_name,
                               const std::string& now);

    std::mutex mu_;
    std::unordered_map<std::string, uint64_t> prompt_counters_;
    const std::string process_value_;
    // By post, the oldest first out; under `mu_`.
    std::unordered_map<int64_t, std::string> post_correlations_;
    std::deque<int64_t> posts_in_order_;
};

// For each key in order: the entry of an object under that key when it is a
// string that is not blank, trimmed.
std::optional<std::string> string_at(const json::Value& v, std::initializer_list<std::string_view> keys);
// The same inside "tool_input", else "toolInput", else "input".
std::optional<std::string> nested_string_at(const json::Value& v, std::initializer_list<std::string_view> keys);

// A word of a prompt made a name: trailing punctuation dropped, nothing
// when it holds a "." or nothing is left, the part after its last "/".
std::optional<std::string> clean_token(std::string_view word);

// The agent a file path names: a ".md" file (not SKILL.md) somewhere below
// an "agents" folder, named after its file without its ".md" endings.
std::optional<std::string> agent_name_from_path(const fs::path& path);

// Whether a name is 1 to 128 ASCII letters, digits, "-" and "_".
bool is_reference_name(std::string_view name);

}  // namespace velmont_core::usage_attribution
