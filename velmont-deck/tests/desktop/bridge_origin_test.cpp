#include "platform/gtk/bridge_origin.hpp"

#include "platform/gtk/assets.hpp"

#include <gtest/gtest.h>

namespace origin = velmont_deck::gtk::bridge_origin;

TEST(BridgeOrigin, OnlyTheEmbeddedPagesMayCallCommands) {
    struct Case {
        const char* uri;
        bool allowed;
    };
    // A query or fragment does not matter, but the rest is compared as written: %69 is an encoded
    // i, yet %69ndex.html is refused rather than decoded to index.html.
    const Case cases[] = {
        {"deck://app/index.html", true},
        {"deck://app/index.html?window=main#top", true},
        {"deck://app/", false},                         // no page of ours
        {"deck://app/missing.html", false},
        {"deck://app/assets/../index.html", false},     // not a path WebKit hands over
        {"deck://app/%69ndex.html", false},
        {"deck://app.evil/index.html", false},
        {"deck://evil/index.html", false},
        {"deck://app@evil/index.html", false},
        {"deck://app:80/index.html", false},
        {"DECK://app/index.html", false},
        {"https://app/index.html", false},
        {"http://127.0.0.1/index.html", false},
        {"file:///index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(origin::may_call_commands(c.uri), c.allowed) << c.uri;
}

TEST(BridgeOrigin, ScriptsAndStylesAreAssetsButNotPages) {
    // Every embedded non-HTML file is served, yet may not use the bridge.
    bool saw_script = false;
    for (const auto& asset : velmont_deck::gtk::assets::all()) {
        // Asset paths begin with a slash, so the origin is joined to them without one.
        const std::string uri = std::string(origin::origin) + std::string(asset.path);
        EXPECT_EQ(origin::asset_path(uri), std::string(asset.path));
        if (asset.mime.starts_with("text/javascript")) {
            saw_script = true;
            EXPECT_FALSE(origin::may_call_commands(uri)) << uri;
        }
    }
    // Without this, a build with no embedded script would pass without testing any refusal.
    EXPECT_TRUE(saw_script);
    EXPECT_EQ(origin::page_uri("index.html"), "deck://app/index.html");
}
