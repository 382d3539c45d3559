#pragma once
// The usage store: one SQLite file of recorded usage events, written by the
// collector, the spool replay and the command palette, and read by the
// statistics views. The handle holds only the file's path; every operation
// opens its own connection (usage_schema.hpp) and closes it before it
// returns, so the program keeps no lock of its own around the database and
// SQLite orders the writers.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "model/capability.hpp"
#include "model/ids.hpp"
#include "model/usage.hpp"
#include "usage/sqlite_db.hpp"

namespace velmont_core::usage_store {

namespace fs = std::filesystem;

// ~/.velmont-deck/usage/trace.db
fs::path default_path();

// Lower-case hexadecimal SHA-256 of the text's bytes: correlation ids,
// invocation keys and deduplication keys.
std::string hash_usage_correlation(std::string_view text);

// The tests by which a name designates an item (resolve_for_kind), in
// their order.
enum class NameTest { Name, RelativePath, Stem, NormalisedName };

// The answers of those tests over a list kept between batches, made once:
// an event then finds its item at once instead of among thousands, also
// when it names none. Refers to the items it was made from, which must
// stay where they are.
class ItemIndex {
public:
    ItemIndex() = default;
    explicit ItemIndex(std::span<const CapabilityItem> items);

    bool has_id(const std::string& id) const { return ids_.contains(id); }

    // The items of `kind` that pass `test` for `key`: the first one, and
    // how many (counted up to 2).
    struct Passing {
        const CapabilityItem* first = nullptr;
        int count = 0;
    };
    Passing passing(NameTest test, CapabilityKind kind, std::string_view key) const;

private:
    std::unordered_set<std::string> ids_;
    // By test, then by the kind's name and the key, NUL between them.
    std::unordered_map<std::string, Passing> passing_[4];
};

// The capabilities an event may resolve to, in order: one list, or a list
// kept between batches followed by the few items of one batch, without
// copying either. A kept list may come with its index, so that the store
// looks a name or an id up at once instead of among thousands of items.
class CapabilityItems {
public:
    CapabilityItems(std::span<const CapabilityItem> items) : head_(items) {}
    CapabilityItems(std::span<const CapabilityItem> head, std::span<const CapabilityItem> tail,
                    const ItemIndex* head_index = nullptr)
        : head_(head), tail_(tail), head_index_(head_index) {}

    std::span<const CapabilityItem> head() const { return head_; }
    std::span<const CapabilityItem> tail() const { return tail_; }
    const ItemIndex* head_index() const { return head_index_; }

    bool has_id(const std::string& id) const {
        auto same = [&](const CapabilityItem& i) { return i.id == id; };
        if (head_index_ ? head_index_->has_id(id) : std::any_of(head_.begin(), head_.end(), same)) return true;
        return std::any_of(tail_.begin(), tail_.end(), same);
    }

private:
    std::span<const CapabilityItem> head_;
    std::span<const CapabilityItem> tail_;
    const ItemIndex* head_index_ = nullptr;
};

// The lower-case words of a name joined by single hyphens: ASCII letters
// lower-cased, digits kept, every run of anything else one "-", none at
// either end ("My_Skill  Name!" gives "my-skill-name").
std::string normalize_skill_name(std::string_view text);

// Skill, agent or command for ids of those kinds ("skill:x", and
// "installed::codex::skill:x" for a tool's own items); none otherwise.
std::optional<CapabilityKind> capability_kind_from_id(std::string_view id);

// The one item of `kind` that `name` designates: by name, then relative
// path, then file stem, then normalised name; a test that several items
// pass hands over to the next one, and the last one must be unambiguous.
const CapabilityItem* resolve_for_kind(const CapabilityItems& items, std::string_view name, CapabilityKind kind);

// The capability id to store: a proposed id of a skill, agent or command
// that one of the items carries, else the one skill or agent that the
// skill name designates (none when it designates both, or nothing).
std::optional<std::string> resolve_capability_id(const CapabilityItems& items,
                                                 const std::optional<std::string>& capability_id,
                                                 const std::optional<std::string>& skill_name);

// One event to store; fields map to the columns of the same name. Text
// fields are trimmed and blank ones count as absent.
struct UsageEventInput {
    std::optional<std::string> event_id;
    std::optional<std::string> timestamp;
    std::string source_tool;
    std::string event_type;
    std::optional<std::string> tool_name;
    std::optional<std::string> skill_name;
    // A proposal only: the stored id is what resolution makes of it.
    std::optional<std::string> capability_id;
    CapabilityScope capability_scope = CapabilityScope::Global;
    std::optional<std::string> workspace_root;
    std::optional<std::string> capability_relative_path;
    std::optional<std::string> invocation_key;
    std::optional<std::string> attribution_source;
    uint8_t attribution_rank = 0;
    std::optional<std::string> workspace;
    std::optional<std::string> project;
    std::optional<bool> success;
    std::optional<int64_t> duration_ms;
    std::optional<std::string> dedupe_hash;
    // Only "branch", "invocationType", "machine", "model" and "source" with
    // a boolean, number or text value are kept.
    json::Value metadata;
    bool operator==(const UsageEventInput&) const = default;
};

// One row per source tool that has stored events.
struct UsageToolDiagnosticSummary {
    std::string source_tool;
    std::optional<std::string> last_captured_at;
    uint32_t resolved_event_count = 0;
    uint32_t unresolved_event_count = 0;
    bool operator==(const UsageToolDiagnosticSummary&) const = default;
};

// A stored event without a capability that names a skill.
struct UnresolvedUsageReference {
    std::string dedupe_hash;
    std::string source_tool;
    std::string skill_name;
    // The row's workspace root, else its workspace, in "~/" form.
    std::optional<std::string> workspace;
    // Where it stands in the table, which a pass over them goes by.
    int64_t row = 0;
    bool operator==(const UnresolvedUsageReference&) const = default;
};

class UsageStore {
public:
    // The store at default_path().
    UsageStore();
    explicit UsageStore(fs::path path) : path_(std::move(path)) {}

