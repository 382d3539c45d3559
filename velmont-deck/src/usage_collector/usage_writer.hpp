#pragma once
// Stores the collector's batches through one writer: the batches of
// concurrent posts share a commit, each in a savepoint of its own so that
// one that fails takes no other down. A connection opened for each post
// would cost more than the post itself (SQLite reads the schema, with the
// triggers of the running totals, anew for each), and posts that write side
// by side would wait on each other's locks with sleeps; the tracer script
// gives a post one second.
//
// The writer keeps its connection while it lives, and opens another one
// when the database file (or its folder) was replaced or deleted meanwhile.
// A probe is a write of its own in the shared commit, of the database's
// header and not of a row, so it fails exactly when posts would. It never
// copies its log back into the database inside a commit, which would hold
// up every post waiting: a checkpointer does that beside it, on a
// connection of its own, after every few hundred posts. Both threads start
// with the first post or probe. The writer opens the checkpointer's
// connection beside its own, with its log and shared memory, and hands it
// over: SQLite opens those files by name at a connection's first read, so a
// checkpointer that opened the database itself would make them anew in a
// folder that was removed meanwhile. Kept posts being settled (usage_pending)
// wait their turn behind the posts whose answers wait for a commit.
//
// A post or probe is handed over with the time by which its caller must
// have its answer. A commit waits for another connection's lock only as
// long as the first of them leaves, and one that could not be had by then
// is rolled back, never finished later: a post the caller gave up on and
// sends again must not be stored twice. A post's identity, when it has one,
// is noted in its commit (post_receipts.hpp), so that its spooled copy is
// known whenever it is replayed, and a post whose copy was replayed first
// stores nothing.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "usage/post_receipts.hpp"
#include "usage/usage_catalog.hpp"
#include "usage/usage_pending.hpp"
#include "usage/usage_store.hpp"

namespace velmont_deck::usage_collector {

class UsageWriter {
public:
    explicit UsageWriter(std::filesystem::path database);
    // Stores what was handed over, then closes the connection.
    ~UsageWriter();
    UsageWriter(const UsageWriter&) = delete;
    UsageWriter& operator=(const UsageWriter&) = delete;

    using Outcome = std::expected<void, std::string>;
    // Called once on the writer's thread, after the commit.
    using Done = std::function<void(Outcome)>;
    using Due = std::chrono::steady_clock::time_point;
    using Identity = std::optional<velmont_core::post_receipts::PostIdentity>;

    // The rows of one post, resolved against the catalog's items; `done`
    // hears when they are committed (or fail, with the store's error text),
    // by `due`.
    void store(std::vector<velmont_core::usage_store::UsageEventInput> rows,
               velmont_core::usage_catalog::Catalog catalog, Due due, Identity post, Done done);
    // What a keep hears after its commit: the row the post was kept in
    // (usage_pending::keep_on), or the store's error text.
    using Kept = std::function<void(std::expected<int64_t, std::string>)>;
    // A post kept until it is attributed (usage_pending.hpp).
    void keep(velmont_core::usage_pending::PendingPost post, Due due, Identity identity, Kept done);
    // Both in one: the rows of what a post names that the catalog holds, and
    // the rest of the post kept until a look attributes it.
    void store_and_keep(std::vector<velmont_core::usage_store::UsageEventInput> rows,
                        velmont_core::usage_catalog::Catalog catalog, velmont_core::usage_pending::PendingPost rest,
                        Due due, Identity post, Kept done);
    // The rows attributed to the kept post of `key`, stored as it is taken
    // out; nothing when it was taken already. Nobody waits for it: left
    // kept when the database is held, for the next drain.
    void settle(std::string key, std::vector<velmont_core::usage_store::UsageEventInput> rows,
                velmont_core::usage_catalog::Catalog catalog, Done done);
    // The kept post of `key` put at the end of the line (usage_pending::
    // put_last_on), waiting its turn as a settle does.
    void put_last(std::string key);
    // Whether the database takes a write, told as a post's storing would be.
    void probe(Due due, Done done);

private:
    struct Job {
        std::vector<velmont_core::usage_store::UsageEventInput> rows{};
        // The rows' catalog; none for a probe, or a post to keep without rows.
        std::optional<velmont_core::usage_catalog::Catalog> catalog{};
        std::optional<velmont_core::usage_pending::PendingPost> keeps{};
        // The kept post the rows are attributed to, or that is put last.
        std::optional<std::string> settles{};
        bool puts_last = false;
        // When its caller stops waiting; none for a settle.
        std::optional<Due> due{};
        // The post's, noted with its rows.
        Identity post{};
        Done done{};
        // For a keep: the row it was kept in, once committed.
        Kept kept{};
        int64_t row = 0;
    };

    void hand_over(Job job);
    // Tells the job's caller.
    static void finish(Job& job, Outcome outcome);
    // Under the lock; whether the writer's thread runs.
    bool start_threads();

    void run();
    void write(std::vector<Job>& jobs);
    // One job's statements, in its savepoint.
    static velmont_core::CoreResult<void> perform(velmont_core::sqlite_db::Connection& db, Job& job);
    void checkpoint_when_asked();
    // The open connection, opened anew when the file is not the one it has.
    velmont_core::CoreResult<velmont_core::sqlite_db::Connection*> connection();
    // A connection of the checkpointer's to the file `made`, its files open;
    // none when it cannot be had or the file is no longer that one.
    std::optional<velmont_core::sqlite_db::Connection> open_for_checkpoints(std::pair<dev_t, ino_t> made) const;

    const std::filesystem::path path_;
    std::optional<velmont_core::sqlite_db::Connection> db_;
    // The file the writer has made ready and writes: the only one the
    // checkpointer may copy into, none while one is being made or replaced.
    // Changed by the writer's thread under `mu_`, read by it without.
    std::optional<std::pair<dev_t, ino_t>> file_;
    // The checkpointer's connection to `file_`, until it takes it; under `mu_`.
    std::optional<velmont_core::sqlite_db::Connection> handed_;

    std::mutex mu_;
    std::condition_variable cv_;
    // Jobs someone waits for, and kept posts to settle, which wait their turn.
    std::deque<Job> pending_;
    std::deque<Job> settling_;
    bool stopping_ = false;
    bool started_ = false;
    std::size_t since_checkpoint_ = 0;
    // When the receipts too old to matter were last let go of; on the
    // writer's thread only.
    std::optional<Due> forgotten_;
    bool checkpoint_asked_ = false;
    std::condition_variable checkpoint_cv_;
    std::thread thread_;
    std::thread checkpointer_;
};

}  // namespace velmont_deck::usage_collector
