/*
 * Wraps SQLite handles so that they are released by destructors and failures come back as values.
 * A Connection opens the database and hands out statements, either owned by the caller or kept in
 * its cache; a Statement is bound, stepped and then read column by column. Statements borrow the
 * raw database handle, and a Transaction points at the Connection object itself, so that object
 * must neither move nor end while a transaction is open.
 */
#include "usage/sqlite_db.hpp"

#include <sqlite3.h>

namespace velmont_core::sqlite_db {

namespace {

// Reads the connection's latest error, so it must run before another call on the same handle
// replaces it. The handle is null only when SQLite could not allocate one.
CoreError error_of(sqlite3* db) { return CoreError::sqlite(db ? sqlite3_errmsg(db) : "out of memory"); }

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

CoreResult<Connection> Connection::open(const fs::path& path, const OpenOptions& opts) {
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // read_only wins when must_exist is set as well.
    flags |= opts.read_only    ? SQLITE_OPEN_READONLY
             : opts.must_exist ? SQLITE_OPEN_READWRITE
                               : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // SQLite usually hands out a handle even when opening fails, so it is given an owner before
    // the result is checked; otherwise the error return would leak it.
    Connection conn(db);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db));
    sqlite3_extended_result_codes(db, 0);
    if (opts.busy_timeout_ms > 0 && sqlite3_busy_timeout(db, opts.busy_timeout_ms) != SQLITE_OK)
        return std::unexpected(error_of(db));
    return conn;
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The cached statements belong to the old handle and are finalized before it is closed and
        // replaced.
        cache_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        o.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    // Members are destroyed only after this body, so without the explicit clear the cached
    // statements would be finalized after the close.
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

CoreResult<void> Connection::exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // SQLite allocated the message, so it is copied first and then released with sqlite3_free,
    // which accepts null.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(CoreError::sqlite(std::move(text)));
}

CoreResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a string_view need not end in a NUL. Only the first statement
    // in the text is compiled.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_));
    }
    return Statement(stmt, db_);
}

// The key is the exact text, so a difference in spacing makes a second entry. Entries are held by
// pointer, which keeps the returned address valid when the map grows.
CoreResult<Statement*> Connection::cached(const std::string& sql) {
    if (auto at = cache_.find(sql); at != cache_.end()) {
        at->second->reset();
        return at->second.get();
    }
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for a long time.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_));
    }
    auto kept = std::unique_ptr<Statement>(new Statement(stmt, db_));
    Statement* out = kept.get();
    cache_.emplace(sql, std::move(kept));
    return out;
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_row() const { return sqlite3_last_insert_rowid(db_); }

// SQLite switches autocommit off while a transaction is open, hence the comparison with 0.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

CoreResult<void> Connection::set_busy_timeout(int ms) {
    if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return std::unexpected(error_of(db_));
    return {};
}

CoreError Connection::last_error() const { return error_of(db_); }

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

CoreResult<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before the statement is stepped.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error_of(db_));
    return {};
}

// No value binds NULL, while an empty string binds empty text.
CoreResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

CoreResult<void> Statement::bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error_of(db_));
    return {};
}

CoreResult<void> Statement::bind(int index, const std::optional<int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

CoreResult<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error_of(db_));
    return {};
}

CoreResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_));
}

// Rows that do turn up are stepped over and discarded.
CoreResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bindings; without this a parameter left unbound next time would
    // reuse its old value.
    sqlite3_clear_bindings(stmt_);
}

// A NULL in column 2 named title gives "Invalid column type Null at index: 2, name: title".
CoreError Statement::column_type_error(int column, int type) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return CoreError::sqlite(std::string("Invalid column type ") + type_name(type) + " at index: " +
                             std::to_string(column) + ", name: " + (name ? name : ""));
}

CoreResult<std::string> Statement::text(int column) const {
    // The type is taken before the text is fetched, since a conversion by SQLite could make it
    // meaningless afterwards.
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return std::unexpected(column_type_error(column, type));
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The byte count keeps text with embedded NULs whole.
    return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

CoreResult<std::optional<std::string>> Statement::optional_text(int column) const {
    // Only NULL becomes no value; an integer still fails in text().
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text(column);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

CoreResult<int64_t> Statement::integer(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(column, type));
    return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

// When BEGIN fails no Transaction is made, so nothing is rolled back later.
CoreResult<Transaction> Transaction::begin(Connection& db) {
    if (auto st = db.exec("BEGIN DEFERRED"); !st) return std::unexpected(st.error());
    return Transaction(db);
}

CoreResult<Transaction> Transaction::begin_immediate(Connection& db) {
    if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
    return Transaction(db);
}

Transaction::~Transaction() {
    if (db_) roll_back();
}

CoreResult<void> Transaction::commit() {
    Connection* db = db_;
    // Cleared first so that the destructor does not roll back as well. It also means commit may be
    // called only once.
    db_ = nullptr;
    auto st = db->exec("COMMIT");
    // A commit refused because the database is busy leaves the transaction open. The caller still
    // gets the commit's own error, whatever the rollback does.
    if (!st && db->in_transaction()) (void)db->exec("ROLLBACK");
    return st;
}

void Transaction::roll_back() {
    // SQLite ends a transaction by itself after some errors, and a ROLLBACK would then fail.
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
    db_ = nullptr;
}

}  // namespace velmont_core::sqlite_db
