/*
 * Returns a suite's bundle for one harness, building it only when the folder for the current
 * version holds no manifest. build_bundle hashes the suite into a version and looks for a manifest
 * under it; failing that, it fills a staging folder beside the target, writes bundle.json last and
 * hands the folder to publish, which renames it into place. Builders share the disk and, within a
 * process, the counter in stage names; the rename settles which of them wins. Only the winner runs
 * collect_garbage, which judges folders by modification time, the same time that a reuse renews
 * through touch.
 */
#include "bundles/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/debug_quote.hpp"
#include "base/fd_io.hpp"
#include "base/file_io.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/tree_walk.hpp"
#include "bundles/agent_version.hpp"
#include "json/write.hpp"

namespace velmont_core::bundle {

namespace {

std::atomic<uint64_t> stage_seq{0};

BundleError io_failed(const CoreError& e) { return BundleError::write_failed(e.message()); }
BundleError io_failed(int err) { return io_failed(CoreError::io_errno(err)); }

void remove_tree(const fs::path& p) {
    std::error_code ec;
    // With the error code form a file system error does not throw; it is dropped, so cleanup
    // leaves the caller's result unchanged.
    fs::remove_all(p, ec);
}

// Only the modification time moves; opening or setting it may fail.
void touch(const fs::path& dir, Clock::time_point now) {
    fd_io::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return;
    const auto since = now.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // Whole seconds go here and the rest into tv_nsec: 12.5 s after the epoch gives 12 and
    // 500000000.
    times[1].tv_sec = static_cast<time_t>(secs.count());
    times[1].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    (void)::futimens(fd.get(), times);
}

// Whether an entry that is a folder as listed (links not followed) has
// been left alone for longer than the age limit. A time after `now` has no
// age.
bool older_than_limit(const fs::path& p, const BundleContext& ctx) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const Clock::time_point modified{std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    // The age comparison is strict: with a ttl of 60 s, a folder aged exactly 60 s stays and one
    // aged 61 s counts as old.
    return modified <= ctx.now && ctx.now - modified > ctx.ttl;
}

// The names of a folder's entries; none when it cannot be listed.
std::optional<std::vector<std::string>> names_in(const fs::path& dir) {
    auto listing = tree_walk::Listing::open(dir);
    if (!listing) return std::nullopt;
    std::vector<std::string> names;
    while (auto entry = listing->next()) names.push_back(std::move(entry->name));
    return names;
}

}  // namespace

std::string BundleError::message() const {
    switch (kind_) {
        case Kind::InvalidSuiteId: return "invalid suite id: " + debug_quote::quoted(value_);
        case Kind::NoSuchSuite: return "No suite with id " + value_;
        case Kind::WriteFailed: return "bundle write failed: " + value_;
        case Kind::MalformedManifest: return "bundle manifest is malformed: " + value_;
    }
    return value_;
}

bool is_valid_suite_id(std::string_view id) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // The empty test must precede id[0]. The rule for the first character also rejects "." and
    // "..", which matters because build_bundle joins the id to the bundles root.
    if (id.empty() || id.size() > 64 || !alnum(id[0])) return false;
    return std::all_of(id.begin() + 1, id.end(), [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

fs::path default_bundles_root() { return paths::home_dir() / ".velmont-deck" / "bundles"; }

std::string stage_name(Harness harness) {
    const auto since = Clock::now().time_since_epoch();
    // A clock before the epoch counts as 0. The process id separates running builders and the
    // counter separates calls within one; collect_garbage recognises these names by their ".tmp-"
    // part.
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return std::string(wire_name(harness)) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
           std::to_string(stage_seq.fetch_add(1));
}

BundleResult<std::optional<BundleManifest>> read_manifest(const fs::path& bundle_dir) {
    auto text = file_io::read_text(bundle_dir / "bundle.json");
    if (!text) {
        // A missing file or folder is the normal unpublished state, not an error; other read
        // failures are reported.
        if (text.error().os_error() == ENOENT) return std::optional<BundleManifest>{};
        return std::unexpected(io_failed(text.error()));
    }
    auto manifest = parse_manifest(*text);
    if (!manifest) return std::unexpected(BundleError::malformed_manifest(manifest.error().text()));
    return std::optional<BundleManifest>(std::move(*manifest));
}

BundleResult<std::optional<BundleManifest>> publish(const fs::path& staging, const fs::path& bundle_dir) {
    // A folder cannot be renamed over one that has entries, so a bundle already at the target
    // makes this fail and stays whole.
    if (::rename(staging.c_str(), bundle_dir.c_str()) == 0) return std::optional<BundleManifest>{};
    // Saved before the calls below can overwrite errno; the caller gets it when no manifest at the
    // target explains the failure.
    const int err = errno;
    remove_tree(staging);
    auto theirs = read_manifest(bundle_dir);
    if (!theirs) return std::unexpected(theirs.error());
    if (!*theirs) return std::unexpected(io_failed(err));
    return theirs;
}

void collect_garbage(const fs::path& suite_dir, std::string_view keep_version, const BundleContext& ctx) {
    auto versions = names_in(suite_dir);
    if (!versions) return;
    for (const std::string& version : *versions) {
        const fs::path dir = suite_dir / version;
        if (version != keep_version) {
            if (older_than_limit(dir, ctx)) remove_tree(dir);
            continue;
        }
        // In the kept version only what a killed build left behind goes.
        auto entries = names_in(dir);
        if (!entries) continue;
        // A published folder carries the bare harness name and stays. The age test spares a recent
        // staging folder, which another builder may still be filling.
        for (const std::string& name : *entries)
            if (json::is_valid_utf8(name) && name.find(".tmp-") != std::string::npos && older_than_limit(dir / name, ctx))
                remove_tree(dir / name);
    }
}

BundleResult<BundleManifest> build_bundle(const BundleContext& ctx, std::string_view suite_id, Harness harness) {
    if (!is_valid_suite_id(suite_id)) return std::unexpected(BundleError::invalid_suite_id(std::string(suite_id)));
    auto suite = std::find_if(ctx.suites.begin(), ctx.suites.end(), [&](const SuiteDefinition& s) { return s.id == suite_id; });
    if (suite == ctx.suites.end()) return std::unexpected(BundleError::no_such_suite(std::string(suite_id)));

    const std::string version = agent_version::agent_version(*suite, ctx.items);
    const fs::path suite_dir = ctx.bundles_root / std::string(suite_id);
    const fs::path version_dir = suite_dir / version;
    const fs::path target = version_dir / std::string(wire_name(harness));

    // Only a missing manifest leads to a build: one that cannot be read or parsed ends the call
    // here, before anything is written.
    auto published = read_manifest(target);
    if (!published) return std::unexpected(published.error());
    if (*published) {
        // A fresh time on the version folder keeps a later collect_garbage for another version
        // from taking this one for unused.
        touch(version_dir, ctx.now);
        (*published)->required_clis = bundle_layout::required_clis(*suite, ctx.is_installed);
        return std::move(**published);
    }

    // The program's own state folder stays private when this creates it.
    if (path_compare::is_at_or_under(paths::state_dir(), ctx.bundles_root))
        (void)paths::ensure_private_dir(paths::state_dir());
    std::error_code ec;
    fs::create_directories(version_dir, ec);
    if (ec) return std::unexpected(io_failed(CoreError::io(ec)));
    // Staging lies in the same parent folder as the target, so publishing is a rename within one
    // directory, with no copying.
    const fs::path staging = version_dir / stage_name(harness);
    const std::vector<agent_version::ResolvedCap> caps = agent_version::resolve_caps(*suite, ctx.items);
    if (::mkdir(staging.c_str(), 0777) != 0) {
        const int err = errno;
        remove_tree(staging);
        return std::unexpected(io_failed(err));
    }
    auto manifest = bundle_layout::write_layout({staging, target, *suite, version, caps, ctx.is_installed, harness});
    if (!manifest) {
        remove_tree(staging);
        return std::unexpected(io_failed(manifest.error()));
    }
    auto text = manifest_file_text(*manifest);
    if (!text) {
        remove_tree(staging);
        return std::unexpected(BundleError::malformed_manifest(text.error().text()));
    }
    if (auto w = file_io::write_atomic(staging / "bundle.json", *text + "\n"); !w) {
        remove_tree(staging);
        return std::unexpected(io_failed(w.error()));
    }
    // From here the staging folder is publish's concern: it is renamed or removed there, so the
    // returns below do no cleanup.
    auto theirs = publish(staging, target);
    if (!theirs) return std::unexpected(theirs.error());
    if (*theirs) return std::move(**theirs);
    collect_garbage(suite_dir, version, ctx);
    return std::move(*manifest);
}

}  // namespace velmont_core::bundle
