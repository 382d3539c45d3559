/*
 * Checks the two JSON forms of a bundle manifest, the reader that takes the text back, and the
 * harness names. One sparse manifest is written in both forms, then filled out and sent through
 * the writer and the reader to show that it comes back equal. A table of texts marks where the
 * reader gives way, as on absent optional keys and unknown ones, and where it refuses. The last
 * test fixes which names parse to a harness and which mount two harnesses get.
 */
#include "bundles/bundle_manifest.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

using namespace velmont_core;
using namespace velmont_core::bundle;

namespace {

// The sparse case: both optional paths are unset and the server has no command, arguments or
// environment names, so the writers have to decide between null, an empty list and leaving a key
// out.
BundleManifest prompt_manifest() {
    BundleManifest m;
    m.agent_id = "s1";
    m.name = "Demo";
    m.version = "26aae3c30512";
    m.harness = Harness::Codex;
    m.mount = Mount::Prompt;
    m.root = "/b/s1/26aae3c30512/codex";
    m.mcp_servers = {BundleMcpServer{"db", mcp::McpTransport::Http, std::nullopt, {}, {}, std::nullopt}};
    return m;
}

TEST(BundleManifest, FileAndValueFormsKeepTheirKeyOrdersAndOmissions) {
    BundleManifest m = prompt_manifest();
    // The file form has its own key order, agentId first and skipped last. An unset path is
    // written as null and an empty list as [], but inside a server the unset command and the empty
    // args and envNames are left out.
    EXPECT_EQ(manifest_file_text(m).value(),
              "{\n  \"agentId\": \"s1\",\n  \"name\": \"Demo\",\n  \"version\": \"26aae3c30512\",\n"
              "  \"harness\": \"codex\",\n  \"mount\": \"prompt\",\n  \"root\": \"/b/s1/26aae3c30512/codex\",\n"
              "  \"pluginDir\": null,\n  \"instructionsFile\": null,\n  \"skills\": [],\n"
              "  \"mcpServers\": [\n    {\n      \"name\": \"db\",\n      \"transport\": \"http\"\n    }\n  ],\n"
              "  \"requiredClis\": [],\n  \"skipped\": []\n}");
    // The value form sorts its keys by name at both levels, so mcpServers comes before mount. What
    // is null, empty or left out is the same as in the file form.
    EXPECT_EQ(*json::write(manifest_value(m)),
              R"({"agentId":"s1","harness":"codex","instructionsFile":null,"mcpServers":[{"name":"db","transport":"http"}],)"
              R"("mount":"prompt","name":"Demo","pluginDir":null,"requiredClis":[],"root":"/b/s1/26aae3c30512/codex",)"
              R"("skills":[],"skipped":[],"version":"26aae3c30512"})");

    m.harness = Harness::Claude;
    m.mount = Mount::Plugin;
    m.plugin_dir = m.root / "plugin";
    m.instructions_file = m.root / "instructions.md";
    m.skills = {BundleSkill{"pdf", m.root / "plugin/skills/pdf"}};
    m.mcp_servers = {BundleMcpServer{"fs", mcp::McpTransport::Stdio, "npx", {"-y", "srv"}, {"TOKEN"}, std::nullopt}};
    m.required_clis = {RequiredCli{"gh", true}};
    m.skipped = {SkippedCapability{"agent:x.md", "not found"}};
    // Index 3 rests on the sorted order: agentId 0, harness 1, instructionsFile 2, mcpServers 3. A
    // new key that sorts before mcpServers would shift it.
    EXPECT_EQ(*json::write(manifest_value(m).as_object()[3].value),
              R"([{"args":["-y","srv"],"command":"npx","envNames":["TOKEN"],"name":"fs","transport":"stdio"}])");
    // The added newline stands for the one a stored bundle.json ends with, so the reader must
    // accept white space after the object.
    EXPECT_EQ(parse_manifest(manifest_file_text(m).value() + "\n").value(), m);

    // The byte FF cannot occur in UTF-8, so this root has no JSON text and the writer hands back
    // an error.
    m.root = "/b/\xFF";
    EXPECT_FALSE(manifest_file_text(m));
}

TEST(BundleManifest, TheReaderTakesOneObjectOfKnownShape) {
    // Ends in a comma, while the lists below lack the closing brace, so that each case can put its
    // own keys between or after them.
    const std::string head = R"({"agentId":"s1","name":"Demo","version":"v","harness":"codex","mount":"prompt","root":"/r",)";
    const std::string lists = R"("skills":[],"mcpServers":[],"requiredClis":[],"skipped":[])";
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    // The first and third cases are read again by index after the loop, so their places matter.
    // Compare the third and fourth: a missing args reads, a null one does not.
    const std::vector<Case> cases{
        {"without pluginDir and instructionsFile", head + lists + "}", true},
        {"extra keys anywhere", head + R"("x":{"y":[1]},"skills":[{"name":"a","path":"/p","z":null}],"mcpServers":[],)"
                                       R"("requiredClis":[],"skipped":[]})", true},
        {"args missing", head + R"("skills":[],"mcpServers":[{"name":"a","transport":"stdio"}],"requiredClis":[],"skipped":[]})", true},
        {"args null", head + R"("skills":[],"mcpServers":[{"name":"a","transport":"stdio","args":null}],"requiredClis":[],"skipped":[]})", false},
        {"skipped missing", head + R"("skills":[],"mcpServers":[],"requiredClis":[]})", false},
        {"harness Claude", R"({"agentId":"s1","name":"Demo","version":"v","harness":"Claude","mount":"prompt","root":"/r",)" + lists + "}", false},
        {"mount plugins", R"({"agentId":"s1","name":"Demo","version":"v","harness":"codex","mount":"plugins","root":"/r",)" + lists + "}", false},
        {"transport sse", head + R"("skills":[],"mcpServers":[{"name":"a","transport":"sse"}],"requiredClis":[],"skipped":[]})", false},
        {"installed as text", head + R"("skills":[],"mcpServers":[],"requiredClis":[{"id":"gh","installed":"true"}],"skipped":[]})", false},
        {"a key twice", head + R"("name":"Again",)" + lists + "}", false},
        {"text after it", head + lists + "} x", false},
        {"an array", "[]", false},
        // Each entry is a record with its keys, never a list of its values.
        {"a skill as a list", head + R"("skills":[["a","/p"]],"mcpServers":[],"requiredClis":[],"skipped":[]})", false},
        {"a server as a list", head + R"("skills":[],"mcpServers":[["a","stdio",null,[],[],null]],"requiredClis":[],"skipped":[]})", false},
        {"a tool as a list", head + R"("skills":[],"mcpServers":[],"requiredClis":[["gh",true]],"skipped":[]})", false},
        {"a skipped entry as a list", head + R"("skills":[],"mcpServers":[],"requiredClis":[],"skipped":[["c","r"]]})", false},
        {"an empty object", "{}", false},
    };
    for (const Case& c : cases) {
        auto m = parse_manifest(c.text);
        // The error is asked for its text just when there is no value, so a failing case names
        // itself and the reader's reason.
        EXPECT_EQ(m.has_value(), c.reads) << c.name << (m ? "" : ": " + m.error().text());
    }
    auto read = parse_manifest(cases[0].text).value();
    // A missing key reads the same as the null that the writer puts there.
    EXPECT_EQ(read.plugin_dir, std::nullopt);
    EXPECT_EQ(read.instructions_file, std::nullopt);
    EXPECT_TRUE(parse_manifest(cases[2].text).value().mcp_servers[0].args.empty());
}

TEST(BundleManifest, HarnessNamesAreExact) {
    EXPECT_EQ(parse_harness("claude"), Harness::Claude);
    EXPECT_EQ(parse_harness("grok"), Harness::Grok);
    // No trimming, no folding of case and no match on a prefix: cursorx starts with a valid name
    // and is still refused.
    for (const char* text : {"Claude", " claude", "claude ", "", "cursorx"}) EXPECT_EQ(parse_harness(text), std::nullopt) << text;
    EXPECT_EQ(mount_of(Harness::Cursor), Mount::Plugin);
    EXPECT_EQ(mount_of(Harness::Grok), Mount::Prompt);
}

}  // namespace
