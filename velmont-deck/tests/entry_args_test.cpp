/*
 * Checks how the process arguments decide between the headless command line and the desktop. An
 * answer without a value means the desktop, while an empty list still means headless, with no
 * command given.
 */
#include "app/entry_args.hpp"

#include <gtest/gtest.h>

using velmont_deck::headless::process_arguments;
using velmont_deck::headless::vdeck_args;
using Args = std::vector<std::string>;

namespace {

TEST(VdeckArgs, ChoosesTheModeFromTheFirstTwoArguments) {
    struct Case {
        Args args;
        std::optional<Args> headless;
    };
    // The file name in the first argument counts whatever its directory, and otherwise the second
    // word must be exactly vdeck. Only one vdeck is taken off, so {"vdeck", "vdeck", "x"} leaves
    // {"vdeck", "x"}.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"/home/u/.velmont-deck/bin/vdeck", "agents", "list"}, Args{"agents", "list"}},
        {{"vdeck"}, Args{}},
        {{"C:/tools/vdeck.exe", "version"}, Args{"version"}},
        {{"./vdeck/", "version"}, Args{"version"}},
        {{"/usr/bin/velmont-deck", "vdeck", "version"}, Args{"version"}},
        {{"velmont-deck", "vdeck"}, Args{}},
        {{"velmont-deck", "--automation", "vdeck", "version"}, std::nullopt},
        {{"vdeck", "vdeck", "x"}, Args{"vdeck", "x"}},
        {{"/usr/bin/VDeck", "version"}, std::nullopt},
        {{"/usr/bin/vdeck.EXE", "version"}, std::nullopt},
        {{"velmont-deck", "Vdeck", "version"}, std::nullopt},
        {{"velmont-deck", " vdeck"}, std::nullopt},
        {{"velmont-deck"}, std::nullopt},
        // No file name: the desktop, even when "vdeck" follows.
        {{"", "vdeck", "version"}, std::nullopt},
        {{"/", "vdeck"}, std::nullopt},
        {{"bin/..", "vdeck"}, std::nullopt},
        {{"vdeck/..", "version"}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(vdeck_args(c.args), c.headless) << shown;
    }
}

TEST(VdeckArgs, ProcessArgumentsReplaceInvalidUtf8) {
    char a0[] = "vdeck";
    char a1[] = "bad\xff";
    char* argv[] = {a0, a1, nullptr};
    // The byte 0xff is no valid UTF-8, so it is replaced by the three bytes of U+FFFD and the rest
    // of the word is kept.
    EXPECT_EQ(process_arguments(2, argv), (Args{"vdeck", "bad\xEF\xBF\xBD"}));
}

}  // namespace
