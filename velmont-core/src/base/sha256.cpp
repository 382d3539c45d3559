/*
 * Computes SHA-256 with the x86 SHA instructions where the processor has them and through
 * libsodium elsewhere; the choice is made once per process and stored in each Hasher as it is
 * built. On the native path update compresses whole blocks straight from the caller's bytes and
 * holds back a remainder of under 64 bytes, which finish pads and compresses before writing the
 * state out. On the other path both only pass through to libsodium's state. Either way finish uses
 * up the state, so another digest needs a new Hasher.
 */
#include "base/sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velmont_core::sha256 {

namespace {

constexpr std::array<uint32_t, 8> initial_state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(__x86_64__)

bool processor_hashes() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // compress is built for SSSE3, SSE4.1 and SHA, so all three must be reported: running it
    // without one of them would stop the process on an illegal instruction.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_SHA) != 0;
}

alignas(16) constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The instructions keep the state as two halves, (A, B, E, F) and
// (C, D, G, H); each call of sha256rnds2 does two rounds, and the message
// schedule is extended four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void compress(uint32_t* state, const unsigned char* data,
                                                           std::size_t blocks) {
    // Reverses the bytes of each word, since the message is big-endian: 61 62 63 80 loads as
    // 0x80636261 and becomes 0x61626380.
    const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // Lanes are named from high to low. 0xB1 swaps neighbours and 0x1B reverses all four, after
    // which the align and the blend pick the halves the round instruction expects.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i words[4];  // the last four groups of four schedule words
        // Unrolled, the four groups stay in registers.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i group;
            if (g < 4) {
                group = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), big_endian);
            } else {
                // Slot g % 4 holds the oldest group until it is overwritten below. For g = 4 this
                // makes W16 to W19: msg1 joins W0..W3 with sigma0 of W1..W4, the align supplies
                // W9..W12, and msg2 adds sigma1 of W14..W17, working out W16 and W17 itself.
                __m128i next = _mm_sha256msg1_epu32(words[g % 4], words[(g + 1) % 4]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(words[(g + 3) % 4], words[(g + 2) % 4], 4));
                group = _mm_sha256msg2_epu32(next, words[(g + 3) % 4]);
            }
            words[g % 4] = group;
            __m128i message =
                _mm_add_epi32(group, _mm_load_si128(reinterpret_cast<const __m128i*>(round_constants + 4 * g)));
            // Two rounds turn the old (A, B, E, F) into the new (C, D, G, H), so only the other
            // half is computed and the variables trade roles. The instruction reads the low two
            // message words; the shuffle brings down the upper two.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);  // the halves are in their places again
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

#else

bool processor_hashes() { return false; }
// Only there so that Hasher compiles: native_ is false here, so it is not called.
void compress(uint32_t*, const unsigned char*, std::size_t) {}

#endif

bool native() {
    static const bool has = processor_hashes();
    return has;
}

}  // namespace

Hasher::Hasher() : native_(native()) {
    if (native_) {
        state_ = initial_state;
        return;
    }
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    crypto_hash_sha256_init(&sodium_);
}

void Hasher::update(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    if (!native_) {
        crypto_hash_sha256_update(&sodium_, p, n);
        return;
    }
    length_ += n;
    if (filled_ > 0) {
        // With 60 bytes held and 10 fed, 4 complete the block and the other 6 start the next.
        // filled_ stays below 64 between calls, which finish relies on for its 0x80 byte.
        const std::size_t take = std::min(n, block_.size() - filled_);
        std::memcpy(block_.data() + filled_, p, take);
        filled_ += take;
        p += take;
        n -= take;
        if (filled_ < block_.size()) return;
        compress(state_.data(), block_.data(), 1);
        filled_ = 0;
    }
    if (const std::size_t blocks = n / block_.size(); blocks > 0) {
        compress(state_.data(), p, blocks);
        p += blocks * block_.size();
        n -= blocks * block_.size();
    }
    if (n > 0) std::memcpy(block_.data(), p, n);
    filled_ = n;
}

Digest Hasher::finish() {
    Digest digest{};
    if (!native_) {
        crypto_hash_sha256_final(&sodium_, digest.data());
        return digest;
    }
    // The padding: a one bit, zeros, and the length in bits in the last 8
    // bytes of a block.
    const uint64_t bits = length_ * 8;
    block_[filled_++] = 0x80;
    // The length needs bytes 56 to 63. A remainder of 55 bytes is 56 with the marker and still
    // fits; 56 becomes 57 and takes a second block.
    if (filled_ > 56) {
        std::fill(block_.begin() + static_cast<std::ptrdiff_t>(filled_), block_.end(), 0);
        compress(state_.data(), block_.data(), 1);
        filled_ = 0;
    }
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(filled_), block_.begin() + 56, 0);
    for (int i = 0; i < 8; ++i) block_[56 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress(state_.data(), block_.data(), 1);
    for (std::size_t i = 0; i < state_.size(); ++i)
        for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<unsigned char>(state_[i] >> (24 - 8 * b));
    return digest;
}

Digest of(std::string_view bytes) {
    Hasher h;
    h.update(bytes);
    return h.finish();
}

std::string hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace velmont_core::sha256
