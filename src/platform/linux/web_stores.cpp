#include "platform/linux/web_stores.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/posix_io.h"

namespace tessaryn::linux_backend {
namespace {

// The kernel keeps 15 characters of a process's name: the engine's network
// process, "WebKitNetworkProcess", is "WebKitNetworkPr".
constexpr std::string_view kNetworkProcess = "WebKitNetworkPr";
constexpr auto kPollEvery = std::chrono::milliseconds(10);

struct Dir {
  DIR* dir;
  explicit Dir(int fd) : dir(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (!dir && fd >= 0) ::close(fd);
  }
  ~Dir() {
    if (dir) ::closedir(dir);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

bool is_number(const char* name) {
  if (!*name) return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Whether /proc/<pid> is a process named as the engine's network process.
bool named_network_process(int proc, const char* pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/comm", pid);
  base::OwnedFd comm(::openat(proc, path, O_RDONLY | O_CLOEXEC));
  if (!comm.valid()) return false;
  char name[32];
  const ssize_t n = ::read(comm.get(), name, sizeof name);
  return n > 0 && std::string_view(name, static_cast<std::size_t>(n)).starts_with(kNetworkProcess);
}

bool inside(std::string_view path, std::span<const std::filesystem::path> folders) {
  for (const auto& folder : folders) {
    const std::string_view base(folder.native());
    if (path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/')) return true;
  }
  return false;
}

// Whether process `pid` has a file open inside one of `folders`. A process
// that ends meanwhile, or that belongs to another user, shows no
// descriptors and holds nothing.
bool holds(int proc, const char* pid, std::span<const std::filesystem::path> folders) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/fd", pid);
  Dir fds(::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds.dir) return false;
  char target[4096];
  while (const dirent* entry = ::readdir(fds.dir)) {
    if (!is_number(entry->d_name)) continue;
    const ssize_t n = ::readlinkat(::dirfd(fds.dir), entry->d_name, target, sizeof target);
    if (n > 0 && inside(std::string_view(target, static_cast<std::size_t>(n)), folders)) return true;
  }
  return false;
}

bool held_elsewhere(std::span<const std::filesystem::path> folders) {
  Dir proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.dir) return false;
  const std::string self = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(proc.dir)) {
    const char* pid = entry->d_name;
    if (!is_number(pid) || std::strlen(pid) > 12 || self == pid) continue;
    if (named_network_process(::dirfd(proc.dir), pid) && holds(::dirfd(proc.dir), pid, folders)) return true;
  }
  return false;
}

}  // namespace

bool wait_until_stores_released(std::span<const std::filesystem::path> folders, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The kernel names an open file by its path without links.
  std::vector<std::filesystem::path> real;
  for (const auto& folder : folders) {
    std::error_code error;
    auto path = std::filesystem::weakly_canonical(folder, error);
    real.push_back(error ? folder : std::move(path));
  }
  while (held_elsewhere(real)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

}  // namespace tessaryn::linux_backend
