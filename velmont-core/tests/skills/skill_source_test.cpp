/*
 * Checks the skill directory client and the npx command lines that install skills. Searching is
 * tested without a network: the HTTP GET is passed in as a callable, so a fake one records the
 * requests and supplies the answers, while an environment variable sets the directory's address.
 * Installing is tested first as plain argument lists, then as command objects that are not run,
 * and at last by running a fake npx script that logs its working directory and arguments. The
 * remaining tests cover finding an installed skill on disk, looking up a provider and the JSON
 * form of install events.
 */
#include "skills/skill_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/app_config.hpp"
#include "json/write.hpp"
#include "test_home.hpp"

using namespace velmont_core;
using namespace velmont_core::skill_source;
using vdeck_test::fake_program;
using vdeck_test::home;
using vdeck_test::read_file;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Points the directory at a fixed address for the test's lifetime.
class DirectoryAt {
public:
    explicit DirectoryAt(const char* url) { ::setenv(directory_url_variable, url, 1); }
    // Unsets the variable and does not bring back an earlier value, so two of these objects should
    // not overlap in one test.
    ~DirectoryAt() { ::unsetenv(directory_url_variable); }
};

// A GET that records its requests and answers with one response or failure.
struct FakeGet {
    // By default a successful answer without hits, so a test that looks at the request alone need
    // not set it.
    std::expected<HttpResponse, std::string> answer = HttpResponse{200, R"({"skills":[]})"};
    std::vector<HttpRequest> requests;
    // The callable holds a pointer to this object, which must therefore outlive it and stay where
    // it is. The answer is read when the call is made, not when the callable is created.
    HttpGet get() {
        return [this](const HttpRequest& r) {
            requests.push_back(r);
            return answer;
        };
    }
};

