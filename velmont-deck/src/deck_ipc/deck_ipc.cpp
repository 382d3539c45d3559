// deck-ipc: the command dispatcher on the headless platform, driven by JSON
// lines. Each input line is one request
//     {"cmd": "...", "args": {...}, "window": "main", "id": ..., "wait": true}
// ("args" defaults to {}, "window" to "main"; "id" is echoed; with "wait":
// false the next line is read at once). Each answer is one line, {"ok": ...}
// or {"err": ...}, with the request's "id" first when it had one. Events and
// channel messages are printed as they are sent, so those a request causes
// come before its answer. Blank lines are skipped; a line that is no request
// is answered {"err": "<reason>"}. At end of input it exits once every
// request has been answered.
//
// With --setup the desktop's set-up step runs first on the headless
// platform's main thread, as the desktop runs it once its event loop is up.
// HTTP requests (the skills directory search) go out over the desktop's own
// libcurl client, so that tests can point them at a loopback server.

#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.hpp"
#include "app/startup.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
#include "http/http_client.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/headless/headless_platform.hpp"

namespace {

namespace json = velmont_core::json;
using velmont_deck::dispatch::Reply;
using velmont_deck::dispatch::Request;

class Output {
public:
    void line(std::string_view text) {
        std::lock_guard lock(mu_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mu_;
};

// Requests started and not yet answered.
class Pending {
public:
    void add() {
        std::lock_guard lock(mu_);
        ++count_;
    }
    void done() {
        std::lock_guard lock(mu_);
        if (--count_ == 0) cv_.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

struct Parsed {
    Request request;
    bool wait = true;
};

struct Refused {
    std::string reason;
};

// The id text of a request that had one; read before anything else can fail.
std::optional<std::string> id_of(const json::Value& line) {
    const json::Value* id = line.find("id");
    if (!id) return std::nullopt;
    return json::write(*id).value_or("null");
}

std::expected<Parsed, Refused> parse_request(const json::Value& line) {
    if (!line.is_object()) return std::unexpected(Refused{"request is not a JSON object"});
    Parsed p;
    const json::Value* cmd = line.find("cmd");
    if (!cmd) return std::unexpected(Refused{"request has no \"cmd\""});
    if (!cmd->is_string()) return std::unexpected(Refused{"\"cmd\" is not a string"});
    p.request.command = cmd->as_string();
    if (const json::Value* args = line.find("args")) p.request.args = *args;
    if (const json::Value* window = line.find("window")) {
        if (!window->is_string()) return std::unexpected(Refused{"\"window\" is not a string"});
        p.request.window = window->as_string();
    }
    if (const json::Value* wait = line.find("wait")) {
        if (!wait->is_bool()) return std::unexpected(Refused{"\"wait\" is not a boolean"});
        p.wait = wait->as_bool();
    }
    return p;
}

std::string answer_line(const std::optional<std::string>& id, bool ok, std::string_view value) {
    std::string out = "{";
    if (id) out += "\"id\":" + *id + ",";
    out += ok ? "\"ok\":" : "\"err\":";
    out += value;
    out += "}";
    return out;
}

std::string text_json(std::string_view text) { return json::write(json::Value(json::lossy_utf8(text))).value_or("null"); }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

int main(int argc, char** argv) {
    bool setup = argc == 2 && std::string_view(argv[1]) == "--setup";
    if (argc > 1 && !setup) {
        std::fprintf(stderr, "usage: %s [--setup] < requests.jsonl\n", argv[0]);
        return 2;
    }
    // A reader that goes away must not end the driver in the middle of a write.
    ::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);

    Output out;
    auto headless = std::make_unique<velmont_deck::platform::HeadlessPlatform>(
        [&out](const std::string& line) { out.line(line); });
    auto& platform = *headless;
    platform.set_http_get(velmont_deck::http_client::platform_get);
    velmont_deck::AppContext app(std::move(headless));
    velmont_deck::dispatch::Dispatcher dispatcher(app, velmont_deck::commands::all());
    Pending pending;
    if (setup) {
        platform.post_main([&app] { velmont_deck::setup_app(app); });
        platform.drain_main();
    }

    std::string text;
    while (std::getline(std::cin, text)) {
        if (blank(text)) continue;
        auto line = json::parse(text);
        if (!line) {
            out.line(answer_line(std::nullopt, false, text_json(line.error().text())));
            continue;
        }
        auto id = line->is_object() ? id_of(*line) : std::nullopt;
        auto parsed = parse_request(*line);
        if (!parsed) {
            out.line(answer_line(id, false, text_json(parsed.error().reason)));
            continue;
        }
        auto answered = std::make_shared<std::promise<void>>();
        auto done = answered->get_future();
        pending.add();
        dispatcher.dispatch(std::move(parsed->request), [&, id, answered](Reply reply) {
            // Main-thread steps the handler posted come out before its answer.
            platform.drain_main();
            out.line(answer_line(id, reply.ok, reply.json));
            pending.done();
            answered->set_value();
        });
        if (parsed->wait) done.wait();
    }
    pending.wait_all();
    return 0;
}
