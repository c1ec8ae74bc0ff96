// The built-in access tables behind the headless page bridge: refused calls
// never reach a handler and carry the refusal text intact; granted "plugin:"
// keys reach the program's own handlers or the framework's not-found answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/window.h"
#include "manifest/access_tables.h"
#include "manifest/plugin_commands.h"
#include "platform/headless/desktop.h"

namespace tessaryn::manifest {
namespace {

using headless::desktop;
using headless::InvokeResult;

// Raised by the dispatcher while the program runs and read from the test body, hence atomic. SetUp
// zeroes it, so each test counts only its own calls.
std::atomic<int> g_dispatched = 0;
// The setup hook is a plain function with no state of its own, so it reaches the fixture's promise
// through this pointer.
std::promise<void>* g_ready = nullptr;

// Stands in for the dispatcher: counts what reaches it and answers null.
bool dispatcher(fw::Invoke& call) {
  ++g_dispatched;
  // A null answer still counts as success, so `ok` on a result tells the tests that the call got
  // through the access check.
  fw::resolve_invoke(call, nullptr);
  return true;
}

std::string production() { return "https://" + access_hosts().production_host; }

// Builds both windows on the production origin. The promise is fulfilled last, so whoever waits on
// it knows that the plugin commands are registered too.
fw::Result<void> setup(fw::App& app) {
  for (const char* label : {"main", "veskar-lens-overlay"}) {
    auto url = base::Url::parse(production() + "/mdt");
    (void)fw::build_webview_window(fw::new_webview_window_builder(app.handle(), label, *url));
  }
  register_plugin_commands(app.handle());
  g_ready->set_value();
  return {};
}

class BridgeAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dispatched = 0;
    // Must be set before the program starts, because the setup hook dereferences it.
    g_ready = &ready_;
    exit_ = headless::start_process([] {
      fw::AppContext context;
      // The identifier here, and the name and version below, are the values
      // ApplicationQueriesAnswerFromTheContext expects back.
      context.config = {{"identifier", "test.tessaryn.access"}};
      context.package.name = "Tessaryn";
      context.package.version = "0.1.61";
      context.access = build_access_authority();
      auto builder = fw::new_app_builder();
      builder.register_plugin(fw::shell_plugin()).set_invoke_handler(dispatcher).set_setup_hook(setup);
      auto app = fw::build_app(std::move(builder), std::move(context));
      if (!app) throw fw::FatalError{app.error().text};
      // The handle is kept before the app is moved into run_app; TearDown needs it to ask for the
      // exit. It is static because this lambda captures nothing.
      app_ = app->handle();
      fw::run_app(std::move(*app), nullptr);
    });
    // The limited wait turns a program that never gets through setup into a failed assertion
    // instead of a hang. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_EQ(ready_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(desktop().wait_for_window("main"));
    ASSERT_TRUE(desktop().wait_for_window("veskar-lens-overlay"));
  }
  void TearDown() override {
    (void)fw::request_exit(app_, 0);
    // Gives the program time to finish before the next test starts another one on the same
    // globals.
    exit_.wait_for(std::chrono::seconds(10));
  }

  // The empty default origin works as a permitted caller: "main" may call open_system_url with it.
  // A test that wants a foreign page names the origin itself.
  static InvokeResult call(std::string label, std::string key, std::string args = "{}", std::string origin = {}) {
    auto future = desktop().invoke(std::move(label), std::move(key), std::move(args), std::move(origin));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }
  // A refusal is a reply with an error, not silence, hence answered but not ok. Comparing parsed
  // JSON checks the text itself, whatever escapes were used to carry it.
  static void expect_refused(const InvokeResult& r, std::string_view key) {
    EXPECT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(nlohmann::json::parse(r.json), fw::acl_refusal(key)) << r.json;
  }

  std::promise<void> ready_;
  std::future<int> exit_;
  static inline fw::AppHandle app_;
};

