#pragma once
// The built web UI, embedded at build time (see tools/embed_assets.cpp).

#include <cstddef>
#include <span>
#include <string_view>

namespace velmont_deck::gtk::assets {

struct Asset {
    std::string_view path;  // "/index.html", "/assets/index-<hash>.js"
    std::string_view mime;  // the Content-Type it is served with
    std::span<const unsigned char> bytes;
};

// Every file of the UI build, sorted by path.
std::span<const Asset> all();

// The asset at `path` (starting with "/"), or none.
const Asset* find(std::string_view path);

// The policy every page is served with: nothing but the embedded files and
// the page's own inline script and style (by their hashes).
std::string_view content_security_policy();

}  // namespace velmont_deck::gtk::assets
