// deck-ipc as a black box: a child process in the test's own HOME.

#include <gtest/gtest.h>

#include <set>

#include "deck_ipc_process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

using velmont_core::Settings;
using vdeck_test::run_deck_ipc;
namespace json = velmont_core::json;
namespace fs = std::filesystem;

namespace {

TEST(DeckIpc, LoadSettingsInAFreshHomeAnswersTheDefaults) {
    auto run = run_deck_ipc("{\"cmd\":\"cmd_load_settings\",\"args\":{}}\n");
    EXPECT_EQ(run.status, 0);
    // The expected line is built with the JSON writer from the default settings, so the answer
    // must match it character for character, key order included. The request carries no id, and
    // the answer then has no id field either.
    EXPECT_EQ(run.lines, std::vector<std::string>{"{\"ok\":" + *json::write(json::to_value(Settings::defaults())) + "}"});
    // Loading answers the defaults without storing them: the settings file must still be missing
    // afterwards.
    EXPECT_FALSE(fs::exists(Settings::config_path()));
}

TEST(DeckIpc, LinesThatAreNoRequestAreAnsweredAndReadingGoesOn) {
    struct Case {
        std::string line;
        std::string answer;  // empty: no answer at all
    };
    // An id of whatever JSON type, null and objects included, is repeated ahead of the error;
    // without one the answer holds only the error. Columns count characters from 1: the unclosed
    // object is 26 characters long, hence column 26.
    const std::vector<Case> cases{
        {"not json", R"({"err":"expected ident at line 1 column 2"})"},
        {R"({"cmd":"cmd_load_settings")", R"({"err":"EOF while parsing an object at line 1 column 26"})"},
        {"[1]", R"({"err":"request is not a JSON object"})"},
        {"", ""},
        {"   \t", ""},
        {R"({"id":7})", R"({"id":7,"err":"request has no \"cmd\""})"},
        {R"({"cmd":5,"id":"a"})", R"({"id":"a","err":"\"cmd\" is not a string"})"},
        {R"({"cmd":"cmd_load_settings","window":1})", R"({"err":"\"window\" is not a string"})"},
        {R"({"cmd":"cmd_load_settings","wait":"no","id":null})", R"({"id":null,"err":"\"wait\" is not a boolean"})"},
        {R"({"cmd":"cmd_load_settings "})", R"({"err":"Command cmd_load_settings  not found"})"},
        {R"({"cmd":"CMD_LOAD_SETTINGS","id":{"n":[1]}})", R"({"id":{"n":[1]},"err":"Command CMD_LOAD_SETTINGS not found"})"},
    };
    std::string input;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        input += c.line + "\n";
        // A blank line adds to the input but not to the expected answers. Of the 11 cases two are
        // blank, so 9 answers are expected, plus one for the last request.
        if (!c.answer.empty()) expected.push_back(c.answer);
    }
    input += R"({"cmd":"cmd_load_settings","id":"last"})";  // no final line feed
    auto run = run_deck_ipc(input);
    EXPECT_EQ(run.status, 0);
    // Stops here on a wrong count, because the loop below indexes run.lines by the positions in
    // expected.
    ASSERT_EQ(run.lines.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.lines[i], expected[i]);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the settings is not compared.
    EXPECT_EQ(run.lines.back().rfind(R"({"id":"last","ok":{"sources":[])", 0), 0u) << run.lines.back();
}

TEST(DeckIpc, RequestsThatDoNotWaitAreAllAnsweredBeforeExit) {
    std::string input;
    // The input is closed right after the last request, so the child meets the end of input while
    // answers may still be due.
    for (int i = 1; i <= 20; ++i)
        input += R"({"cmd":"cmd_load_settings","wait":false,"id":)" + std::to_string(i) + "}\n";
    auto run = run_deck_ipc(input);
    EXPECT_EQ(run.status, 0);
    std::set<int> ids;
    for (const std::string& line : run.lines) {
        auto v = json::parse(line);
        ASSERT_TRUE(v && v->find("ok") && v->find("id")) << line;
        // Collected in a set because the answers may come in another order than the requests.
        ids.insert(static_cast<int>(v->find("id")->as_number().u));
    }
    // Twenty different whole numbers with smallest 1 and largest 20 can only be 1 to 20, so no
    // request went unanswered.
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 20);
}

TEST(DeckIpc, CommandErrorsArriveAsTheErrorObject) {
    vdeck_test::write_file(Settings::config_path(), "{oops");
    auto run = run_deck_ipc(R"({"id":1,"cmd":"cmd_load_settings"})" "\n");
    ASSERT_EQ(run.lines.size(), 1u);
    // Only the start is compared, since the message goes on with the details of the parse failure.
    EXPECT_EQ(run.lines[0].rfind(R"({"id":1,"err":{"code":"manifest_malformed","details":null,"message":"failed to parse settings: )", 0), 0u)
        << run.lines[0];
    // A file that cannot be parsed must stay as it was, not be replaced by defaults.
    EXPECT_EQ(vdeck_test::read_file(Settings::config_path()), "{oops");
}

TEST(DeckIpc, RefusesCommandLineArgumentsOtherThanSetup) {
    // The second case shows that even the accepted option is refused when given twice. A valid
    // request is on the input both times, so the empty output shows that it was not served.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"--setup", "--setup"}}) {
        auto run = run_deck_ipc(R"({"cmd":"cmd_load_settings"})" "\n", {}, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.lines.empty());
    }
}

}  // namespace
