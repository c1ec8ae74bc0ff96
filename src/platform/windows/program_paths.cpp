// Where the program and the user's files are on Windows: the executable from
// the module table, the user's folders from the known-folder store.
// The facade's names first: Win32's headers define some of them as macros.
#include "platform/os.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

namespace tessaryn::os {

std::optional<std::filesystem::path> executable_path() {
  // A path may be longer than MAX_PATH; the buffer grows until it holds it.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;  // the longest path Windows has
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) {
  const KNOWNFOLDERID& id = folder == UserFolder::LocalData ? FOLDERID_LocalAppData : FOLDERID_RoamingAppData;
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(result)) {
    ::CoTaskMemFree(path);
    return std::unexpected("the known folder cannot be read: " + OsError::from_code(result).text());
  }
  std::filesystem::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace tessaryn::os
