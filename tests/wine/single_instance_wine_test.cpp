// The single-instance hand-off over the named pipe: the shared cases of
// misbehaving peers, who may open the pipe, and a later copy in a process of
// its own handing its launch to a running program (or told that it was not
// taken).
// The facade's names first: Win32's headers define most of them as macros.
#include "platform/os.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/single_instance.h"
#include "integration/framework/hand_off_cases.h"
#include "platform/headless/desktop.h"
#include "platform/windows/pipe_user.h"

namespace tessaryn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace si = fw::detail;

std::string identifier() { return "test.tessaryn.wine." + std::to_string(::GetCurrentProcessId()); }

// Moves bytes on an overlapped handle, waiting up to `timeout`: what moved,
// 0 when the other side has closed, none at the timeout.
std::optional<DWORD> transfer(HANDLE pipe, bool writing, char* data, DWORD size, std::chrono::milliseconds timeout) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const BOOL done =
      writing ? ::WriteFile(pipe, data, size, nullptr, &ov) : ::ReadFile(pipe, data, size, nullptr, &ov);
  std::optional<DWORD> moved;
  if (done || ::GetLastError() == ERROR_IO_PENDING) {
    DWORD n = 0;
    if (::WaitForSingleObject(ov.hEvent, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) ::CancelIoEx(pipe, &ov);
    if (::GetOverlappedResult(pipe, &ov, &n, TRUE)) moved = n;
    else if (::GetLastError() != ERROR_OPERATION_ABORTED) moved = 0;
  } else {
    moved = 0;
  }
  ::CloseHandle(ov.hEvent);
  return moved;
}

// The hand-off's cases over the named pipe.
struct NamedPipe {
  static std::filesystem::path endpoint() {
    auto path = os::single_instance_endpoint(identifier());
    EXPECT_TRUE(path) << path.error();
    return path ? *path : std::filesystem::path();
  }
  static void release(const std::filesystem::path&) {}

  // A client that sends what it is told and otherwise just holds on.
  class Peer {
   public:
    explicit Peer(const std::filesystem::path& path) {
      const auto until = Clock::now() + 5s;
      while ((pipe_ = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr)) == INVALID_HANDLE_VALUE &&
             ::GetLastError() == ERROR_PIPE_BUSY && Clock::now() < until)
        ::WaitNamedPipeW(path.c_str(), 100);
      EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << "cannot connect: " << ::GetLastError();
    }
    ~Peer() { ::CloseHandle(pipe_); }
    Peer(const Peer&) = delete;
    void send(std::string_view bytes) const {
      std::string copy(bytes);
      EXPECT_EQ(transfer(pipe_, true, copy.data(), static_cast<DWORD>(copy.size()), 5s), DWORD(copy.size()));
    }
    std::optional<std::string> answer(std::chrono::milliseconds timeout) const {
      std::string got;
      const auto until = Clock::now() + timeout;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) return std::nullopt;
        char buffer[64];
        auto n = transfer(pipe_, false, buffer, sizeof buffer, left);
        if (!n) return std::nullopt;
        if (*n == 0) return got;
        got.append(buffer, *n);
      }
    }

   private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
  };

  // A pipe server of the test's own (so of this user) in a running copy's place.
  class FakeCopy {
   public:
    explicit FakeCopy(const std::filesystem::path& path)
        : pipe_(::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr)) {
      EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << ::GetLastError();
    }
    ~FakeCopy() {
      finish();
      ::CloseHandle(pipe_);
    }
    // Lets a held client go and waits for the server's thread.
    void finish() {
      release_ = true;
      if (thread_.joinable()) thread_.join();
    }
    void serve(hand_off::FakeBehaviour behaviour) {
      thread_ = std::thread([this, behaviour] {
        if (!take()) return;
        if (behaviour.silent) {
          std::this_thread::sleep_for(1s);
        } else if (!behaviour.reply.empty()) {
          DWORD put = 0;
          ::WriteFile(pipe_, behaviour.reply.data(), DWORD(behaviour.reply.size()), &put, nullptr);
          ::FlushFileBuffers(pipe_);  // until the client has read it
        }
        ::DisconnectNamedPipe(pipe_);
      });
    }
    // Reads one message and holds on, never answering, until destroyed.
    void hold() {
      thread_ = std::thread([this] {
        take();
        while (!release_) std::this_thread::sleep_for(10ms);
      });
    }
    // What the client sent, once finished.
    std::string message() const { return got_; }

   private:
    bool take() {
      if (!::ConnectNamedPipe(pipe_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return false;
      char buffer[256];
      DWORD n = 0;
      while ((got_.size() < 4 || got_.size() < 4 + hand_off::frame_length(got_)) &&
             ::ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr) && n > 0)
        got_.append(buffer, n);
      return true;
    }

    HANDLE pipe_;
    std::thread thread_;
    std::string got_;
    std::atomic<bool> release_ = false;
  };
};

}  // namespace

namespace hand_off {
INSTANTIATE_TYPED_TEST_SUITE_P(Pipe, HandOffTest, NamedPipe);
}  // namespace hand_off

