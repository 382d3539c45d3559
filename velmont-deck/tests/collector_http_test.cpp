// The collector's request reading and answering, apart from sockets.

#include "usage_collector/http_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "json/parse.hpp"

namespace {

using namespace velmont_deck::usage_collector;
using velmont_core::usage_attribution::AttributionState;
using velmont_core::post_receipts::PostIdentity;
using velmont_core::usage_attribution::NormalizedBatch;
using State = RequestReader::State;

// Feeds `bytes` in reads of at most the size the reader asks for (or
// `step`, when smaller); an empty chunk at the end stands for the peer
// closing.
State read_all(RequestReader& r, std::string bytes, std::size_t step = SIZE_MAX, bool then_close = false) {
    State s = State::NeedMore;
    std::size_t at = 0;
    // No chunk may be empty inside the loop, because feed reads an empty view as the peer closing.
    // The remaining size is above zero here, so this rests on a non-zero `step` and on wanted()
    // being non-zero while more is needed.
    while (s == State::NeedMore && at < bytes.size()) {
        std::size_t n = std::min({r.wanted(), step, bytes.size() - at});
        s = r.feed(std::string_view(bytes).substr(at, n));
        at += n;
    }
    // A close is only passed on to a reader still waiting; one that is already Done or Failed
    // keeps its state.
    if (s == State::NeedMore && then_close) s = r.feed("");
    return s;
}

// `headers` must be empty or end in \r\n, since the content-length line is joined straight onto
// it.
std::string post(std::string headers, std::string body) {
    return "POST /events HTTP/1.1\r\n" + headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(CollectorRequests, ReadingTheHeaderBlockAndTheBody) {
    {
        RequestReader r;
        // Reads of one byte split the end mark and each line across feeds. The header is sent
        // twice in different case: names are folded to lower case and the later value replaces the
        // earlier, with its leading space trimmed.
        ASSERT_EQ(read_all(r, post("X-Velmont-Deck-Token:  t \r\nx-velmont-deck-token: later\r\n", "{}"), 1),
                  State::Done);
        EXPECT_EQ(r.request().method, "POST");
        EXPECT_EQ(r.request().path, "/events");
        EXPECT_EQ(r.request().headers.at("x-velmont-deck-token"), "later");
        EXPECT_EQ(r.request().body, "{}");
    }
    {
        // 16,384 bytes without the end mark wait for more; one byte more fails.
        RequestReader r;
        // The request line with its \r\n is 16 bytes, so the filler brings the block to exactly
        // 16,384.
        std::string head = "GET / HTTP/1.1\r\n" + std::string(16384 - 16, 'a');
        EXPECT_EQ(read_all(r, head), State::NeedMore);
        EXPECT_EQ(r.feed("b"), State::Failed);
        EXPECT_EQ(r.error(), "headers too large");
    }
    {
        // The end mark in the read that passes the limit is still found.
        RequestReader r;
        // Here 19 bytes come before the filler, which makes 16,382 in all. The four bytes of the
        // end mark then take it to 16,386, so the reader has to look for the mark before it
        // applies the limit.
        std::string head = "GET / HTTP/1.1\r\nx: " + std::string(16384 - 21, 'a');
        EXPECT_EQ(read_all(r, head), State::NeedMore);
        EXPECT_EQ(r.feed("\r\n\r\n"), State::Done);
    }
    // The name matches in any case and with spaces around it. The declared length cuts the body:
    // of "abcdef" only the first 3 bytes are kept.
    for (const char* length : {"Content-Length", "CONTENT-LENGTH", " content-length "}) {
        RequestReader r;
        ASSERT_EQ(read_all(r, std::string("POST /events HTTP/1.1\r\n") + length + ": 3\r\n\r\nabcdef"), State::Done);
        EXPECT_EQ(r.request().body, "abc") << length;
    }
    // A length that does not parse counts as 0, and so does one too big for 64 bits: the request
    // is Done with an empty body instead of failing as too large.
    for (const char* length : {"abc", "-1", "", "99999999999999999999999"}) {
        RequestReader r;
        ASSERT_EQ(read_all(r, std::string("POST /events HTTP/1.1\r\ncontent-length: ") + length + "\r\n\r\nxyz"),
                  State::Done);
        EXPECT_EQ(r.request().body, "") << length;
    }
    {
        RequestReader r;
        // The limit is inclusive: a body of exactly max_body_bytes is read whole.
        ASSERT_EQ(read_all(r, post("", std::string(max_body_bytes, 'x'))), State::Done);
        EXPECT_EQ(r.request().body.size(), max_body_bytes);
    }
    {
        RequestReader r;
        // The declared length alone fails the request, before a body byte arrives. The plus sign
        // has to be parsed as part of the number; were it taken as malformed, the length would be
        // 0 and the state Done.
        EXPECT_EQ(read_all(r, "POST /events HTTP/1.1\r\ncontent-length: +262145\r\n\r\n"), State::Failed);
        EXPECT_EQ(r.error(), "body too large");
    }
    const std::pair<std::string, std::string> cut_short[] = {
        {"POST /events HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc", "body closed"},
        {"GET /health HTTP/1.1\r\nx: y", "closed"},
        {"", "closed"},
    };
    // The error tells a close inside the body from one inside the headers. For the empty request
    // the loop in read_all never runs, so the close is the first thing the reader is fed.
    for (const auto& [bytes, why] : cut_short) {
        RequestReader r;
        EXPECT_EQ(read_all(r, bytes, SIZE_MAX, true), State::Failed) << bytes;
        EXPECT_EQ(r.error(), why) << bytes;
    }
    {
        RequestReader r;
        EXPECT_EQ(read_all(r, "GET /\xff HTTP/1.1\r\n\r\n"), State::Failed);
    }
}

TEST(CollectorRequests, AnswersByRouteTokenBodyAndTool) {
    AttributionState attribution;
    int stored = 0;
    // Captured by reference through `outcome`, so setting it later makes the same store fail.
    bool storing_fails = false;
    auto outcome = [&]() -> StoreOutcome {
        if (storing_fails) return std::unexpected("database is locked");
        return {};
    };
    // The store is given until a little before the tracer script gives up.
    const Deadline accepted = std::chrono::steady_clock::now();
    // Filled by both persist and probe, so it counts health checks as well as posts.
    std::vector<Deadline> dues;
    std::vector<std::optional<PostIdentity>> posts;
    const EventStore store{
        .persist =
            [&](NormalizedBatch, std::string_view tool, Deadline due, std::optional<PostIdentity> post,
                StoreDone done) {
                dues.push_back(due);
                posts.push_back(post);
                if (!storing_fails) stored += tool == "claude";
                // Called before persist returns. `answer` relies on this: its callback writes to a
                // local `response` that is gone once it returns.
                done(outcome());
            },
        .probe =
            [&](Deadline due, StoreDone done) {
                dues.push_back(due);
                done(outcome());
            },
    };
    auto answer = [&](const std::string& bytes) {
        RequestReader r;
        if (read_all(r, bytes, SIZE_MAX, true) != State::Done) return bad_request();
        // Set by hand so that the deadline handed to the store can be compared exactly.
        r.request().accepted = accepted;
        // Status 0 matches no case, so a handler that never answers shows up as a mismatch.
        HttpResponse response{0, "no answer"};
        handle_request(r.request(), "trace-t", attribution, store, [&](HttpResponse a) { response = std::move(a); });
        return response;
    };
    const std::string ok_headers = "x-velmont-deck-token: trace-t\r\nx-velmont-deck-source-tool: claude\r\n";
    struct Case {
        const char* name;
        std::string request;
        HttpResponse response;
    };
    // The cases pin the order of the checks: route, token, JSON, tool. The empty header block has
    // no token yet gets 404, a wrong token with a broken body gets 401, and a broken body without
    // a tool gets "invalid json". Any JSON value will do as a body, even a bare 1.
    const std::vector<Case> cases = {
        {"stored", post(ok_headers, R"({"skill_name": "pdf"})"), {202, "accepted"}},
        {"no token", post("x-velmont-deck-source-tool: claude\r\n", "{}"), {401, "unauthorized"}},
        {"another token and a broken body", post("x-velmont-deck-token: trace-u\r\n", "{"), {401, "unauthorized"}},
        {"a token with spaces around it", post("x-velmont-deck-token:   trace-t  \r\nx-velmont-deck-source-tool: claude\r\n", "1"),
         {202, "accepted"}},
        {"named by the tracer script", post(ok_headers + "x-velmont-deck-post: claude-1700000000-7\r\n", "{}"),
         {202, "accepted"}},
        {"named for another tool", post(ok_headers + "x-velmont-deck-post: codex-1700000000-7\r\n", "{}"),
         {202, "accepted"}},
        {"a broken body before the tool", post("x-velmont-deck-token: trace-t\r\n", "{"), {400, "invalid json"}},
        {"trailing text", post(ok_headers, "{} x"), {400, "invalid json"}},
        {"an empty body", post(ok_headers, ""), {400, "invalid json"}},
        {"a tool it does not serve", post("x-velmont-deck-token: trace-t\r\nx-velmont-deck-source-tool: copilot\r\n", "{}"),
         {400, "unknown source tool"}},
        {"a tool in capitals", post("x-velmont-deck-token: trace-t\r\nx-velmont-deck-source-tool: Codex\r\n", "{}"),
         {400, "unknown source tool"}},
        {"a trailing slash", "POST /events/ HTTP/1.1\r\n" + ok_headers + "\r\n", {404, "not found"}},
        {"a query string", "POST /events?x=1 HTTP/1.1\r\n" + ok_headers + "\r\n", {404, "not found"}},
        {"a lower-case method", "post /events HTTP/1.1\r\n" + ok_headers + "\r\n", {404, "not found"}},
        {"GET on events", "GET /events HTTP/1.1\r\n" + ok_headers + "\r\n", {404, "not found"}},
        {"health without the token", "GET /health HTTP/1.1\r\n\r\n", {401, "unauthorized"}},
        {"health", "GET /health HTTP/1.1\r\nx-velmont-deck-token: trace-t\r\n\r\n", {204, ""}},
        {"an empty header block", "\r\n\r\n", {404, "not found"}},
        {"a cut-off request", "POST /events HTTP/1.1\r\ncontent-length: 5\r\n\r\n{", {400, "bad request"}},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.response) << c.name;
    // Four cases reach persist: "stored", the token with spaces, and the two named posts. A name
    // made for codex but sent as claude is still stored, only without an identity.
    EXPECT_EQ(stored, 4);
    // Those four posts and the one authorised health check make five deadlines.
    EXPECT_EQ(dues, std::vector<Deadline>(5, accepted + answer_within));
    // A post is known by the name its script gave it, with its bytes.
    EXPECT_EQ(posts, (std::vector<std::optional<PostIdentity>>{
                         std::nullopt, std::nullopt,
                         velmont_core::post_receipts::identify("claude-1700000000-7", "claude", "{}"), std::nullopt}));

    // What cannot be stored is refused, so that the tracer spools it, and
    // the health check says so.
    storing_fails = true;
    // The store's own error text stays out of the answer.
    EXPECT_EQ(answer(post(ok_headers, "{}")), (HttpResponse{503, "unavailable"}));
    EXPECT_EQ(answer("GET /health HTTP/1.1\r\nx-velmont-deck-token: trace-t\r\n\r\n"),
              (HttpResponse{503, "unavailable"}));
    // The token is checked before the store is probed, so a failing store does not turn 401 into
    // 503.
    EXPECT_EQ(answer("GET /health HTTP/1.1\r\n\r\n"), (HttpResponse{401, "unauthorized"}));
}

TEST(CollectorRequests, TheBytesOfAnAnswer) {
    const std::string accepted = format_response({202, "accepted"});
    EXPECT_EQ(accepted, "HTTP/1.1 202 Accepted\r\ncontent-length: 8\r\nconnection: close\r\n\r\naccepted");
    EXPECT_EQ(accepted.size(), 71u);
    EXPECT_EQ(format_response({204, ""}), "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    // The 33rd byte is the \r, which proves that the reason phrase ends there.
    EXPECT_EQ(format_response({503, "unavailable"}).substr(0, 33), "HTTP/1.1 503 Service Unavailable\r");
    // A status without a phrase of its own falls back to "OK".
    EXPECT_EQ(format_response({299, ""}).substr(0, 16), "HTTP/1.1 299 OK\r");
}

}  // namespace
