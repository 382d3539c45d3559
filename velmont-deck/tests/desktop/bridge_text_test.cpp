/*
 * Checks the functions that handle bridge messages as text. One splits an invoke message into
 * command and arguments, one splits a keep message into id and text, and the last replaces
 * references to kept texts inside arguments with the texts themselves. The two splitters give no
 * result for a message outside the exact expected layout. The tests use them separately, with a
 * hand-filled map standing for the kept texts.
 */
#include "platform/gtk/bridge_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace bridge_text = velmont_deck::gtk::bridge_text;

TEST(BridgeText, TakesApartOnlyACallInTheBridgesOwnLayout) {
    struct Case {
        const char* message;
        const char* command;  // null: read whole
        const char* args;
    };
    // The layout must match to the character: a space after a colon, swapped keys, a capital in
    // the command or a space before the end gives no result. The arguments are whatever stands
    // between the args key and the final brace, so the third case yields {},"kind":"emit" with its
    // stray key.
    const Case cases[] = {
        {R"({"kind":"invoke","cmd":"cmd_plan","args":{"input":{"items":[]}}})", "cmd_plan", R"({"input":{"items":[]}})"},
        {R"({"kind":"invoke","cmd":"cmd_show_main","args":{}})", "cmd_show_main", "{}"},
        // The arguments are read later: what is not JSON is refused there.
        {R"({"kind":"invoke","cmd":"cmd_x","args":{},"kind":"emit"})", "cmd_x", R"({},"kind":"emit")"},
        {R"({"kind":"invoke","cmd":"cmd_x","args":})", nullptr, nullptr},
        {R"({"kind":"invoke","cmd":"","args":{}})", nullptr, nullptr},
        {R"({"kind":"invoke","cmd":"cmd\"x","args":{}})", nullptr, nullptr},
        {R"({"kind":"invoke","cmd":"Cmd_x","args":{}})", nullptr, nullptr},
        {R"({"kind": "invoke", "cmd": "cmd_x", "args": {}})", nullptr, nullptr},
        {R"({"cmd":"cmd_x","kind":"invoke","args":{}})", nullptr, nullptr},
        {R"({"kind":"emit","event":"x","payload":null})", nullptr, nullptr},
        {R"({"kind":"invoke","cmd":"cmd_x","args":{}} )", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto got = bridge_text::invoke_text(c.message);
        if (!c.command) {
            EXPECT_FALSE(got) << c.message;
            continue;
        }
        ASSERT_TRUE(got) << c.message;
        EXPECT_EQ(got->command, c.command);
        EXPECT_EQ(got->args, c.args);
    }
}

TEST(BridgeText, TakesApartOnlyAKeepInTheBridgesOwnLayout) {
    struct Case {
        const char* message;
        std::uint64_t id;  // with text null: read whole
        const char* text;
    };
    // The id must be plain digits, and the largest 64-bit value is refused although it fits the
    // type. As with calls, key order and the closing brace are fixed, and an empty text is
    // refused.
    const Case cases[] = {
        {R"({"kind":"keep","id":7,"text":[{"id":"skill:a"}]})", 7, R"([{"id":"skill:a"}])"},
        {R"({"kind":"keep","id":18446744073709551615,"text":[]})", 0, nullptr},
        {R"({"kind":"keep","id":,"text":[]})", 0, nullptr},
        {R"({"kind":"keep","id":-1,"text":[]})", 0, nullptr},
        {R"({"kind":"keep","id":1,"text":})", 0, nullptr},
        {R"({"kind":"keep","id":1,"text":[]} )", 0, nullptr},
        {R"({"kind":"keep","text":[],"id":1})", 0, nullptr},
    };
    for (const Case& c : cases) {
        auto got = bridge_text::keep_text(c.message);
        if (!c.text) {
            EXPECT_FALSE(got) << c.message;
            continue;
        }
        ASSERT_TRUE(got) << c.message;
        EXPECT_EQ(got->id, c.id);
        EXPECT_EQ(got->text, c.text);
    }
}

TEST(BridgeText, SplicesEveryKeptTextACallRefersTo) {
    const std::map<std::uint64_t, std::string> kept = {{1, R"([{"id":"skill:a"}])"}, {22, R"({"skill:a":true})"}};
    // Returns a pointer into the map, so kept must outlive the splicing; null tells the splicer
    // that the id is unknown.
    auto find = [&kept](std::uint64_t id) -> const std::string* {
        auto it = kept.find(id);
        return it == kept.end() ? nullptr : &it->second;
    };
    struct Case {
        const char* args;
        const char* spliced;  // null: refused for the text it names
        std::uint64_t missing;
    };
    const Case cases[] = {
        {R"({"input":{"items":{"\ud800kept":1},"map":{"\ud800kept":22},"force":false}})",
         R"({"input":{"items":[{"id":"skill:a"}],"map":{"skill:a":true},"force":false}})", 0},
        {R"({"a":{"\ud800kept":1},"b":{"\ud800kept":1}})", R"({"a":[{"id":"skill:a"}],"b":[{"id":"skill:a"}]})", 0},
        {R"({"items":{"\ud800kept":3}})", nullptr, 3},
        // Only the page's own layout is a reference; the rest is left for the reader.
        {R"({"items":{"\ud800kept":1 }})", R"({"items":{"\ud800kept":1 }})", 0},
        {R"({"items":{"\ud800kept":x},"more":{"\ud800kept":1}})", R"({"items":{"\ud800kept":x},"more":[{"id":"skill:a"}]})", 0},
        {R"({"note":"{\"\\ud800kept\":1}"})", R"({"note":"{\"\\ud800kept\":1}"})", 0},
    };
    for (const Case& c : cases) {
        auto got = bridge_text::with_kept_texts(c.args, find);
        if (!c.spliced) {
            ASSERT_FALSE(got) << c.args;
            // The error value is the id that find did not know, here 3.
            EXPECT_EQ(got.error(), c.missing);
            continue;
        }
        ASSERT_TRUE(got) << c.args;
        EXPECT_EQ(*got, c.spliced);
    }
}
