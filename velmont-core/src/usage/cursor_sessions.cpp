/*
 * Joins conversations with their messages in memory: three grouped statements fill maps keyed by
 * composer id, then one scan over the conversations looks each id up in them. The range is applied
 * inside that scan, once the update time is known, because that time comes from the last bubble. A
 * grouped statement that fails leaves its map empty, and the affected fields fall back to the
 * conversation's own values, to zero or to nothing. The four statements draw on the same
 * lock-waiting budget of the connection.
 */
#include "usage/cursor_sessions.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "usage/session_json.hpp"
#include "usage/session_titles.hpp"

namespace velmont_core::sessions {

namespace fs = std::filesystem;

namespace {

// SQLite counts characters from 1 and "bubbleId:" has 9, so the id begins at the 10th.
constexpr std::string_view bubble_counts_sql =
    "SELECT substr(key, 10, 36) AS cid, COUNT(*) FROM cursorDiskKV WHERE key LIKE 'bubbleId:%' GROUP BY cid";
// The inner query picks one rowid per conversation and the outer one fetches only those rows'
// values, so the bubbles in between are never parsed. Both cut the id out of the key in the same
// way, which must stay so.
constexpr std::string_view first_bubbles_sql =
    "SELECT substr(key, 10, 36) AS cid, value FROM cursorDiskKV WHERE rowid IN "
    "(SELECT MIN(rowid) FROM cursorDiskKV WHERE key LIKE 'bubbleId:%' GROUP BY substr(key, 10, 36))";
// First and last go by rowid, not by the createdAt inside the values.
constexpr std::string_view last_bubbles_sql =
    "SELECT substr(key, 10, 36) AS cid, value FROM cursorDiskKV WHERE rowid IN "
    "(SELECT MAX(rowid) FROM cursorDiskKV WHERE key LIKE 'bubbleId:%' GROUP BY substr(key, 10, 36))";
constexpr std::string_view conversations_sql = "SELECT value FROM cursorDiskKV WHERE key LIKE 'composerData:%'";

// The members the listing reads of a conversation and of a bubble.
constexpr json::Keep conversation_members[] = {{"composerId"}, {"createdAt"}, {"text"}};
// Used for both edges: the title and the workspace are read from the first bubble, while only
// createdAt is read from the last.
constexpr json::Keep bubble_members[] = {{"type"}, {"text"}, {"createdAt"}, {"workspaceUris"}};

std::optional<std::string> text_column(sqlite3_stmt* row, int column) {
    // Checked before the text is fetched, since SQLite would otherwise convert a number to text
    // and let it pass as an id.
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(row, column);
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// A whole number may be held signed or unsigned, and both are accepted. An unsigned one above the
// signed maximum gives none instead of wrapping to a negative time, and so does a number of any
// other tag.
std::optional<int64_t> signed_integer(const json::Value* v) {
    if (!v || !v->is_number()) return std::nullopt;
    const json::Number& n = v->as_number();
    if (n.tag == json::Number::Tag::I64) return n.i;
    if (n.tag == json::Number::Tag::U64 && n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(n.u);
    return std::nullopt;
}

bool is_integer(const json::Value* v, uint64_t want) {
    return v && v->is_number() && v->as_number().tag == json::Number::Tag::U64 && v->as_number().u == want;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XY" becomes the byte XY; anything else, "+" included, stays.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must still be there: in "a%2" only 2 characters are left at the "%", so it
        // is kept as it stands. The index is below the size, so the subtraction cannot wrap.
        if (s[i] == '%' && s.size() - i >= 3) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Steps over the two digits, the loop itself over the "%". Decoded bytes are not
                // looked at again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The folder of the first bubble's first workspace URI, when that is a
// "file://" URI.
std::optional<std::string> workspace_of(const json::Value* first_bubble, const fs::path& home) {
    if (!first_bubble) return std::nullopt;
    const json::Value* uris = member(*first_bubble, {"workspaceUris"});
    // The front may be asked for only after the emptiness test, so the order of these conditions
    // matters.
    if (!uris || !uris->is_array() || uris->as_array().empty() || !uris->as_array().front().is_string())
        return std::nullopt;
    constexpr std::string_view scheme = "file://";
    const std::string& uri = uris->as_array().front().as_string();
    if (!uri.starts_with(scheme)) return std::nullopt;
    return paths::tildify(fs::path(utf8::lossy(percent_decode(std::string_view(uri).substr(scheme.size())))),
                          home);
}

// Tries the first bubble's text, but only if its type is 1, then the conversation's own text, then
// the fixed title. A text that yields no first-line title falls through to the next choice.
std::string title_of(const json::Value* first_bubble, const json::Value& conversation) {
    if (first_bubble && is_integer(member(*first_bubble, {"type"}), 1))
        if (const std::string* text = text_member(*first_bubble, {"text"}))
            if (auto title = first_line_title(*text)) return std::move(*title);
    if (const std::string* text = text_member(conversation, {"text"}))
        if (auto title = first_line_title(*text)) return std::move(*title);
    return std::string(untitled_session);
}

// Now minus the range's window, in Cursor's time-stamp form.
std::optional<std::string> cutoff_text(UsageDateRange range) {
    auto window = window_seconds(range);
    // A range without a window has no cutoff, and the listing then keeps sessions of any age, even
    // those without a time.
    if (!window) return std::nullopt;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (now_ms < 0) now_ms = 0;
    // The window is in seconds and the clock in milliseconds: at 1,700,000,000,000 a window of
    // 86,400 s gives 1,699,913,600,000 before formatting.
    return epoch_millis_to_iso8601(now_ms - *window * 1000);
}

}  // namespace

std::string epoch_millis_to_iso8601(int64_t millis) {
    int64_t seconds = millis / 1000;
    // Division truncates towards zero, so negative times with a remainder need one second less:
    // -1500 gives -1 with remainder -500, hence -2. An exact -1000 stays at -1.
    if (millis % 1000 < 0) --seconds;
    return managed_copy::format_utc_iso8601(seconds);
}

std::unordered_map<std::string, uint32_t> cursor_bubble_counts(const CursorDb& db) {
    std::unordered_map<std::string, uint32_t> counts;
    auto rows = db.query(bubble_counts_sql);
    // Without counts the sessions are still listed, each with 0 messages.
    if (!rows) return counts;
    while (rows->next()) {
        auto cid = text_column(rows->row(), 0);
        if (!cid || sqlite3_column_type(rows->row(), 1) != SQLITE_INTEGER) continue;
        const int64_t n = sqlite3_column_int64(rows->row(), 1);
        // Clamped before the cast, so that a count beyond 32 bits stops at the maximum instead of
        // wrapping to a small number.
        counts[std::move(*cid)] = static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX));
    }
    return counts;
}

// A conversation is missing from the result when the value of its edge bubble is not usable JSON;
// the neighbouring bubble is not tried in its place. With a single bubble, both calls give the
// same one.
std::unordered_map<std::string, json::Value> cursor_edge_bubbles(const CursorDb& db, bool first) {
    std::unordered_map<std::string, json::Value> bubbles;
    auto rows = db.query(first ? first_bubbles_sql : last_bubbles_sql);
    if (!rows) return bubbles;
    while (rows->next()) {
        auto cid = text_column(rows->row(), 0);
        if (!cid) continue;
        if (auto value = cursor_json_column(rows->row(), 1, bubble_members)) bubbles[std::move(*cid)] = std::move(*value);
    }
    return bubbles;
}

CoreResult<std::vector<SessionSummary>> list_cursor_sessions(UsageDateRange range) {
    return list_cursor_sessions_at(cursor_global_db_path(), range);
}

CoreResult<std::vector<SessionSummary>> list_cursor_sessions_at(const fs::path& db_path, UsageDateRange range) {
    std::vector<SessionSummary> out;
    std::error_code ec;
    if (!fs::is_regular_file(db_path, ec)) return out;
    auto db = CursorDb::open(db_path);
    if (!db) return out;
    const std::optional<std::string> cutoff = cutoff_text(range);
    const auto counts = cursor_bubble_counts(*db);
    const auto firsts = cursor_edge_bubbles(*db, true);
    const auto lasts = cursor_edge_bubbles(*db, false);
    auto rows = db->query(conversations_sql);
    if (!rows) return out;
    const fs::path home = paths::home_dir();
    while (rows->next()) {
        auto conversation = cursor_json_column(rows->row(), 0, conversation_members);
        if (!conversation) continue;
        // The id is taken from the value, not from the row's key, and must equal the 36 characters
        // cut from the bubble keys for the lookups below to match.
        const std::string* composer_id = text_member(*conversation, {"composerId"});
        if (!composer_id) continue;
        auto first_it = firsts.find(*composer_id);
        auto last_it = lasts.find(*composer_id);
        // These point into the maps, which are const and outlive the loop, so they stay valid for
        // the whole iteration.
        const json::Value* first = first_it != firsts.end() ? &first_it->second : nullptr;
        const json::Value* last = last_it != lasts.end() ? &last_it->second : nullptr;

        SessionSummary s;
        // A bubble holds its time as text, which is taken over unchanged; a conversation's is read
        // as a count of milliseconds and has to be formatted.
        if (const std::string* at = first ? text_member(*first, {"createdAt"}) : nullptr) s.started_at = *at;
        else if (auto millis = signed_integer(member(*conversation, {"createdAt"})))
            s.started_at = epoch_millis_to_iso8601(*millis);
        if (const std::string* at = last ? text_member(*last, {"createdAt"}) : nullptr) s.updated_at = *at;
        else s.updated_at = s.started_at;
        // Compared as text, which follows time as long as both stamps are UTC with fixed-width
        // fields from the year down. A stamp equal to the cutoff is kept; a session without one is
        // dropped as soon as there is a cutoff.
        if (cutoff && (!s.updated_at || *s.updated_at < *cutoff)) continue;

        s.session_key = "cursor:" + *composer_id;
        s.tool = ToolId::Cursor;
        s.title = title_of(first, *conversation);
        s.workspace = workspace_of(first, home);
        auto count = counts.find(*composer_id);
        s.message_count = count != counts.end() ? count->second : 0;
        // All conversations lie in the same database file, so the composer id stands here instead
        // of a path.
        s.source_path = *composer_id;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace velmont_core::sessions
