#include "platform/gtk/bridge_text.hpp"

#include <gtest/gtest.h>

namespace bridge_text = velmont_deck::gtk::bridge_text;

TEST(BridgeText, TakesApartOnlyACallInTheBridgesOwnLayout) {
    struct Case {
        const char* message;
        const char* command;  // null: read whole
        const char* args;
    };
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
