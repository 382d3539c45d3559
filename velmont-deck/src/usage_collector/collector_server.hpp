#pragma once
// The collector's sockets: a listener on 127.0.0.1 whose accept loop serves
// each connection as a task of its own (one request, one answer, closed),
// and the health probe a client makes of it. Boost.Beast and Asio stay in
// the one source file behind this header.
//
// A connection gets 10 s to send its request and 10 s to take the answer;
// at most 64 are served at once, and the accept loop waits for a free place
// before it takes the next one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "usage_collector/http_request.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmont_deck::usage_collector {

inline constexpr std::size_t max_connections = 64;
inline constexpr std::chrono::seconds connection_deadline{10};

class CollectorServer {
public:
    // Answers a request through the Respond it is given, once, from any
    // thread; the connection waits for it without holding a thread.
    using Handler = std::function<void(const HttpRequest&, Respond)>;

    // Binds 127.0.0.1 at `port` (address reuse, backlog 128) and starts the
    // accept loop on `pool`, which also runs the connections and `handler`.
    // Fails with "failed to bind usage collector: {error}" or "failed to
    // start usage collector: {error}".
    static std::expected<std::shared_ptr<CollectorServer>, std::string> start(boost::asio::thread_pool& pool,
                                                                              uint16_t port, Handler handler);
    ~CollectorServer();

    // Ends the accept loop and closes the listener before it returns;
    // connections being served finish on their own.
    void stop();
    // The port bound, which for port 0 the system chose.
    uint16_t port() const;

    struct Impl;

private:
    explicit CollectorServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Whether a collector answers 204 to "GET /health" with `token` at
// 127.0.0.1 `port`: connect, write and read each within 1 s. A blank token
// counts as unhealthy without connecting.
bool probe_collector(uint16_t port, std::string_view token);

enum class PortHolder {
    // Nothing listens there.
    Nobody,
    // A collector that refuses `token`: the Velmont Deck of another home
    // or user, whose token is its own.
    AnotherCollector,
    AnotherProgram,
};

// What holds 127.0.0.1 `port`, asked while this process's collector does
// not: the answer to a health check with `token`, within about a second.
PortHolder port_holder(uint16_t port, std::string_view token);

}  // namespace velmont_deck::usage_collector
