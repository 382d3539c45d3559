#include "usage/usage_spool.hpp"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <string>
#include <system_error>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "json/parse.hpp"
#include "usage/post_receipts.hpp"
#include "usage/tracer_hooks.hpp"

namespace velmont_core::usage_spool {

namespace {

// A pair that has failed this many replays, or whose event is this old,
// is set aside when it fails again.
constexpr uint32_t most_replays = 20;
constexpr int64_t longest_kept_seconds = 7 * 24 * 3600;

void remove_pair(const fs::path& body, const fs::path& meta) {
    std::error_code ec;
    fs::remove(body, ec);
    fs::remove(meta, ec);
}

// Into the folder of what is set aside, for the user to look at; never
// tried again.
void set_aside(const fs::path& body, const fs::path& meta) {
    const fs::path rejected = body.parent_path() / "rejected";
    if (!paths::ensure_private_dir(rejected)) return;
    std::error_code ec;
    for (const fs::path& p : {body, meta})
        if (fs::exists(p, ec)) fs::rename(p, rejected / p.filename(), ec);
}

// Lines split at line feeds, a carriage return before one dropped.
std::string line_at(std::string_view text, std::size_t wanted) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < wanted; ++n) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) return "";
        at = nl + 1;
    }
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

std::optional<int64_t> modified_seconds(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtime);
}

std::optional<std::string> modified_at(const fs::path& p) {
    auto seconds = modified_seconds(p);
    if (!seconds) return std::nullopt;
    return managed_copy::format_iso8601(*seconds);
}

// Whether what was spooled at `p` is older than the spool keeps anything.
bool too_old(const fs::path& p) {
    auto seconds = modified_seconds(p);
    return seconds && ::time(nullptr) - *seconds >= longest_kept_seconds;
}

// One more failed replay of the pair, counted on the third line of its
// ".meta" (the script writes the first two); Rejected once it has had
// enough or is too old.
SpoolOutcome failed_replay(const fs::path& body, const fs::path& meta, std::string_view meta_text) {
    const std::string counted = line_at(meta_text, 2);
    uint32_t replays = 0;
    std::from_chars(counted.data(), counted.data() + counted.size(), replays);
    if (replays + 1 >= most_replays || too_old(body)) {
        set_aside(body, meta);
        return SpoolOutcome::Rejected;
    }
    const std::string text =
        line_at(meta_text, 0) + "\n" + line_at(meta_text, 1) + "\n" + std::to_string(replays + 1) + "\n";
    (void)file_io::write_state_file(meta, text);
    return SpoolOutcome::Kept;
}

}  // namespace

SpoolOutcome process_spool_entry(const fs::path& body, const usage_store::UsageStore& store, const Attribute& attribute) {
    fs::path meta = body;
    meta.replace_extension("meta");
    auto meta_text = file_io::read_text(meta);
    if (!meta_text) {
        // The script writes the ".meta" first: without it, the body is
        // either still coming or left over from a script that died.
        if (!too_old(body)) return SpoolOutcome::Kept;
        set_aside(body, meta);
        return SpoolOutcome::Rejected;
    }
    const std::string tool = line_at(*meta_text, 1);
    if (!usage_attribution::is_accepted_tool(tool)) {
        remove_pair(body, meta);
        return SpoolOutcome::Discarded;
    }
    auto bytes = file_io::read_bytes(body);
    if (!bytes) return failed_replay(body, meta, *meta_text);
    auto payload = json::parse(*bytes);
    if (!payload) return failed_replay(body, meta, *meta_text);
    const auto post = post_receipts::identify(body.stem().string(), tool, *bytes);
    // Looked for before the payload is normalised, which would count
    // another prompt turn of its session.
    if (post) {
        auto stored_before = post_receipts::noted(store, *post);
        if (!stored_before) return failed_replay(body, meta, *meta_text);
        if (*stored_before) {
            remove_pair(body, meta);
            return SpoolOutcome::StoredBefore;
        }
    }
    auto attributed = attribute(*payload, tool, modified_at(body), post);
    if (!attributed) return SpoolOutcome::Waiting;
    auto stored = usage_catalog::store_attributed(store, *attributed, post);
    if (!stored) return failed_replay(body, meta, *meta_text);
    remove_pair(body, meta);
    return *stored ? SpoolOutcome::Stored : SpoolOutcome::StoredBefore;
}

bool has_spooled_posts() {
    std::error_code ec;
    for (fs::directory_iterator it(tracer_hooks::spool_dir(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".body") return true;
    return false;
}

namespace {
std::atomic<bool> drain_taken{false};
}  // namespace

std::optional<DrainTurn> DrainTurn::take() {
    if (drain_taken.exchange(true)) return std::nullopt;
    return DrainTurn();
}

DrainTurn::~DrainTurn() {
    if (held_) drain_taken = false;
}

SpoolReading::SpoolReading() {
    const fs::path dir = tracer_hooks::spool_dir();
    std::error_code ec;
    // Private to the user, as the tracer script makes it.
    if (!paths::ensure_private_dir(dir) || !fs::is_directory(dir, ec)) return;
    it_ = fs::directory_iterator(dir, ec);
    if (ec) it_ = {};
}

std::optional<fs::path> SpoolReading::next_body() {
    std::error_code ec;
    for (const fs::directory_iterator end; it_ != end; it_.increment(ec)) {
        if (ec) {
            it_ = {};
            break;
        }
        const fs::path p = it_->path();
        if (p.extension() == ".meta") {
            // A ".meta" whose body never came.
            fs::path body = p;
            body.replace_extension("body");
            if (!fs::exists(body, ec) && too_old(p)) set_aside(body, p);
            continue;
        }
        if (p.extension() != ".body") continue;
        it_.increment(ec);
        if (ec) it_ = {};
        return p;
    }
    return std::nullopt;
}

}  // namespace velmont_core::usage_spool
