/*
 * Runs a short pass over typed reading, writing and error texts, using one record and one
 * enumeration, with helpers that give `<ok>` or the error.
 */
#include <gtest/gtest.h>

#include "json/read.hpp"
#include "model/ids.hpp"
#include "model/source_ref.hpp"

using namespace velmont_core;
using namespace velmont_core::json;

namespace {

template <class T>
std::string read_error(std::string_view text) {
    auto r = from_text<T>(text);
    return r ? std::string("<ok>") : r.error().text();
}

std::string parse_error(std::string_view text) {
    auto r = parse(text);
    return r ? std::string("<ok>") : r.error().text();
}

}  // namespace

TEST(JsonSmoke, SourceRefRoundTrip) {
    auto r = from_text<SourceRef>(R"({"relHome":"~/x","folder":"x","extra":1})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rel_home, "~/x");
    // The unknown `extra` was dropped on reading, so it does not return.
    EXPECT_EQ(*to_text(*r), R"({"relHome":"~/x","folder":"x"})");
    EXPECT_EQ(read_error<SourceRef>("{}"), "missing field `relHome` at line 1 column 2");
    // Case matters in variant names. Column 7 is the closing quote.
    EXPECT_EQ(read_error<ToolId>(R"("Codex")"),
              "unknown variant `Codex`, expected one of `codex`, `claude`, `cursor`, `openclaw`, `openstandard`, "
              "`kiro`, `copilot`, `antigravity`, `grok` at line 1 column 7");
    EXPECT_EQ(parse_error("{"), "EOF while parsing an object at line 1 column 1");
}
