/*
 * Wraps a read-only SQLite connection and its statements in owning handles, and turns column bytes
 * into parsed JSON. Control runs from open to query, then next for each row, whose columns are
 * read through row(). All statements of a connection share one deadline for waiting on locks,
 * fixed when it is opened. Rows must be destroyed before their CursorDb, since sqlite3_close
 * refuses to close a connection that still has statements.
 */
#include "usage/cursor_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace velmont_core::sessions {

namespace {

// Cursor holds its database locked while it writes: a command that lists
// sessions waits that long in all, whatever number of statements it runs,
// and then goes on without Cursor's.
constexpr std::chrono::milliseconds busy_budget{1000};
// The sleep between two tries at the lock; the whole budget allows about 200 of them.
constexpr std::chrono::milliseconds busy_pause{5};

// SQLite calls this when it meets a lock: 1 means try again, 0 lets the statement fail as busy.
// The number of earlier calls is ignored, since the deadline is a fixed instant. With 3 ms left it
// sleeps 3 ms, not 5.
int wait_within_budget(void* budget, int) {
    const auto until = *static_cast<const std::chrono::steady_clock::time_point*>(budget);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(busy_pause, until - now));
    return 1;
}

}  // namespace

fs::path cursor_global_db_path() {
    const fs::path home = paths::home_dir();
    fs::path mac = home / "Library" / "Application Support" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
    std::error_code ec;
    // Any error counts as "not there" and leads to the Linux path, which is returned unchecked;
    // the caller must expect that no file lies there.
    if (fs::is_regular_file(mac, ec)) return mac;
    return home / ".config" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
}

void CursorRows::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

// Stepping invalidates the text and blob pointers taken from the row before, so values must be
// copied or parsed first.
bool CursorRows::next() { return sqlite3_step(stmt_.get()) == SQLITE_ROW; }

bool CursorRows::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need not outlive the
    // call.
    return sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

void CursorDb::Close::operator()(sqlite3* db) const { sqlite3_close(db); }

std::optional<CursorDb> CursorDb::open(const fs::path& p) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    CursorDb opened(db);  // a failed open still hands back a handle to close
    if (rc != SQLITE_OK) return std::nullopt;
    // The clock runs from here whether or not anything waits: a statement held up for 700 ms at
    // once leaves 300 ms for all later ones.
    opened.busy_until_ = std::make_unique<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() +
                                                                                 busy_budget);
    sqlite3_busy_handler(db, wait_within_budget, opened.busy_until_.get());
    return opened;
}

std::optional<CursorRows> CursorDb::query(std::string_view sql) const {
    sqlite3_stmt* stmt = nullptr;
    // Preparing blank or comment-only SQL succeeds without giving a statement, hence the second
    // test.
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK ||
        !stmt) {
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    return CursorRows(stmt);
}

std::optional<json::Value> cursor_json_column(sqlite3_stmt* row, int column,
                                              std::optional<std::span<const json::Keep>> keep) {
    if (column < 0 || column >= sqlite3_column_count(row)) return std::nullopt;
    const int type = sqlite3_column_type(row, column);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
    const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(row, column))
                                            : sqlite3_column_blob(row, column);
    // Asked for after the text or blob call, because fetching the text may convert the value and
    // change its length.
    const int size = sqlite3_column_bytes(row, column);
    if (!bytes || size <= 0) return std::nullopt;
    const std::string_view text(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
    // The JSON in strings must be UTF-8, as in any JSON document; other
    // bytes could not travel on to the UI.
    if (!utf8::is_valid(text)) return std::nullopt;
    auto v = keep ? json::parse_kept(text, *keep) : json::parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace velmont_core::sessions
