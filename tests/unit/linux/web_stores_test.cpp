// A start waits for another process that is named as the web engine's
// network process and has a file open in the stores, and for nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/web_stores.h"

namespace tessaryn::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process with `file` open under the name `name`, until it is let go.
class Holder {
 public:
  // Returns only after the child has reported whether it could open the file, so a test can rely
  // on opened() at once. The child's name and open file are set before it reports.
  Holder(const char* name, const fs::path& file) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      ::prctl(PR_SET_NAME, name);
      const int fd = ::open(file.c_str(), O_RDONLY);
      char byte = fd >= 0 ? 'y' : 'n';
      (void)::write(ready[1], &byte, 1);
      (void)::read(release[0], &byte, 1);  // until let go, or the test ends
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // This is the only write end left open, as the child closed its own copy. Closing it ends the
    // child's read, and so does the death of the test process.
    release_ = release[1];
    char byte = 0;
    // The read blocks until the child reports. If the child dies first, the read returns 0,
    // because the parent has closed its own write end, and opened_ stays false.
    opened_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~Holder() { let_go(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool opened() const { return pid_ > 0 && opened_; }
  // The pipe must be closed before the wait, or the child would never leave its read and waitpid
  // would block. Both members are reset, so the destructor can call this again after a test has
  // done so. On return the child has ended and its file is closed.
  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

class WebStores : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaryn-stores-XXXXXX";
    // The X characters are replaced in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* folder : {"webview/localstorage", "webview-cache"}) fs::create_directories(root_ / folder);
    std::ofstream(root_ / "webview/localstorage/site.localstorage") << "x";
    std::ofstream(root_ / "webview-cache/hsts.sqlite") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// Linux keeps at most 15 characters of a process name set with prctl, so the child is seen as
// "WebKitNetworkPr". The other program's name is cut to "WebKitWebProces", which still differs.
constexpr const char* kEngine = "WebKitNetworkProcess";

TEST_F(WebStores, OnlyAnEngineWithAFileInsideTheStoresIsWaitedFor) {
  // Only "webview" is a store here. The path of "webview-cache" starts with the same characters,
  // so a plain comparison of text prefixes would wrongly count it as inside.
  const fs::path stores[] = {root_ / "webview"};
  struct Case {
    const char* what;
    const char* name;
    const char* file;
    bool waited;
  };
  const Case cases[] = {
      {"the engine, in a store", kEngine, "webview/localstorage/site.localstorage", true},
      {"another program, in a store", "WebKitWebProcess", "webview/localstorage/site.localstorage", false},
      {"the engine, in a folder whose name starts as the store's", kEngine, "webview-cache/hsts.sqlite", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Holder holder(c.name, root_ / c.file);
    ASSERT_TRUE(holder.opened());
    const auto start = std::chrono::steady_clock::now();
    // The result is true when the stores are free and false when the time runs out. The holder
    // never lets go during the call, so a case that waits has to use up the whole 200 ms.
    EXPECT_EQ(wait_until_stores_released(stores, 200ms), !c.waited);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (c.waited) {
      EXPECT_GE(waited, 200ms);
    } else {
      EXPECT_LT(waited, 100ms);
    }
  }
}

TEST_F(WebStores, AStartGoesOnOnceTheEngineLetsGo) {
  // The link lies beside the root and not in it, so TearDown does not remove it and the test does
  // so itself. The store is named through the link while the holder opens the file by its direct
  // path.
  fs::create_directory_symlink(root_, root_.string() + "-link");
  const fs::path stores[] = {fs::path(root_.string() + "-link") / "webview", root_ / "webview-cache"};
  Holder holder(kEngine, root_ / "webview/localstorage/site.localstorage");
  ASSERT_TRUE(holder.opened());
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    holder.let_go();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until_stores_released(stores, 5s)) << "a folder named through a link is the same folder";
  const auto waited = std::chrono::steady_clock::now() - start;
  // The thread uses the holder, so it has to end before the holder is destroyed.
  later.join();
  fs::remove(root_.string() + "-link");
  EXPECT_GE(waited, 300ms);
  // Far below the limit of 5 s, which shows that the release ended the wait and not the time-out.
  EXPECT_LT(waited, 2s);
}

}  // namespace
}  // namespace tessaryn::linux_backend
