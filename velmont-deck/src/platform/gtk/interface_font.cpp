#include "platform/gtk/interface_font.hpp"

#include <pango/pango.h>

#include <cstdio>

#include "base/text_trim.hpp"
#include "json/write.hpp"

namespace velmont_deck::gtk::interface_font {

namespace {

// A CSS string: quotes and backslashes escaped, control characters as code
// points, so that no name can end the string or the rule early.
std::string css_string(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%x ", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::optional<std::string> css_families(std::string_view gtk_font_name) {
    // Pango reads the name as GTK does: families, then style words and the size.
    const std::string name = velmont_core::json::lossy_utf8(gtk_font_name);
    PangoFontDescription* description = pango_font_description_from_string(name.c_str());
    std::string families;
    if (pango_font_description_get_set_fields(description) & PANGO_FONT_MASK_FAMILY) {
        std::string_view rest = pango_font_description_get_family(description);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view family = velmont_core::text_trim::trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (family.empty()) continue;
            if (!families.empty()) families += ", ";
            families += css_string(family);
        }
    }
    pango_font_description_free(description);
    if (families.empty()) return std::nullopt;
    return families;
}

std::string style_sheet(std::string_view css_families) {
    return ":root { --desktop-font: " + std::string(css_families) + ", }\n";
}

}  // namespace velmont_deck::gtk::interface_font
