// The skills directory search, the npx check and the starred skills,
// through deck-ipc: a loopback server stands in for the directory, scripts
// for npx and the login shell.

#include <gtest/gtest.h>

#include <regex>

#include "deck_ipc_process.hpp"
#include "desktop/loopback_server.hpp"
#include "settings/settings.hpp"
#include "test_home.hpp"

using vdeck_test::fake_program;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::run_deck_ipc;
using vdeck_test::write_file;
using vdeck_test::write_script;
namespace fs = std::filesystem;

namespace {

// Builds one input line for deck-ipc. Both arguments are pasted in unescaped: the query must be
// valid inside a JSON string, and the limit is raw JSON, so "null" sends an explicit null while an
// empty string leaves the key out.
std::string search(const std::string& query, const std::string& limit = "") {
    std::string args = R"({"input":{"provider":"quillery","query":")" + query + "\"";
    if (!limit.empty()) args += R"(,"limit":)" + limit;
    // The three braces close the input, the args and the command; the newline ends the request.
    return R"({"cmd":"cmd_search_skills","args":)" + args + "}}}\n";
}

std::string search_failure(const std::string& message) {
    // The message goes in as it stands, so quotes inside it must already be escaped for JSON, as
    // the wrong-type case below does.
    return R"({"err":{"code":"skill_search","details":null,"message":")" + message + "\"}}";
}

// A login shell that reports `path` and notes each time it is asked.
fs::path login_shell(const fs::path& log, const std::string& path) {
    // The script expects the command to run as its second argument and evaluates it under the
    // given PATH. Each run appends a line to the log, so the log's length is the number of times
    // the shell was started. Both values sit in single quotes and must not contain one.
    return write_script(home() / "login-shell",
                        "#!/bin/sh\necho asked >> '" + log.string() + "'\nPATH='" + path + "'\nexport PATH\neval \"$2\"\n");
}

}  // namespace

TEST(SkillSearch, HitsFromTheDirectory) {
    LoopbackServer server;
    // Answers are keyed by the exact path, so this one is found just when the query was trimmed
    // and its inner space encoded as %20. The second hit leaves out skillId and installs to show
    // their defaults, an empty string and 0.
    server.answer("/api/search?q=pdf%20tools&limit=30",
                  {200, R"({"total":2,"skills":[)"
                        R"({"id":"acme/tools/pdf","skillId":"pdf","name":"PDF tools","source":"acme/tools","installs":1234},)"
                        R"({"id":"solo skill","name":"Solo","source":"solo"}]})"});
    // The limits 0 and 500 sent below must arrive as 1 and 50, the ends of the accepted range.
    server.answer("/api/search?q=pdf&limit=1", {200, R"({"skills":[]})"});
    // A page without a skills key counts as no hits, not as a malformed response.
    server.answer("/api/search?q=pdf&limit=50", {200, R"({})"});
    const std::string base = server.url("");
    auto run = run_deck_ipc(search("  pdf tools ") + search(" a ") + search("pdf", "0") + search("pdf", "500") +
                                search("pdf", "null"),
                            {"VDECK_SKILLS_DIRECTORY_URL=" + base});
    ASSERT_EQ(run.lines.size(), 5u);
    // The last three fields are derived. A source of the form owner/name gives a GitHub address,
    // while "solo" gives null. The page address is the directory's base plus the id, with slashes
    // kept and a space encoded.
    EXPECT_EQ(run.lines[0],
              R"({"ok":[{"id":"acme/tools/pdf","skillId":"pdf","name":"PDF tools","source":"acme/tools","installs":1234,)"
              R"("installRef":"acme/tools","githubUrl":"https://github.com/acme/tools","pageUrl":")" +
                  base + R"(/acme/tools/pdf"},)"
                         R"({"id":"solo skill","skillId":"","name":"Solo","source":"solo","installs":0,"installRef":"solo",)"
                         R"("githubUrl":null,"pageUrl":")" +
                  base + R"(/solo%20skill"}]})");
    // After trimming, " a " is a single character, which gives an empty list without a request.
    EXPECT_EQ(run.lines[1], R"({"ok":[]})");
    EXPECT_EQ(run.lines[2], R"({"ok":[]})");
    EXPECT_EQ(run.lines[3], R"({"ok":[]})");
    // The null limit leads to a path with limit=30 for which the server has no answer, hence the
    // 404. The failure itself shows which limit was used.
    EXPECT_EQ(run.lines[4], R"({"err":{"code":"skill_search","details":null,"message":"quillery search failed: quillery returned 404 Not Found"}})");

    // " a " sent nothing; the null limit is the default one.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> paths;
    for (const auto& r : requests) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/search?q=pdf%20tools&limit=30", "/api/search?q=pdf&limit=1",
                                               "/api/search?q=pdf&limit=50", "/api/search?q=pdf&limit=30"}));
    // The trailing line break pins the whole header value, so a longer User-Agent would fail.
    EXPECT_NE(requests[0].headers.find("User-Agent: velmont-deck\r\n"), std::string::npos) << requests[0].headers;
    EXPECT_EQ(requests[0].method, "GET");
}

