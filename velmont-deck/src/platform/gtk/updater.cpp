/*
 * Fetches a JSON manifest, decides whether it offers this machine a newer version, and on request
 * downloads that version and puts it over the installed file. check() leaves its result in offer_,
 * which install() needs, so a check has to come first. The mutex guards only offer_ and is not
 * held during network or disk work. Expected failures come back as error text.
 */
#include "platform/gtk/updater.hpp"

#include <charconv>
#include <map>
#include <vector>

#include "base/file_io.hpp"
#include "http/http_client.hpp"
#include "json/read.hpp"
#include "platform/gtk/minisign.hpp"

namespace velmont_deck::gtk {

namespace json = velmont_core::json;

namespace {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformEntry> platforms;
};

constexpr std::size_t max_manifest_bytes = 1 << 20;
// The cast comes before the shift so that it is done in size_t: 1 GiB, against 1 MiB for the
// manifest.
constexpr std::size_t max_update_bytes = std::size_t(1) << 30;

const char* not_configured = "updates are not configured";

struct Version {
    std::vector<unsigned long> numbers;
    bool prerelease = false;
};

// Splits a version into its numbers: "v0.19.0-rc1" gives 0, 19, 0 and prerelease true. What
// follows the first "-" or "+" is dropped, and only "-" marks a pre-release.
std::optional<Version> read_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    Version v;
    auto dash = text.find_first_of("-+");
    if (dash != std::string_view::npos) {
        v.prerelease = text[dash] == '-';
        text = text.substr(0, dash);
    }
    while (true) {
        unsigned long n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // Rejects an empty part, a part that does not start with a digit and a number too large
        // for unsigned long. So "", "1..2" and "1." all give nullopt.
        if (ec != std::errc() || end == text.data()) return std::nullopt;
        v.numbers.push_back(n);
        text.remove_prefix(end - text.data());
        if (text.empty()) break;
        if (text.front() != '.') return std::nullopt;
        text.remove_prefix(1);
    }
    return v;
}

}  // namespace

}  // namespace velmont_deck::gtk

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::gtk::PlatformEntry> {
    static Status read(const Value& v, velmont_deck::gtk::PlatformEntry& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct PlatformEntry")
            .required("url", out.url)
            .required("signature", out.signature)
            .finish();
    }
};
// The specialisations stand before check(), which instantiates from_text for Manifest, and the
// entry's codec comes first because the platforms map is made of such entries.
template <>
struct Codec<velmont_deck::gtk::Manifest> {
    static Status read(const Value& v, velmont_deck::gtk::Manifest& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct Manifest")
            .required("version", out.version)
            .optional("notes", out.notes)
            .optional("pub_date", out.pub_date)
            .defaulted("platforms", out.platforms)
            .finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::gtk {

std::string_view update_platform_key() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

bool version_newer(std::string_view candidate, std::string_view current) {
    auto a = read_version(candidate);
    auto b = read_version(current);
    if (!a || !b) return false;
    const std::size_t n = std::max(a->numbers.size(), b->numbers.size());
    // Missing parts count as 0, so "1.2" equals "1.2.0". The first difference decides: 0.19.0 is
    // above 0.9.3 because 19 > 9.
    for (std::size_t i = 0; i < n; ++i) {
        unsigned long x = i < a->numbers.size() ? a->numbers[i] : 0;
        unsigned long y = i < b->numbers.size() ? b->numbers[i] : 0;
        if (x != y) return x > y;
    }
    // With equal numbers only a release over a pre-release is newer: 1.2.0 beats 1.2.0-rc1, while
    // rc2 does not beat rc1.
    return !a->prerelease && b->prerelease;
}

// An error means that the check failed; an empty optional means that it worked and there is
// nothing to offer.
platform::Result<std::optional<platform::UpdateInfo>> Updater::check() {
    if (config_.endpoint.empty() || config_.public_key.empty()) return std::unexpected(std::string(not_configured));
    auto response = http_client::get(config_.endpoint, max_manifest_bytes, 30);
    if (!response) return std::unexpected("update check failed: " + response.error());
    if (response->status != 200)
        return std::unexpected("update check failed: the server answered " + std::to_string(response->status));
    auto manifest = json::from_text<Manifest>(response->body);
    if (!manifest) return std::unexpected("update check failed: the update manifest is invalid: " + manifest.error().text());

    std::lock_guard lock(mu_);
    // Once a valid manifest is read, the earlier offer is dropped, even if no new one follows. A
    // check that fails before this point leaves it in place.
    offer_.reset();
    if (!version_newer(manifest->version, config_.current_version)) return std::optional<platform::UpdateInfo>{};
    auto entry = manifest->platforms.find(std::string(update_platform_key()));
    if (entry == manifest->platforms.end()) return std::optional<platform::UpdateInfo>{};
    offer_ = Offer{manifest->version, entry->second.url, entry->second.signature};
    return std::optional<platform::UpdateInfo>(platform::UpdateInfo{manifest->version, manifest->notes});
}

platform::Status Updater::install() {
    if (config_.endpoint.empty() || config_.public_key.empty()) return std::unexpected(std::string(not_configured));
    std::optional<Offer> offer;
    {
        // Works on a copy, so the lock is free during the download and a check running meanwhile
        // cannot change the URL or signature in use.
        std::lock_guard lock(mu_);
        offer = offer_;
    }
    if (!offer) return std::unexpected(std::string("no update is on offer; check for updates first"));
    if (config_.install_target.empty())
        return std::unexpected(std::string("this installation cannot be updated in place (it is not an AppImage)"));
    // Parsed before the download, so that an unusable key fails without fetching anything.
    auto key = minisign::parse_public_key(config_.public_key);
    if (!key) return std::unexpected(key.error());

    auto download = http_client::get(offer->url, max_update_bytes, 600);
    if (!download) return std::unexpected("update download failed: " + download.error());
    if (download->status != 200)
        return std::unexpected("update download failed: the server answered " + std::to_string(download->status));
    const auto& bytes = download->body;
    // The signature covers the downloaded bytes, so this has to succeed before the write below
    // touches the installed file.
    auto verified = minisign::verify(
        *key, offer->signature,
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    if (!verified) return std::unexpected(verified.error());

    velmont_core::file_io::WriteOptions opts;
    // The mode applies only if the target does not exist yet. A missing parent directory is an
    // error and is not created.
    opts.new_file_mode = 0755;
    opts.create_parents = false;
    auto written = velmont_core::file_io::write_atomic(config_.install_target, bytes, opts);
    if (!written) return std::unexpected("update install failed: " + written.error().message());
    // The replaced file keeps its mode; a program must stay runnable.
    std::error_code ec;
    std::filesystem::permissions(config_.install_target,
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
    if (ec) return std::unexpected("update install failed: " + ec.message());
    return {};
}

}  // namespace velmont_deck::gtk
