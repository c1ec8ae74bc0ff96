// The page bridge end to end: access check, "plugin:" and app routing, one
// answer per call, answers from workers; the messages only the shown top
// document is heard with; the calls a web process's end fails, and when the
// windows come back or the engine is given up.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "fixture.h"
#include "framework/page_bridge.h"

namespace tessaryn::testing {
namespace {

using headless::desktop;
using headless::InvokeResult;

std::atomic<int> g_handler_calls = 0;
std::mutex g_held_mu;
std::optional<fw::Invoke> g_held;

// The app commands of these tests.
bool test_handler(fw::Invoke& call) {
  ++g_handler_calls;
  const auto& name = call.command();
  if (name == "echo") {
    auto text = fw::take_text_arg(call, "text");
    if (!text) {
      fw::resolve_invoke(call, std::unexpected(text.error().text));
      return true;
    }
    fw::resolve_invoke(call, nlohmann::json{{"text", *text}, {"label", call.window().label()},
                                             {"on_main", fw::is_main_thread()}});
    return true;
  }
  if (name == "twice") {
    fw::resolve_invoke(call, "first");
    fw::resolve_invoke(call, "second");
    return true;
  }
  if (name == "forgets") return true;  // handled, but never answered
  if (name == "holds") {  // answered when the test says so
    std::lock_guard lock(g_held_mu);
    g_held.emplace(std::move(call));
    return true;
  }
  if (name == "later") {
    fw::respond_async(std::move(call), [](fw::Invoke& c) -> fw::Reply {
      auto n = fw::take_number_arg(c, "n");
      if (!n) return std::unexpected(n.error().text);
      return nlohmann::json{{"n", *n}, {"on_main", fw::is_main_thread()}};
    });
    return true;
  }
  if (name == "panics_in_task") {
    fw::respond_async(std::move(call), [](fw::Invoke&) -> fw::Reply { fw::fatal("broken invariant"); });
    return true;
  }
  return fw::decline_invoke(call);
}

InvokeResult call(std::string key, std::string args = "{}", std::string origin = {}) {
  auto future = desktop().invoke("main", std::move(key), std::move(args), std::move(origin));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return future.get();
}

class Bridge : public ::testing::Test {
 protected:
  Bridge()
      : program_(
            [](const fw::AppHandle& app) {
              (void)fw::build_webview_window(window_builder(app, "main", "https://site.test/mdt"));
              fw::register_plugin_command(app, "plugin:app|version", [](fw::Invoke& c) {
                fw::resolve_invoke(c, nlohmann::json{{"version", "0.1.61"}, {"origin", c.origin().url->href()}});
              });
            },
            test_handler, test_context(std::make_shared<TestAuthority>("refused"))) {
    program_.app();
  }
  TestProgram program_;
};

TEST_F(Bridge, CallsReachTheirHandlersAndUnknownOnesAreNamed) {
  struct Case {
    std::string key, args;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"echo", R"({"text":"hi","app":"ignored"})", true, R"({"label":"main","on_main":true,"text":"hi"})"},
      {"plugin:app|version", "{}", true, R"({"origin":"https://site.test/mdt","version":"0.1.61"})"},
      {"plugin:app|missing", "{}", false, R"("command plugin:app|missing not found")"},
      {"Echo", "{}", false, R"("command Echo not found")"},
      {"refused", "{}", false, R"("Command refused not allowed by ACL")"},
      // Arguments that cannot be read fail each argument the command reads,
      // with the reader's reason; nothing deeper or longer than a page may send is read.
      {"echo", "{not json", false,
       R"("invalid args `text` for command `echo`: parse error at line 1, column 3: syntax error while parsing )"
       R"(object key - invalid literal; last read: '{no'; expected string literal")"},
      {"echo", R"({"text":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false,
       R"("invalid args `text` for command `echo`: parse error: arrays and objects nest deeper than 128 levels")"},
      {"echo", R"({"text":")" + std::string(fw::kCallArgsLimits.max_bytes, 'x') + R"("})", false,
       R"("invalid args `text` for command `echo`: parse error: text of 16777227 bytes is longer than 16777216")"},
      {"echo", R"({"text":5})", false,
       R"("invalid args `text` for command `echo`: invalid type: integer `5`, expected a string")"},
  };
  for (const auto& c : cases) {
    auto r = call(c.key, c.args);
    EXPECT_TRUE(r.answered) << c.key;
    EXPECT_EQ(r.ok, c.ok) << c.key;
    EXPECT_EQ(r.json, c.json) << c.key;
  }
}

TEST_F(Bridge, RefusedCallsNeverReachAHandler) {
  g_handler_calls = 0;
  // A page whose URL cannot be read has no origin, and the check refuses it.
  auto r = call("echo", R"({"text":"x"})", "::not a url::");
  EXPECT_EQ(r.json, R"("Command echo not allowed by ACL")");
  r = call("refused");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(Bridge, EveryCallIsAnsweredExactlyOnce) {
  auto twice = call("twice");
  EXPECT_TRUE(twice.ok);
  EXPECT_EQ(twice.json, R"("first")");

  auto forgotten = call("forgets");
  EXPECT_TRUE(forgotten.answered);
  EXPECT_FALSE(forgotten.ok);
  EXPECT_EQ(forgotten.json, R"("command forgets returned no answer")");

  // A task that dies still settles its call.
  auto died = call("panics_in_task");
  EXPECT_TRUE(died.answered);
  EXPECT_FALSE(died.ok);
}

TEST_F(Bridge, AsyncCommandsAnswerFromAWorker) {
  std::vector<std::future<InvokeResult>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(desktop().invoke("main", "later", R"({"n":)" + std::to_string(i) + "}"));
  for (int i = 0; i < 20; ++i) {
    auto r = calls[i].get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, nlohmann::json({{"n", double(i)}, {"on_main", false}}).dump());
  }
  auto bad = call("later", R"({"n":"5"})");
  EXPECT_EQ(bad.json, R"("invalid args `n` for command `later`: invalid type: string \"5\", expected f64")");
}

// What the page's bridge posts, read by the framework: a document's start
// gives it a secret, and a call is heard only with the secret of the
// document shown now, from the main frame, of the committed origin.
TEST_F(Bridge, OnlyTheShownTopDocumentsCallsAreHeard) {
  auto post = [](std::string text, std::string committed = {}, bool main_frame = true) {
    auto future = desktop().post_page_message("main", std::move(text), std::move(committed), main_frame);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  };
  auto open = [&](bool main_frame = true) {
    auto r = post("open\nhttps://site.test/mdt", {}, main_frame);
    return r.ok ? nlohmann::json::parse(r.json).get<std::string>() : std::string();
  };
  auto echo = [](const std::string& secret, const std::string& url = "https://site.test/mdt") {
    return "call " + secret + " 0\n" + url + "\n{\"text\":\"hi\"}\necho";
  };
  const std::string not_top = base::json_string_literal(fw::kNotTopFrameText);

  EXPECT_EQ(post("not a message").json, base::json_string_literal(fw::kMalformedMessageText));
  EXPECT_EQ(post(echo("0123456789abcdef")).json, not_top);  // no document has started
  EXPECT_EQ(open(false), "");                               // a subframe starts none
  const std::string first = open();
  ASSERT_EQ(first.size(), 32u);
  EXPECT_TRUE(post(echo(first)).ok);
  EXPECT_EQ(post(echo(first), {}, false).json, not_top);
  // The document that starts next is the only one heard.
  const std::string next = open();
  EXPECT_NE(next, first);
  EXPECT_EQ(post(echo(first)).json, not_top);
  EXPECT_TRUE(post(echo(next)).ok);
  // A document of another origin than the one committed is refused as the access check refuses.
  EXPECT_EQ(post(echo(next, "https://other.test/x")).json, R"("Command echo not allowed by ACL")");
  EXPECT_EQ(post(echo(next), "https://other.test/x").json, R"("Command echo not allowed by ACL")");
}

// The windows' web process ends: the call it left unanswered fails at once,
// the windows come back together in one round with one line saying so, and
// the third end within a minute gives the engine up with exit code 101.
TEST(WebProcess, ItsEndsFailTheCallsInFlightAndTheThirdWithinAMinuteIsTheEngineLost) {
  TestProgram program(
      [](const fw::AppHandle& app) {
        for (const char* label : {"main", "strip", "calm"}) (void)fw::build_webview_window(window_builder(app, label));
      },
      test_handler);
  program.app();
  auto held = desktop().invoke("main", "holds", "{}");
  ASSERT_TRUE(desktop().wait_until([] {
    std::lock_guard lock(g_held_mu);
    return g_held.has_value();
  }));
  auto revivals = [](const char* label) { return desktop().window_state(label).value_or(headless::WindowState{}).revivals; };

  ::testing::internal::CaptureStderr();
  // "strip" is told twice, and counted once.
  desktop().end_web_process({"main", "strip", "strip", "calm"}, "exceeded its memory limit");
  ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto failed = held.get();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, base::json_string_literal(fw::kProcessGoneText));
  ASSERT_TRUE(desktop().wait_until([&] { return revivals("main") == 1 && revivals("calm") == 1; }));
  {
    // Its late answer goes nowhere.
    std::lock_guard lock(g_held_mu);
    fw::resolve_invoke(*g_held, nlohmann::json("late"));
    g_held.reset();
  }
  desktop().end_web_process({"main"});
  ASSERT_TRUE(desktop().wait_until([&] { return revivals("main") == 2; }));
  EXPECT_EQ(revivals("strip"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tessaryn-desktop] the web process exceeded its memory limit: reloading 3 windows, 1 bridge call in "
            "flight failed\n"
            "[tessaryn-desktop] the web process crashed: reloading 1 window, 0 bridge calls in flight failed\n");

  ::testing::internal::CaptureStderr();
  desktop().end_web_process({"strip"}, "was ended by the program");
  EXPECT_EQ(program.wait(), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the web process ended 3 times within 60 seconds (the last time it was ended by the program)\n");
  EXPECT_EQ(revivals("strip"), 1);
}

}  // namespace
}  // namespace tessaryn::testing