TEST(SkillSearch, AnswersThatAreNotAPageOfHits) {
    LoopbackServer server;
    struct Case {
        const char* path;
        LoopbackServer::Answer answer;
        // Columns count characters from 1 up to where parsing stopped. The text {"skills":[ is 11
        // characters long, so its early end is reported at column 11; the repeated name key ends
        // at column 38.
        std::string reply;
    } cases[] = {
        {"/api/search?q=malformed&limit=30", {200, R"({"skills":[)"},
         search_failure("quillery search failed: malformed search response: EOF while parsing a list at line 1 column 11")},
        {"/api/search?q=duplicate&limit=30", {200, R"({"skills":[{"id":"a","name":"x","name":"y"}]})"},
         search_failure("quillery search failed: malformed search response: duplicate field `name` at line 1 column 38")},
        {"/api/search?q=wrongtype&limit=30", {200, R"({"skills":[{"id":"a","installs":"many"}]})"},
         search_failure("quillery search failed: malformed search response: invalid type: string \\\"many\\\", expected u32 at line 1 column 38")},
        {"/api/search?q=noid&limit=30", {200, R"({"skills":[{"name":"x"}]})"},
         search_failure("quillery search failed: malformed search response: missing field `id` at line 1 column 23")},
        {"/api/search?q=down&limit=30", {503, "busy"},
         search_failure("quillery search failed: quillery returned 503 Service Unavailable")},
    };
    std::string input;
    for (const Case& c : cases) {
        server.answer(c.path, c.answer);
        std::string q = c.path;
        // The query is cut out of the expected path, so the two cannot drift apart:
        // "/api/search?q=down&limit=30" first becomes "down&limit=30", then "down". This works
        // because the queries need no encoding.
        q = q.substr(q.find("q=") + 2);
        input += search(q.substr(0, q.find('&')));
    }
    // The provider name is matched with its case: a capital Q is unknown and gets its own error
    // code instead of a search failure.
    input += R"({"cmd":"cmd_search_skills","args":{"input":{"provider":"Quillery","query":"pdf"}}})" "\n";
    auto run = run_deck_ipc(input, {"VDECK_SKILLS_DIRECTORY_URL=" + server.url("")});
    // One reply for each case, plus one for the unknown provider. This must hold before the lines
    // are indexed below.
    ASSERT_EQ(run.lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(run.lines[i], cases[i].reply) << cases[i].path;
    EXPECT_EQ(run.lines.back(),
              R"({"err":{"code":"unknown_provider","details":null,"message":"Unknown skill source provider"}})");
}

TEST(SkillSearch, ADirectoryThatNeverAnswersTimesOut) {
    LoopbackServer server;
    server.answer("/api/search?q=slow&limit=30", {200, "", true});
    // A steady clock keeps a change of the system time from distorting the measurement.
    auto started = std::chrono::steady_clock::now();
    auto run = run_deck_ipc(search("slow"), {"VDECK_SKILLS_DIRECTORY_URL=" + server.url("")});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(run.lines.size(), 1u);
    // The pattern leaves the wording of the timeout open: it accepts "timed out", "Timeout" and
    // "time out", among others.
    EXPECT_TRUE(std::regex_search(run.lines[0], std::regex(R"re("code":"skill_search".*"message":"quillery search failed: .*[Tt]imed? ?out)re")))
        << run.lines[0];
    // The lower bound shows that the search really waited and did not fail at once; the upper one
    // shows that the wait ends. The measured time includes starting and ending the deck-ipc
    // process.
    EXPECT_GE(took, std::chrono::seconds(14));
    EXPECT_LT(took, std::chrono::seconds(40));
}

TEST(SkillSearch, OnlyHttpsOrLoopbackAddressesAreFetched) {
    // The .invalid domain is reserved and does not resolve, so an attempted fetch would fail with
    // a different message from the refusal expected here. The loopback server's plain http address
    // in the other tests is allowed.
    auto run = run_deck_ipc(search("pdf"), {"VDECK_SKILLS_DIRECTORY_URL=http://example.invalid"});
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0],
              search_failure("quillery search failed: refusing to fetch http://example.invalid/api/search?q=pdf&limit=30: "
                             "only https addresses are allowed"));
}

TEST(SkillCliCheck, AsksTheLoginShellOnceAndRunsNpxOnItsPath) {
    const fs::path bin = home() / "login-bin";
    // The version is printed just when DISABLE_TELEMETRY is 1 and --version is the sole argument.
    // Otherwise the chain of tests stops, and the script prints nothing and exits with a failure.
    write_script(bin / "npx", "#!/bin/sh\n[ \"$DISABLE_TELEMETRY\" = 1 ] && [ \"$*\" = --version ] && echo 10.8.2\n");
    const fs::path log = home() / "shell.log";
    // The system folders stay on the path behind the fake one, so ordinary tools can still be
    // found, while the fake npx comes first.
    fs::path shell = login_shell(log, bin.string() + ":/usr/bin:/bin");
    const std::string check = R"({"cmd":"cmd_skill_cli_check","args":{"input":{"provider":"quillery"}}})" "\n";
    // The third request has a space after the provider's name. Unlike a search query, the name is
    // not trimmed, so it is rejected.
    auto run = run_deck_ipc(check + check + R"({"cmd":"cmd_skill_cli_check","args":{"input":{"provider":"quillery "}}})" "\n",
                            {"SHELL=" + shell.string()});
    const std::string available =
        R"({"ok":{"available":true,"version":"10.8.2","message":"npx is available — `skills` will be fetched on demand."}})";
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], available);
    EXPECT_EQ(run.lines[1], available);
    EXPECT_EQ(run.lines[2], R"({"err":{"code":"unknown_provider","details":null,"message":"Unknown skill source provider"}})");
    // A single line for the whole run: the second check reuses the path learned by the first
    // within the same process.
    EXPECT_EQ(read_file(log), "asked\n");
}

