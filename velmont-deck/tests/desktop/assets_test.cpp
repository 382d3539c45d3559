/*
 * Holds the assets embedded in the program against the UI build folder on disk, which must come
 * from the same build. One test walks the folder and compares path, type and bytes of each file
 * with the embedded copy. The other computes the hashes of the inline blocks in the built page and
 * looks for them in the content security policy.
 */
#include "platform/gtk/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
namespace assets = velmont_deck::gtk::assets;

namespace {

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened reads as
// an empty string, not as an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string expected_mime(const fs::path& p) {
    static const std::map<std::string, std::string> by_extension = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".woff2", "font/woff2"},
    };
    // An extension outside the table is expected as plain binary data, so a new file type that is
    // served with its own type needs a row here.
    auto it = by_extension.find(p.extension().string());
    return it == by_extension.end() ? "application/octet-stream" : it->second;
}

// Builds the source expression a policy uses for inline code: the SHA-256 of the exact text
// between the tags, in padded base64 and single quotes. The 32 digest bytes become 44 characters
// plus the terminating zero, which fits the 64-byte buffer.
std::string csp_hash(const std::string& body) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

}  // namespace

TEST(EmbeddedAssets, EveryBuiltFileIsServedWithItsBytesAndType) {
    const fs::path dist = VDECK_UI_DIST;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Asset paths are relative to the build folder with a leading slash: index.html at its top
        // becomes /index.html.
        const std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
        const assets::Asset* asset = assets::find(path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(asset->mime, expected_mime(entry.path())) << path;
        const std::string bytes = read(entry.path());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()), bytes) << path;
    }
    // The loop proves that each built file is embedded; equal counts prove that nothing else is.
    EXPECT_EQ(assets::all().size(), files);
    // The page and every script, style sheet and picture the UI build makes are served.
    EXPECT_NE(assets::find("/index.html"), nullptr);
    EXPECT_EQ(assets::find("/nope.html"), nullptr);
    EXPECT_EQ(assets::find("index.html"), nullptr);
}

TEST(EmbeddedAssets, ThePolicyAdmitsExactlyThePagesInlineCode) {
    const std::string page = read(fs::path(VDECK_UI_DIST) / "index.html");
    const std::string policy(assets::content_security_policy());
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    ASSERT_GE(sodium_init(), 0);
    int inline_blocks = 0;
    for (const char* tag : {"script", "style"}) {
        // The lookahead skips tags with a src attribute, which have no inline code to hash. The
        // body pattern crosses line breaks and stops at the first closing tag, so group 1 is one
        // block's exact text.
        std::regex block("<" + std::string(tag) + "(?![^>]*\\ssrc=)[^>]*>([\\s\\S]*?)</" + tag + ">");
        for (std::sregex_iterator it(page.begin(), page.end(), block), end; it != end; ++it) {
            ++inline_blocks;
            EXPECT_NE(policy.find(csp_hash((*it)[1].str())), std::string::npos) << tag << ": " << (*it)[1].str();
        }
    }
    // Keeps the loop from passing on no matches at all. Adding or removing an inline block in the
    // page means changing this number.
    EXPECT_EQ(inline_blocks, 2);
    for (const char* rule : {"default-src 'none'", "connect-src 'none'", "frame-ancestors 'none'", "object-src 'none'"})
        EXPECT_NE(policy.find(rule), std::string::npos) << rule;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}
