// The application's life: setup, exit codes, fatal errors, paths, events,
// single instance and relaunch.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>

#include "fixture.h"
#include "framework/runtime.h"

namespace tessaryn::testing {
namespace {

using headless::desktop;

// Runs a whole program: build, then run with `setup`.
int run_program(fw::SetupHook setup, std::vector<fw::Plugin> plugins = {}, std::vector<std::string> argv = {"prog"}) {
  // Returns the exit code once the program has ended. Plugins are registered before the build,
  // since a single-instance plugin may end a later copy inside build_app, before `setup` is ever
  // called.
  return headless::run_process(
      [setup, plugins] {
        auto builder = fw::new_app_builder();
        for (const auto& p : plugins) builder.register_plugin(p);
        builder.set_setup_hook(setup);
        auto app = fw::build_app(std::move(builder), test_context());
        if (!app) throw fw::FatalError{"build failed: " + app.error().text};
        fw::run_app(std::move(*app), nullptr);
      },
      std::move(argv));
}

TEST(App, SetupErrorsAndFatalErrorsOnTheMainThreadEndWith101) {
  ::testing::internal::CaptureStderr();
  // A setup hook that returns an error ends the program, and its text is written after a fixed
  // prefix that the fatal error below does not get.
  int code = run_program([](fw::App&) -> fw::Result<void> { return fw::fail("no main window"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: no main window\n");

  ::testing::internal::CaptureStderr();
  code = run_program([](fw::App& app) -> fw::Result<void> {
    (void)fw::run_on_main_thread(app.handle(), [] {});
    // The worker hands the fatal call back to the main thread, because a fatal error raised in the
    // task itself would end only that task. By then setup has succeeded, so the text stands alone
    // on its line.
    fw::AppHandle h = app.handle();
    (void)fw::spawn_task([h] { (void)fw::run_on_main_thread(h, [] { fw::fatal("SITE_ORIGIN not initialized"); }); });
    return {};
  });
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "SITE_ORIGIN not initialized\n");
}

TEST(App, AnExitRequestEndsTheProcessWithItsCode) {
  // The request is made during setup, and its own result serves as the hook's result; the program
  // still ends with 7.
  EXPECT_EQ(run_program([](fw::App& app) -> fw::Result<void> { return fw::request_exit(app.handle(), 7); }), 7);
  // Asked from a worker too; the request is queued behind what came before.
  EXPECT_EQ(run_program([](fw::App& app) -> fw::Result<void> {
              fw::AppHandle h = app.handle();
              // Detached because nobody waits for the task: the exit it asks for ends the program.
              fw::detach_task(fw::spawn_task([h] { (void)fw::request_exit(h, 3); }));
              return {};
            }),
            3);
}

TEST(App, AFatalErrorInATaskOrThreadEndsOnlyThatUnit) {
  TestProgram program([](const fw::AppHandle&) {});
  auto app = program.app();
  ::testing::internal::CaptureStderr();
  // The thread is joined and the task below is detached, which decides where each failure is
  // reported: in the join result or on stderr.
  auto thread = fw::spawn_thread({"context", 8 << 20}, []() -> int { fw::fatal("context panicked"); });
  ASSERT_TRUE(thread.has_value());
  auto joined = thread->join();
  fw::detach_task(fw::spawn_task([] { fw::fatal("lost invariant"); }));
  // Every worker meets here only once the failed task is behind it.
  std::latch all_free(static_cast<std::ptrdiff_t>(fw::worker_count()));
  // A task blocks its worker until all have arrived, so this many tasks need every worker at the
  // same moment. The one that ran the failing task must finish with it first, and its message is
  // then in the captured text. Had the failure taken its worker down, the latch would never open.
  for (std::size_t i = 0; i < fw::worker_count(); ++i)
    fw::detach_task(fw::spawn_task([&] { all_free.arrive_and_wait(); }));
  all_free.wait();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().text, "context panicked");
  // The joiner reports a joined thread's failure; only the task's is written.
  EXPECT_EQ(err, "task panicked: lost invariant\n");
  // Work is still accepted after both failures, and the exit code below is the requested 0, not
  // 101.
  EXPECT_TRUE(fw::run_on_main_thread(app, [] {}).has_value());  // the program lives on
  EXPECT_EQ(program.exit(0), 0);
}

TEST(App, ThreadsCarryTheirNameAndResult) {
  auto thread = fw::spawn_thread({"generated-context-builder", 8 << 20}, [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  ASSERT_TRUE(thread.has_value());
  // Linux keeps at most 15 characters of a thread name plus the closing null, hence the 16-byte
  // buffer. The 25 characters of "generated-context-builder" are cut to "generated-conte".
  EXPECT_EQ(thread->join(), "generated-conte");
}

TEST(App, AppPathsFollowTheDataHome) {
  TestProgram program([](const fw::AppHandle&) {});
  auto app = program.app();
  struct Case {
    const char* data_home;
    const char* home;
    std::optional<std::string> want;
  };
  // A null pointer means that the variable is unset. An empty or relative XDG_DATA_HOME is treated
  // like an unset one and falls back to .local/share under HOME; with neither variable there is no
  // path to give.
  const Case cases[] = {
      {"/xdg/data", "/home/u", "/xdg/data/test.tessaryn.framework/startup.log"},
      {nullptr, "/home/u", "/home/u/.local/share/test.tessaryn.framework/startup.log"},
      {"", "/home/u", "/home/u/.local/share/test.tessaryn.framework/startup.log"},
      {"relative/dir", "/home/u", "/home/u/.local/share/test.tessaryn.framework/startup.log"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    c.data_home ? setenv("XDG_DATA_HOME", c.data_home, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    auto path = fw::resolve_app_path(app, "startup.log");
    if (c.want) {
      ASSERT_TRUE(path.has_value()) << path.error().text;
      EXPECT_EQ(path->native(), *c.want);
      // Resolving only computes the path; creating the directory is left to whoever writes there.
      EXPECT_FALSE(std::filesystem::exists(path->parent_path()));
    } else {
      EXPECT_FALSE(path.has_value());
    }
  }
}

TEST(App, AppEventsReachTheirListenersOnTheMainThread) {
  TestProgram program([](const fw::AppHandle&) {});
  auto app = program.app();
  std::promise<std::pair<std::string, bool>> heard;
  // The listener uses `heard` by reference, which is sound because the test waits below for the
  // value before leaving the scope.
  fw::listen_app_event(app, "deep-link://new-url", [&](const std::string& payload) {
    heard.set_value({payload, fw::is_main_thread()});
  });
  // An event of another name goes first: if the listener heard it too, the payload would be "x"
  // and not the link.
  fw::emit_app_event(app, "other", "x");
  fw::emit_app_event(app, "deep-link://new-url", R"(["tessaryn://nav?to=/mdt"])");
  auto [payload, on_main] = heard.get_future().get();
  EXPECT_EQ(payload, R"(["tessaryn://nav?to=/mdt"])");
  EXPECT_TRUE(on_main);
}

TEST(App, DesktopServicesWorkFromAWorkerAndAnExitThereEndsTheProcess) {
  int code = run_program(
      [](fw::App& app) -> fw::Result<void> {
        fw::AppHandle h = app.handle();
        fw::detach_task(fw::spawn_task([h] {
          EXPECT_TRUE(fw::open_with_default_handler(h, "https://site.test/help").has_value());
          fw::message_box("Tessaryn failed to start: x", "Tessaryn", fw::kMbIconError);
          // Called on the worker and not through request_exit, so the process must end with 4
          // although the main thread never asked for it.
          fw::exit_process(4);
        }));
        return {};
      },
      {fw::shell_plugin()});
  EXPECT_EQ(code, 4);
  // The desktop's records outlive the program, so they can be read after run_program returns.
  EXPECT_EQ(desktop().opened_urls(), (std::vector<std::string>{"https://site.test/help"}));
  auto boxes = desktop().message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Tessaryn failed to start: x");
  EXPECT_EQ(boxes[0].caption, "Tessaryn");
  EXPECT_EQ(boxes[0].flags, fw::kMbIconError);

  // Without the shell-open service nothing is opened.
  run_program([](fw::App& app) -> fw::Result<void> {
    EXPECT_FALSE(fw::open_with_default_handler(app.handle(), "https://site.test/").has_value());
    return fw::request_exit(app.handle(), 0);
  });
  // The link opened by the first run is gone as well, so a new run starts with an empty record.
  EXPECT_TRUE(desktop().opened_urls().empty());
}

// The running copy gets a later copy's arguments and working directory, on
// its main thread; the later copy ends with 0 inside the build.
std::promise<std::pair<std::vector<std::string>, std::string>>* g_second = nullptr;
void on_second_instance(fw::AppHandle, std::vector<std::string> args, std::string cwd) {
  EXPECT_TRUE(fw::is_main_thread());
  // A promise takes one value only, so this callback may run once per test.
  g_second->set_value({std::move(args), std::move(cwd)});
}

TEST(App, ALaterCopyHandsItsArgumentsToTheRunningOne) {
  // The pid in the name keeps test processes that run side by side from sharing a socket.
  auto runtime = std::filesystem::temp_directory_path() / ("fw-si-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  // Set before the fork, so that both copies inherit it and agree on the socket's place.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto socket = runtime / "test.tessaryn.framework.single-instance.sock";

  // The later copy is forked before any thread exists and waits for the socket.
  pid_t later = fork();
  if (later == 0) {
    while (!std::filesystem::exists(socket)) usleep(10000);
    // Gives the later copy a working directory of its own, so the "/" received below cannot be the
    // running copy's.
    chdir("/");
    // The hook fails on purpose: were this copy to get as far as setup, it would end with 101
    // instead of 0.
    int code = run_program([](fw::App&) -> fw::Result<void> { return fw::fail("setup must not run"); },
                           {fw::single_instance_plugin(nullptr)}, {"prog", "tessaryn://nav?to=/mdt"});
    // Leaves without running the exit handlers and static destructors that the child inherited
    // from the test program.
    _exit(code);
  }

  std::promise<std::pair<std::vector<std::string>, std::string>> second;
  // Set before the running copy starts, because the later copy connects as soon as the socket
  // appears.
  g_second = &second;
  auto running = headless::start_process([] {
    auto builder = fw::new_app_builder();
    builder.register_plugin(fw::single_instance_plugin(on_second_instance));
    auto app = fw::build_app(std::move(builder), test_context());
    if (!app) throw fw::FatalError{app.error().text};
    fw::run_app(std::move(*app), nullptr);
  });
  int status = 0;
  // The child can end only after the running copy has created the socket, so this also waits for
  // that copy to be up.
  ASSERT_EQ(waitpid(later, &status, 0), later);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto got = second.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [args, cwd] = got.get();
  // The list is the later copy's complete argv, program name included.
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "tessaryn://nav?to=/mdt"}));
  EXPECT_EQ(cwd, "/");

  // Ending releases the socket, so the next copy runs as the first one.
  desktop().stop_loop(0);
  EXPECT_EQ(running.get(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  std::filesystem::remove_all(runtime);
}

TEST(App, RelaunchStartsTheSameProgramAndEndsWith0) {
  auto runtime = std::filesystem::temp_directory_path() / ("fw-rl-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  int code = run_program(
      [](fw::App& app) -> fw::Result<void> {
        fw::AppHandle h = app.handle();
        // Relaunching from a worker must still bring the whole program to an orderly end with 0.
        fw::detach_task(fw::spawn_task([h] { fw::relaunch_app(h, {"tessaryn://nav?to=/a"}); }));
        return {};
      },
      {fw::single_instance_plugin(nullptr)});
  EXPECT_EQ(code, 0);
  auto spawned = desktop().spawned_processes();
  ASSERT_EQ(spawned.size(), 1u);
  // The desktop only records the start. /proc/self/exe links to the running binary, here the test
  // program itself.
  EXPECT_EQ(spawned[0].exe, std::filesystem::read_symlink("/proc/self/exe").native());
  // Unlike the list handed to a running copy, these arguments come without the program name.
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"tessaryn://nav?to=/a"}));
  // The socket must be gone, or the relaunched copy could take the ending one for a running copy
  // and hand its link to it.
  EXPECT_FALSE(std::filesystem::exists(runtime / "test.tessaryn.framework.single-instance.sock"));
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace tessaryn::testing