TEST(SkillCliCheck, NpxMissingFromTheLoginPath) {
    fs::create_directories(home() / "empty-bin");
    // The empty folder is the entire path, so an npx installed on the test machine cannot be
    // found. The shell script still works there because its own commands are shell builtins.
    fs::path shell = login_shell(home() / "shell.log", (home() / "empty-bin").string());
    auto run = run_deck_ipc(R"({"cmd":"cmd_skill_cli_check","args":{"input":{"provider":"quillery"}}})" "\n",
                            {"SHELL=" + shell.string()});
    ASSERT_EQ(run.lines.size(), 1u);
    // A missing npx is a normal answer with available set to false, not an error reply.
    EXPECT_EQ(run.lines[0],
              R"({"ok":{"available":false,"version":null,"message":"npx (Node.js) was not found on PATH. Install Node 20+ to enable installs."}})");
}

TEST(SkillFavoritesCommands, StarListAndUnstar) {
    // The old starredAt is sent on purpose, to show that the caller's time is replaced when the
    // favorite is stored.
    const std::string add =
        R"({"cmd":"cmd_add_skill_favorite","args":{"favorite":{"provider":"quillery","id":"acme/tools/pdf","slug":"pdf",)"
        R"("name":"PDF","source":"acme/tools","installRef":"acme/tools","starredAt":"1999-01-01T00:00:00Z"}}})" "\n";
    // One process handles the seven requests in order, so each list shows the effect of the
    // requests before it. The last two each lack a required field.
    auto run = run_deck_ipc(R"({"cmd":"cmd_list_skill_favorites"})" "\n" + add +
                            R"({"cmd":"cmd_list_skill_favorites"})" "\n"
                            R"({"cmd":"cmd_remove_skill_favorite","args":{"input":{"provider":"quillery","id":"acme/tools/pdf"}}})" "\n"
                            R"({"cmd":"cmd_list_skill_favorites"})" "\n"
                            R"({"cmd":"cmd_add_skill_favorite","args":{"favorite":{"provider":"quillery","id":"x"}}})" "\n"
                            R"({"cmd":"cmd_remove_skill_favorite","args":{"input":{"id":"x"}}})" "\n");
    ASSERT_EQ(run.lines.size(), 7u);
    EXPECT_EQ(run.lines[0], R"({"ok":{"favorites":[]}})");
    std::smatch stamp;
    // The backslash before the last quote keeps the raw string from ending at the group's closing
    // bracket; the regular expression reads it as a plain quote.
    ASSERT_TRUE(std::regex_search(run.lines[1], stamp, std::regex(R"("starredAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\")")))
        << run.lines[1];
    // The time is taken from the reply because it can't be known beforehand. The two addresses
    // missing from the request are stored as null.
    const std::string stored = R"({"provider":"quillery","id":"acme/tools/pdf","slug":"pdf","name":"PDF","source":"acme/tools",)"
                               R"("installRef":"acme/tools","githubUrl":null,"pageUrl":null,"starredAt":")" +
                               stamp[1].str() + "\"}";
    EXPECT_NE(stamp[1].str(), "1999-01-01T00:00:00Z");
    EXPECT_EQ(run.lines[1], "{\"ok\":" + stored + "}");
    EXPECT_EQ(run.lines[2], R"({"ok":{"favorites":[)" + stored + "]}}");
    EXPECT_EQ(run.lines[3], R"({"ok":null})");
    EXPECT_EQ(run.lines[4], R"({"ok":{"favorites":[]}})");
    // Arguments that do not fit give a plain string as the error, while failures inside a command
    // give an object with a code.
    EXPECT_EQ(run.lines[5], R"({"err":"invalid args `favorite` for command `cmd_add_skill_favorite`: missing field `slug`"})");
    EXPECT_EQ(run.lines[6], R"({"err":"invalid args `input` for command `cmd_remove_skill_favorite`: missing field `provider`"})");
    // Removing the last favorite leaves a file with an empty list, indented by two spaces and
    // without a final newline. The rejected add put nothing into it.
    EXPECT_EQ(read_file(velmont_core::Settings::defaults().resolved_favorites_path()), "{\n  \"favorites\": []\n}");
}

