#pragma once
// The collector's HTTP/1.1, apart from the sockets: reading one request out
// of the bytes as they arrive, answering it, and the bytes of the answer.
// The collector speaks one request per connection and closes it after the
// answer, so there is no keep-alive and no pipelining.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "usage/post_receipts.hpp"
#include "usage/usage_attribution.hpp"

namespace velmont_deck::usage_collector {

inline constexpr std::string_view token_header = "x-velmont-deck-token";
inline constexpr std::string_view source_tool_header = "x-velmont-deck-source-tool";
inline constexpr std::size_t header_read_size = 1024;
inline constexpr std::size_t max_header_bytes = 16384;
inline constexpr std::size_t max_body_bytes = 262144;
// The tracer script gives up on a post a second after it began (curl's
// --max-time 1.0) and spools it, to be replayed later. The collector
// answers well within that, counted from when it accepted the connection
// (which may wait for a thread to read it), or refuses and stores nothing,
// so that a post it stores is seldom spooled as well; one that still is (a
// client slower than the bound allows for, a connection left in the
// listener's queue) is known by the name the script gave it when the spool
// is replayed (post_receipts.hpp).
inline constexpr std::chrono::milliseconds answer_within{700};

using Deadline = std::chrono::steady_clock::time_point;

struct HttpRequest {
    std::string method;
    // Compared whole: no query string is split off, nothing is decoded.
    std::string path;
    // Names trimmed and lower-cased, values trimmed; a later line replaces
    // an earlier one of the same name.
    std::map<std::string, std::string> headers;
    std::string body;
    // When its connection was accepted: the caller's time runs from about
    // then, however long the connection waited for a thread.
    Deadline accepted{};
};

// Reads one request from the bytes of a connection: first the header block
// in reads of 1,024 bytes (at most 16,384 buffered without its end), then
// exactly the body its content length announces (at most 256 KiB).
class RequestReader {
public:
    enum class State { NeedMore, Done, Failed };

    // How many bytes the next read should ask for.
    std::size_t wanted() const;
    // The bytes of one read; none at all means the peer closed.
    State feed(std::string_view bytes);

    const HttpRequest& request() const { return request_; }
    HttpRequest& request() { return request_; }
    // Why reading failed: "closed", "headers too large", "body too large",
    // "body closed" or "headers are not UTF-8".
    const std::string& error() const { return error_; }

private:
    State fail(std::string why);
    State take_header_block(std::size_t end);

    std::string buffer_;
    bool in_body_ = false;
    std::size_t content_length_ = 0;
    HttpRequest request_;
    std::string error_;
};

struct HttpResponse {
    uint16_t status = 200;
    std::string body;
    bool operator==(const HttpResponse&) const = default;
};

// "HTTP/1.1 202 Accepted\r\ncontent-length: 8\r\nconnection: close\r\n\r\naccepted"
std::string format_response(const HttpResponse& r);

// The token of a request against the server's, in time that does not
// depend on where they first differ.
bool token_matches(const HttpRequest& request, std::string_view token);

// What storing or probing came to: an error text when the store failed.
using StoreOutcome = std::expected<void, std::string>;
// Called once, from any thread.
using StoreDone = std::function<void(StoreOutcome)>;
using Respond = std::function<void(HttpResponse)>;

// The store behind the two routes. Each reports through `done` once, when
// the work is committed or has failed, so that no thread waits for it;
// work that cannot be committed before `due` fails, and leaves nothing.
struct EventStore {
    // Stores one normalised payload of a tool, noting the post's identity
    // (none for a post the tracer script did not name) with it.
    std::function<void(velmont_core::usage_attribution::NormalizedBatch, std::string_view tool, Deadline due,
                       std::optional<velmont_core::post_receipts::PostIdentity> post, StoreDone done)>
        persist;
    // Whether the database takes a write now (without adding a row).
    std::function<void(Deadline due, StoreDone done)> probe;
};

// Answers a request that was read: POST "/events", GET "/health", or 404.
// An event batch that could not be stored within `answer_within` of its
// connection's accept is answered 503, so the tracer script spools it; so is a
// health check while the store takes no write, since the posts would get
// that answer. `respond` is called once, maybe from the store's thread.
void handle_request(const HttpRequest& request, std::string_view token,
                    velmont_core::usage_attribution::AttributionState& attribution, const EventStore& store,
                    Respond respond);

// Any failure to read the request.
HttpResponse bad_request();

}  // namespace velmont_deck::usage_collector
