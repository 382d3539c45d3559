#include "usage_collector/usage_writer.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "usage/usage_schema.hpp"

namespace velmont_deck::usage_collector {

namespace core = velmont_core;

namespace {

constexpr std::size_t posts_per_checkpoint = 256;
// Kept posts settled in one commit: hundreds come at once after a look,
// and the posts waiting for their answer go first, so a commit that holds
// many of those settles only a few, and never none.
constexpr std::size_t settles_per_commit = 32;
constexpr std::size_t fewest_settles = 4;
// How long a commit of settles alone, which nobody waits for, waits for
// another connection's lock.
constexpr std::chrono::milliseconds settles_wait{1'000};

using FileId = std::pair<dev_t, ino_t>;

constexpr std::string_view too_late = "the usage database could not be written in time";

std::optional<FileId> file_id(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The database header written back as it is: the commit then has a page
// to write, and no row changes.
core::CoreResult<void> write_header(core::sqlite_db::Connection& db) {
    auto read = db.prepare("PRAGMA user_version");
    if (!read) return std::unexpected(read.error());
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    auto version = *row ? read->integer(0) : core::CoreResult<int64_t>(0);
    if (!version) return std::unexpected(version.error());
    return db.exec("PRAGMA user_version = " + std::to_string(*version));
}

}  // namespace

UsageWriter::UsageWriter(std::filesystem::path database) : path_(std::move(database)) {}

UsageWriter::~UsageWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    checkpoint_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (checkpointer_.joinable()) checkpointer_.join();
}

bool UsageWriter::start_threads() {
    try {
        if (!thread_.joinable())
            thread_ = std::thread([this] {
                ::pthread_setname_np(::pthread_self(), "vd-usage-writer");
                run();
            });
        // Without it the writer goes on, and the log is copied back by the
        // other connections' commits only.
        checkpointer_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "vd-usage-ckpt");
            checkpoint_when_asked();
        });
    } catch (const std::system_error&) {
        // What counts is whether the writer's own thread runs.
    }
    return thread_.joinable();
}

void UsageWriter::checkpoint_when_asked() {
    std::optional<core::sqlite_db::Connection> db;
    FileId opened_file{};  // valid while db is open
    for (;;) {
        std::optional<FileId> ready;
        std::optional<core::sqlite_db::Connection> handed;
        {
            std::unique_lock lock(mu_);
            checkpoint_cv_.wait(lock, [this] { return stopping_ || checkpoint_asked_; });
            if (stopping_) return;
            checkpoint_asked_ = false;
            ready = file_;
            handed = std::exchange(handed_, std::nullopt);
        }
        // Handed over with the file it was opened to; the one it replaces is
        // closed here, outside the lock.
        if (handed && ready) {
            db = std::move(handed);
            opened_file = *ready;
        }
        // The file the writer has made ready and writes now, not one it has
        // let go of, nor one still being made: the log beside the path may
        // then be another database's.
        if (!db || !ready || opened_file != *ready || file_id(path_) != ready) {
            db.reset();
            continue;
        }
        // Copies what no reader needs any more; the writer goes on meanwhile.
        (void)db->exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
}

std::optional<core::sqlite_db::Connection> UsageWriter::open_for_checkpoints(FileId made) const {
    auto opened = core::sqlite_db::Connection::open(path_, {.must_exist = true});
    // A read opens the log and the shared memory now, beside the writer's.
    if (!opened || !opened->exec("PRAGMA schema_version") || file_id(path_) != made) return std::nullopt;
    return std::move(*opened);
}

void UsageWriter::store(std::vector<core::usage_store::UsageEventInput> rows, core::usage_catalog::Catalog catalog,
                        Due due, Identity post, Done done) {
    hand_over(Job{.rows = std::move(rows), .catalog = std::move(catalog), .due = due, .post = post, .done = std::move(done)});
}

void UsageWriter::keep(core::usage_pending::PendingPost post, Due due, Identity identity, Kept done) {
    hand_over(Job{.keeps = std::move(post), .due = due, .post = identity, .kept = std::move(done)});
}

void UsageWriter::store_and_keep(std::vector<core::usage_store::UsageEventInput> rows,
                                 core::usage_catalog::Catalog catalog, core::usage_pending::PendingPost rest, Due due,
                                 Identity post, Kept done) {
    hand_over(Job{.rows = std::move(rows),
                  .catalog = std::move(catalog),
                  .keeps = std::move(rest),
                  .due = due,
                  .post = post,
                  .kept = std::move(done)});
}

void UsageWriter::settle(std::string key, std::vector<core::usage_store::UsageEventInput> rows,
                         core::usage_catalog::Catalog catalog, Done done) {
    hand_over(Job{.rows = std::move(rows), .catalog = std::move(catalog), .settles = std::move(key), .done = std::move(done)});
}

void UsageWriter::put_last(std::string key) {
    hand_over(Job{.settles = std::move(key), .puts_last = true, .done = [](Outcome) {}});
}

void UsageWriter::probe(Due due, Done done) {
    hand_over(Job{.due = due, .done = std::move(done)});
}

void UsageWriter::hand_over(Job job) {
    std::unique_lock lock(mu_);
    // Started by the first post or probe, not by a collector that waits.
    if (!started_ && !(started_ = start_threads())) {
        lock.unlock();
        return finish(job, std::unexpected("the usage writer cannot start a thread"));
    }
    (job.settles ? settling_ : pending_).push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
}

void UsageWriter::run() {
    for (;;) {
        std::vector<Job> jobs;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !pending_.empty() || !settling_.empty(); });
            if (pending_.empty() && settling_.empty()) return;
            for (auto& j : pending_) jobs.push_back(std::move(j));
            pending_.clear();
            const std::size_t settles =
                std::max(fewest_settles, settles_per_commit - std::min(settles_per_commit, jobs.size()));
            for (std::size_t n = 0; n < settles && !settling_.empty(); ++n) {
                jobs.push_back(std::move(settling_.front()));
                settling_.pop_front();
            }
        }
        write(jobs);
        std::lock_guard lock(mu_);
        since_checkpoint_ += jobs.size();
        if (since_checkpoint_ >= posts_per_checkpoint || (pending_.empty() && settling_.empty())) {
            since_checkpoint_ = 0;
            checkpoint_asked_ = true;
            checkpoint_cv_.notify_one();
        }
    }
}

