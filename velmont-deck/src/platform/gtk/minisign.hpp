#pragma once
// Checks minisign signatures (Ed25519, with the pre-hashed "ED" form) with
// libsodium. Keys and signatures are taken as their file texts, or as those
// texts in base64 (the form update manifests carry).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmont_deck::gtk::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Both the signature over the message and the global signature over the
// trusted comment must hold, made by `key`.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                        std::span<const unsigned char> message);

}  // namespace velmont_deck::gtk::minisign