TEST_F(BridgeAccess, RefusedCallsNeverReachTheDispatcher) {
  struct Case {
    std::string label, key, origin;
  };
  // The first four rows use a command from the wrong window. The next four keep a permitted window
  // and command but change the origin: plain http, another port, an opaque URL and text that is no
  // URL. Then come an unknown command and a plugin command that is not granted.
  const std::vector<Case> refused = {
      {"veskar-lens-overlay", "open_system_url", ""},
      {"veskar-lens-overlay", "plugin:window|is_visible", ""},
      {"main", "toggle_veskar_lens_overlay", ""},
      {"main", "close_veskar_lens_overlay", ""},
      {"main", "open_system_url", "http://" + access_hosts().production_host + "/"},
      {"main", "open_system_url", production() + ":8443/"},
      {"main", "open_system_url", "about:blank"},
      {"main", "open_system_url", "not a url"},
      {"main", "no_such_command", ""},
      {"main", "plugin:window|set_size", ""},
      // Keys with quotes, backslashes and line breaks come back intact.
      {"main", "open_system_url\"", ""},
      {"main", "a\"b\\c\nd\r\ne\tf", ""},
      {"main", "\\\"};alert(1)//", ""},
      {"main", "\xe2\x80\xa8line separator", ""},
  };
  for (const Case& c : refused) {
    expect_refused(call(c.label, c.key, "{}", c.origin), c.key);
  }
  // Checked after all 14 refusals, so a single call slipping through to the dispatcher would show.
  EXPECT_EQ(g_dispatched.load(), 0);

  // The counterpart to the refusals: the same window and key succeed here, so the zero above was
  // not due to a dead dispatcher. The count goes from 0 to 2.
  EXPECT_TRUE(call("main", "open_system_url", R"({"url": "https://example.test/"})").ok);
  EXPECT_TRUE(call("main", "focus_main_window", "{}", "http://127.0.0.1:3000/").ok);
  EXPECT_EQ(g_dispatched.load(), 2);
}

TEST_F(BridgeAccess, ApplicationQueriesAnswerFromTheContext) {
  for (auto [key, value] : {std::pair{"plugin:app|name", "Tessaryn"}, std::pair{"plugin:app|version", "0.1.61"},
                            std::pair{"plugin:app|identifier", "test.tessaryn.access"}}) {
    const auto r = call("main", key);
    EXPECT_TRUE(r.ok) << key << ": " << r.json;
    EXPECT_EQ(nlohmann::json::parse(r.json), value) << key;
    // The same key is refused to the overlay, so the grant belongs to the window and not to the
    // key alone.
    expect_refused(call("veskar-lens-overlay", key), key);
  }
  // A granted key without a handler gets the framework's answer, naming it.
  const auto r = call("main", "plugin:window|is_visible");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(nlohmann::json::parse(r.json).get<std::string>().find("plugin:window|is_visible"), std::string::npos);
  // Being granted without a handler must stay distinguishable from being refused, so the two error
  // texts may not be equal.
  EXPECT_NE(nlohmann::json::parse(r.json), fw::acl_refusal("plugin:window|is_visible"));
  EXPECT_EQ(g_dispatched.load(), 0);
}

TEST_F(BridgeAccess, ShellOpenOpensOnlyWebLinks) {
  struct Case {
    std::string path;
    bool ok;
    std::string error;
  };
  // An empty `error` on a failing row means that only the failure is checked, not its wording.
  const Case cases[] = {
      {"https://example.test/help", true, ""},
      {"HTTP://example.test/", true, ""},
      {"file:///etc/passwd", false, "invalid url scheme"},
      {"mailto:someone@example.test", false, "invalid url scheme"},
      {"calc.exe", false, ""},  // not a URL: the parser's own text
  };
  for (const Case& c : cases) {
    const auto r = call("main", "plugin:shell|open", nlohmann::json{{"path", c.path}}.dump());
    EXPECT_EQ(r.ok, c.ok) << c.path << ": " << r.json;
    if (!c.ok && !c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.json), c.error) << c.path;
    }
  }
  const auto missing = call("main", "plugin:shell|open", "{}");
  EXPECT_FALSE(missing.ok);
  const auto opened = desktop().opened_urls();
  // Only the two web links of the five rows were opened; the failing rows and the call without a
  // path left no trace.
  EXPECT_EQ(opened.size(), 2u);
  for (const auto& u : opened) EXPECT_TRUE(u.starts_with("https://") || u.starts_with("http://")) << u;
  // The shell plugin is present, as the opened links show, yet its other command stays closed to
  // the page.
  expect_refused(call("main", "plugin:shell|execute", R"({"program": "sh"})"), "plugin:shell|execute");
}

}  // namespace
}  // namespace tessaryn::manifest
