/*
 * Exercises the path of a call through the dispatcher: a command is found by name, its arguments
 * are read from JSON, its handler runs, and one reply goes to a callback. The fixture registers
 * small t_ commands, each built to show one behaviour, such as a thrown exception, an event, a
 * channel message or a long wait. Handlers run on other threads, so they report to the tests
 * through atomics and a promise held by the fixture. Expected replies are compared as text, which
 * fixes key order and escaping as well as values. The last test needs no dispatcher and checks
 * when a Shared argument is reused between reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/error.hpp"
#include "commands/dispatch.hpp"
#include "ipc/channel.hpp"
#include "ipc/ipc_error.hpp"
#include "ipc/shared_arg.hpp"
#include "json/write.hpp"
#include "model/ids.hpp"
#include "shell_fixture.hpp"

using namespace velmont_deck;
using dispatch::Call;
using velmont_core::CoreError;
using velmont_core::ToolId;
using vdeck_test::err;
using vdeck_test::ok;
using vdeck_test::text;
namespace json = velmont_core::json;

namespace {

struct Pair {
    std::string name;
    uint32_t count = 0;
    std::optional<std::string> note;
};

}  // namespace

namespace velmont_core::json {
// The specialization has to be visible before the first use of Pair as an argument or a result, so
// it stands ahead of the fixture that registers the commands.
template <>
struct Codec<Pair> {
    static Status read(const Value& v, Pair& out, const Ctx& ctx) {
        // The order of these calls is part of the format: a record sent as ["a",2,null] fills
        // name, count and note in that order. The string given to the reader is what error
        // messages name as the expected type.
        return RecordReader(v, ctx, "struct Pair")
            .required("name", out.name)
            .required("count", out.count)
            .optional("note", out.note)
            .finish();
    }
    static Value write(const Pair& p) {
        Value o = Value::object();
        o.push("name", p.name);
        o.push("count", p.count);
        // An empty note is written as null and not left out, so {"name":"a","count":2} comes back
        // with "note":null at its end.
        o.push("note", to_value(p.note));
        return o;
    }
};
}  // namespace velmont_core::json

namespace {

platform::WindowConfig window_config(std::string label) {
    platform::WindowConfig config;
    config.label = std::move(label);
    return config;
}

class DispatchTest : public vdeck_test::ShellFixture {
protected:
    // dispatcher_ is declared before the counters and the promise, so table() runs before they are
    // initialised. It may capture this for later use in the handlers, but must not read those
    // members itself.
    DispatchTest() : dispatcher_(*app_, table()) {}

    dispatch::CommandTable table() {
        dispatch::CommandTable t;
        // The names after the handler match its parameters after Call by position, so this record
        // is looked up under the key "input".
        t.add("t_pair", [](const Call&, Pair input) -> IpcResult<Pair> { return input; }, "input");
        t.add(
            "t_two",
            [](const Call&, std::string first, uint32_t second, std::optional<ToolId> tool) -> IpcResult<json::Value> {
                // The three arguments come back in one array, which lets the reply show how each
                // was read. An absent tool becomes null, as in ["f",3,null].
                json::Value a = json::Value::array();
                a.push_back(first);
                a.push_back(second);
                a.push_back(json::to_value(tool));
                return a;
            },
            "first", "second", "tool");
        t.add("t_none", [this](const Call&) -> IpcResult<void> {
            // The count tells a test whether a handler ran at all, which the reply alone would not
            // prove.
            ++runs_;
            return {};
        });
        t.add("t_window", [](const Call& c) -> IpcResult<std::string> { return c.window(); });
        // The byte 0xff cannot occur in UTF-8, so the handler succeeds and the failure comes when
        // its result is written as JSON.
        t.add("t_bad_utf8", [](const Call&) -> IpcResult<std::string> { return std::string("a\xff"); });
        t.add("t_throw", [](const Call&) -> IpcResult<void> { throw std::runtime_error("boom"); });
        t.add("t_emit", [](const Call& c) -> IpcResult<void> {
            // An event sent without a payload reaches the windows with a null one, while the
            // second event carries an object. The pair is sent in a fixed order that the test
            // checks.
            c.app().emit("sources-changed");
            json::Value p = json::Value::object();
            p.push("kind", "created");
            p.push("suiteId", "s1");
            c.app().emit("suite-store-changed", p);
            return {};
        });
        t.add(
            "t_channel",
            [](const Call&, Channel on_event) -> IpcResult<uint32_t> {
                // Both messages are sent before the handler returns, so they are expected to have
                // arrived by the time the test has its reply.
                for (int n : {1, 2}) {
                    json::Value m = json::Value::object();
                    m.push("n", n);
                    on_event.send(m);
                }
                return on_event.id();
            },
            "onEvent");
        t.add(
            "t_echo",
            [this](const Call&, json::Value v) -> IpcResult<json::Value> {
                int now = ++running_;
                int seen = peak_.load();
                // This raises the peak without a lock. A failed exchange loads the current peak
                // into seen, and the loop tries again only while now is still greater. With now at
                // 3 and seen at 2, another thread may store 4 first; the exchange fails, seen
                // becomes 4, and the loop ends with the 4 kept.
                while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                }
                // The pause keeps a call counted as running long enough for others to overlap with
                // it. Without it, calls could finish so fast that the peak stayed at 1.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running_;
                return v;
            },
            "v");
        // The time limit turns a release that never comes into an error reply, where an endless
        // wait would hang the test run. The same handler is registered both as an ordinary and as
        // a blocking command, so the tests can compare how the two kinds are run.
        auto wait_for_release = [this](const Call&) -> IpcResult<void> {
            if (released_.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
                return std::unexpected(IpcError("test", "never released"));
            return {};
        };
        t.add("t_wait", wait_for_release);
        t.add_blocking("t_blocking_wait", wait_for_release);
        t.add_blocking("t_blocking_throw", [](const Call&) -> IpcResult<void> { throw std::runtime_error("boom"); });
        t.add(
            "t_core",
            [](const Call&, uint32_t index) -> IpcResult<void> {
                // The index picks an entry of core_errors(), and at() throws for one past the end
                // instead of reading beyond the list.
                return std::unexpected(IpcError::from(core_errors().at(index)));
            },
            "index");
        return t;
    }

    // The position of an entry matters: the test's list of codes runs parallel to this one, and
    // two checks use the indexes 7 and 15 directly. A new error belongs at the same place in both
    // lists. The handler and the test read one shared list, so the expected messages come from the
    // very errors that were sent.
    static const std::vector<CoreError>& core_errors() {
        static const std::vector<CoreError> errors{
            CoreError::path_not_found("/x/y"),
            CoreError::not_a_directory("/x/f"),
            CoreError::settings_parse("expected value at line 1 column 1"),
            CoreError::suite_store_parse("trailing characters at line 2 column 1"),
            CoreError::state_parse("missing field `targets` at line 1 column 2"),
            CoreError::suite_bindings_parse("missing field `suiteId` at line 1 column 33"),
            CoreError::suite_not_found("s1"),
            CoreError::suite_name_conflict("Daily \"work\""),
            CoreError::invalid_agent("empty name"),
            CoreError::invalid_skill_ref("a/b@"),
            CoreError::unknown_provider("elsewhere"),
            CoreError::skill_cli_missing(),
            CoreError::skill_search("status 503"),
            CoreError::usage_store_failed("disk I/O error"),
            CoreError::session_source_unavailable("gone"),
            CoreError::io_errno(ENOENT),
            CoreError::json(json::Error{"key must be a string", json::Position{3, 4}}),
            CoreError::sqlite("database is locked"),
        };
        return errors;
    }

    dispatch::Dispatcher dispatcher_;
    std::atomic<int> runs_{0};
    std::atomic<int> running_{0};
    std::atomic<int> peak_{0};
    // A promise can be kept only once, and a second set_value throws, so each test releases the
    // waiting handlers a single time.
    std::promise<void> release_;
    // A shared future lets many handlers wait for the one release. It is made from release_, so it
    // has to be declared after it.
    std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(DispatchTest, UnknownNamesAreRejectedWithoutRunningAHandler) {
    // The names differ from t_none by a space, by case or by a missing letter, so any trimming or
    // case folding in the lookup would show up here.
    for (std::string name : {"t_none ", "T_NONE", " t_none", "t_non", "cmd_nothing", ""}) {
        bool answered = false;
        dispatch::Reply reply;
        // The callback writes to plain locals that are checked as soon as dispatch returns, so an
        // unknown name must be answered before that return, not later on a handler's thread.
        bool handled = dispatcher_.dispatch({name, json::Value::object(), "main", {}}, [&](dispatch::Reply r) {
            answered = true;
            reply = std::move(r);
        });
        EXPECT_FALSE(handled) << name;
        ASSERT_TRUE(answered) << name;
        EXPECT_EQ(text(reply), err("\"Command " + name + " not found\""));
    }
    EXPECT_EQ(runs_, 0);
    // The correct name then raises the count to 1, which shows that the zero above was a real
    // refusal and not a handler that fails to count.
    EXPECT_EQ(text(call(dispatcher_, "t_none")), ok("null"));
    EXPECT_EQ(runs_, 1);
}

TEST_F(DispatchTest, ArgumentsAreReadByTheFrameRule) {
    struct Case {
        const char* command;
        const char* args;
        std::string reply;
    };
    const std::vector<Case> cases{
        // Named keys; the result in declared key order.
        {"t_pair", R"({"input":{"count":2,"name":"a"}})", ok(R"({"name":"a","count":2,"note":null})")},
        // A record as an array of its fields in declared order.
        {"t_pair", R"({"input":["a",2,null]})", ok(R"({"name":"a","count":2,"note":null})")},
        {"t_pair", R"({"input":["a",2,"n"]})", ok(R"({"name":"a","count":2,"note":"n"})")},
        // Extra keys are ignored, at the top and inside a record.
        {"t_pair", R"({"extra":1,"input":{"name":"a","count":2,"zzz":[true]}})",
         ok(R"({"name":"a","count":2,"note":null})")},
        // A repeated top-level key counts once, with its last value...
        {"t_pair", R"({"input":{"name":"a","count":1},"input":{"name":"b","count":2}})",
         ok(R"({"name":"b","count":2,"note":null})")},
        // ...while a record's reader refuses a repeated known field.
        {"t_pair", R"({"input":{"name":"a","name":"b","count":1}})",
         err(R"("invalid args `input` for command `t_pair`: duplicate field `name`")")},
        // Missing keys, including an argument object that is no object.
        {"t_pair", "{}", err(R"("command t_pair missing required key input")")},
        {"t_pair", "[1]", err(R"("command t_pair missing required key input")")},
        {"t_pair", "null", err(R"("command t_pair missing required key input")")},
        // Wrong shapes carry the reader's message, without a position.
        {"t_pair", R"({"input":5})", err(R"("invalid args `input` for command `t_pair`: invalid type: integer `5`, expected struct Pair")")},
        {"t_pair", R"({"input":{"name":"a"}})", err(R"("invalid args `input` for command `t_pair`: missing field `count`")")},
        {"t_pair", R"({"input":{"name":"a","count":-1}})",
         err(R"("invalid args `input` for command `t_pair`: invalid value: integer `-1`, expected u32")")},
        {"t_pair", R"({"input":null})", err(R"("invalid args `input` for command `t_pair`: invalid type: null, expected struct Pair")")},
        // An absent or null optional argument reads as none.
        {"t_two", R"({"first":"f","second":3})", ok(R"(["f",3,null])")},
        {"t_two", R"({"first":"f","second":3,"tool":null})", ok(R"(["f",3,null])")},
        {"t_two", R"({"first":"f","second":3,"tool":"grok"})", ok(R"(["f",3,"grok"])")},
        {"t_two", R"({"first":"f","second":3,"tool":"Grok"})",
         err(R"("invalid args `tool` for command `t_two`: unknown variant `Grok`, expected one of `codex`, `claude`, `cursor`, `openclaw`, `openstandard`, `kiro`, `copilot`, `antigravity`, `grok`")")},
        // Arguments are read in declared order, whatever the order of the keys.
        {"t_two", R"({"second":"x"})", err(R"("command t_two missing required key first")")},
        {"t_two", R"({"second":"x","first":1})", err(R"("invalid args `first` for command `t_two`: invalid type: integer `1`, expected a string")")},
        {"t_two", R"({"first":"f","second":"x"})", err(R"("invalid args `second` for command `t_two`: invalid type: string \"x\", expected u32")")},
    };
    // The same, with the argument object handed over as text, read on the handler's thread.
    auto as_text = [this](std::string command, std::string args) {
        // The fourth field carries the unparsed text, and the value beside it is left empty. The
        // reply comes from another thread, so a promise hands it over and get() blocks until it is
        // there.
        std::promise<dispatch::Reply> answer;
        auto reply = answer.get_future();
        dispatcher_.dispatch({std::move(command), json::Value(), "main", std::move(args)},
                             [&answer](dispatch::Reply r) { answer.set_value(std::move(r)); });
        return text(reply.get());
    };
    // Each case runs once with the arguments already parsed and once as text, and both ways must
    // give the same reply. That covers the repeated keys and the argument values that are no
    // object.
    for (const Case& c : cases) {
        EXPECT_EQ(text(call(dispatcher_, c.command, c.args)), c.reply) << c.args;
        EXPECT_EQ(as_text(c.command, c.args), c.reply) << c.args;
    }
    // The first text goes on after its object has closed, the second never closes, and the third
    // has a stray word at the end. They are refused as a whole, before an argument is looked up,
    // unlike [1], which is valid JSON and is answered with a missing key.
    for (const char* broken : {R"({"input":{"name":"a","count":2}},"kind":"emit")", "{", "{\"input\":1} x"})
        EXPECT_EQ(as_text("t_pair", broken), err(R"("a bridge message must be a JSON object")")) << broken;
}

TEST_F(DispatchTest, CoreErrorsReachTheCallerWithTheirCodeAndMessage) {
    const std::vector<std::string> codes{
        "path_not_found", "source_path_invalid", "manifest_malformed", "suite_store_malformed", "state_malformed",
        "state_malformed", "suite_not_found", "suite_name_conflict", "invalid_agent", "invalid_skill_ref", "unknown_provider",
        "skill_cli_missing", "skill_search", "usage_store", "session_source_unavailable", "internal", "internal",
        "internal",
    };
    // The loop uses one index for both lists, so a difference in length has to stop the test
    // before it starts.
    ASSERT_EQ(codes.size(), core_errors().size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        auto reply = call(dispatcher_, "t_core", "{\"index\":" + std::to_string(i) + "}");
        ASSERT_FALSE(reply.ok);
        auto value = json::parse(reply.json);
        ASSERT_TRUE(value && value->is_object()) << reply.json;
        const json::Object& o = value->as_object();
        // The members are checked by position below, so their number must be known first. Their
        // order, code, details, message, is part of what is tested.
        ASSERT_EQ(o.size(), 3u) << reply.json;
        EXPECT_EQ(o[0].key, "code");
        EXPECT_EQ(o[0].value, json::Value(codes[i])) << i;
        EXPECT_EQ(o[1].key, "details");
        EXPECT_TRUE(o[1].value.is_null());
        EXPECT_EQ(o[2].key, "message");
        EXPECT_EQ(o[2].value, json::Value(core_errors()[i].message())) << i;
    }
    // The whole wire form, with the message unchanged and escaped once.
    EXPECT_EQ(text(call(dispatcher_, "t_core", R"({"index":7})")),
              err(R"({"code":"suite_name_conflict","details":null,"message":"a suite named \"Daily \"work\"\" already exists"})"));
    // ENOENT is error number 2, which the message repeats in its text. The raw string needs the
    // delimiter j because the expected text itself contains a closing parenthesis followed by a
    // quote, which would end a plain one early.
    EXPECT_EQ(text(call(dispatcher_, "t_core", R"({"index":15})")),
              err(R"j({"code":"internal","details":null,"message":"No such file or directory (os error 2)"})j"));
}

TEST_F(DispatchTest, HandlerFailuresOutsideIpcErrorStillAnswer) {
    // A result that cannot be written is told in the one error shape too.
    EXPECT_EQ(text(call(dispatcher_, "t_bad_utf8")),
              err(R"({"code":"internal","details":null,"message":"path contains invalid UTF-8 characters"})"));
    // The text of the exception becomes the message, and the code is the general internal one.
    EXPECT_EQ(text(call(dispatcher_, "t_throw")), err(R"({"code":"internal","details":null,"message":"boom"})"));
}

TEST_F(DispatchTest, HandlersSeeTheCallingWindow) {
    EXPECT_EQ(text(call(dispatcher_, "t_window")), ok(R"("main")"));
    EXPECT_EQ(text(call(dispatcher_, "t_window", "{}", "palette")), ok(R"("palette")"));
}

TEST_F(DispatchTest, AHandlersEventsReachEveryWindow) {
    // The call comes from one of these extra windows and not from main, so events that went back
    // to the caller alone, or to main alone, would fail the loop below.
    ASSERT_TRUE(platform_->create_window(window_config("palette")));
    ASSERT_TRUE(platform_->create_window(window_config("install")));
    EXPECT_EQ(text(call(dispatcher_, "t_emit", "{}", "palette")), ok("null"));
    for (const char* label : {"main", "palette", "install"}) {
        auto w = platform_->window(label);
        ASSERT_TRUE(w) << label;
        ASSERT_EQ(w->received.size(), 2u) << label;
        EXPECT_EQ(w->received[0].name, "sources-changed");
        EXPECT_TRUE(w->received[0].payload.is_null());
        EXPECT_EQ(w->received[1].name, "suite-store-changed");
        EXPECT_EQ(json::write(w->received[1].payload).value_or(""), R"({"kind":"created","suiteId":"s1"})");
    }
    // Printed once per event, not once per window.
    EXPECT_EQ(printed(), (std::vector<std::string>{R"({"event":"sources-changed","payload":null})",
                                                   R"({"event":"suite-store-changed","payload":{"kind":"created","suiteId":"s1"}})"}));
}

TEST_F(DispatchTest, ChannelMessagesGoToTheCallingWindowOnly) {
    ASSERT_TRUE(platform_->create_window(window_config("install")));
    // A channel argument is an object holding its id under __channel. The 7 returns both as the
    // handler's result and as the channel number on each message the window receives.
    EXPECT_EQ(text(call(dispatcher_, "t_channel", R"({"onEvent":{"__channel":7}})", "install")), ok("7"));
    auto install = platform_->window("install");
    ASSERT_EQ(install->received.size(), 2u);
    EXPECT_EQ(install->received[1].channel, 7u);
    EXPECT_EQ(json::write(install->received[1].payload).value_or(""), R"({"n":2})");
    EXPECT_TRUE(platform_->window("main")->received.empty());
    EXPECT_EQ(printed(),
              (std::vector<std::string>{R"({"channel":7,"message":{"n":1}})", R"({"channel":7,"message":{"n":2}})"}));

    // The two bad forms fail differently: a bare number has the wrong type, while an empty object
    // has the right type but lacks the id.
    EXPECT_EQ(text(call(dispatcher_, "t_channel", R"({"onEvent":7})")),
              err(R"("invalid args `onEvent` for command `t_channel`: invalid type: integer `7`, expected a channel")"));
    EXPECT_EQ(text(call(dispatcher_, "t_channel", R"({"onEvent":{}})")),
              err(R"("invalid args `onEvent` for command `t_channel`: missing field `__channel`")"));
}

TEST_F(DispatchTest, CallsRunConcurrentlyAndAnswerInCompletionOrder) {
    // The first call blocks until the second one has been answered, which
    // only a dispatcher that runs them side by side can do.
    std::mutex mu;
    // The callbacks may run on different threads, so the list is changed only under the lock. The
    // thread that adds the second entry is the one that ends the wait.
    std::vector<std::string> order;
    std::promise<void> both;
    auto done = both.get_future();
    // The promise is kept only once the lock is let go: the test ends, and its locals go,
    // as soon as the promise is kept.
    auto record = [&](const std::string& name, dispatch::Reply r) {
        bool second = false;
        {
            std::lock_guard lock(mu);
            order.push_back(name + " " + text(r));
            second = order.size() == 2;
        }
        if (second) both.set_value();
    };
    ASSERT_TRUE(dispatcher_.dispatch({"t_wait", json::Value::object(), "main", {}},
                                     [&](dispatch::Reply r) { record("wait", std::move(r)); }));
    ASSERT_TRUE(dispatcher_.dispatch({"t_none", json::Value::object(), "main", {}}, [&](dispatch::Reply r) {
        // The reply is recorded before the release, so "none" is sure to come first in the list.
        // Were the calls run one after the other, t_wait would give up after its ten seconds and
        // its error would be recorded ahead of "none".
        record("none", std::move(r));
        release_.set_value();
    }));
    // This limit is longer than the handler's own ten seconds, so a missed release shows up as a
    // wrong list of replies and not just as a timeout here.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"none ok null", "wait ok null"}));
}

TEST_F(DispatchTest, ManyCallsInFlightEachGetTheirOwnAnswer) {
    constexpr int n = 300;
    // The vector has its full size from the start and each callback writes only the element of its
    // own index, so no lock is needed.
    std::vector<std::string> replies(n);
    std::atomic<int> answered{0};
    std::promise<void> all;
    auto done = all.get_future();
    for (int i = 0; i < n; ++i) {
        std::string args = "{\"v\":{\"i\":" + std::to_string(i) + "}}";
        dispatcher_.dispatch({"t_echo", *json::parse(args), "main", {}}, [&, i](dispatch::Reply r) {
            replies[i] = text(r);
            // Each increment gives a different number, so exactly one callback sees 300 and keeps
            // the promise. The reply is stored before the count goes up, which means that all of
            // them are in place when the wait ends.
            if (++answered == n) all.set_value();
        });
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    for (int i = 0; i < n; ++i) EXPECT_EQ(replies[i], ok("{\"i\":" + std::to_string(i) + "}"));
    // A peak of 1 would mean that the calls had been run one at a time, even though each got its
    // right answer.
    EXPECT_GT(peak_, 1);
}

TEST_F(DispatchTest, WaitingCommandsNeverHoldTheHandlerThreads) {
    // More waiting calls than there are handler threads (four) and blocking ones.
    constexpr int waiting = 10;
    std::atomic<int> answered{0};
    std::promise<void> all;
    auto done = all.get_future();
    for (int i = 0; i < waiting; ++i)
        ASSERT_TRUE(dispatcher_.dispatch({"t_blocking_wait", json::Value::object(), "main", {}}, [&](dispatch::Reply r) {
            EXPECT_EQ(text(r), ok("null"));
            if (++answered == waiting) all.set_value();
        }));
    // This ordinary command has to be answered while the ten calls still wait. If those took
    // handler threads, four of them would be enough to hold it up until their time limit. The zero
    // checked next shows that none had finished in the meantime.
    EXPECT_EQ(text(call(dispatcher_, "t_window")), ok(R"("main")"));
    EXPECT_EQ(answered, 0);
    release_.set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // An exception in a blocking command gives the same error reply as one in an ordinary command.
    EXPECT_EQ(text(call(dispatcher_, "t_blocking_throw")), err(R"({"code":"internal","details":null,"message":"boom"})"));
}

// An argument read as Shared is read anew whenever its tree differs in
// anything a reader sees, and a tree that fails keeps failing as it would.
TEST(SharedArgument, SharedOnlyWhileTheTreeIsTheSame) {
    using Pairs = Shared<std::vector<Pair>>;
    // Each read parses its text into a new tree, so a shared result can come only from equal
    // content and not from the tree being the same object. The texts must be valid JSON, as the
    // parse result is used unchecked.
    auto read = [](std::string_view text) { return json::from_value<Pairs>(*json::parse(text)); };
    const std::string first = R"([{"name":"a","count":1},{"name":"b","count":2,"note":"n"}])";
    auto a = read(first);
    ASSERT_TRUE(a);
    auto again = read(first);
    ASSERT_TRUE(again);
    // This compares the pointers and not the vectors behind them: the second read must return the
    // very vector the first one made.
    EXPECT_EQ(again->value, a->value);

    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> names;
    };
    const Case changed[] = {
        {"another string", R"([{"name":"a","count":1},{"name":"c","count":2,"note":"n"}])", {"a", "c"}},
        {"another number", R"([{"name":"a","count":3},{"name":"b","count":2,"note":"n"}])", {"a", "b"}},
        {"a member less", R"([{"name":"a","count":1},{"name":"b","count":2}])", {"a", "b"}},
        {"an element less", R"([{"name":"a","count":1}])", {"a"}},
        {"the first again", first, {"a", "b"}},
    };
    // Each case is compared with the one just before it, since this pointer moves on at the end of
    // the loop. Holding it also keeps the old vector alive, so a new one cannot take over its
    // address and look the same.
    std::shared_ptr<const std::vector<Pair>> before = a->value;
    for (const Case& c : changed) {
        SCOPED_TRACE(c.name);
        auto r = read(c.text);
        ASSERT_TRUE(r);
        EXPECT_NE(r->value, before);
        std::vector<std::string> names;
        for (const Pair& p : **r) names.push_back(p.name);
        // A new pointer alone could still lead to old content, so the names are checked against
        // the text that was just read.
        EXPECT_EQ(names, c.names);
        before = r->value;
    }

    // A failing tree reports the plain reader's error and is not kept.
    const std::string bad = R"([{"name":"a","count":-1}])";
    auto failed = read(bad);
    ASSERT_FALSE(failed);
    // The error must be the one a plain vector of pairs gives for the same text, so sharing stays
    // invisible to the caller.
    EXPECT_EQ(failed.error().text(), json::from_value<std::vector<Pair>>(*json::parse(bad)).error().text());
    auto kept = read(first);
    ASSERT_TRUE(kept);
    // The last good read was of this same text, and its vector is still the one returned, so the
    // failed read in between neither replaced nor dropped it.
    EXPECT_EQ(kept->value, before);
}

}  // namespace

