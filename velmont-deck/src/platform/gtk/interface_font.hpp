#pragma once
// The desktop's interface font in front of the views' own font stack. The
// stack names the interface fonts of other systems first, and WebKit on a
// Linux desktop looks each of them up in vain (8-10 ms apiece in a page's
// first layout); with the family GTK uses for its own widgets in front, the
// first name is found and the rest are never looked up.

#include <optional>
#include <string>
#include <string_view>

namespace velmont_deck::gtk::interface_font {

// The families of a GTK font name ("Cantarell 11", "Noto Sans,Cantarell Bold
// 10") as a CSS family list ("\"Noto Sans\", \"Cantarell\""); none when the
// name gives no family.
std::optional<std::string> css_families(std::string_view gtk_font_name);

// The user style sheet that hands `css_families` to the views' pages: their
// stack reads it from the custom property --desktop-font (families followed
// by a comma), before the page's first layout and outside its
// content-security policy.
std::string style_sheet(std::string_view css_families);

}  // namespace velmont_deck::gtk::interface_font
