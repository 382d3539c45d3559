/*
 * Stores usage events in SQLite and decides which capability each one belongs to. insert_events
 * opens a connection and a transaction and passes the connection to insert_events_on, which
 * callers with a transaction of their own can use directly. Each event is trimmed, resolved to a
 * capability id, given a deduplication key and inserted; an insert that changed nothing may still
 * raise the attribution of the row with its invocation key. Names are resolved through an
 * ItemIndex where the list has one and by walking the items otherwise, so both ways must apply the
 * same tests.
 */
#include "usage/usage_store.hpp"

#include <array>
#include <utility>

#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "base/text_trim.hpp"
#include "base/uuid.hpp"
#include "json/write.hpp"
#include "usage/sqlite_db.hpp"
#include "usage/usage_schema.hpp"

namespace velmont_core::usage_store {

namespace {

// Absent and blank text both become none, so callers test a single condition and the column is
// bound without a value.
std::optional<std::string> clean(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = text_trim::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Blank text is dropped before the path is shortened, so tildify is not called for an empty path.
std::optional<std::string> clean_path_text(const std::optional<std::string>& text) {
    auto c = clean(text);
    if (c) c = paths::tildify(fs::path(*c));
    return c;
}

// The tools' spellings of the event names the store knows; any other text
// is stored as trimmed.
std::string canonical_event_type(std::string_view trimmed) {
    // Matching is exact and case-sensitive: "stop" becomes "Stop", while "STOP" is stored as it
    // came.
    static constexpr std::pair<std::string_view, std::string_view> spellings[] = {
        {"stop", "Stop"},
        {"preToolUse", "PreToolUse"},
        {"pre_tool_use", "PreToolUse"},
        {"postToolUse", "PostToolUse"},
        {"post_tool_use", "PostToolUse"},
        {"postToolUseFailure", "PostToolUseFailure"},
        {"post_tool_use_failure", "PostToolUseFailure"},
        {"beforeSubmitPrompt", "UserPromptSubmit"},
        {"user_prompt_submit", "UserPromptSubmit"},
    };
    for (const auto& [reported, stored] : spellings)
        if (trimmed == reported) return std::string(stored);
    return std::string(trimmed);
}

// Compact, keys in byte order; scalar values only.
std::string filtered_metadata(const json::Value& metadata) {
    // Keys are pushed in the order of this list, so a new key has to go in at its byte-order
    // place.
    static constexpr std::array<std::string_view, 5> kept{"branch", "invocationType", "machine", "model", "source"};
    json::Value out = json::Value::object();
    if (metadata.is_object()) {
        for (std::string_view key : kept) {
            const json::Value* v = metadata.find(key);
            if (v && (v->is_bool() || v->is_number() || v->is_string())) out.push(key, *v);
        }
    }
    // Metadata that is not an object leaves `out` empty, and a failed write falls back to an empty
    // object, so the column gets JSON text either way.
    auto text = json::write(out);
    return text ? std::move(*text) : std::string("{}");
}

// A path with a trailing separator ends in an empty part when iterated; skipping empty parts makes
// "skills/foo/" give "foo".
std::string last_component_text(const fs::path& p) {
    std::string last;
    for (const auto& part : p)
        if (!part.empty()) last = part.string();
    return last;
}

// What each test compares with the name, for one item; none where the
// test can never pass (a stem that is not UTF-8).
std::optional<std::string> tested_text(const CapabilityItem& item, NameTest test) {
    switch (test) {
        case NameTest::Name: return item.name;
        case NameTest::RelativePath: {
            // Backslashes become slashes on the item's side, so a name written with "/" matches
            // whichever separator the path was built with.
            std::string text = json::lossy_utf8(item.relative_path.string());
            for (char& c : text)
                if (c == '\\') c = '/';
            return text;
        }
        case NameTest::Stem: {
            std::string stem = fs::path(last_component_text(item.relative_path)).stem().string();
            // The stem is refused rather than repaired when it is not UTF-8, unlike the relative
            // path above, so a replacement character cannot produce a match.
            if (!json::is_valid_utf8(stem)) return std::nullopt;
            return stem;
        }
        case NameTest::NormalisedName: return normalize_skill_name(item.name);
    }
    return std::nullopt;
}

// The Name test compares in place to spare a string copy per item. For the others, an absent text
// is unequal to every key, so an item without a usable stem fails that test.
bool passes(const CapabilityItem& item, NameTest test, std::string_view key) {
    if (test == NameTest::Name) return item.name == key;
    return tested_text(item, test) == key;
}

// The order is the precedence resolve_for_kind follows. Each value also serves as a position in
// ItemIndex::passing_, which has room for four tests.
constexpr NameTest name_tests[] = {NameTest::Name, NameTest::RelativePath, NameTest::Stem, NameTest::NormalisedName};

// The NUL keeps the kind and the key apart, so a skill and an agent of the same name get separate
// entries.
std::string index_key(CapabilityKind kind, std::string_view key) {
    std::string out(wire_name(kind));
    out.push_back('\0');
    out.append(key);
    return out;
}

}  // namespace

fs::path default_path() { return paths::home_dir() / ".velmont-deck" / "usage" / "trace.db"; }

std::string hash_usage_correlation(std::string_view text) { return managed_copy::hash_unique_bytes(text); }

std::string normalize_skill_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A separator is written only after a kept character and never twice in a row: "--a__B" gives
    // "a-b". Bytes of non-ASCII characters count as separators too, so a name without any ASCII
    // letter or digit gives an empty string.
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(ch);
        else if (!out.empty() && out.back() != '-') out.push_back('-');
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

std::optional<CapabilityKind> capability_kind_from_id(std::string_view id) {
    static constexpr std::pair<CapabilityKind, std::string_view> prefixes[] = {
        {CapabilityKind::Skill, "skill:"},
        {CapabilityKind::Agent, "agent:"},
        {CapabilityKind::Command, "command:"},
    };
    // The prefix must open the id or follow a "::". "myskill:x" therefore has no kind, although it
    // contains "skill:".
    for (const auto& [kind, prefix] : prefixes)
        if (id.starts_with(prefix) || id.find("::" + std::string(prefix)) != std::string_view::npos) return kind;
    return std::nullopt;
}

// Runs each test once per item and files the answer under test, kind and text. The entries point
// into `items`, so moving or freeing that list leaves them dangling.
ItemIndex::ItemIndex(std::span<const CapabilityItem> items) {
    for (const CapabilityItem& item : items) {
        ids_.insert(item.id);
        for (NameTest test : name_tests) {
            auto text = tested_text(item, test);
            if (!text) continue;
            Passing& p = passing_[static_cast<int>(test)][index_key(item.kind, *text)];
            // The first item in list order is kept, and the count stops at 2 because callers need
            // to tell apart only none, one and several.
            if (p.count++ == 0) p.first = &item;
            p.count = std::min(p.count, 2);
        }
    }
}

ItemIndex::Passing ItemIndex::passing(NameTest test, CapabilityKind kind, std::string_view key) const {
    const auto& by_key = passing_[static_cast<int>(test)];
    auto at = by_key.find(index_key(kind, key));
    // A key nobody filed gives a null item and a count of 0, the same answer as a walk that finds
    // nothing.
    return at == by_key.end() ? Passing{} : at->second;
}

// Tries the tests in order and stops at the first that exactly one item passes. With skills named
// "Foo Bar" and "foo-bar", the name "foo-bar" is settled by the Name test, but "Foo_Bar"
// normalises to the slug of both and finds nothing unless a path or stem decides.
const CapabilityItem* resolve_for_kind(const CapabilityItems& items, std::string_view name, CapabilityKind kind) {
    const std::string slug = normalize_skill_name(name);
    // The one item a test picks, or null when none or several pass it.
    auto only = [&](NameTest test) -> const CapabilityItem* {
        const std::string_view key = test == NameTest::NormalisedName ? std::string_view(slug) : name;
        ItemIndex::Passing found;
        auto count = [&](std::span<const CapabilityItem> list) {
            for (const CapabilityItem& i : list) {
                if (found.count > 1) return;
                if (i.kind != kind || !passes(i, test, key)) continue;
                if (found.count++ == 0) found.first = &i;
            }
        };
        // The tail is counted on top of the head's answer: one match in each makes 2, which is
        // ambiguous. An index must therefore describe exactly the head list.
        if (const ItemIndex* index = items.head_index()) found = index->passing(test, kind, key);
        else count(items.head());
        count(items.tail());
        return found.count == 1 ? found.first : nullptr;
    };
    for (NameTest test : name_tests)
        if (const CapabilityItem* i = only(test)) return i;
    return nullptr;
}

std::optional<std::string> resolve_capability_id(const CapabilityItems& items,
                                                 const std::optional<std::string>& capability_id,
                                                 const std::optional<std::string>& skill_name) {
    // A proposed id that is unknown or of another kind is not an error; the skill name then gets
    // its chance.
    if (auto proposed = clean(capability_id); proposed && capability_kind_from_id(*proposed) && items.has_id(*proposed))
        return proposed;
    auto name = clean(skill_name);
    if (!name) return std::nullopt;
    const CapabilityItem* skill = resolve_for_kind(items, *name, CapabilityKind::Skill);
    const CapabilityItem* agent = resolve_for_kind(items, *name, CapabilityKind::Agent);
    // Equal means both were found or neither was. Commands are not looked up by name, so they
    // resolve through a proposed id alone.
    if ((skill != nullptr) == (agent != nullptr)) return std::nullopt;
    return (skill ? skill : agent)->id;
}

UsageStore::UsageStore() : path_(default_path()) {}

CoreResult<void> UsageStore::ensure_ready() const {
    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    return {};
}

CoreResult<void> UsageStore::insert_events(std::span<const UsageEventInput> events,
                                           const CapabilityItems& items) const {
    auto db = schema::connect(path_);
    if (!db) return std::unexpected(db.error());
    // The transaction is declared after the connection and so is destroyed before it. Returning
    // without reaching commit leaves nothing of the batch stored.
    auto tx = sqlite_db::Transaction::begin(*db);
    if (!tx) return std::unexpected(tx.error());
    if (auto st = insert_events_on(*db, events, items); !st) return st;
    return tx->commit();
}

CoreResult<void> insert_events_on(sqlite_db::Connection& db, std::span<const UsageEventInput> events,
                                  const CapabilityItems& items) {
    // OR IGNORE lets an event that collides with a stored unique value pass without failing the
    // batch; db.changes() then tells whether the row went in.
    auto insert_stmt = db.cached(
        "INSERT OR IGNORE INTO usage_events (event_id, timestamp, source_tool, event_type, tool_name, skill_name, "
        "capability_id, capability_scope, workspace_root, capability_relative_path, invocation_key, "
        "attribution_source, attribution_rank, workspace, project, success, duration_ms, dedupe_hash, "
        "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    if (!insert_stmt) return std::unexpected(insert_stmt.error());
    // The strict comparison means an equal rank changes nothing, and COALESCE keeps the stored
    // duration when the stronger event brings none.
    auto upgrade_stmt = db.cached(
        "UPDATE usage_events SET event_type = ?1, timestamp = ?2, success = ?3, "
        "duration_ms = COALESCE(?4, duration_ms), attribution_source = ?5, attribution_rank = ?6 "
        "WHERE invocation_key = ?7 AND attribution_rank < ?6");
    if (!upgrade_stmt) return std::unexpected(upgrade_stmt.error());
    sqlite_db::Statement& insert = **insert_stmt;
    sqlite_db::Statement& upgrade = **upgrade_stmt;

    for (const UsageEventInput& e : events) {
        if (!clean(e.capability_id) && !clean(e.skill_name)) continue;
        // An event without an id gets a new one here, and the derived key below includes it. Sent
        // twice without an id or a hash of its own, such an event gives two different keys.
        const std::string event_id = clean(e.event_id).value_or("evt-" + uuid::new_v4());
        const std::string timestamp = clean(e.timestamp).value_or(managed_copy::now_iso8601());
        const std::optional<std::string> capability = resolve_capability_id(items, e.capability_id, e.skill_name);

        std::string dedupe;
        if (auto own = clean(e.dedupe_hash)) {
            dedupe = std::move(*own);
        } else {
            // The key is built from the source tool and event type as reported, before trimming
            // and renaming. Changing the parts, their order or the NUL between them would stop new
            // events from matching hashes already stored.
            std::string key = e.source_tool;
            for (std::string_view part : {std::string_view(e.event_type), std::string_view(event_id),
                                          std::string_view(timestamp)}) {
                key.push_back('\0');
                key.append(part);
            }
            key.push_back('\0');
            if (e.skill_name) key.append(*e.skill_name);
            dedupe = hash_usage_correlation(key);
        }

        std::string event_type = canonical_event_type(text_trim::trim(e.event_type));
        // This needs the resolved capability: a use reported for a skill may turn out to name an
        // agent.
        if (capability && capability->starts_with("agent:") && event_type == "PostSkillUse") event_type = "PostAgentUse";
        // The default is read from the canonical name, so "post_tool_use_failure" without a
        // success flag is stored as 0 and other events without one as 1.
        const int64_t success = e.success.value_or(event_type != "PostToolUseFailure") ? 1 : 0;
        const std::optional<std::string> invocation_key = clean(e.invocation_key);
        const std::optional<std::string> attribution_source = clean(e.attribution_source);
        const auto rank = static_cast<int64_t>(e.attribution_rank);

        // The cached statement serves the whole batch, and SQLite refuses new bindings on a
        // statement that has run and was not reset.
        insert.reset();
        CoreResult<void> bound[] = {
            insert.bind(1, event_id),
            insert.bind(2, timestamp),
            insert.bind(3, text_trim::trim(e.source_tool)),
            insert.bind(4, event_type),
            insert.bind(5, clean(e.tool_name)),
            insert.bind(6, clean(e.skill_name)),
            insert.bind(7, capability),
            insert.bind(8, wire_name(e.capability_scope)),
            insert.bind(9, clean_path_text(e.workspace_root)),
            insert.bind(10, clean(e.capability_relative_path)),
            insert.bind(11, invocation_key),
            insert.bind(12, attribution_source),
            insert.bind(13, rank),
            insert.bind(14, clean_path_text(e.workspace)),
            insert.bind(15, clean(e.project)),
            insert.bind(16, success),
            insert.bind(17, e.duration_ms),
            insert.bind(18, dedupe),
            insert.bind(19, filtered_metadata(e.metadata)),
        };
        for (auto& b : bound)
            if (!b) return std::unexpected(b.error());
        if (auto st = insert.run(); !st) return std::unexpected(st.error());

        // A row that went in is the only one of its invocation key.
        if (!invocation_key || db.changes() != 0) continue;
        // The insert was ignored, so a stronger event may take over the row of its invocation.
        // With rank 1 stored, an event of rank 3 updates it; a second one of rank 3 does not,
        // since 3 < 3 fails. The row's capability and skill name stay as they were.
        upgrade.reset();
        CoreResult<void> upgrade_bound[] = {
            upgrade.bind(1, event_type),   upgrade.bind(2, timestamp),          upgrade.bind(3, success),
            upgrade.bind(4, e.duration_ms), upgrade.bind(5, attribution_source), upgrade.bind(6, rank),
            upgrade.bind(7, *invocation_key),
        };
        for (auto& b : upgrade_bound)
            if (!b) return std::unexpected(b.error());
        if (auto st = upgrade.run(); !st) return std::unexpected(st.error());
    }
    return {};
}

// Goes through insert_events as a batch of one, which supplies the id, time stamp and
// deduplication key. The id is stored as the capability only if `items` carries it.
CoreResult<void> UsageStore::record_palette_command_use(std::span<const CapabilityItem> items,
                                                        std::string_view capability_id, bool pasted) const {
    UsageEventInput e;
    e.source_tool = "velmont-deck";
    e.event_type = "CommandPaletteUse";
    e.capability_id = std::string(capability_id);
    e.success = true;
    e.metadata = json::Value::object();
    e.metadata.push("invocationType", pasted ? "paste" : "copy");
    e.metadata.push("source", "palette");
    return insert_events(std::span(&e, 1), items);
}

}  // namespace velmont_core::usage_store
