/*
 * Compares quoted text with its expected spelling, then passes it through the real shell to see
 * that it comes back as one argument, character for character.
 */
#include "base/shell_quote.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using velmont_core::shell_quote::quote;

// What /bin/sh makes of the quoted text, as one printf argument.
std::string through_shell(const std::string& quoted) {
    // The brackets show where an argument ends: printf repeats its format, so my hooks left
    // unquoted would print [my][hooks], not [my hooks].
    std::string cmd = "printf '[%s]' " + quoted;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

TEST(ShellQuote, TheShellGetsBackOneArgumentUnchanged) {
    struct Case {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"/home/me/.velmont-deck/hooks", "'/home/me/.velmont-deck/hooks'"},
        {"my hooks", "'my hooks'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"$HOME `id` \\n; rm -rf x", "'$HOME `id` \\n; rm -rf x'"},
        {"", "''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.text), c.quoted);
        EXPECT_EQ(through_shell(quote(c.text)), std::string("[") + c.text + "]") << c.text;
    }
}

}  // namespace
