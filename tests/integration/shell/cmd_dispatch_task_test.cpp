// How a command row runs: main-thread rows answer at once; task rows read
// their arguments and answer from a worker. Rows with stand-in bodies, on a
// program that has only a page window.
#include "startup_fixture.h"

#include <atomic>

#include "manifest/app_context.h"
#include "shell/dispatcher.h"

namespace tessaryn::cmdtest {
namespace {

using namespace std::chrono_literals;
using testing::desk;

// Atomic, like the flag below, because a task row's body writes them on a worker while the test
// thread reads them.
std::atomic<int> body_runs{0};
std::atomic<bool> body_on_main{false};

// Answers the optional argument it was given, or "none".
shell::CommandReply echo_body(shell::CommandArgs& args) {
  // Counted before any check of the arguments, so a call that reaches the body counts even if it
  // then fails.
  ++body_runs;
  body_on_main = fw::is_main_thread();
  if (!std::get<fw::AppHandle>(args.at(0))) return std::unexpected("no application handle");
  return std::visit(
      [](const auto& value) -> shell::CommandReply {
        using T = std::decay_t<decltype(value)>;
        // Only the two optional kinds are echoed. An empty one answers the text "none", which sets
        // it apart from a JSON null; any other kind is an error.
        if constexpr (std::is_same_v<T, std::optional<double>> || std::is_same_v<T, std::optional<std::string>>) {
          if (value) return nlohmann::ordered_json(*value);
          return nlohmann::ordered_json("none");
        } else {
          return std::unexpected("unexpected argument kind");
        }
      },
      args.at(1));
}

const shell::CommandSpec& task_row() {
  // Static, so the returned reference stays valid after the dispatch that started the task has
  // returned.
  static const shell::CommandSpec row{"ensure_radio_presence_hud_overlay",
                                      shell::RunsOn::Task,
                                      {{"app", shell::ArgKind::App}, {"height", shell::ArgKind::OptionalNumber}},
                                      echo_body};
  return row;
}
const shell::CommandSpec& main_row() {
  static const shell::CommandSpec row{"ensure_macos_media_devices",
                                      shell::RunsOn::Main,
                                      {{"app", shell::ArgKind::App}, {"label", shell::ArgKind::OptionalText}},
                                      echo_body};
  return row;
}

bool stand_in_dispatch(fw::Invoke& call) {
  // True means the call was taken and its row will answer it; false means that no row has this
  // name.
  for (const auto* row : {&task_row(), &main_row()}) {
    if (call.command() == row->name) {
      shell::run_command(*row, call);
      return true;
    }
  }
  return false;
}

void run_page_program() {
  auto builder = fw::new_app_builder();
  builder.set_invoke_handler(stand_in_dispatch).set_setup_hook([](fw::App& app) -> fw::Result<void> {
    const auto page = base::Url::parse("https://" + std::string(settings::kProductionHost) + "/mdt");
    // The one window, labelled "main", is what the fixture waits for and sends its calls from. A
    // failed build is returned as the error of the setup.
    auto built = fw::build_webview_window(fw::new_webview_window_builder(app.handle(), "main", *page));
    if (!built) return std::unexpected(built.error());
    return {};
  });
  auto app = fw::build_app(std::move(builder), manifest::build_app_context(manifest::EMBEDDED_ASSETS));
  if (!app) fw::exit_process(1);
  fw::run_app(*std::move(app), [](const fw::AppHandle&, std::string_view) {});
}

class CommandRows : public testing::StartupEnv {
 protected:
  void SetUp() override {
    StartupEnv::SetUp();
    // The future gives the program's exit code. The wait that follows keeps a test from calling
    // before its page window exists.
    exit_ = headless::start_process(run_page_program);
    ASSERT_TRUE(desk().wait_for_window("main"));
  }
  void TearDown() override {
    // The exit is asked for on the main thread and then waited for, so that the program has ended
    // before the base class takes its environment down.
    ASSERT_TRUE(desk().call_on_main([] { (void)fw::request_exit(testing::app(), 0); }));
    EXPECT_EQ(exit_.wait_for(10s), std::future_status::ready);
    StartupEnv::TearDown();
  }

  static headless::InvokeResult call(const std::string& key, const std::string& args) {
    auto answer = desk().invoke("main", key, args);
    // A call left unanswered for 5 s gives a default result, so the test fails its checks and does
    // not hang.
    if (answer.wait_for(5s) != std::future_status::ready) return {};
    return answer.get();
  }

  std::future<int> exit_;
};

TEST_F(CommandRows, TaskRowReadsItsArgumentsAndAnswersFromAWorker) {
  struct Case {
    std::string args;
    bool ok;
    std::string json;
  };
  // A missing and a null height both read as empty. An `app` sent by the page is ignored, since
  // the body still gets a real handle. The text "280" is not converted to a number, and its error
  // arrives as a JSON string, hence the dump().
  const Case cases[] = {
      {"{}", true, R"("none")"},
      {R"({"height":null})", true, R"("none")"},
      {R"({"height":120.5,"app":"ignored"})", true, "120.5"},
      {R"({"height":"280"})", false,
       nlohmann::json("invalid args `height` for command `ensure_radio_presence_hud_overlay`: "
                      "invalid type: string \"280\", expected f64")
           .dump()},
  };
  int expected_runs = 0;
  for (const auto& c : cases) {
    const auto got = call("ensure_radio_presence_hud_overlay", c.args);
    EXPECT_TRUE(got.answered) << c.args;
    EXPECT_EQ(got.ok, c.ok) << c.args;
    EXPECT_EQ(got.json, c.json) << c.args;
    if (c.ok) {
      ++expected_runs;
      // Checked only for accepted calls: a refused one never enters the body, and the flag would
      // still hold the value of the call before.
      EXPECT_FALSE(body_on_main) << c.args;
    }
    // The count goes 1, 2, 3 and stays at 3 for the refused "280".
    EXPECT_EQ(body_runs, expected_runs) << "the body runs only after its arguments were read: " << c.args;
  }
}

TEST_F(CommandRows, MainRowAnswersOnTheMainThread) {
  const auto got = call("ensure_macos_media_devices", R"({"label":"camera"})");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, R"("camera")");
  EXPECT_TRUE(body_on_main);
  // The same row called with a raw payload is refused before its body, so the count stays at 1
  // from the first call.
  const auto raw = desk().invoke("main", "ensure_macos_media_devices", "bytes", {}, true).get();
  EXPECT_FALSE(raw.ok);
  EXPECT_EQ(body_runs, 1);
}

}  // namespace
}  // namespace tessaryn::cmdtest
