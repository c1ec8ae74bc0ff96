// Stands in for an installer (and for msiexec): writes how it was started to
// the file that TESSARYN_RECORD names, as UTF-8 lines: its own path, its
// current folder, its command line as the system holds it, then each
// argument after the program as the usual splitting rules give them. The file
// appears whole (written beside it, then renamed).
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

int main() {
  wchar_t record[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"TESSARYN_RECORD", record, MAX_PATH) == 0) return 2;
  wchar_t self[MAX_PATH] = {}, folder[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  GetCurrentDirectoryW(MAX_PATH, folder);
  const wchar_t* line = GetCommandLineW();
  std::string text = utf8(self) + "\n" + utf8(folder) + "\n" + utf8(line) + "\n";
  int count = 0;
  wchar_t** args = CommandLineToArgvW(line, &count);
  for (int i = 1; args != nullptr && i < count; ++i) text += utf8(args[i]) + "\n";
  LocalFree(args);

  const std::wstring part = std::wstring(record) + L".part";
  HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  CloseHandle(file);
  return ok && MoveFileExW(part.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
