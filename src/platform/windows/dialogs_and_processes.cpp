// The facade's dialogs and processes on Windows: the message box, opening a
// URL with the shell, starting a program, giving freed memory back and ending
// the process. Apart from the rest of the facade, so that the headless
// desktop, which runs programs in turn inside one process and shows no box,
// can put its own in their place.
// The facade's names first: Win32's headers define some of them as macros.
#include "platform/os.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::os {
namespace {

std::wstring wide_text(std::string_view text) {
  const std::u16string units = to_wide(text);
  return std::wstring(units.begin(), units.end());
}

// `arg` as one argument of a command line, as CommandLineToArgvW and the C
// runtime split it again: in double quotes when it is empty or holds white
// space or a quote; inside quotes a quote is escaped with a backslash, and the
// backslashes before a quote (or before the closing one) are doubled.
void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

}  // namespace

int message_box(HWND owner, const char16_t* text, const char16_t* caption, std::uint32_t type) {
  return ::MessageBoxW(reinterpret_cast<::HWND>(owner), reinterpret_cast<const wchar_t*>(text),
                       reinterpret_cast<const wchar_t*>(caption), type);
}

std::expected<void, std::string> open_url(std::string_view url) {
  const std::wstring target = wide_text(url);
  const auto started = reinterpret_cast<std::intptr_t>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (started > 32) return {};
  return std::unexpected(OsError::last().text());
}

std::expected<void, std::string> spawn_process(const std::string& exe, const std::vector<std::string>& args) {
  const std::wstring program = wide_text(exe);
  // The program's own name is read up to its closing quote, with no escapes
  // (a path holds no quote).
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) {
    line += L' ';
    append_argument(line, wide_text(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handle of ours (the single-instance pipe among them) is inherited.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
    return std::unexpected(OsError::last().text());
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

// The system's heap gives large freed blocks back by itself.
void release_free_memory() {}

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tessaryn::os
