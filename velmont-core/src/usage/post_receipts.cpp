/*
 * Derives an identity from a post's name and payload, and keeps one table row for each identity
 * noted. Computing it touches no database; the functions that write use the caller's connection,
 * so a receipt commits or rolls back together with the rows it stands for, while the lookup opens
 * a connection of its own. Database errors are passed up to the caller.
 */
#include "usage/post_receipts.hpp"

#include <charconv>
#include <cstring>

#include "base/sha256.hpp"
#include "usage/usage_schema.hpp"

namespace velmont_core::post_receipts {

namespace {

// The decimal number the text begins with, taken off it; none without a
// digit first, or for a number past 63 bits.
std::optional<int64_t> number_at(std::string_view& rest) {
    // from_chars would take a minus sign, so the digit is demanded first; "-5" is therefore no
    // number here.
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) return std::nullopt;
    // The view moves on only after success, leaving a rejected text untouched.
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return value;
}

}  // namespace

// For the tool "abc", "abc-1700000000-42" leaves "1700000000-42"; the first number becomes the
// second, the dash goes, and 42 must use up the rest. "abc-1700000000-42x" is refused because of
// the "x".
std::optional<PostIdentity> identify(std::string_view name, std::string_view tool, std::string_view payload) {
    if (tool.empty() || !name.starts_with(tool) || name.substr(tool.size(), 1) != "-") return std::nullopt;
    std::string_view rest = name.substr(tool.size() + 1);
    const auto second = number_at(rest);
    if (!second || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    if (!number_at(rest) || !rest.empty()) return std::nullopt;
    sha256::Hasher hasher;
    hasher.update(name);
    // The zero byte marks where the name ends: without it, "abc-1-2" with payload "3x" and
    // "abc-1-23" with payload "x" would hash the same bytes. The length is given because the
    // literal alone would make an empty view.
    hasher.update(std::string_view("\0", 1));
    hasher.update(payload);
    const sha256::Digest digest = hasher.finish();
    int64_t key = 0;
    // Takes the digest's first 8 bytes in the machine's own byte order; the key may well be
    // negative and serves only for comparison.
    std::memcpy(&key, digest.data(), sizeof key);
    return PostIdentity{*second, key};
}

CoreResult<bool> note_on(sqlite_db::Connection& db, const PostIdentity& post) {
    auto note = db.cached("INSERT OR IGNORE INTO usage_post_receipts (second, post) VALUES (?1, ?2)");
    if (!note) return std::unexpected(note.error());
    if (auto st = (*note)->bind(1, post.second); !st) return std::unexpected(st.error());
    if (auto st = (*note)->bind(2, post.key); !st) return std::unexpected(st.error());
    if (auto st = (*note)->run(); !st) return std::unexpected(st.error());
    // An ignored insert changes no row. The count must be read before another statement on this
    // connection replaces it.
    return db.changes() == 1;
}

// Being on a separate connection, it does not see a receipt whose transaction is still open
// elsewhere.
CoreResult<bool> noted(const usage_store::UsageStore& store, const PostIdentity& post) {
    auto db = usage_store::schema::connect(store.path());
    if (!db) return std::unexpected(db.error());
    auto find = db->prepare("SELECT 1 FROM usage_post_receipts WHERE second = ?1 AND post = ?2");
    if (!find) return std::unexpected(find.error());
    if (auto st = find->bind(1, post.second); !st) return std::unexpected(st.error());
    if (auto st = find->bind(2, post.key); !st) return std::unexpected(st.error());
    return find->step();
}

// The bound itself is kept: only receipts with a strictly smaller second go.
CoreResult<void> forget_before(sqlite_db::Connection& db, int64_t second) {
    auto forget = db.cached("DELETE FROM usage_post_receipts WHERE second < ?1");
    if (!forget) return std::unexpected(forget.error());
    if (auto st = (*forget)->bind(1, second); !st) return std::unexpected(st.error());
    return (*forget)->run();
}

}  // namespace velmont_core::post_receipts
