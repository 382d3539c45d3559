/*
 * Pins the exact message of the CoreError variants together with the numbers of their kinds. One
 * table holds an error from each factory function beside its text, and a single loop checks both,
 * so the order of the rows matters as much as their content.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

using namespace velmont_core;

TEST(CoreErrorText, EveryVariant) {
    struct Case {
        CoreError err;
        const char* text;
    } cases[] = {
        {CoreError::path_not_found("/x/\xff"), "path not found: /x/\xEF\xBF\xBD"},
        {CoreError::not_a_directory("/f"), "path is not a directory: /f"},
        {CoreError::settings_parse("EOF while parsing an object at line 1 column 1"),
         "failed to parse settings: EOF while parsing an object at line 1 column 1"},
        {CoreError::suite_store_parse("m"), "failed to parse suite store: m"},
        {CoreError::state_parse("m"), "failed to parse workspace state: m"},
        {CoreError::suite_bindings_parse("m"), "failed to parse suite bindings: m"},
        {CoreError::suite_not_found(""), "suite not found: "},
        {CoreError::suite_name_conflict("Web"), "a suite named \"Web\" already exists"},
        {CoreError::invalid_agent("emoji must be at most 16 characters"),
         "invalid agent block: emoji must be at most 16 characters"},
        {CoreError::invalid_skill_ref("r"), "invalid skill reference: r"},
        {CoreError::unknown_provider("p"), "unknown skill source provider: p"},
        {CoreError::skill_cli_missing(),
         "npx (Node.js) was not found on PATH. Install Node 20+ and make sure it loads in your shell startup file "
         "(e.g. nvm/Homebrew in ~/.zshrc), then retry. Config \u2192 quillery \u2192 Check CLI verifies this."},
        {CoreError::skill_search("s"), "quillery search failed: s"},
        {CoreError::usage_store_failed("u"), "usage store failed: u"},
        {CoreError::session_source_unavailable("x"), "session source unavailable: x"},
        {CoreError::io_errno(ENOENT), "No such file or directory (os error 2)"},
        {CoreError::json(json::Error{"trailing characters", json::Position{1, 3}, false}),
         "trailing characters at line 1 column 3"},
        {CoreError::sqlite("database is locked"), "database is locked"},
    };
    int index = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.message(), c.text);
        // Rows must follow the order of the Kind values from 0: path_not_found is 0,
        // not_a_directory 1. A kind inserted midway needs its row at the same place, or the later
        // rows fail.
        EXPECT_EQ(static_cast<int>(c.err.kind()), index++);
    }
}
