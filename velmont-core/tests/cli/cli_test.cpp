/*
 * Checks the command line in layers: what parse makes of an argument list, what run_with prints
 * and returns as exit code, and how CliContext::from_env treats a tools catalog it cannot read.
 * The parse cases go through parsed, which flattens a command or an error into one line of text
 * that a table can hold. The CliRun tests share a fixture that saves settings and suites first;
 * run then builds its context from them, so a test that wants broken files must write them before
 * calling it.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "bundle_fixture.hpp"
#include "json/write.hpp"
#include "suites/suite_store.hpp"

using namespace velmont_core;
using namespace velmont_core::cli;
using vdeck_test::home;
using vdeck_test::write_file;
namespace fs = std::filesystem;

namespace {

// "ok <kind> ..." for a parsed command, "<CODE> <exit> <message>" for an error.
std::string parsed(const std::vector<std::string>& args) {
    auto c = parse(args);
    if (!c) return std::string(c.error().code()) + " " + std::to_string(c.error().exit_code()) + " " + c.error().message();
    // Indexed by the number of c->kind, so the order must follow the enumerators of Command::Kind;
    // a new kind needs its text at the same place.
    static const char* kinds[] = {"version", "agents list", "agents show", "bundle", "skills list"};
    std::string out = std::string("ok ") + kinds[static_cast<int>(c->kind)];
    if (!c->id.empty()) out += " " + c->id;
    if (c->kind == Command::Kind::Bundle || c->kind == Command::Kind::SkillsList) out += " " + std::string(wire_name(c->harness));
    for (const auto& w : c->workspaces) out += " " + w.string();
    return out;
}

TEST(CliParse, EveryWordFlagAndFormInItsPlace) {
    const std::string ws = home().string();
    fs::create_directories(home() / "b");
    const std::string ws2 = (home() / "b").string();
    struct Case {
        std::vector<std::string> args;
        std::string result;
    };
    // Several rows pin which error wins: a bad --workspace value is reported before the unknown
    // word nonsense, and --harness=Bogus after agents list is a misplaced flag, not an unsupported
    // harness. A flag that needs a value takes the next argument whatever it looks like, so
    // --harness --json asks for a harness named --json. A repeated --harness keeps the last value,
    // while repeated --workspace values add up in order.
    const std::vector<Case> cases{
        {{}, "INVALID_ARGUMENT 2 Missing command"},
        {{"--json"}, "INVALID_ARGUMENT 2 Missing command"},
        {{"version"}, "ok version"},
        {{"--json", "version"}, "ok version"},
        {{"version", "--json"}, "ok version"},
        {{"version", "now"}, "INVALID_ARGUMENT 2 Unknown command: version now"},
        {{"version", "--harness", "codex"}, "INVALID_ARGUMENT 2 --harness is only valid for bundle and skills list"},
        {{"agents", "list"}, "ok agents list"},
        {{"agents", "list", "--harness=Bogus"}, "INVALID_ARGUMENT 2 --harness is only valid for bundle and skills list"},
        {{"agents", "show"}, "INVALID_ARGUMENT 2 Unknown command: agents show"},
        {{"agents", "show", "dev"}, "ok agents show dev"},
        {{"agents", "show", "a b"}, "INVALID_ARGUMENT 2 Invalid suite id \"a b\""},
        {{"agents", "show", ""}, "INVALID_ARGUMENT 2 Invalid suite id \"\""},
        {{"agents", "show", "a", "b"}, "INVALID_ARGUMENT 2 Unknown command: agents show a b"},
        {{"bundle", "dev"}, "INVALID_ARGUMENT 2 bundle needs --harness <cursor|claude|codex|grok>"},
        {{"bundle", "dev", "--harness", "claude"}, "ok bundle dev claude"},
        {{"bundle", "--harness=codex", "dev"}, "ok bundle dev codex"},
        {{"bundle", "dev", "--harness", "Cursor"},
         "UNSUPPORTED_HARNESS 4 Unsupported harness \"Cursor\" (expected cursor, claude, codex, or grok)"},
        {{"bundle", "dev", "--harness="}, "UNSUPPORTED_HARNESS 4 Unsupported harness \"\" (expected cursor, claude, codex, or grok)"},
        {{"bundle", "dev", "--harness", "grok", "--harness", "cursor"}, "ok bundle dev cursor"},
        {{"bundle", "dev", "--harness", "--json"},
         "UNSUPPORTED_HARNESS 4 Unsupported harness \"--json\" (expected cursor, claude, codex, or grok)"},
        {{"bundle", "../x", "--harness", "codex"}, "INVALID_ARGUMENT 2 Invalid suite id \"../x\""},
        {{"bundle", "dev", "--harness"}, "INVALID_ARGUMENT 2 --harness needs a value"},
        {{"skills", "list"}, "INVALID_ARGUMENT 2 skills list needs --harness <cursor|claude|codex|grok>"},
        {{"skills", "list", "--harness", "grok"}, "ok skills list grok"},
        {{"skills", "list", "--harness", "x"}, "UNSUPPORTED_HARNESS 4 Unsupported harness \"x\" (expected cursor, claude, codex, or grok)"},
        {{"skills", "list", "--harness", "codex", "--workspace", ws, "--workspace=" + ws2},
         "ok skills list codex " + ws + " " + ws2},
        {{"--workspace", "relative", "nonsense"}, "INVALID_ARGUMENT 2 --workspace must be an absolute existing directory"},
        {{"skills", "list", "--harness", "codex", "--workspace", ws + "/missing"},
         "INVALID_ARGUMENT 2 --workspace must be an absolute existing directory"},
        {{"skills", "list", "--workspace"}, "INVALID_ARGUMENT 2 --workspace needs a value"},
        {{"agents", "list", "--workspace", ws}, "INVALID_ARGUMENT 2 --workspace is only valid for skills list"},
        {{"--help"}, "INVALID_ARGUMENT 2 Unknown flag --help"},
        {{"version", "-"}, "INVALID_ARGUMENT 2 Unknown flag -"},
        {{"--json=1", "version"}, "INVALID_ARGUMENT 2 Unknown flag --json=1"},
        {{"--bogus", "--help"}, "INVALID_ARGUMENT 2 Unknown flag --bogus"},
        {{""}, "INVALID_ARGUMENT 2 Unknown command: "},
        {{"Version"}, "INVALID_ARGUMENT 2 Unknown command: Version"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(parsed(c.args), c.result) << shown;
    }
    // The same directory is passed 17 times, so repeats count towards the limit of 16.
    std::vector<std::string> seventeen{"skills", "list", "--harness", "codex"};
    for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), {"--workspace", ws});
    EXPECT_EQ(parsed(seventeen), "INVALID_ARGUMENT 2 --workspace accepts at most 16 directories");
    // Drops one flag with its value: 4 + 17 * 2 = 38 strings become 36, which leaves exactly 16
    // workspaces, the most allowed.
    seventeen.resize(seventeen.size() - 2);
    // rfind from position 0 can match only at the start, which makes it a prefix test here and
    // below.
    EXPECT_EQ(parsed(seventeen).rfind("ok skills list codex", 0), 0u);
}

// gtest builds a new CliRun for each test, so the constructor writes settings and suites again
// even after a test that overwrote them with broken text.
class CliRun : public testing::Test {
protected:
    CliRun() {
        items = vdeck_test::bundle_library();
        Settings s = Settings::defaults();
        s.sources = {SourceConfig{"", "Lib", home() / "lib"}};
        EXPECT_TRUE(s.save());
        SuiteDefinition dev = vdeck_test::bundle_suite(items);
        SuiteDefinition plain;
        plain.id = "plain";
        plain.name = "Plain";
        // The awkward references: odd has no kind before a colon, so no count includes it, and
        // skill:pdf comes twice, the second time with a source of its own, yet counts as one
        // skill.
        plain.capabilities = {{"skill:pdf", std::nullopt}, {"rule:style.md", std::nullopt}, {"odd", std::nullopt},
                              {"skill:pdf", SourceRef{"~/x", "x"}}};
        suite_store::SuiteFile file;
        file.suites = {dev, plain};
        EXPECT_TRUE(SuiteStore(Settings::defaults().resolved_suites_path()).write_file(file));
    }

    // The line printed and the exit code, with a context as the program
    // builds it but with a probe that knows "gh".
    std::pair<std::string, int> run(const std::vector<std::string>& args) {
        std::FILE* out = std::tmpfile();
        int code = run_with(
            args,
            [] {
                // The probe is replaced only in a context that loaded; an error goes back
                // unchanged for run_with to report. The fixed probe keeps the results independent
                // of the tools on the machine.
                auto c = CliContext::from_env();
                if (c) c->is_installed = [](std::string_view id) { return id == "gh"; };
                return c;
            },
            out);
        // C requires repositioning between writing a stream and reading it, and the loop has to
        // begin at the first byte.
        std::rewind(out);
        std::string line;
        for (int ch; (ch = std::fgetc(out)) != EOF;) line.push_back(static_cast<char>(ch));
        std::fclose(out);
        return {line, code};
    }

    std::vector<CapabilityItem> items;
};

TEST_F(CliRun, TheDocumentsOfEachCommand) {
    auto [version, vcode] = run({"version"});
    EXPECT_EQ(version, "{\"appVersion\":\"0.18.0\",\"contract\":1,\"schema\":1}\n");
    EXPECT_EQ(vcode, 0);

    // The version depends on the suite and the library items, so the expected one is computed from
    // the stored suite.
    const std::string plain_version = agent_version::agent_version(
        SuiteStore(Settings::defaults().resolved_suites_path()).get("plain").value().value(), items);
    auto [list, lcode] = run({"agents", "list"});
    EXPECT_EQ(lcode, 0);
    auto doc = json::parse(list);
    ASSERT_TRUE(doc) << list;
    const json::Array& agents = doc->find("agents")->as_array();
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(*json::write(agents[1]),
              R"({"capabilityCounts":{"agent":0,"command":0,"hook":0,"mcp":0,"rule":1,"skill":1},"description":null,)"
              R"("emoji":null,"id":"plain","isAgent":false,"name":"Plain","requiredClis":[],"version":")" +
                  plain_version + R"("})");
    EXPECT_EQ(*json::write(*agents[0].find("capabilityCounts")),
              R"({"agent":1,"command":1,"hook":2,"mcp":3,"rule":2,"skill":3})");
    // The listing keeps the repeated gh, while the bundle's manifest below names each tool once,
    // with whether the probe found it.
    EXPECT_EQ(*json::write(*agents[0].find("requiredClis")), R"(["gh","jq","gh"])");
    EXPECT_EQ(agents[0].find("emoji")->as_string(), "🤖");

    auto [shown, scode] = run({"agents", "show", "plain"});
    EXPECT_EQ(scode, 0);
    auto detail = json::parse(shown);
    ASSERT_TRUE(detail);
    // The ids come out sorted and without repeats: four stored references give three.
    EXPECT_EQ(*json::write(*detail->find("agent")->find("capabilities")), R"(["odd","rule:style.md","skill:pdf"])");
    EXPECT_EQ(shown.rfind("{\"agent\":{\"capabilities\":", 0), 0u);
    EXPECT_TRUE(shown.ends_with("},\"schema\":1}\n")) << shown;

    auto [missing, mcode] = run({"agents", "show", "nope"});
    EXPECT_EQ(missing, "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"No suite with id nope\"},\"schema\":1}\n");
    EXPECT_EQ(mcode, 3);

    auto [bundled, bcode] = run({"bundle", "dev", "--harness", "codex"});
    EXPECT_EQ(bcode, 0) << bundled;
    auto bdoc = json::parse(bundled);
    ASSERT_TRUE(bdoc);
    const json::Value* manifest = bdoc->find("bundle");
    EXPECT_EQ(*json::write(*manifest->find("requiredClis")), R"([{"id":"gh","installed":true},{"id":"jq","installed":false}])");
    // The version folder is read from the manifest itself, so the root must agree with the
    // reported version, whatever that is.
    EXPECT_EQ(manifest->find("root")->as_string(),
              (home() / ".velmont-deck/bundles/dev" / manifest->find("version")->as_string() / "codex").string());
    EXPECT_EQ(bundled.rfind("{\"bundle\":{\"agentId\":\"dev\",\"harness\":\"codex\",\"instructionsFile\":", 0), 0u);
    EXPECT_EQ(run({"bundle", "nope", "--harness", "codex"}).second, 3);

    auto [skills, kcode] = run({"skills", "list", "--harness", "claude"});
    EXPECT_EQ(kcode, 0);
    EXPECT_EQ(skills.rfind("{\"schema\":1,\"skills\":[{\"description\":\"PDF tools\",\"name\":\"pdf\",", 0), 0u) << skills;
}

TEST_F(CliRun, BrokenFilesFailAllButWhatDoesNotReadThem) {
    // Only the suite file is broken at first: agents list needs it and ends with 1, while skills
    // list does not read it and still ends with 0.
    write_file(Settings::defaults().resolved_suites_path(), "{oops");
    auto [agents, acode] = run({"agents", "list"});
    EXPECT_EQ(acode, 1);
    EXPECT_EQ(agents.rfind(R"({"error":{"code":"INTERNAL","message":"failed to parse suite store: )", 0), 0u) << agents;
    EXPECT_EQ(run({"skills", "list", "--harness", "codex"}).second, 0);

    // Both files are broken from here on, and the settings error is the one reported, even by
    // agents list, which failed on the suites a moment ago.
    write_file(Settings::config_path(), "{oops");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"agents", "list"}, {"skills", "list", "--harness", "codex"}, {"bundle", "dev", "--harness", "codex"}}) {
        auto [line, code] = run(args);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(line.rfind(R"({"error":{"code":"INTERNAL","message":"failed to parse settings: )", 0), 0u) << line;
    }
    // version succeeds although the settings do not parse, so its result must not come to depend
    // on loading a context.
    EXPECT_EQ(run({"version"}).second, 0);
}

TEST_F(CliRun, AUserToolsCatalogThatDoesNotReadIsIgnoredWithOneWarning) {
    Settings s = Settings::load().value();
    s.cli_tools_path = "~/tools.json";
    ASSERT_TRUE(s.save());
    struct Case {
        std::string file;  // empty: no file
        std::string warning;
    };
    // A missing file and an empty list are both silent. In the last case the n can only begin
    // null, so the parser gives up at the o in column 2.
    const std::vector<Case> cases{
        {"", ""},
        {"[]", ""},
        {"not json", "vdeck: ignoring CLI tools override: failed to parse settings: malformed CLI tools catalog: "
                     "expected ident at line 1 column 2\n"},
    };
    for (const Case& c : cases) {
        fs::remove(home() / "tools.json");
        if (!c.file.empty()) write_file(home() / "tools.json", c.file);
        std::FILE* warnings = std::tmpfile();
        // Called directly, since run replaces the probe and passes no stream for warnings.
        auto context = CliContext::from_env(warnings);
        ASSERT_TRUE(context);
        std::rewind(warnings);
        std::string text;
        for (int ch; (ch = std::fgetc(warnings)) != EOF;) text.push_back(static_cast<char>(ch));
        std::fclose(warnings);
        EXPECT_EQ(text, c.warning) << c.file;
        EXPECT_FALSE(context->is_installed("not-in-the-catalog"));
    }
}

TEST(CliOutput, AFailedWriteEndsWithOne) {
    // /dev/full opens normally but fails each write for lack of space, so this stream is open in
    // spite of its name.
    std::FILE* closed = std::fopen("/dev/full", "w");
    ASSERT_TRUE(closed);
    // Without a buffer the failure shows at the write itself instead of waiting for a flush.
    // setvbuf has to come before any other use of the stream.
    std::setvbuf(closed, nullptr, _IONBF, 0);
    // With a working stream version gives 0 and the missing command below gives 2; the failed
    // write turns both into 1.
    EXPECT_EQ(run_with({"version"}, [] { return CliContext::from_env(); }, closed), 1);
    EXPECT_EQ(run_with({}, [] { return CliContext::from_env(); }, closed), 1);
    std::fclose(closed);
}

}  // namespace