core::CoreResult<core::sqlite_db::Connection*> UsageWriter::connection() {
    if (db_ && file_id(path_) == file_) return &*db_;
    std::optional<core::sqlite_db::Connection> untaken;
    {
        std::lock_guard lock(mu_);
        file_.reset();
        untaken = std::exchange(handed_, std::nullopt);
    }
    untaken.reset();
    db_.reset();
    auto opened = core::usage_store::schema::connect(path_);
    if (!opened) return std::unexpected(opened.error());
    db_.emplace(std::move(*opened));
    const std::optional<FileId> made = file_id(path_);
    std::optional<core::sqlite_db::Connection> beside;
    if (made) beside = open_for_checkpoints(*made);
    // The checkpointer copies the log back; without one beside it (it could
    // not open) the writer does so itself, as SQLite does by default, so
    // that the log never grows for as long as the process runs.
    (void)db_->exec(beside ? "PRAGMA wal_autocheckpoint = 0" : "PRAGMA wal_autocheckpoint = 1000");
    std::lock_guard lock(mu_);
    file_ = made;
    handed_ = std::move(beside);
    return &*db_;
}

core::CoreResult<void> UsageWriter::perform(core::sqlite_db::Connection& db, Job& job) {
    if (job.puts_last) return core::usage_pending::put_last_on(db, *job.settles);
    if (job.post) {
        auto first = core::post_receipts::note_on(db, *job.post);
        if (!first) return std::unexpected(first.error());
        // Its spooled copy was replayed first, after the script gave up on it.
        if (!*first) return {};
    }
    if (job.keeps) {
        auto kept = core::usage_pending::keep_on(db, *job.keeps);
        if (!kept) return std::unexpected(kept.error());
        job.row = *kept;
        if (!job.catalog) return {};
    }
    if (!job.catalog) return write_header(db);
    if (!job.settles) return core::usage_store::insert_events_on(db, job.rows, job.catalog->items());
    auto settled = core::usage_pending::settle_on(db, *job.settles, job.rows, job.catalog->items());
    if (!settled) return std::unexpected(settled.error());
    return {};
}

void UsageWriter::write(std::vector<Job>& jobs) {
    std::vector<std::expected<void, std::string>> results(jobs.size());
    auto fail_all = [&](const std::string& why) {
        for (auto& r : results)
            if (r) r = std::unexpected(why);
    };
    // A caller that has stopped waiting is refused at once, and the first of
    // the others to stop bounds the whole commit.
    const Due now = std::chrono::steady_clock::now();
    std::optional<Due> due;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].due) continue;
        if (now >= *jobs[i].due) results[i] = std::unexpected(std::string(too_late));
        else if (!due || *jobs[i].due < *due) due = jobs[i].due;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due ? *due - now : Due::duration(settles_wait));
    auto commit = [&] {
        auto db = connection();
        if (!db) return fail_all(db.error().message());
        if (auto waits = (*db)->set_busy_timeout(static_cast<int>(wait.count())); !waits)
            return fail_all(waits.error().message());
        auto tx = core::sqlite_db::Transaction::begin_immediate(**db);
        // Held by another connection for longer than the callers wait.
        if (!tx) return fail_all(tx.error().message());
        // Hourly: a few hundred rows at most, and the commit is not held up.
        if (!forgotten_ || now - *forgotten_ >= std::chrono::hours(1)) {
            (void)core::post_receipts::forget_before(**db, ::time(nullptr) - core::post_receipts::kept_seconds);
            forgotten_ = now;
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (!results[i]) continue;
            if (auto st = (*db)->exec("SAVEPOINT post"); !st) {
                results[i] = std::unexpected(st.error().message());
                continue;
            }
            auto stored = perform(**db, jobs[i]);
            if (!stored) {
                results[i] = std::unexpected(stored.error().message());
                (void)(*db)->exec("ROLLBACK TO post");
            }
            (void)(*db)->exec("RELEASE post");
        }
        // Finished after its caller gave up, a post would be stored and also
        // sent again: it is rolled back instead, with the posts beside it.
        if (due && std::chrono::steady_clock::now() >= *due) return fail_all(std::string(too_late));
        if (auto committed = tx->commit(); !committed) {
            fail_all(committed.error().message());
            db_.reset();
        }
    };
    if (std::any_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); })) commit();
    for (std::size_t i = 0; i < jobs.size(); ++i) finish(jobs[i], std::move(results[i]));
}

void UsageWriter::finish(Job& job, Outcome outcome) {
    if (!job.kept) return job.done(std::move(outcome));
    if (!outcome) return job.kept(std::unexpected(std::move(outcome.error())));
    job.kept(job.row);
}

}  // namespace velmont_deck::usage_collector
