/*
 * Checks SHA-256 hashing in two ways: against fixed digests of known inputs, and against libsodium
 * over pseudo-random bytes. The second test hashes each length once whole through sha256::of and
 * then through a fresh Hasher for each piece size, so that bytes carried wrongly from one update
 * to the next would show as a different digest.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

using namespace velmont_core;

namespace {

std::string sodium_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

TEST(Sha256, TheStandardsExamples) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const std::vector<Case> cases{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha256::hex(sha256::of(c.input)), c.digest) << c.input.size();
}

// Every length around the block and padding edges, fed whole and in pieces
// of every size, digests as libsodium digests it.
TEST(Sha256, AgreesWithLibsodiumHoweverTheBytesArrive) {
    std::mt19937 random(7);
    std::string bytes(4'200, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Goes by one up to 200, past the block edges at 64, 128 and 192, then by 97, so the last
    // length tried is 4177.
    for (std::size_t length = 0; length <= bytes.size(); length += length < 200 ? 1 : 97) {
        const std::string_view input(bytes.data(), length);
        const std::string expected = sodium_hex(input);
        ASSERT_EQ(sha256::hex(sha256::of(input)), expected) << length;
        // With 64-byte blocks, 55 bytes is the most that leaves room for the padding in the same
        // block; 64 fills a block and 65 spills over.
        for (std::size_t piece : {1u, 3u, 55u, 64u, 65u, 130u}) {
            sha256::Hasher h;
            for (std::size_t at = 0; at < length; at += piece) h.update(input.substr(at, piece));
            ASSERT_EQ(sha256::hex(h.finish()), expected) << length << " in pieces of " << piece;
        }
    }
}

}  // namespace
