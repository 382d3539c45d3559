/*
 * Creates an Ed25519 key pair with a random key id and writes the public key and signatures as
 * minisign text. sign() signs twice: first the message or its hash, then that signature together
 * with the trusted comment, so changing either one breaks the second signature. Everything stays
 * in memory, and two objects act as two unrelated signers.
 */
#pragma once
// Makes minisign keys and signatures with libsodium, as the release tool
// would, so the tests can sign update files of their own.

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

class SigningKey {
public:
    SigningKey() {
        // A repeated call returns 1, so several keys can be made in one process; only a negative
        // result is a failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk_.data(), sk_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // The public key file's text.
    std::string public_key() const {
        // The raw key is 2 letters, 8 id bytes and 32 key bytes, 42 in all.
        std::vector<unsigned char> raw = {'E', 'd'};
        raw.insert(raw.end(), key_id_.begin(), key_id_.end());
        raw.insert(raw.end(), pk_.begin(), pk_.end());
        return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
    }

    // The .sig file's text; `algorithm` "ED" signs the BLAKE2b-512 hash,
    // "Ed" the message itself.
    std::string sign(std::string_view message, std::string_view trusted_comment = "timestamp:1700000000",
                     std::string_view algorithm = "ED") const {
        std::vector<unsigned char> signed_part;
        if (algorithm == "ED") {
            // The largest size is 64 bytes, which gives the 512-bit hash.
            signed_part.resize(crypto_generichash_BYTES_MAX);
            crypto_generichash(signed_part.data(), signed_part.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
        } else {
            signed_part.assign(message.begin(), message.end());
        }
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, signed_part.data(), signed_part.size(), sk_.data());
        // The algorithm's letters are written as given, followed by the same key id as in the
        // public key: 2 + 8 + 64 = 74 bytes.
        std::vector<unsigned char> raw(algorithm.begin(), algorithm.end());
        raw.insert(raw.end(), key_id_.begin(), key_id_.end());
        raw.insert(raw.end(), sig.begin(), sig.end());

        // Covers the bare signature without letters or key id, and the comment without its
        // "trusted comment: " label.
        std::vector<unsigned char> global_input(sig.begin(), sig.end());
        global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk_.data());
        return "untrusted comment: signature from minisign secret key\n" + b64(raw) + "\ntrusted comment: " +
               std::string(trusted_comment) + "\n" + b64({global.begin(), global.end()}) + "\n";
    }

    static std::string b64(const std::vector<unsigned char>& raw) {
        // The length includes a closing NUL, which is cut off below: 3 raw bytes need 5 places and
        // leave 4 characters.
        std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);
        return out;
    }
    static std::string b64(std::string_view text) { return b64(std::vector<unsigned char>(text.begin(), text.end())); }

private:
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
    std::array<unsigned char, 8> key_id_{};
};
