#pragma once
// What the usage database keeps of each hook post it stored, so that the
// same post is never stored twice. The tracer script names a post before
// it sends it ("<tool>-<seconds>-<process id>", its shell's) and sends the
// name along; when its answer does not come in time, it spools the post
// under that name. The collector may have stored the post all the same
// (its answer came after the script had given up): the replay then knows
// it by its name, whatever the time between the two, and drops it. A
// genuine second post with the same bytes (a prompt typed again) comes
// from a hook run of its own, with a name of its own, and is stored.
//
// A post is known by its name and its bytes together: a tool that runs its
// hooks in a process namespace of their own can give two runs in one
// second the same process id, never the same payload as well.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "usage/sqlite_db.hpp"
#include "usage/usage_store.hpp"

namespace velmont_core::post_receipts {

// The header that carries a post's name.
inline constexpr std::string_view name_header = "x-velmont-deck-post";

struct PostIdentity {
    // The second its name gives, by which receipts are let go of.
    int64_t second = 0;
    // 64 bits of the SHA-256 of the name and the payload.
    int64_t key = 0;
    bool operator==(const PostIdentity&) const = default;
};

// The identity of a post of `tool` named `name` with `payload`; none for a
// name the script does not give (another tool's, or another form).
std::optional<PostIdentity> identify(std::string_view name, std::string_view tool, std::string_view payload);

// Notes the post as stored, on the caller's connection and inside its
// transaction: false when it was noted already, so that its rows must not
// be stored again.
CoreResult<bool> note_on(sqlite_db::Connection& db, const PostIdentity& post);

// Whether the post was stored already.
CoreResult<bool> noted(const usage_store::UsageStore& store, const PostIdentity& post);

// A spooled post is replayed within days (the spool sets aside what has
// failed for a week); receipts older than that are let go of.
inline constexpr int64_t kept_seconds = 8 * 24 * 3600;

// Lets go of the receipts of posts named before `second`.
CoreResult<void> forget_before(sqlite_db::Connection& db, int64_t second);

}  // namespace velmont_core::post_receipts
