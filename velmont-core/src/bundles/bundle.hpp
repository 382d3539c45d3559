#pragma once
// Building and publishing agent bundles: one folder per suite, version and
// harness below ~/.velmont-deck/bundles, built once per agent version in a
// private staging folder and published by one rename, then reused until the
// version changes. After each publication, other versions of the same suite
// that have not been built or reused for the context's age limit are
// removed.
//
// No lock: concurrent builders each write their own staging folder and the
// rename decides which one is published; the other returns that bundle.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundles/bundle_layout.hpp"
#include "bundles/bundle_manifest.hpp"
#include "model/capability.hpp"
#include "model/suite.hpp"

namespace velmont_core::bundle {

namespace fs = std::filesystem;

class BundleError {
public:
    enum class Kind { InvalidSuiteId, NoSuchSuite, WriteFailed, MalformedManifest };

    static BundleError invalid_suite_id(std::string id) { return {Kind::InvalidSuiteId, std::move(id)}; }
    static BundleError no_such_suite(std::string id) { return {Kind::NoSuchSuite, std::move(id)}; }
    // Carries the I/O error's text (a failed read of bundle.json included).
    static BundleError write_failed(std::string io_text) { return {Kind::WriteFailed, std::move(io_text)}; }
    static BundleError malformed_manifest(std::string json_text) { return {Kind::MalformedManifest, std::move(json_text)}; }

    Kind kind() const { return kind_; }
    const std::string& value() const { return value_; }
    // "invalid suite id: \"a b\"", "No suite with id x",
    // "bundle write failed: ...", "bundle manifest is malformed: ...".
    std::string message() const;

private:
    BundleError(Kind k, std::string v) : kind_(k), value_(std::move(v)) {}
    Kind kind_;
    std::string value_;
};

template <class T>
using BundleResult = std::expected<T, BundleError>;

using Clock = std::chrono::system_clock;

struct BundleContext {
    fs::path bundles_root;
    // Read once by the caller: the touch of a reused version and every age.
    Clock::time_point now;
    // Versions and staging folders unused for longer are removed.
    Clock::duration ttl;
    const std::vector<SuiteDefinition>& suites;
    const std::vector<CapabilityItem>& items;
    const bundle_layout::IsInstalled& is_installed;
};

// 1 to 64 bytes: an ASCII letter or digit, then ASCII letters, digits, "-",
// "." or "_". Never a path separator, never a leading dot.
bool is_valid_suite_id(std::string_view id);

// ~/.velmont-deck/bundles
fs::path default_bundles_root();

// "<harness>.tmp-<pid>-<nanoseconds since the epoch>-<per-process counter>"
std::string stage_name(Harness harness);

// The bundle of the suite's current version for the harness: reused when
// published (its required tools probed anew), else built and published.
BundleResult<BundleManifest> build_bundle(const BundleContext& ctx, std::string_view suite_id, Harness harness);

// None when the folder holds no bundle.json.
BundleResult<std::optional<BundleManifest>> read_manifest(const fs::path& bundle_dir);

// None when the staging folder became the bundle; the manifest of a bundle
// another builder published first otherwise.
BundleResult<std::optional<BundleManifest>> publish(const fs::path& staging, const fs::path& bundle_dir);

// Removes the suite's other version folders, and the staging folders of the
// kept one, that are older than the context's age limit. Never fails.
void collect_garbage(const fs::path& suite_dir, std::string_view keep_version, const BundleContext& ctx);

}  // namespace velmont_core::bundle
