#include "platform/gtk/bridge_origin.hpp"

#include "platform/gtk/assets.hpp"

namespace velmont_deck::gtk::bridge_origin {

std::string page_uri(std::string_view page) { return std::string(origin) + "/" + std::string(page); }

std::optional<std::string> asset_path(std::string_view uri) {
    // Byte for byte: WebKit hands URIs over normalised, so any other
    // spelling (upper case, user info, a port) is not one of ours.
    const std::string prefix = std::string(origin) + "/";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size() - 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return std::string(rest);
}

bool may_call_commands(std::string_view uri) {
    auto path = asset_path(uri);
    if (!path) return false;
    const assets::Asset* asset = assets::find(*path);
    return asset && asset->mime.starts_with("text/html");
}

}  // namespace velmont_deck::gtk::bridge_origin
