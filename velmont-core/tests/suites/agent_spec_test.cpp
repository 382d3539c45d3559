/*
 * Runs a table of agent blocks through agent_spec::validate and compares the error text, with an
 * empty text standing for success. Each row sits on a limit, one step past it, or breaks several
 * rules at once. The rows together pin both the wording and the order of the checks: emoji, then
 * instructions against the tool list, then the ids one by one.
 */
#include "suites/agent_spec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmont_core;

namespace {

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Emoji and instructions stay unset, so only the rules on the tool list can fail.
AgentSpec with_clis(std::vector<std::string> clis) {
    AgentSpec a;
    a.required_clis = std::move(clis);
    return a;
}

TEST(AgentSpec, LimitsAreInclusiveAndTheFirstBrokenOneIsReported) {
    struct Case {
        std::string name;
        AgentSpec spec;
        std::string reason;  // empty: valid
    };
    // Sixteen of these take 64 bytes and still pass, so the emoji limit counts characters, while
    // the instructions limit counts bytes (32 * 1024 = 32768).
    AgentSpec emoji16{repeat("\xF0\x9F\x98\x80", 16), std::nullopt, {}};
    AgentSpec emoji17{repeat("\xF0\x9F\x98\x80", 17), std::nullopt, {}};
    AgentSpec text_max{std::nullopt, std::string(32768, 'x'), {}};
    AgentSpec text_over{std::nullopt, std::string(32769, 'x'), {}};
    AgentSpec everything_wrong{repeat("a", 17), std::string(40000, 'x'), std::vector<std::string>(30, " ")};
    const std::vector<Case> cases{
        {"empty block", AgentSpec{}, ""},
        {"empty texts", AgentSpec{"", "", {}}, ""},
        {"16 four-byte characters", emoji16, ""},
        {"17 characters", emoji17, "emoji must be at most 16 characters"},
        {"32768 bytes", text_max, ""},
        {"32769 bytes", text_over, "instructions must be at most 32 KiB"},
        {"20 tools", with_clis(std::vector<std::string>(20, "gh")), ""},
        {"21 tools, whatever they hold", with_clis(std::vector<std::string>(21, "")), "at most 20 required CLIs are allowed"},
        {"emoji checked first", everything_wrong, "emoji must be at most 16 characters"},
        {"64-character id", with_clis({std::string(64, 'a')}), ""},
        {"65-character id", with_clis({std::string(65, 'a')}), "required CLI id \"" + std::string(65, 'a') + "\" is not a catalog id"},
        {"allowed punctuation", with_clis({"node-20.x_y"}), ""},
        {"empty id", with_clis({"ok", ""}), "required CLI id \"\" is not a catalog id"},
        {"blank in id", with_clis({"my tool"}), "required CLI id \"my tool\" is not a catalog id"},
        {"letter outside ASCII", with_clis({"caf\xC3\xA9"}), "required CLI id \"caf\xC3\xA9\" is not a catalog id"},
        {"first offending id", with_clis({"a b", "c/d"}), "required CLI id \"a b\" is not a catalog id"},
        {"escapes", with_clis({"q\"\\\t\x01"}), "required CLI id \"q\\\"\\\\\\t\\u{1}\" is not a catalog id"},
        {"invisible characters", with_clis({"a\xC2\xA0" "b\xE2\x80\x8B"}), "required CLI id \"a\\u{a0}b\\u{200b}\" is not a catalog id"},
    };
    for (const Case& c : cases) {
        auto r = agent_spec::validate(c.spec);
        EXPECT_EQ(r ? std::string() : r.error(), c.reason) << c.name;
    }
}

}  // namespace
