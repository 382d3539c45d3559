/*
 * Parses minisign public keys and checks signatures against them with libsodium. Both entry points
 * split their text with lines_of(), which also unwraps a file that came whole in base64, and
 * decode the lines they need with from_base64(). verify() then goes from the shape of the text to
 * the key id, to the signature over the message and last to the one over the trusted comment,
 * stopping at the first failure with its reason as text.
 */
#include "platform/gtk/minisign.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

namespace velmont_deck::gtk::minisign {

namespace {

// Base64 never decodes to more bytes than it has characters, so a buffer of the text's size is
// enough and is cut to the real length afterwards. Whitespace is skipped; as no end pointer is
// passed, other stray characters fail the whole decode.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
    std::vector<unsigned char> out(text.size());
    size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The lines of a minisign file; a whole file in base64 is decoded first.
std::vector<std::string> lines_of(std::string_view text) {
    std::string body(trim(text));
    // A bare key is valid base64 too, but its decoded bytes lack the marker, so the text is then
    // kept as it came.
    if (body.find("untrusted comment:") == std::string::npos) {
        if (auto decoded = from_base64(body)) {
            std::string t(decoded->begin(), decoded->end());
            if (t.find("untrusted comment:") != std::string::npos) body = t;
        }
    }
    std::vector<std::string> lines;
    std::string_view rest = body;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = trim(rest.substr(0, nl));
        // Blank lines are dropped, so a trailing newline does not upset the count of four that
        // verify() asks for.
        if (!line.empty()) lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

bool sodium_ready() {
    // sodium_init() gives 1 when the library was already started, so only a negative result is a
    // failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    // The key is the line after the comment, or the only line.
    std::string_view b64;
    for (const auto& l : lines)
        if (!l.starts_with("untrusted comment:")) {
            b64 = l;
            break;
        }
    auto raw = from_base64(b64);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below rely on this size.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("the update public key is not a minisign public key"));
    PublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                        std::span<const unsigned char> message) {
    if (!sodium_ready()) return std::unexpected(std::string("libsodium failed to start"));
    auto lines = lines_of(signature_text);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("the update signature is not a minisign signature"));
    auto sig = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    // Here it is 2 + 8 + 64 = 74 bytes, so the signature proper starts at offset 10. The global
    // signature is the bare 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("the update signature is not a minisign signature"));
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return std::unexpected(std::string("the update signature uses an unknown algorithm"));
    // The id only says which key was used; the proof is the signature check below.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
        return std::unexpected(std::string("the update was signed with another key"));
    const unsigned char* signature = sig->data() + 10;

    bool good;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // The "ED" form signs the 64-byte unkeyed BLAKE2b digest of the message instead of the
        // message.
        crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
        good = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data()) == 0;
    } else {
        good = crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data()) == 0;
    }
    if (!good) return std::unexpected(std::string("the update's signature does not match its content"));

    const std::string comment = lines[2].substr(std::string_view("trusted comment: ").size());
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, which ties the comment to this very signature.
    std::vector<unsigned char> signed_comment(signature, signature + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the update signature's trusted comment has been altered"));
    return {};
}

}  // namespace velmont_deck::gtk::minisign