    const fs::path& path() const { return path_; }

    // Connects once, which creates or upgrades the schema.
    CoreResult<void> ensure_ready() const;

    // Stores the batch in one transaction: defaults for missing ids and
    // time stamps, capability resolution against `items`, canonical event
    // names, a deduplication key, filtered metadata, and the take-over of an
    // invocation's row by a strictly stronger attribution. Events naming
    // neither a capability nor a skill are skipped; duplicates are ignored.
    // Any failure rolls the whole batch back.
    CoreResult<void> insert_events(std::span<const UsageEventInput> events, const CapabilityItems& items) const;

    // One "CommandPaletteUse" of a command, pasted or copied.
    CoreResult<void> record_palette_command_use(std::span<const CapabilityItem> items, std::string_view capability_id,
                                                bool pasted) const;

    CoreResult<uint32_t> event_count() const;
    CoreResult<uint32_t> resolved_event_count() const;
    CoreResult<uint32_t> unresolved_event_count() const;
    // Ascending by source tool.
    CoreResult<std::vector<UsageToolDiagnosticSummary>> tool_diagnostics() const;
    // 0 when no stored event without a capability names a skill; else the
    // table's last row, which bounds a pass over them: rows stored later
    // were attributed after it began.
    CoreResult<int64_t> unresolved_upto() const;
    // Those in rows after `after` up to `upto`, by row, `most` at most: a
    // pass goes through them a page at a time from the last row it had,
    // however many of them its resolutions take out meanwhile.
    CoreResult<std::vector<UnresolvedUsageReference>> unresolved_references(int64_t after, int64_t upto,
                                                                            std::size_t most) const;
    // Gives a still unresolved row its capability; true when one row changed.
    CoreResult<bool> reconcile_resolution(std::string_view dedupe_hash, std::string_view capability_id,
                                          CapabilityScope scope, const std::optional<std::string>& workspace_root,
                                          const std::optional<std::string>& capability_relative_path) const;
    // Deletes unresolved rows that name no skill, which nothing can ever
    // attribute; returns how many.
    CoreResult<uint32_t> purge_unattributed_events() const;

    // Use counts over all time of the skills, agents and commands among
    // `items` that have any, sorted by capability id, with per-tool buckets.
    CoreResult<std::vector<UsageStats>> query_stats_for_items(std::span<const CapabilityItem> items) const;

    // The statistics view for a date range: totals, buckets by kind, tool,
    // day and workspace, the top lists and the unused capabilities.
    CoreResult<UsageDashboard> query_dashboard(std::span<const CapabilityItem> items, UsageDateRange range) const;

private:
    fs::path path_;
};

// The rows of one batch, as insert_events stores them, on a connection the
// caller opened (usage_schema.hpp) and inside the caller's transaction.
CoreResult<void> insert_events_on(sqlite_db::Connection& db, std::span<const UsageEventInput> events,
                                  const CapabilityItems& items);

}  // namespace velmont_core::usage_store
