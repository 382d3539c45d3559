#pragma once
// Opening the usage database. Every store operation opens its own
// connection here and closes it when done, so each one finds the schema
// prepared: a new file is created in the current layout (version 2), an
// older one gains what it lacks, and a file deleted while the program runs
// comes back with the next operation. Every step is idempotent, so two
// connections preparing the schema at once do no harm.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "usage/sqlite_db.hpp"

namespace velmont_core::usage_store::schema {

namespace fs = std::filesystem;

inline constexpr int schema_version = 2;
// How long a connection waits for another one's lock.
inline constexpr int busy_timeout_ms = 5000;

// Creates the folder when missing (private to the user inside the
// program's state folder), opens the file read-write in write-ahead-log
// mode, creates or upgrades the schema with the running totals the
// statistics read (usage_rollups.hpp) and stamps the version. What the
// steps before a failure did stays; the next connection repeats the rest.
CoreResult<sqlite_db::Connection> connect(const fs::path& path);

// Adds a column to usage_events unless one of exactly that name exists.
// Both texts are fixed texts of the program.
CoreResult<void> add_column_if_missing(sqlite_db::Connection& db, std::string_view column,
                                       std::string_view definition);

}  // namespace velmont_core::usage_store::schema
