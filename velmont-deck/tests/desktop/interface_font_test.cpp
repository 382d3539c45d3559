/*
 * Checks how a GTK font name turns into a quoted CSS family list, using one table of inputs and
 * expected results. Sizes and style words such as Bold Italic drop out, commas separate families,
 * and blank entries between commas vanish.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/gtk/interface_font.hpp"

namespace interface_font = velmont_deck::gtk::interface_font;

TEST(InterfaceFont, GtkFontNamesBecomeCssFamilies) {
    struct Case {
        const char* gtk_font_name;
        // An empty optional means that no family was found, which is a different result from an
        // empty string.
        std::optional<std::string> families;
    };
    const Case cases[] = {
        {"Cantarell 11", "\"Cantarell\""},
        {"Sans 10", "\"Sans\""},
        {"DejaVu Sans Bold Italic 10", "\"DejaVu Sans\""},
        {"Noto Sans,Cantarell 11", "\"Noto Sans\", \"Cantarell\""},
        {"Noto Sans, , Cantarell", "\"Noto Sans\", \"Cantarell\""},
        {"Ubuntu", "\"Ubuntu\""},
        // Whatever a name holds stays inside its CSS string.
        {"My \"Font\" 10", "\"My \\\"Font\\\"\""},
        {"A\\ \"} body { color: red 9", "\"A\\\\ \\\"} body { color: red\""},
        // GTK names no family: the stack stays as it is.
        {"11", std::nullopt},
        {"Bold 11", std::nullopt},
        {"", std::nullopt},
        {" , ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(interface_font::css_families(c.gtk_font_name), c.families) << c.gtk_font_name;
}
