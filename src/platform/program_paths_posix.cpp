// Where the program and the user's files are on a POSIX system: the
// executable from /proc, the user's folders from the XDG variables and HOME.
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/os.h"

namespace tessaryn::os {
namespace {

// $`variable` when it holds an absolute path, else `home_suffix` under $HOME.
std::expected<std::filesystem::path, std::string> xdg_folder(const char* variable, const char* home_suffix) {
  const char* xdg = std::getenv(variable);
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / home_suffix;
  return std::unexpected("neither " + std::string(variable) + " nor HOME is set");
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) {
  switch (folder) {
    case UserFolder::LocalData:
    case UserFolder::Data:
      return xdg_folder("XDG_DATA_HOME", ".local/share");
    case UserFolder::Config:
      return xdg_folder("XDG_CONFIG_HOME", ".config");
  }
  return std::unexpected("unknown folder");
}

}  // namespace tessaryn::os