namespace {

// The pipe is this user's alone: its name carries the user's SID, and its
// only access entry grants that user.
TEST(SingleInstancePipe, OnlyThisUserMayOpenIt) {
  const auto path = NamedPipe::endpoint();
  auto own = os::process_user(::GetCurrentProcess());
  ASSERT_TRUE(own);
  wchar_t* sid_text = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<PSID>(own->data()), &sid_text));
  EXPECT_TRUE(path.native().ends_with(L".single-instance." + std::wstring(sid_text))) << path.string();
  const std::string id = identifier();
  EXPECT_TRUE(path.native().starts_with(L"\\\\.\\pipe\\" + std::wstring(id.begin(), id.end()))) << path.string();
  ::LocalFree(sid_text);

  auto started = si::start_single_instance(path, {{"first"}, "/"}, [](si::HandOff) { return true; });
  ASSERT_TRUE(started && started->listener);
  HANDLE pipe = ::CreateFileW(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
            DWORD(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  const auto* sid = reinterpret_cast<const std::byte*>(&allowed->SidStart);
  EXPECT_EQ(std::vector<std::byte>(sid, sid + ::GetLengthSid(const_cast<std::byte*>(sid))), *own);
  ::LocalFree(descriptor);
  ::CloseHandle(pipe);
}

std::filesystem::path helper() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / "hand_off_later_copy.exe";
}

struct Ended {
  DWORD code = 0;
  std::string err;  // standard error, line ends as written
  Clock::duration took{};
};

// Runs the helper program as a copy of the application `identifier()` in
// `cwd`, with `link` as its argument.
Ended run_copy(const std::filesystem::path& cwd, const std::string& link) {
  const auto err_path = std::filesystem::temp_directory_path() / ("copy-" + identifier() + ".err");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = ::CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(err, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = err;
  startup.hStdOutput = err;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  const std::string id = identifier();
  std::wstring line = L"\"" + helper().wstring() + L"\" " + std::wstring(id.begin(), id.end()) + L" \"" +
                      std::wstring(link.begin(), link.end()) + L"\"";
  PROCESS_INFORMATION process{};
  const auto before = Clock::now();
  Ended out;
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &startup, &process)) {
    ADD_FAILURE() << "cannot start the helper: " << ::GetLastError();
    ::CloseHandle(err);
    return out;
  }
  if (::WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the copy did not end within 30 s";
    ::TerminateProcess(process.hProcess, 99);
    ::WaitForSingleObject(process.hProcess, 5000);
  }
  out.took = Clock::now() - before;
  ::GetExitCodeProcess(process.hProcess, &out.code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(err);
  std::ifstream in(err_path, std::ios::binary);
  out.err.assign(std::istreambuf_iterator<char>(in), {});
  in.close();
  std::error_code ignored;
  std::filesystem::remove(err_path, ignored);
  return out;
}

// The running program's side, for the plain function pointers the framework takes.
struct Relaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool on_main_thread = false;
};
std::promise<void>* g_ready = nullptr;
std::promise<Relaunch>* g_relaunch = nullptr;

fw::Result<void> running_setup(fw::App&) {
  g_ready->set_value();
  return {};
}

void running_on_second_instance(fw::AppHandle app, std::vector<std::string> args, std::string cwd) {
  g_relaunch->set_value({std::move(args), std::move(cwd), fw::is_main_thread()});
  (void)fw::request_exit(app, 0);
}

// Two programs: the running one on the headless desktop here, a later copy in
// a process of its own. The later launch reaches the running program's main
// thread, after its setup, and the later copy ends with 0.
TEST(SingleInstancePipe, ALaterCopyInItsOwnProcessHandsItsLaunchToTheRunningProgram) {
  std::promise<void> ready;
  std::promise<Relaunch> relaunch;
  g_ready = &ready;
  g_relaunch = &relaunch;
  auto running = headless::start_process([] {
    auto builder = fw::new_app_builder();
    builder.register_plugin(fw::single_instance_plugin(running_on_second_instance));
    builder.set_setup_hook(running_setup);
    fw::AppContext context;
    context.config = {{"identifier", identifier()}};
    auto app = fw::build_app(std::move(builder), context);
    if (!app) throw fw::FatalError{"build failed: " + app.error().text};
    fw::run_app(std::move(*app), nullptr);
  });
  ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);

  const auto cwd = std::filesystem::temp_directory_path();
  auto ended = run_copy(cwd, "tessaryn://nav?to=/mdt");
  EXPECT_EQ(ended.code, 0u) << ended.err;
  auto handed = relaunch.get_future();
  ASSERT_EQ(handed.wait_for(5s), std::future_status::ready);
  const Relaunch got = handed.get();
  EXPECT_TRUE(got.on_main_thread);
  ASSERT_EQ(got.args.size(), 3u);
  EXPECT_EQ(got.args[1], identifier());
  EXPECT_EQ(got.args[2], "tessaryn://nav?to=/mdt");
  // The same folder, whether or not written with a separator at the end.
  auto folder = [](const std::filesystem::path& p) { return (p / "x").parent_path(); };
  EXPECT_EQ(folder(got.cwd), folder(cwd)) << got.cwd;
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);
}

// A later copy whose hand-off is not acknowledged says so on standard error
// and ends with 1, before setup, once its 5 s have passed.
TEST(SingleInstancePipe, ALaterCopyWithoutAcknowledgementEndsWith1) {
  NamedPipe::FakeCopy fake(NamedPipe::endpoint());
  fake.hold();
  auto ended = run_copy(std::filesystem::temp_directory_path(), "tessaryn://nav?to=/mdt");
  EXPECT_EQ(ended.code, 1u);
  std::erase(ended.err, '\r');
  EXPECT_EQ(ended.err, "cannot hand this launch to the running copy: no acknowledgement within 5 s\n");
  EXPECT_GE(ended.took, si::kHandOffDeadline - 100ms);
  EXPECT_LT(ended.took, si::kHandOffDeadline + 5s);  // the process's own start under Wine included
  fake.finish();
  auto message = si::decode_hand_off_body(std::string_view(fake.message()).substr(4));
  ASSERT_TRUE(message) << fake.message();
  EXPECT_EQ(message->args.back(), "tessaryn://nav?to=/mdt");
}

}  // namespace
}  // namespace tessaryn::testing
