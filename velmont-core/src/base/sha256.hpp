#pragma once
// SHA-256 (FIPS 180-4), whole or fed in pieces: the core's one content hash.
// On a processor with the x86 SHA extensions the blocks go through those
// instructions, several times faster than libsodium's portable code, which
// does the work everywhere else; the digest is the same either way. It
// matters where the same bytes are hashed many times over, as the frames of
// capabilities shared by many suites are hashed into each suite's version.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmont_core::sha256 {

using Digest = std::array<unsigned char, 32>;

class Hasher {
public:
    Hasher();
    void update(std::string_view bytes);
    // The digest of all that was fed; called once, last.
    Digest finish();

private:
    // Whether the processor's instructions do the work, on the state below;
    // else libsodium's, on its own.
    bool native_;
    std::array<uint32_t, 8> state_{};
    std::array<unsigned char, 64> block_{};  // a block fed in part
    std::size_t filled_ = 0;
    uint64_t length_ = 0;
    crypto_hash_sha256_state sodium_{};
};

Digest of(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string hex(const Digest& digest);

}  // namespace velmont_core::sha256
