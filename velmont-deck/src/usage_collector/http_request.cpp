/*
 * Takes one request out of the bytes of a connection, decides its answer and lays out the answer's
 * bytes. `feed` buffers until the blank line that ends the headers, has `take_header_block` parse
 * them and move what follows into the body, and then counts the body against the announced length.
 * `handle_request` checks the route, the token and the payload in that order and answers a refusal
 * itself; otherwise `respond` goes along to the store, whose outcome decides between success and
 * 503.
 */
#include "usage_collector/http_request.hpp"

#include <sodium.h>

#include <limits>
#include <tuple>

#include "base/text_trim.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"

namespace velmont_deck::usage_collector {

namespace core = velmont_core;

namespace {

// The first two words of the request line, split at white space.
std::pair<std::string, std::string> method_and_path(std::string_view line) {
    std::string words[2];
    int n = 0;
    std::size_t start = std::string_view::npos;
    // Runs one step past the end, where `space` stays true, so that a word reaching the end is
    // closed as well: in "GET /health" the step at 11 stores "/health". A word that is missing
    // stays empty.
    for (std::size_t i = 0; i <= line.size() && n < 2;) {
        bool space = true;
        std::size_t len = 1;
        if (i < line.size()) {
            const core::utf8::Decoded d = core::utf8::decode(line, i);
            space = d.ok && core::text_trim::is_white_space(d.cp);
            len = d.len;
        }
        if (space && start != std::string_view::npos) {
            words[n++] = std::string(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    return {std::move(words[0]), std::move(words[1])};
}

// An unsigned decimal with an optional "+"; none for anything else or an
// overflow.
std::optional<uint64_t> decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, since the product could wrap: with `v` at
        // 1844674407370955161 a 5 still fits and gives the largest value, while a 6 is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::string_view reason(uint16_t status) {
    switch (status) {
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

}  // namespace

std::size_t RequestReader::wanted() const {
    if (!in_body_) return header_read_size;
    // Cannot wrap below zero, as `feed` leaves the body no longer than announced. With 10 bytes
    // announced and 4 come along with the headers, the next read asks for 6.
    return content_length_ - request_.body.size();
}

RequestReader::State RequestReader::fail(std::string why) {
    error_ = std::move(why);
    return State::Failed;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
    if (in_body_) {
        if (bytes.empty()) return fail("body closed");
        request_.body.append(bytes);
    } else {
        if (bytes.empty()) return fail("closed");
        buffer_.append(bytes);
        if (buffer_.size() < 4) return State::NeedMore;
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buffer_.size() > max_header_bytes) return fail("headers too large");
            return State::NeedMore;
        }
        // Success comes back as NeedMore and is not returned here: the body may have come whole
        // with the headers, or be announced as empty, and then there is no further read to wait
        // for.
        if (State s = take_header_block(end); s == State::Failed) return s;
    }
    if (request_.body.size() < content_length_) return State::NeedMore;
    // Drops what came beyond the announced length: of 8 bytes for a length of 5, the last 3 go.
    request_.body.resize(content_length_);
    return State::Done;
}

RequestReader::State RequestReader::take_header_block(std::size_t end) {
    const std::string_view block = std::string_view(buffer_).substr(0, end);
    if (!core::utf8::is_valid(block)) return fail("headers are not UTF-8");
    for (std::size_t at = 0, line_no = 0; at <= block.size(); ++line_no) {
        std::size_t next = block.find("\r\n", at);
        std::string_view line = block.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        // One past the end stops the loop after the last line; the size alone would yield another,
        // empty one.
        at = next == std::string_view::npos ? block.size() + 1 : next + 2;
        if (line_no == 0) {
            std::tie(request_.method, request_.path) = method_and_path(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(core::text_trim::trim(line.substr(0, colon)));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        request_.headers[std::move(name)] = std::string(core::text_trim::trim(line.substr(colon + 1)));
    }
    uint64_t length = 0;
    if (auto it = request_.headers.find("content-length"); it != request_.headers.end())
        length = decimal(it->second).value_or(0);
    // Compared in 64 bits, before the cast to `size_t` could shorten it. A length that is absent
    // or no decimal counted as 0 above.
    if (length > max_body_bytes) return fail("body too large");
    content_length_ = static_cast<std::size_t>(length);
    // Copied out before the buffer is cleared; `block` views that buffer too and must not be used
    // afterwards.
    request_.body = buffer_.substr(end + 4);
    buffer_.clear();
    in_body_ = true;
    return State::NeedMore;
}

std::string format_response(const HttpResponse& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason(r.status)) +
                      "\r\ncontent-length: " + std::to_string(r.body.size()) + "\r\nconnection: close\r\n\r\n";
    out += r.body;
    return out;
}

bool token_matches(const HttpRequest& request, std::string_view token) {
    auto it = request.headers.find(std::string(token_header));
    // `sodium_memcmp` reads the same count of bytes from both sides, so the sizes have to agree
    // first.
    if (it == request.headers.end() || it->second.size() != token.size()) return false;
    return token.empty() || sodium_memcmp(it->second.data(), token.data(), token.size()) == 0;
}

HttpResponse bad_request() { return {400, "bad request"}; }

void handle_request(const HttpRequest& request, std::string_view token,
                    core::usage_attribution::AttributionState& attribution, const EventStore& store,
                    Respond respond) {
    // The answer of a store's outcome; `respond` moves along, never copied,
    // so that nothing of the connection stays with the store's thread.
    auto answer_with = [](Respond respond, HttpResponse ok) {
        return [respond = std::move(respond), ok = std::move(ok)](StoreOutcome outcome) mutable {
            // Taken out of the capture, so that the connection is let go of when this call
            // returns, even if the store keeps the callback longer.
            Respond r = std::move(respond);
            r(outcome ? std::move(ok) : HttpResponse{503, "unavailable"});
        };
    };
    // Counted from the accept, not from now: a request that waited 200 ms for a thread leaves the
    // store 500 ms.
    const Deadline due = request.accepted + answer_within;
    if (request.method == "GET" && request.path == "/health") {
        if (!token_matches(request, token)) return respond({401, "unauthorized"});
        return store.probe(due, answer_with(std::move(respond), {204, ""}));
    }
    // An unknown route is 404 whatever its token; the body is parsed only once route and token
    // have passed.
    if (request.method != "POST" || request.path != "/events") return respond({404, "not found"});
    if (!token_matches(request, token)) return respond({401, "unauthorized"});
    auto payload = core::json::parse(request.body);
    if (!payload) return respond({400, "invalid json"});
    auto tool = request.headers.find(std::string(source_tool_header));
    if (tool == request.headers.end() || !core::usage_attribution::is_accepted_tool(tool->second))
        return respond({400, "unknown source tool"});
    std::optional<core::post_receipts::PostIdentity> post;
    if (auto name = request.headers.find(std::string(core::post_receipts::name_header)); name != request.headers.end())
        post = core::post_receipts::identify(name->second, tool->second, request.body);
    auto batch = attribution.normalize(*payload, tool->second, std::nullopt, post);
    // The tool goes as a view into the headers of `request`, so it is good only as long as the
    // caller keeps that request.
    store.persist(std::move(batch), tool->second, due, post, answer_with(std::move(respond), {202, "accepted"}));
}

}  // namespace velmont_deck::usage_collector
