// The program's small files: only a regular file is read or written, a read
// stays within its bound, and nothing at the path (a FIFO with or without a
// peer, a device, a folder) makes a call wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os.h"

namespace tessaryn::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `call` on a thread of its own and gives its result, or none when it
// has not returned within two seconds (the thread is then left behind).
template <class T>
std::optional<T> within_two_seconds(std::function<T()> call) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (result.wait_for(2s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tsr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path at(const char* name) const { return dir_ / name; }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  fs::path fifo(const char* name) {
    EXPECT_EQ(::mkfifo(at(name).c_str(), 0600), 0);
    return at(name);
  }
  // Opens the test's own end of a FIFO without waiting; closed at the end.
  int open_end(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    fds_.push_back(fd);
    return fd;
  }

  fs::path dir_;
  std::vector<int> fds_;
};

TEST_F(RegularFile, ReadsOnlyARegularFileWithinTheBound) {
  constexpr std::size_t kBound = 16;
  write(at("word"), "canary\n");
  write(at("empty"), "");
  write(at("full"), std::string(kBound, 'x'));
  write(at("over"), std::string(kBound + 1, 'x'));
  write(at("large"), "canary" + std::string(1 << 20, ' '));
  fs::create_directory(at("folder"));
  fs::create_symlink(at("word"), at("link-to-word"));
  fs::create_symlink("/dev/zero", at("link-to-zero"));
  fs::create_symlink(at("missing"), at("dangling"));
  fifo("fifo");
  // A FIFO that a writer holds open, with bytes waiting: they stay unread.
  const fs::path fed = fifo("fed");
  const int fed_reader = open_end(fed, O_RDONLY);
  ASSERT_EQ(::write(open_end(fed, O_WRONLY), "canary\n", 7), 7);

  struct Case {
    const char* name;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"word", "canary\n"},
      {"empty", ""},
      {"full", std::string(kBound, 'x')},
      {"over", std::nullopt},
      {"large", std::nullopt},
      {"link-to-word", "canary\n"},
      {"missing", std::nullopt},
      {"dangling", std::nullopt},
      {"folder", std::nullopt},
      {"link-to-zero", std::nullopt},
      {"fifo", std::nullopt},
      {"fed", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path path = at(c.name);
    auto got = within_two_seconds<std::optional<std::string>>([path] { return read_small_regular_file(path, kBound); });
    ASSERT_TRUE(got) << c.name << ": the read did not return";
    EXPECT_EQ(*got, c.read) << c.name;
  }
  char left[16] = {};
  EXPECT_EQ(::read(fed_reader, left, sizeof left), 7) << "the FIFO's bytes were taken";
}

TEST_F(RegularFile, AppendsOnlyToARegularFile) {
  write(at("log"), "one\n");
  fs::create_directory(at("folder"));
  fs::create_symlink(at("log"), at("link-to-log"));
  fs::create_symlink("/dev/null", at("link-to-null"));
  fifo("fifo");
  // A FIFO with a reader: it would take the line, and must not get it.
  const fs::path read_by_someone = fifo("read-by-someone");
  const int reader = open_end(read_by_someone, O_RDONLY);

  struct Case {
    fs::path path;
    bool appended;
  };
  const Case cases[] = {
      {at("log"), true},
      {at("link-to-log"), true},
      {at("new"), true},
      {at("no-folder") / "log", false},
      {at("folder"), false},
      {at("link-to-null"), false},
      {at("fifo"), false},
      {read_by_someone, false},
  };
  for (const auto& c : cases) {
    auto got = within_two_seconds<bool>([path = c.path] { return append_to_regular_file(path, "line\n"); });
    ASSERT_TRUE(got) << c.path << ": the append did not return";
    EXPECT_EQ(*got, c.appended) << c.path;
  }
  EXPECT_EQ(contents(at("log")), "one\nline\nline\n");
  EXPECT_EQ(contents(at("new")), "line\n");
  EXPECT_FALSE(fs::exists(at("no-folder")));
  EXPECT_TRUE(fs::is_fifo(at("fifo")));
  char taken[8] = {};
  EXPECT_LE(::read(reader, taken, sizeof taken), 0) << "the FIFO's reader got the line";
}

}  // namespace
}  // namespace tessaryn::os