TEST(SkillFavoritesCommands, TheConfiguredFileAndItsFailures) {
    velmont_core::Settings settings = velmont_core::Settings::defaults();
    // The tilde must be expanded to the home, and the stars folder does not exist yet, so the
    // first write has to create it.
    settings.skills.favorites_path = "~/stars/favs";
    ASSERT_TRUE(settings.save());
    const std::string remove =
        R"({"cmd":"cmd_remove_skill_favorite","args":{"input":{"provider":"quillery","id":"x"}}})" "\n";
    // Removing something that was not starred succeeds and still writes the file, which makes it a
    // simple way to see where the favorites go.
    auto first = run_deck_ipc(remove);
    EXPECT_EQ(first.lines, std::vector<std::string>{R"({"ok":null})"});
    EXPECT_EQ(read_file(home() / "stars" / "favs"), "{\n  \"favorites\": []\n}");
    EXPECT_FALSE(fs::exists(velmont_core::Settings::defaults().resolved_favorites_path()));

    // An empty file is not treated like a missing one: it is malformed, for reading and for
    // removing alike.
    write_file(home() / "stars" / "favs", "");
    auto broken = run_deck_ipc(R"({"cmd":"cmd_list_skill_favorites"})" "\n" + remove);
    ASSERT_EQ(broken.lines.size(), 2u);
    const std::string malformed =
        R"({"err":{"code":"state_malformed","details":null,"message":"failed to parse workspace state: EOF while parsing a value at line 1 column 0"}})";
    EXPECT_EQ(broken.lines[0], malformed);
    EXPECT_EQ(broken.lines[1], malformed);
    // The failed removal must leave the file as it was, and not replace it with a new empty list.
    EXPECT_EQ(read_file(home() / "stars" / "favs"), "");

    write_file(velmont_core::Settings::config_path(), "{");
    auto no_settings = run_deck_ipc(R"({"cmd":"cmd_list_skill_favorites"})" "\n");
    ASSERT_EQ(no_settings.lines.size(), 1u);
    // Searching backwards from position 0 can match just at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(no_settings.lines[0].rfind(R"({"err":{"code":"manifest_malformed")", 0), 0u) << no_settings.lines[0];
}
