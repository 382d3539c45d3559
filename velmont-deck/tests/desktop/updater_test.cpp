/*
 * Tests updates from the signature to the installed file: minisign checks and version order on
 * their own, then an Updater against a loopback server. There, check() reads a manifest and keeps
 * a newer release as the offer, and install() needs that offer before it downloads, verifies and
 * replaces the target. Keys and signatures are made afresh in each test.
 */
#include "platform/gtk/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>

#include "loopback_server.hpp"
#include "platform/gtk/minisign.hpp"
#include "signing_fixture.hpp"
#include "test_home.hpp"

namespace fs = std::filesystem;
using velmont_deck::gtk::Updater;
using velmont_deck::gtk::UpdaterConfig;
namespace minisign = velmont_deck::gtk::minisign;

namespace {

// Only a view: the string must live as long as the span is used.
std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Swaps the sixth character of a line, counted from 0, for another base64 letter. The line still
// decodes, but to different bytes, so the rejection is not a mere format error.
std::string tamper_line(std::string text, int line_index) {
    std::size_t at = 0;
    for (int i = 0; i < line_index; ++i) at = text.find('\n', at) + 1;
    text[at + 5] = text[at + 5] == 'A' ? 'B' : 'A';
    return text;
}

}  // namespace

TEST(Minisign, VerifiesOnlyTheSignedBytesUnderTheConfiguredKey) {
    SigningKey key, other;
    const std::string update = "the new program";
    auto pk = minisign::parse_public_key(key.public_key());
    ASSERT_TRUE(pk) << pk.error();

    struct Case {
        const char* what;
        std::string signature;
        std::string message;
        bool valid;
    };
    // The failing rows each spoil one thing, the content, the key, the comment or the signature
    // text, while the rest stays as in a valid row.
    const Case cases[] = {
        {"prehashed", key.sign(update), update, true},
        {"legacy", key.sign(update, "timestamp:1", "Ed"), update, true},
        {"base64 of the whole file, as manifests carry it", SigningKey::b64(key.sign(update)), update, true},
        {"altered content", key.sign(update), update + "!", false},
        {"another key", other.sign(update), update, false},
        {"altered trusted comment", [&] {
             // 11 is the length of "timestamp:1". Only the digit changes, and the signature lines
             // stay as they were.
             std::string s = key.sign(update, "timestamp:1");
             return s.replace(s.find("timestamp:1"), 11, "timestamp:2");
         }(), update, false},
        {"altered signature", tamper_line(key.sign(update), 1), update, false},
        {"not a signature", "hello", update, false},
    };
    for (const auto& c : cases) {
        auto verdict = minisign::verify(*pk, c.signature, bytes(c.message));
        // The error text is read only when the check failed, since a valid verdict has none.
        EXPECT_EQ(verdict.has_value(), c.valid) << c.what << (verdict ? "" : ": " + verdict.error());
    }
    EXPECT_TRUE(minisign::parse_public_key(SigningKey::b64(key.public_key())));
    // "AAAA" is proper base64 but decodes to three bytes, too few for a public key.
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
}

TEST(Updater, VersionsCompareByNumber) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Parts compare as numbers, so 0.18.10 is newer than 0.18.9 although it sorts lower as text. A
    // release is newer than its own release candidate, and a text that is no version is never
    // newer.
    const Case cases[] = {
        {"0.19.0", "0.18.0", true},  {"0.18.1", "0.18.0", true},   {"0.18.0", "0.18.0", false},
        {"0.17.9", "0.18.0", false}, {"0.18.10", "0.18.9", true},  {"v1.0.0", "0.18.0", true},
        {"0.18", "0.18.0", false},   {"0.18.0", "0.18.0-rc.1", true}, {"0.18.0-rc.1", "0.18.0", false},
        {"soon", "0.18.0", false},   {"", "0.18.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmont_deck::gtk::version_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

class UpdaterAgainstServer : public testing::Test {
protected:
    // Names only the platform the test runs on. The signature is put into the JSON unescaped, so a
    // real one has to be passed as base64 of the whole file, which has no line breaks.
    std::string manifest(const std::string& version, const std::string& signature) {
        return "{\"version\":\"" + version + "\",\"notes\":\"Faster.\",\"pub_date\":\"2025-01-01T00:00:00Z\"," +
               "\"platforms\":{\"" + std::string(velmont_deck::gtk::update_platform_key()) + "\":{\"url\":\"" +
               server.url("/app.AppImage") + "\",\"signature\":\"" + signature + "\"}}}";
    }
    UpdaterConfig config() {
        return {server.url("/velmont-deck/latest.json"), key.public_key(), "0.18.0", target};
    }

    LoopbackServer server;
    SigningKey key;
    fs::path target = vdeck_test::home() / "Velmont_Deck.AppImage";
};

TEST_F(UpdaterAgainstServer, OffersANewerSignedReleaseAndInstallsItOverTheAppImage) {
    const std::string release = "new release bytes";
    vdeck_test::write_file(target, "old release");
    server.answer("/velmont-deck/latest.json", {200, manifest("0.19.0", SigningKey::b64(key.sign(release)))});
    server.answer("/app.AppImage", {200, release});
    Updater updater(config());

    auto offer = updater.check();
    ASSERT_TRUE(offer) << offer.error();
    // The outer result tells whether the check worked, the inner one whether it found a newer
    // release.
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "0.19.0");
    EXPECT_EQ((*offer)->notes, "Faster.");
    auto installed = updater.install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(vdeck_test::read_file(target), release);
    // An AppImage is started directly, so its owner must be able to execute the new file.
    EXPECT_TRUE((fs::status(target).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(UpdaterAgainstServer, RefusesADownloadThatDoesNotMatchItsSignature) {
    vdeck_test::write_file(target, "old release");
    // The signature is genuine but made for other bytes. The check therefore succeeds, and the
    // mismatch shows only once install() has the download.
    server.answer("/velmont-deck/latest.json", {200, manifest("0.19.0", SigningKey::b64(key.sign("what was signed")))});
    server.answer("/app.AppImage", {200, "something else"});
    Updater updater(config());
    ASSERT_TRUE(updater.check());
    auto installed = updater.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the update's signature does not match its content");
    EXPECT_EQ(vdeck_test::read_file(target), "old release");
}

TEST_F(UpdaterAgainstServer, ReportsNoOfferAndItsFailures) {
    // "x" is no signature, yet the check reports no error, as a release of the same version is not
    // offered.
    server.answer("/velmont-deck/latest.json", {200, manifest("0.18.0", "x")});
    Updater current(config());
    auto none = current.check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(current.install().error(), "no update is on offer; check for updates first");

    Updater unconfigured({"", "", "0.18.0", target});
    EXPECT_EQ(unconfigured.check().error(), "updates are not configured");
    EXPECT_EQ(unconfigured.install().error(), "updates are not configured");

    // Replaces the earlier answer for this path, so the same Updater sees a new manifest on its
    // next check.
    server.answer("/velmont-deck/latest.json", {200, "{\"notes\":\"no version\"}"});
    auto broken = current.check();
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("missing field `version`"), std::string::npos) << broken.error();

    server.answer("/velmont-deck/latest.json", {503, "busy"});
    EXPECT_EQ(current.check().error(), "update check failed: the server answered 503");

    // The loopback server is also reached over plain http, so the refusal here depends on the host
    // and not on the scheme alone.
    Updater insecure({"http://example.com/velmont-deck/latest.json", key.public_key(), "0.18.0", target});
    auto refused = insecure.check();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("only https addresses are allowed"), std::string::npos) << refused.error();
}
