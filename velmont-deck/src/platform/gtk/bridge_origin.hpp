#pragma once
// Which pages may talk to the native side. The UI is served from
// deck://app/...; only its own HTML pages may call commands, and only they
// may be navigated to.

#include <optional>
#include <string>
#include <string_view>

namespace velmont_deck::gtk::bridge_origin {

inline constexpr std::string_view origin = "deck://app";

// "deck://app/index.html" for "index.html".
std::string page_uri(std::string_view page);

// The embedded file a deck://app URI names ("/index.html"), query and
// fragment dropped; none for any other URI.
std::optional<std::string> asset_path(std::string_view uri);

// True only for an embedded HTML page.
bool may_call_commands(std::string_view uri);

}  // namespace velmont_deck::gtk::bridge_origin
