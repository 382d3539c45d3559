#pragma once
// A thin owner of SQLite connections and statements that speaks CoreResult:
// every failure becomes CoreError's SQLite variant with the library's own
// message, and values are only ever bound as parameters, never spliced into
// statement text. Columns are read strictly by type, so a NULL or a value
// of another type where a text or an integer belongs is an error, not a
// silent conversion.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmont_core::sqlite_db {

namespace fs = std::filesystem;

struct OpenOptions {
    // Open read-only, or read-write creating the file when it is missing.
    bool read_only = false;
    // Read-write on a file that is there: a missing one fails the open.
    bool must_exist = false;
    // How long a statement waits for another connection's lock before it
    // fails with SQLite's busy error; 0 fails at once.
    int busy_timeout_ms = 0;
};

class Statement;

class Connection {
public:
    // URI file names are allowed; the connection has no mutex of its own and
    // is used by one thread at a time.
    static CoreResult<Connection> open(const fs::path& path, const OpenOptions& opts = {});

    Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements that take no parameters.
    CoreResult<void> exec(const std::string& sql);
    CoreResult<Statement> prepare(std::string_view sql);
    // The statement prepared once for the life of the connection, reset and
    // without bindings, for statements run again and again (an insert whose
    // triggers make it costly to prepare). Valid until the next call with
    // the same text.
    CoreResult<Statement*> cached(const std::string& sql);

    // Rows changed by the last INSERT, UPDATE or DELETE.
    int64_t changes() const;
    // The rowid of the row the last INSERT made on this connection.
    int64_t last_insert_row() const;
    // Whether a transaction is open (not in autocommit mode).
    bool in_transaction() const;
    // How long statements wait for another connection's lock from now on
    // (OpenOptions::busy_timeout_ms).
    CoreResult<void> set_busy_timeout(int ms);

    // The connection's current error as a CoreError.
    CoreError last_error() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

class Statement {
public:
    Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1, ?2, ... in the text.
    CoreResult<void> bind(int index, std::string_view text);
    CoreResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    CoreResult<void> bind(int index, const std::optional<std::string>& text);
    CoreResult<void> bind(int index, int64_t value);
    CoreResult<void> bind(int index, const std::optional<int64_t>& value);
    CoreResult<void> bind_null(int index);

    // True while a row is ready, false when the statement is done.
    CoreResult<bool> step();
    // Steps a statement that returns no rows to its end.
    CoreResult<void> run();
    // Makes the statement ready to run again with new bindings.
    void reset();

    // Columns are numbered from 0. A value of another storage class fails.
    CoreResult<std::string> text(int column) const;
    CoreResult<std::optional<std::string>> optional_text(int column) const;
    CoreResult<int64_t> integer(int column) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    CoreError column_type_error(int column, int type) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless it was committed; a failed commit
// that leaves the transaction open is rolled back too.
class Transaction {
public:
    // "BEGIN DEFERRED"
    static CoreResult<Transaction> begin(Connection& db);
    // "BEGIN IMMEDIATE": the write lock taken at once, so that the one wait
    // for it (the busy timeout) comes before any statement runs.
    static CoreResult<Transaction> begin_immediate(Connection& db);
    Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    CoreResult<void> commit();

private:
    explicit Transaction(Connection& db) : db_(&db) {}
    void roll_back();
    Connection* db_ = nullptr;
};

}  // namespace velmont_core::sqlite_db