// Turns both outcomes into one string, so that a table can list "ok" next to the error messages.
std::string message_of(const CoreResult<std::vector<SkillSearchHit>>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

// The query is trimmed, then encoded byte by byte, with letters, digits and - . _ ~ left alone. "
// red & blue \n" becomes red%20%26%20blue, with %20 and not + for a space, and the two bytes of
// the accented letter become %C3%A9.
TEST(SkillDirectory, SearchUrlTrimsAndEncodesTheQuery) {
    // The address has a path and a trailing slash: the path must be kept, and the slash must not
    // be doubled before api/search.
    DirectoryAt dir("http://127.0.0.1:9/base/");
    struct Case {
        const char* query;
        uint32_t limit;
        const char* url;
    } cases[] = {
        {"pdf", 30, "http://127.0.0.1:9/base/api/search?q=pdf&limit=30"},
        {"  red & blue \n", 7, "http://127.0.0.1:9/base/api/search?q=red%20%26%20blue&limit=7"},
        {"caf\xc3\xa9", 1, "http://127.0.0.1:9/base/api/search?q=caf%C3%A9&limit=1"},
        {"a-b.c_d~e/f?g", 50, "http://127.0.0.1:9/base/api/search?q=a-b.c_d~e%2Ff%3Fg&limit=50"},
    };
    for (const Case& c : cases) EXPECT_EQ(search_url(c.query, c.limit), c.url) << c.query;
}

TEST(SkillDirectory, TheBuildsAddressServesWhenTheVariableIsUnsetOrEmpty) {
    ::unsetenv(directory_url_variable);
    EXPECT_EQ(directory_url() + "/", std::string(app_config::skills_directory_url()) + "/");
    EXPECT_TRUE(directory_url().starts_with("https://"));
    // The variable is now set but empty, which has to count the same as unset.
    DirectoryAt empty("");
    EXPECT_EQ(directory_url(), std::string(app_config::skills_directory_url()));
}

// The query needs two bytes after trimming, counted as bytes and not as characters: " a " is too
// short, while a single accented letter, two bytes in UTF-8, is sent. A query that is too short is
// a success without hits, not an error. The limit is clamped to 1 through 50, so 0 is sent as 1
// and 500 as 50.
TEST(SkillDirectory, SearchSendsOneBoundedRequest) {
    DirectoryAt dir("http://127.0.0.1:9");
    QuilleryProvider quillery;
    struct Case {
        const char* query;
        uint32_t limit;
        std::optional<std::string> url;  // none: no request
    } cases[] = {
        {" a ", 30, std::nullopt},
        {"", 30, std::nullopt},
        {"ab", 30, "http://127.0.0.1:9/api/search?q=ab&limit=30"},
        {"ab", 0, "http://127.0.0.1:9/api/search?q=ab&limit=1"},
        {"ab", 500, "http://127.0.0.1:9/api/search?q=ab&limit=50"},
        {"\xc3\xa9", 5, "http://127.0.0.1:9/api/search?q=%C3%A9&limit=5"},
    };
    for (const Case& c : cases) {
        // A new fake for each case, so that the request count starts from zero.
        FakeGet fake;
        auto hits = quillery.search(c.query, c.limit, fake.get());
        ASSERT_TRUE(hits) << c.query;
        EXPECT_TRUE(hits->empty());
        if (!c.url) {
            EXPECT_TRUE(fake.requests.empty()) << c.query;
            // Without a request there is no requests[0] to look at below.
            continue;
        }
        // Has to be an ASSERT: the lines below index the first request and must not run when the
        // list is empty.
        ASSERT_EQ(fake.requests.size(), 1u) << c.query;
        EXPECT_EQ(fake.requests[0].url, *c.url);
        EXPECT_EQ(fake.requests[0].user_agent, "velmont-deck");
        EXPECT_EQ(fake.requests[0].time_limit, std::chrono::seconds(15));
    }
}

// Success is any status from 200 to 299: 299 passes and 300 does not. The message for a refused
// status gives the standard reason phrase and leaves the body out. For "not json" the column is 2,
// because the n could still begin null and the o is the first character that does not fit.
TEST(SkillDirectory, SearchFailures) {
    DirectoryAt dir("http://127.0.0.1:9");
    struct Case {
        // The unexpected side stands for a request that got no response at all; a response with an
        // error status is still a value here.
        std::expected<HttpResponse, std::string> answer;
        const char* message;
    } cases[] = {
        {std::unexpected(std::string("Timeout was reached")), "quillery search failed: Timeout was reached"},
        {HttpResponse{404, "missing"}, "quillery search failed: quillery returned 404 Not Found"},
        {HttpResponse{503, ""}, "quillery search failed: quillery returned 503 Service Unavailable"},
        {HttpResponse{299, "{}"}, "ok"},
        {HttpResponse{300, "{}"}, "quillery search failed: quillery returned 300 Multiple Choices"},
        {HttpResponse{200, "not json"},
         "quillery search failed: malformed search response: expected ident at line 1 column 2"},
    };
    for (const Case& c : cases) {
        FakeGet fake;
        fake.answer = c.answer;
        auto hits = QuilleryProvider().search("skills", 10, fake.get());
        EXPECT_EQ(message_of(hits), c.message);
        if (!hits) {
            // A failed transfer, a refused status and a malformed body all come back as the same
            // kind, so just the message tells them apart.
            EXPECT_EQ(hits.error().kind(), CoreError::Kind::SkillSearch);
        }
    }
}

// The id is the one field a hit must have; the others default to an empty string or 0, and unknown
// keys are skipped. A field that is present must still have the right type, so a null name is an
// error and not a default. A repeated key is refused where its second name ends: in
// {"skills":[],"skills":[]} that is column 21.
TEST(SkillDirectory, ReadingTheAnswer) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // the hits as JSON, or the error message
    } cases[] = {
        {"empty object", "{}", "[]"},
        {"empty list", R"({"skills": []} )", "[]"},
        {"hit with only an id", R"({"skills":[{"id":"x"}]})",
         R"([{"id":"x","skillId":"","name":"","source":"","installs":0,"installRef":"","githubUrl":null,"pageUrl":"https://dir.test/x"}])"},
        {"unknown keys skipped", R"({"count":2,"skills":[{"id":"a/b","extra":[1],"installs":12}]})",
         R"([{"id":"a/b","skillId":"","name":"","source":"","installs":12,"installRef":"","githubUrl":null,"pageUrl":"https://dir.test/a/b"}])"},
        {"trailing text", R"({"skills":[]} x)", "quillery search failed: malformed search response: trailing characters at line 1 column 15"},
        {"duplicate skills key", R"({"skills":[],"skills":[]})",
         "quillery search failed: malformed search response: duplicate field `skills` at line 1 column 21"},
        {"duplicate key in a hit", R"({"skills":[{"id":"a","id":"b"}]})",
         "quillery search failed: malformed search response: duplicate field `id` at line 1 column 25"},
        {"hit without id", R"({"skills":[{"name":"n"}]})",
         "quillery search failed: malformed search response: missing field `id` at line 1 column 23"},
        {"negative installs", R"({"skills":[{"id":"a","installs":-1}]})",
         "quillery search failed: malformed search response: invalid value: integer `-1`, expected u32 at line 1 column 34"},
        {"fractional installs", R"({"skills":[{"id":"a","installs":1.5}]})",
         "quillery search failed: malformed search response: invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
        {"null name", R"({"skills":[{"id":"a","name":null}]})",
         "quillery search failed: malformed search response: invalid type: null, expected a string at line 1 column 32"},
        {"skills not a list", R"({"skills":{}})",
         "quillery search failed: malformed search response: invalid type: map, expected a sequence at line 1 column 10"},
    };
    // Parsing also fills in the page address of a hit, so the directory must be set before the
    // first case runs.
    DirectoryAt dir("https://dir.test");
    for (const Case& c : cases) {
        auto hits = parse_search_response(c.body);
        std::string got = hits ? json::write(json::to_value(*hits)).value_or("?") : hits.error().message();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// The GitHub link is made when the source has the owner/repository form, so "solo" and an empty
// source get none. In the page address the slashes of the id stay as separators, unlike in a
// search query, where they become %2F. Other reserved characters are encoded: "a b/c?d#e/.." gives
// a%20b/c%3Fd%23e/..
TEST(SkillDirectory, EnrichingAHit) {
    DirectoryAt dir("https://dir.test");
    struct Case {
        RawSearchHit raw;
        std::optional<std::string> github;
        std::string page;
    } cases[] = {
        {{"acme/tools/pdf", "pdf", "PDF", "acme/tools", 9}, "https://github.com/acme/tools",
         "https://dir.test/acme/tools/pdf"},
        {{"solo", "solo", "Solo", "solo", 0}, std::nullopt, "https://dir.test/solo"},
        {{"a b/c?d#e/..", "", "", "", 0}, std::nullopt, "https://dir.test/a%20b/c%3Fd%23e/.."},
    };
    for (const Case& c : cases) {
        SkillSearchHit hit = enrich_hit(c.raw);
        EXPECT_EQ(hit.id, c.raw.id);
        // The install reference is the source as it came, even when it is empty or has no slash.
        EXPECT_EQ(hit.install_ref, c.raw.source);
        EXPECT_EQ(hit.source, c.raw.source);
        EXPECT_EQ(hit.installs, c.raw.installs);
        EXPECT_EQ(hit.github_url, c.github) << c.raw.id;
        EXPECT_EQ(hit.page_url, c.page);
    }
}

// A reference is two or more parts joined by single slashes, and each part must begin with a
// letter or digit. That shuts out "acme/--help", which a command line could take for an option, as
// well as "acme/../tools". A slug has no slash and does not begin with a hyphen. Neither may hold
// spaces or non-ASCII letters. As one needs a slash and the other forbids it, no text passes as
// both.
TEST(SkillsCommandLine, InstallReferencesAndSlugs) {
    struct Case {
        const char* text;
        bool ref, slug;
    } cases[] = {
        {"acme/tools", true, false},
        {"acme/tools/extra", true, false},
        {"a1/B_2.x-y", true, false},
        {"acme", false, true},
        {"acme/", false, false},
        {"/acme/tools", false, false},
        {"acme//tools", false, false},
        {"acme/../tools", false, false},
        {"acme/./tools", false, false},
        {"acme/tools@main", false, false},
        {"-rf/tools", false, false},
        {"acme/--help", false, false},
        {"acme/.hidden", false, false},
        {"_a/b", false, false},
        {"", false, false},
        {"pdf-tools", false, true},
        {"pdf_tools.beta", false, true},
        {"a-", false, true},
        {"-x", false, false},
        {"pdf tools", false, false},
        {"pdf/tools", true, false},
        {".", false, true},
        {"..", false, true},
        {"caf\xc3\xa9", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_install_ref(c.text), c.ref) << c.text;
        EXPECT_EQ(validate_skill_slug(c.text), c.slug) << c.text;
    }
}

// The first --yes comes before the package name and so belongs to npx itself; the last one is
// passed on to the skills program. The package version is part of the expected text, so changing
// it means changing every list here.
TEST(SkillsCommandLine, ArgumentLists) {
    const std::vector<ToolId> none;
    const std::vector<ToolId> two{ToolId::Claude, ToolId::Cursor};
    // Repeats are passed through as given; the builder does not merge them.
    const std::vector<ToolId> twice{ToolId::Codex, ToolId::Codex};
    struct Case {
        const char* name;
        Args got, expected;
    } cases[] = {
        {"bare install", skills_npx_args("acme/tools", std::nullopt, none),
         {"--yes", "skills@1.5.17", "add", "acme/tools", "--yes"}},
        {"install with a skill and tools", skills_npx_args("acme/tools", "pdf", two),
         {"--yes", "skills@1.5.17", "add", "acme/tools", "--skill", "pdf", "--agent", "claude-code", "--agent", "cursor",
          "--yes"}},
        {"a tool twice", skills_npx_args("acme/tools", std::nullopt, twice),
         {"--yes", "skills@1.5.17", "add", "acme/tools", "--agent", "codex", "--agent", "codex", "--yes"}},
        {"update", skills_update_npx_args("pdf-tools"),
         {"--yes", "skills@1.5.17", "update", "pdf-tools", "--project", "--yes"}},
        {"library install", skills_library_npx_args("acme/tools", "pdf"),
         {"--yes", "skills@1.5.17", "add", "acme/tools", "--skill", "pdf", "--agent", "claude-code", "--copy", "--yes"}},
        {"library install without a skill", skills_library_npx_args("acme/tools", std::nullopt),
         {"--yes", "skills@1.5.17", "add", "acme/tools", "--agent", "claude-code", "--copy", "--yes"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

    // Pins the names passed after --agent, in the order of all_tools. They can differ from the
    // names shown to people: Claude is claude-code here but plain claude in the install output
    // tested below.
    Args agents;
    for (ToolId t : all_tools) agents.emplace_back(agent_name(t));
    EXPECT_EQ(agents, (Args{"codex", "claude-code", "cursor", "openclaw", "openstandard", "kiro", "copilot",
                            "antigravity", "grok"}));
}

// The contents of the argument lists are pinned in the test above, so here it is enough that each
// command carries the list made from the same inputs. The commands are built and inspected, not
// run.
TEST(SkillsCommandLine, BuildersRunNpxWithTheLoginPathAndNoTelemetry) {
    const std::vector<ToolId> tools{ToolId::Grok};
    struct Case {
        child_process::Command command;
        Args args;
    } cases[] = {
        {skills_install_command("acme/tools", "pdf", tools), skills_npx_args("acme/tools", "pdf", tools)},
        {skills_update_command("pdf"), skills_update_npx_args("pdf")},
        {skills_library_install_command("acme/tools", std::nullopt),
         skills_library_npx_args("acme/tools", std::nullopt)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.command.program(), "npx");
        EXPECT_EQ(c.command.arguments(), c.args);
        EXPECT_EQ(c.command.env_value("DISABLE_TELEMETRY"), "1");
        // The tests' login shell reports this PATH (test_main.cpp).
        EXPECT_EQ(c.command.env_value("PATH"), std::getenv("VDECK_TEST_LOGIN_PATH"));
        // The builders leave the working directory unset, so whoever runs the command has to
        // choose it.
        EXPECT_FALSE(c.command.dir());
    }
}

// Finds a folder with exactly the given name that holds SKILL.md as a regular file. A folder of
// that name without the file is no match but is still searched inside. The depth counts the
// skill's own folder: 1/2/3/4/5/6/pdf is at level seven and is found, and one level more is too
// deep.
TEST(SkillsCommandLine, LocatingTheInstalledSkill) {
    struct Case {
        const char* name;
        std::vector<std::string> skill_files;  // SKILL.md files below the root
        std::vector<std::string> folders;      // further empty folders
        std::optional<std::string> found;      // relative to the root
    } cases[] = {
        {"one level", {"pdf/SKILL.md"}, {}, "pdf"},
        {"deep", {".agents/skills/pdf/SKILL.md"}, {}, ".agents/skills/pdf"},
        {"same name without SKILL.md searched inside", {"pdf/pdf/SKILL.md"}, {}, "pdf/pdf"},
        {"name compared exactly", {"PDF/SKILL.md"}, {}, std::nullopt},
        {"never in node_modules", {"node_modules/pdf/SKILL.md"}, {}, std::nullopt},
        {"never in .git", {"x/.git/pdf/SKILL.md"}, {}, std::nullopt},
        {"seven levels", {"1/2/3/4/5/6/pdf/SKILL.md"}, {}, "1/2/3/4/5/6/pdf"},
        {"eight levels", {"1/2/3/4/5/6/7/pdf/SKILL.md"}, {}, std::nullopt},
        {"SKILL.md a folder", {}, {"pdf/SKILL.md"}, std::nullopt},
        {"nothing", {}, {"a/b"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // The case name becomes a folder name, so it must be unique and must not contain a slash.
        fs::path root = home() / c.name;
        fs::create_directories(root);
        for (const auto& f : c.skill_files) write_file(root / f, "---\nname: pdf\n---\n");
        for (const auto& d : c.folders) fs::create_directories(root / d);
        auto found = locate_installed_skill(root, "pdf");
        // The result includes the root, so the relative path from the table is joined to it before
        // comparing.
        EXPECT_EQ(found, c.found ? std::optional(root / *c.found) : std::nullopt) << c.name;
    }
    // A root that does not exist gives no result rather than an error.
    EXPECT_EQ(locate_installed_skill(home() / "no-such-root", "pdf"), std::nullopt);

    // A link to a folder inside the root counts as a folder; one that loops
    // ends the branch.
    fs::path linked = home() / "linked";
    write_file(linked / ".agents" / "skills" / "pdf" / "SKILL.md", "x");
    fs::create_directories(linked / ".claude" / "skills");
    // A relative link is resolved from the folder that holds it: two steps up from .claude/skills
    // is the root, and from there it reaches .agents/skills/pdf.
    fs::create_directory_symlink("../../.agents/skills/pdf", linked / ".claude" / "skills" / "pdf");
    fs::create_directories(linked / "loop");
    // Points back at the root, so a search that follows it without a check would go round again.
    fs::create_directory_symlink(linked, linked / "loop" / "back");
    auto found = locate_installed_skill(linked, "pdf");
    // Either path is right, because the order in which a folder's entries are listed is not
    // specified.
    EXPECT_TRUE(found == linked / ".agents/skills/pdf" || found == linked / ".claude/skills/pdf")
        << found.value_or("(none)");

    // The installer's tree is not trusted: a link out of it, to a skill of
    // the same name or to a folder that holds one, is never taken.
    fs::path staged = home() / "staged";
    write_file(home() / "elsewhere" / "pdf" / "SKILL.md", "x");
    fs::create_directories(staged / "a");
    // Seen through this link, pdf/SKILL.md exists and the name fits, so testing for the file alone
    // would accept it. Where the link leads has to be checked too.
    fs::create_directory_symlink(home() / "elsewhere" / "pdf", staged / "a" / "pdf");
    fs::create_directory_symlink(home() / "elsewhere", staged / "z-link");
    EXPECT_EQ(locate_installed_skill(staged, "pdf"), std::nullopt);
}

// The first script succeeds just when it is called with --version and telemetry is off, so this
// case checks the call as well as the answer. The version is trimmed, and one printed before a
// failing exit is dropped. A failing npx is reported with the same text as a missing one.
TEST(SkillCli, CheckReportsWhatNpxSays) {
    struct Case {
        const char* name;
        std::string script;
        SkillCliStatus expected;
    } cases[] = {
        {"version", "[ \"$1\" = --version ] && [ \"$DISABLE_TELEMETRY\" = 1 ] && printf ' 10.8.2\\n'",
         {true, "10.8.2", "npx is available \u2014 `skills` will be fetched on demand."}},
        {"silent success", "exit 0", {true, std::nullopt, "npx is available \u2014 `skills` will be fetched on demand."}},
        {"failure", "echo 10.8.2; exit 1",
         {false, std::nullopt, "npx (Node.js) was not found on PATH. Install Node 20+ to enable installs."}},
    };
    for (const Case& c : cases) {
        fake_program("npx", "#!/bin/sh\n" + c.script + "\n");
        EXPECT_EQ(QuilleryProvider().cli_check(), c.expected) << c.name;
    }
}

TEST(SkillCli, BlockingProjectInstall) {
    fs::path project = home() / "project";
    fs::create_directories(project);
    fs::path log = home() / "npx.log";
    // Logs the working directory and then one argument per line, and writes to both output
    // streams. The arguments begin with --yes, the package and add, so $4 is the skill reference,
    // and acme/fail picks the failing run.
    fake_program("npx", "#!/bin/sh\nprintf '%s\\n' \"$(pwd)\" \"$@\" > '" + log.string() +
                            "'\necho '  added pdf'\necho ' ' >&2\n[ \"$4\" = acme/fail ] && { echo boom >&2; exit 1; }\nexit 0\n");
    const std::vector<ToolId> tools{ToolId::Claude, ToolId::Cursor};
    QuilleryProvider quillery;

    auto ok = quillery.install(project, "acme/tools", "pdf", tools);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ok);
    // The blank error output is left out. The two spaces before "added" survive because the line
    // with the tools stands in front of them.
    EXPECT_EQ(ok->output, "target tools: claude, cursor\n  added pdf");
    Args logged{project.string()};
    // The log's first line is the project folder, since npx must run there; the arguments follow
    // in order.
    for (const auto& a : skills_npx_args("acme/tools", "pdf", tools)) logged.push_back(a);
    std::string expected_log;
    for (const auto& l : logged) expected_log += l + "\n";
    EXPECT_EQ(read_file(log), expected_log);

    auto failed = quillery.install(project, "acme/fail", std::nullopt, {});
    // An npx that ran and failed is still a value, with ok set to false and its output kept. An
    // error is returned when the install is refused beforehand, as in the table below.
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    // No tools were given, so there is no heading and trimming takes the leading spaces of the
    // first line. The error output is not blank this time, so it is added whole, including its
    // first line with a single space.
    EXPECT_EQ(failed->output, "added pdf\n \nboom");

    struct Refusal {
        fs::path root;
        const char* ref;
        std::optional<std::string> slug;
        const char* message;
    } refusals[] = {
        {project, "acme", std::nullopt, "invalid skill reference: acme"},
        {project, "acme/tools", "-rf", "invalid skill reference: -rf"},
        {home() / "missing", "acme/tools", std::nullopt, "path is not a directory: "},
    };
    for (const Refusal& r : refusals) {
        auto refused = quillery.install(r.root, r.ref, r.slug, tools);
        ASSERT_FALSE(refused) << r.message;
        // Compared by its beginning, because the last message goes on with the path, which differs
        // from run to run.
        EXPECT_TRUE(refused.error().message().starts_with(r.message)) << refused.error().message();
    }
}

// The id is neither trimmed nor folded to lower case, and an unknown one gives an empty result.
TEST(SkillSources, ProviderLookupIsExact) {
    auto quillery = provider_for("quillery");
    ASSERT_TRUE(quillery);
    EXPECT_EQ(quillery->id(), "quillery");
    for (const char* other : {"Quillery", " quillery", "quillery ", "", "github"}) EXPECT_FALSE(provider_for(other)) << other;
}

TEST(SkillInstallEvents, WireForms) {
    EXPECT_EQ(json::write(json::to_value(SkillInstallEvent::line("stderr", "a\r\x1b[0m\"q\""))).value(),
              R"({"kind":"line","stream":"stderr","text":"a\r\u001b[0m\"q\""})");
    // The two flags have different values here, so mixing up their order would show.
    EXPECT_EQ(json::write(json::to_value(SkillInstallEvent::done(false, true))).value(),
              R"({"kind":"done","ok":false,"cancelled":true})");
}
