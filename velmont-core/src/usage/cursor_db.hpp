#pragma once
// Cursor's global state database, opened read-only: where it lies, and the
// JSON values its key-value table stores. The database is Cursor's; nothing
// here can write to it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "json/parse.hpp"
#include "json/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmont_core::sessions {

namespace fs = std::filesystem;

// ~/Library/Application Support/Cursor/User/globalStorage/state.vscdb, where
// Cursor keeps it on macOS, when that is a regular file (links followed);
// otherwise Linux's ~/.config/Cursor/User/globalStorage/state.vscdb.
fs::path cursor_global_db_path();

class CursorDb;

// One prepared statement; rows are stepped through in SQLite's order.
class CursorRows {
public:
    // The next row; false at the end and when stepping fails part-way.
    bool next();
    // Binds text to parameter `index` (from 1); false when that fails.
    bool bind_text(int index, std::string_view text);
    sqlite3_stmt* row() const { return stmt_.get(); }

private:
    friend class CursorDb;
    struct Finalize {
        void operator()(sqlite3_stmt* s) const;
    };
    explicit CursorRows(sqlite3_stmt* s) : stmt_(s) {}
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class CursorDb {
public:
    // The file at `p` with SQLite's read-only flag alone, never created; a
    // locked database is waited on for up to 1,000 ms from the open, for
    // all the handle's statements together (a statement that would wait
    // longer fails). None when it cannot be opened.
    static std::optional<CursorDb> open(const fs::path& p);
    // None when the statement cannot be prepared.
    std::optional<CursorRows> query(std::string_view sql) const;

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    explicit CursorDb(sqlite3* db) : db_(db) {}
    // Where SQLite's busy handler finds it, through every move of the
    // handle; it outlives the connection.
    std::unique_ptr<std::chrono::steady_clock::time_point> busy_until_;
    std::unique_ptr<sqlite3, Close> db_;
};

// The JSON value in column `column` of the current row: a TEXT or BLOB
// column whose bytes are one UTF-8 JSON document (blanks around it
// allowed). None for NULL, numbers, a column beyond the row and bytes that
// are not such a document. With `keep`, an object keeps only the members
// named (json::parse_kept): Cursor's values can be large.
std::optional<json::Value> cursor_json_column(sqlite3_stmt* row, int column,
                                              std::optional<std::span<const json::Keep>> keep = std::nullopt);

}  // namespace velmont_core::sessions
