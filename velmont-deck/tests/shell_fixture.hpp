#pragma once
// A shell on the headless platform, and a synchronous way to make a call.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "commands/dispatch.hpp"
#include "json/parse.hpp"
#include "platform/headless/headless_platform.hpp"

namespace vdeck_test {

class ShellFixture : public testing::Test {
protected:
    ShellFixture() {
        auto p = std::make_unique<velmont_deck::platform::HeadlessPlatform>([this](const std::string& line) {
            std::lock_guard lock(lines_mu_);
            printed_.push_back(line);
        });
        platform_ = p.get();
        app_ = std::make_unique<velmont_deck::AppContext>(std::move(p), velmont_deck::PoolSizes{4, 2});
    }

    // `args` is JSON text, parsed as deck-ipc and the web views deliver it.
    velmont_deck::dispatch::Reply call(velmont_deck::dispatch::Dispatcher& d, std::string command,
                                       std::string_view args = "{}", std::string window = "main") {
        auto value = velmont_core::json::parse(args);
        EXPECT_TRUE(value) << "bad test arguments: " << args;
        std::promise<velmont_deck::dispatch::Reply> answer;
        auto reply = answer.get_future();
        d.dispatch({std::move(command), value ? std::move(*value) : velmont_core::json::Value(), std::move(window), {}},
                   [&answer](velmont_deck::dispatch::Reply r) { answer.set_value(std::move(r)); });
        return reply.get();
    }

    std::vector<std::string> printed() {
        std::lock_guard lock(lines_mu_);
        return printed_;
    }

    velmont_deck::platform::HeadlessPlatform* platform_ = nullptr;
    std::unique_ptr<velmont_deck::AppContext> app_;

private:
    std::mutex lines_mu_;
    std::vector<std::string> printed_;
};

inline std::string ok(std::string_view json) { return "ok " + std::string(json); }
inline std::string err(std::string_view json) { return "err " + std::string(json); }
// A reply as one comparable text: "ok <json>" or "err <json>".
inline std::string text(const velmont_deck::dispatch::Reply& r) { return (r.ok ? "ok " : "err ") + r.json; }

}  // namespace vdeck_test
