// Starting programs on linux (shell_execute): a Windows command-line text is
// split into its arguments as Windows programs split it, and the program is
// started with posix_spawn, found on PATH when its name has no folder.
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/posix_io.h"
#include "platform/linux/os_desktop.h"

namespace tessaryn::os {

using linux_facade::fail_with;

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// The arguments of a Windows command-line text: blanks and tabs separate
// them outside quotes; 2n backslashes before a quote give n and open or close
// quoting, 2n+1 give n and a literal quote; "" inside quotes is a quote.
std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') ++n, ++i;
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      any = true;
    } else if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) args.push_back(std::move(current));
      current.clear();
      any = false;
      ++i;
    } else {
      current += c;
      any = true;
      ++i;
    }
  }
  if (any) args.push_back(std::move(current));
  return args;
}

}  // namespace

std::intptr_t shell_execute(HWND /*owner*/, const char16_t* /*verb*/, const char16_t* file, const char16_t* parameters,
                            const char16_t* /*directory*/, int /*show*/) {
  if (file == nullptr) return fail_with<std::intptr_t>(ERROR_FILE_NOT_FOUND, 2);
  const std::string program = from_wide_lossy(file);
  std::vector<std::string> args{program};
  if (parameters != nullptr)
    for (auto& a : split_command_line(from_wide_lossy(parameters))) args.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool has_path = program.find('/') != std::string::npos;
  const int rc = has_path ? ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                          : ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail_with<std::intptr_t>(base::windows_error_code(rc), 2);
  return 42;
}

bool shell_starts_windows_programs() { return false; }

}  // namespace tessaryn::os
