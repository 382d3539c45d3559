/*
 * Pins down how a post is identified from its name, its tool and its payload. identify yields a
 * pair whose second part is the first number in the name, 1700000000 here, and a change in either
 * number or in a single byte of the payload gives another identity.
 */
#include "usage/post_receipts.hpp"

#include <gtest/gtest.h>

namespace {

using velmont_core::post_receipts::identify;

TEST(PostReceipts, APostIsKnownByTheNameItsScriptGaveItAndItsBytes) {
    const auto post = identify("claude-1700000000-41", "claude", "{}");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->second, 1700000000);
    EXPECT_EQ(identify("claude-1700000000-41", "claude", "{}"), post);
    struct Case {
        const char* name;
        const char* tool;
        const char* payload;
    };
    // Another post, or no name of the script's.
    const Case others[] = {
        {"claude-1700000000-42", "claude", "{}"},
        {"claude-1700000001-41", "claude", "{}"},
        {"claude-1700000000-41", "claude", "{ }"},
    };
    for (const Case& c : others) EXPECT_NE(identify(c.name, c.tool, c.payload), post) << c.name << " " << c.payload;
    // The names miss the form of the good one: a foreign prefix, a part too few or too many, an
    // empty part, a letter among the digits, or twenty nines, which overflow 64 bits.
    const Case unnamed[] = {
        {"codex-1700000000-41", "claude", "{}"},  {"claudex-1700000000-41", "claude", "{}"},
        {"claude-1700000000", "claude", "{}"},    {"claude-1700000000-41-1", "claude", "{}"},
        {"claude--1700000000-41", "claude", "{}"}, {"claude-17000x0000-41", "claude", "{}"},
        {"claude-1700000000-", "claude", "{}"},   {"claude-99999999999999999999-41", "claude", "{}"},
        {"", "", "{}"},
    };
    for (const Case& c : unnamed) EXPECT_EQ(identify(c.name, c.tool, c.payload), std::nullopt) << c.name;
}

}  // namespace
