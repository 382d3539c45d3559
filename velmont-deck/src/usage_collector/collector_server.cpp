#include "usage_collector/collector_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <fcntl.h>

#include <algorithm>
#include <future>

#include "base/text_trim.hpp"

namespace velmont_deck::usage_collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct CollectorServer::Impl {
    using Strand = asio::strand<asio::thread_pool::executor_type>;

    Impl(asio::thread_pool& p, Handler h)
        : pool(p), strand(asio::make_strand(p)), acceptor(strand), slot_freed(strand), handler(std::move(h)) {}

    asio::thread_pool& pool;
    // The acceptor, the count and the timer are only touched on the strand.
    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer slot_freed;
    Handler handler;
    std::size_t active = 0;
    bool stopping = false;
    uint16_t port = 0;
};

namespace {

using Impl = CollectorServer::Impl;

// Asio opens its sockets without it: a child started meanwhile would hold
// the port, or a post's connection, for as long as it runs.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The handler's answer, awaited: the coroutine goes on on its own executor
// whichever thread answers.
template <class Token>
auto async_answer(const CollectorServer::Handler& handler, const HttpRequest& request, Token&& token) {
    return asio::async_initiate<Token, void(HttpResponse)>(
        [&handler, &request](auto completion) {
            auto executor = asio::get_associated_executor(completion);
            auto held = std::make_shared<decltype(completion)>(std::move(completion));
            handler(request, [held = std::move(held), executor](HttpResponse response) mutable {
                // Moved out, so that the respond function kept by whoever
                // answered holds nothing of the connection.
                asio::post(executor, [held = std::move(held), response = std::move(response)]() mutable {
                    (*held)(std::move(response));
                });
            });
        },
        token);
}

asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket, Deadline accepted) {
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(connection_deadline);
    RequestReader reader;
    HttpResponse response;
    std::string chunk;
    for (;;) {
        chunk.assign(reader.wanted(), '\0');
        error_code ec;
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != asio::error::eof) {
            response = bad_request();
            break;
        }
        const auto state = reader.feed(std::string_view(chunk.data(), n));
        if (state == RequestReader::State::NeedMore) continue;
        if (state == RequestReader::State::Done) {
            reader.request().accepted = accepted;
            response = co_await async_answer(self->handler, reader.request(), asio::use_awaitable);
        }
        else
            response = bad_request();
        break;
    }
    const std::string bytes = format_response(response);
    stream.expires_after(connection_deadline);
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    asio::post(self->strand, [self] {
        --self->active;
        self->slot_freed.cancel();
    });
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
        while (self->active >= max_connections && !self->stopping) {
            self->slot_freed.expires_at(asio::steady_timer::time_point::max());
            error_code ec;
            co_await self->slot_freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (self->stopping) co_return;
        error_code ec;
        tcp::socket socket = co_await self->acceptor.async_accept(asio::make_strand(self->pool),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
        // Before the connection waits for a thread to read it: in a burst,
        // the pool's threads may be busy with the posts before it.
        const Deadline accepted = std::chrono::steady_clock::now();
        if (self->stopping || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, say: a short pause rather than a busy loop.
            self->slot_freed.expires_after(std::chrono::milliseconds(50));
            co_await self->slot_freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        close_on_exec(socket.native_handle());
        ++self->active;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(self, std::move(socket), accepted), asio::detached);
    }
}

}  // namespace

std::expected<std::shared_ptr<CollectorServer>, std::string> CollectorServer::start(asio::thread_pool& pool,
                                                                                   uint16_t port, Handler handler) {
    auto impl = std::make_shared<Impl>(pool, std::move(handler));
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    error_code ec;
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) close_on_exec(impl->acceptor.native_handle());
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (ec) return std::unexpected("failed to bind usage collector: " + ec.message());
    impl->acceptor.listen(128, ec);
    if (ec) return std::unexpected("failed to start usage collector: " + ec.message());
    impl->port = impl->acceptor.local_endpoint(ec).port();
    asio::co_spawn(impl->strand, accept_loop(impl), asio::detached);
    return std::shared_ptr<CollectorServer>(new CollectorServer(std::move(impl)));
}

CollectorServer::~CollectorServer() { stop(); }

void CollectorServer::stop() {
    // Waited for, so that the port is free when this returns; bounded, for a
    // pool that no longer runs anything.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(impl_->strand, [impl = impl_, closed] {
        impl->stopping = true;
        error_code ec;
        impl->acceptor.close(ec);
        impl->slot_freed.cancel();
        closed->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
}

uint16_t CollectorServer::port() const { return impl_->port; }

namespace {

struct HealthReply {
    // Whether anything listens there (a connection not refused).
    bool listened = false;
    // The first bytes of the answer, up to `wanted`.
    std::string head;
};

// "GET /health" with `token` at 127.0.0.1 `port`: connect, write and each
// read within 1 s, until `wanted` bytes or the end of the answer.
HealthReply ask_health(uint16_t port, std::string_view token, std::size_t wanted) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(token_header) + ": " +
                                std::string(token) + "\r\nConnection: close\r\n\r\n";
    HealthReply reply;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
            error_code ec;
            stream.socket().open(at.protocol(), ec);
            if (ec) co_return;
            close_on_exec(stream.socket().native_handle());
            stream.expires_after(std::chrono::seconds(1));
            co_await stream.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
            reply.listened = ec != asio::error::connection_refused;
            if (ec) co_return;
            stream.expires_after(std::chrono::seconds(1));
            co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            char answer[256];
            while (!ec && reply.head.size() < wanted) {
                stream.expires_after(std::chrono::seconds(1));
                const std::size_t n = co_await stream.async_read_some(
                    asio::buffer(answer, std::min(sizeof answer, wanted - reply.head.size())),
                    asio::redirect_error(asio::use_awaitable, ec));
                reply.head.append(answer, n);
            }
        },
        asio::detached);
    io.run();
    error_code ec;
    stream.socket().close(ec);
    return reply;
}

}  // namespace

bool probe_collector(uint16_t port, std::string_view token) {
    const std::string_view trimmed = velmont_core::text_trim::trim(token);
    if (trimmed.empty()) return false;
    constexpr std::string_view healthy = "HTTP/1.1 204";
    return ask_health(port, trimmed, healthy.size()).head == healthy;
}

PortHolder port_holder(uint16_t port, std::string_view token) {
    // What a collector started with another token answers, to the byte.
    const std::string refused = format_response({401, "unauthorized"});
    const HealthReply reply = ask_health(port, velmont_core::text_trim::trim(token), refused.size() + 1);
    if (!reply.listened) return PortHolder::Nobody;
    return reply.head == refused ? PortHolder::AnotherCollector : PortHolder::AnotherProgram;
}

}  // namespace velmont_deck::usage_collector
