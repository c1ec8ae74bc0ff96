// The OS facade on Windows: each call is the Win32 call of the same name. The
// facade's records and callback types have Win32's 64-bit layouts, so they
// cross as they are; only the handle types are opaque integers here.
//
// The Discord pipe is opened for synchronous reads and writes. A read or
// write that the other side leaves waiting is cancelled at the caller's
// deadline (CancelSynchronousIo from a timer) and reported as WAIT_TIMEOUT.
// A pipe whose server runs as another user is not the user's own Discord
// client and is not opened.
// The facade's names first: Win32's headers define most of them as macros.
#include "platform/os.h"
#include "platform/pipe_table.h"
#include "platform/windows/pipe_user.h"

#include <windows.h>

#include <bcrypt.h>
#include <ntsecapi.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace tessaryn::os {
namespace {

// The facade's records are the system's.
static_assert(sizeof(KBDLLHOOKSTRUCT) == sizeof(::KBDLLHOOKSTRUCT));
static_assert(offsetof(KBDLLHOOKSTRUCT, flags) == offsetof(::KBDLLHOOKSTRUCT, flags));
static_assert(offsetof(KBDLLHOOKSTRUCT, dwExtraInfo) == offsetof(::KBDLLHOOKSTRUCT, dwExtraInfo));
static_assert(sizeof(MSLLHOOKSTRUCT) == sizeof(::MSLLHOOKSTRUCT));
static_assert(offsetof(MSLLHOOKSTRUCT, mouseData) == offsetof(::MSLLHOOKSTRUCT, mouseData));
static_assert(offsetof(MSLLHOOKSTRUCT, dwExtraInfo) == offsetof(::MSLLHOOKSTRUCT, dwExtraInfo));
static_assert(sizeof(RAWINPUTDEVICE) == sizeof(::RAWINPUTDEVICE));
static_assert(offsetof(RAWINPUTDEVICE, hwndTarget) == offsetof(::RAWINPUTDEVICE, hwndTarget));
static_assert(sizeof(RAWINPUTHEADER) == sizeof(::RAWINPUTHEADER));
static_assert(offsetof(RAWINPUTHEADER, wParam) == offsetof(::RAWINPUTHEADER, wParam));
static_assert(sizeof(RAWMOUSE) == sizeof(::RAWMOUSE));
static_assert(offsetof(RAWMOUSE, usButtonFlags) == offsetof(::RAWMOUSE, usButtonFlags));
static_assert(offsetof(RAWMOUSE, lLastX) == offsetof(::RAWMOUSE, lLastX));
static_assert(sizeof(RAWINPUT) == sizeof(::RAWINPUT));
static_assert(offsetof(RAWINPUT, data) == offsetof(::RAWINPUT, data));
static_assert(std::is_same_v<LRESULT, ::LRESULT> && std::is_same_v<WPARAM, ::WPARAM> &&
              std::is_same_v<LPARAM, ::LPARAM> && std::is_same_v<LONG_PTR, ::LONG_PTR>);
static_assert(sizeof(char16_t) == sizeof(wchar_t));

::HWND win(HWND hwnd) { return reinterpret_cast<::HWND>(hwnd); }
const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// A function pointer as the system's type (same arguments, pointer-sized
// handles in place of integers).
template <class To, class From>
To as_proc(From proc) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

std::uint32_t get_last_error() { return ::GetLastError(); }
void set_last_error(std::uint32_t code) { ::SetLastError(code); }

HINSTANCE get_module_handle(const char16_t* name) {
  return reinterpret_cast<HINSTANCE>(::GetModuleHandleW(wide(name)));
}

HHOOK set_windows_hook_ex(int id, HOOKPROC proc, HINSTANCE module, std::uint32_t thread_id) {
  return reinterpret_cast<HHOOK>(
      ::SetWindowsHookExW(id, as_proc<::HOOKPROC>(proc), reinterpret_cast<::HINSTANCE>(module), thread_id));
}

bool unhook_windows_hook_ex(HHOOK hook) { return ::UnhookWindowsHookEx(reinterpret_cast<::HHOOK>(hook)) != FALSE; }

LRESULT call_next_hook_ex(HHOOK hook, int code, WPARAM wparam, LPARAM lparam) {
  return ::CallNextHookEx(reinterpret_cast<::HHOOK>(hook), code, wparam, lparam);
}

LONG_PTR get_window_long_ptr(HWND hwnd, int index) { return ::GetWindowLongPtrW(win(hwnd), index); }

LONG_PTR set_window_long_ptr(HWND hwnd, int index, LONG_PTR value) {
  return ::SetWindowLongPtrW(win(hwnd), index, value);
}

LRESULT call_window_proc(WNDPROC proc, HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  return ::CallWindowProcW(as_proc<::WNDPROC>(proc), win(hwnd), message, wparam, lparam);
}

bool register_raw_input_devices(const RAWINPUTDEVICE* devices, std::uint32_t count, std::uint32_t size) {
  return ::RegisterRawInputDevices(reinterpret_cast<const ::RAWINPUTDEVICE*>(devices), count, size) != FALSE;
}

std::uint32_t get_raw_input_data(HRAWINPUT input, std::uint32_t command, void* data, std::uint32_t* size,
                                 std::uint32_t header_size) {
  return ::GetRawInputData(reinterpret_cast<::HRAWINPUT>(input), command, data, size, header_size);
}

HWND get_foreground_window() { return reinterpret_cast<HWND>(::GetForegroundWindow()); }

int get_window_text(HWND hwnd, char16_t* buffer, int max_count) {
  return ::GetWindowTextW(win(hwnd), reinterpret_cast<wchar_t*>(buffer), max_count);
}

bool is_child(HWND parent, HWND child) { return ::IsChild(win(parent), win(child)) != FALSE; }

bool set_layered_window_attributes(HWND hwnd, std::uint32_t color_key, std::uint8_t alpha, std::uint32_t flags) {
  return ::SetLayeredWindowAttributes(win(hwnd), color_key, alpha, flags) != FALSE;
}

std::uint32_t format_message(std::uint32_t flags, HINSTANCE source, std::uint32_t message_id,
                             std::uint32_t language_id, char16_t* buffer, std::uint32_t size) {
  return ::FormatMessageW(flags, reinterpret_cast<const void*>(source), message_id, language_id,
                          reinterpret_cast<wchar_t*>(buffer), size, nullptr);
}

// ---------------------------------------------------------------------------
// The Discord client's pipe

namespace {

OsError last_os_error() { return OsError::from_code(static_cast<std::int32_t>(::GetLastError())); }

// Cancels the calling thread's synchronous I/O if it is still running at the
// deadline. Made before the I/O starts; disarmed when it goes out of scope.
class IoDeadline {
 public:
  explicit IoDeadline(PipeDeadline deadline) {
    const auto wait = deadline - std::chrono::steady_clock::now();
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread_, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return;
    }
    timer_ = ::CreateThreadpoolTimer(&IoDeadline::expire, this, nullptr);
    if (!timer_) return;
    // A negative due time is relative, in 100-nanosecond units.
    const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() / 100;
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-std::max<long long>(units, 1));
    FILETIME when{due.LowPart, due.HighPart};
    ::SetThreadpoolTimer(timer_, &when, 0, 0);
  }
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;
  ~IoDeadline() {
    if (timer_) {
      ::SetThreadpoolTimer(timer_, nullptr, 0, 0);
      ::WaitForThreadpoolTimerCallbacks(timer_, TRUE);
      ::CloseThreadpoolTimer(timer_);
    }
    if (thread_) ::CloseHandle(thread_);
  }
  bool armed() const { return timer_ != nullptr; }
  bool expired() const { return expired_; }

 private:
  static void CALLBACK expire(PTP_CALLBACK_INSTANCE, void* self, PTP_TIMER) {
    auto* deadline = static_cast<IoDeadline*>(self);
    deadline->expired_ = true;
    // The I/O may end just before; a cancel that finds none changes nothing.
    ::CancelSynchronousIo(deadline->thread_);
  }

  HANDLE thread_ = nullptr;
  PTP_TIMER timer_ = nullptr;
  volatile bool expired_ = false;
};

// The error of a failed read or write: a wait that ran out is a timeout.
OsError transfer_error(const IoDeadline& deadline) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_OPERATION_ABORTED && deadline.expired()) return OsError::from_code(WAIT_TIMEOUT);
  return OsError::from_code(static_cast<std::int32_t>(code));
}

constexpr DWORD kMaxTransfer = 0xFFFFFFFFu;

// An open pipe's handle, closed with its last user.
struct Pipe {
  explicit Pipe(HANDLE h) : handle(h) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { ::CloseHandle(handle); }
  HANDLE handle;
};

using Pipes = PipeTable<Pipe>;

std::shared_ptr<Pipe> pipe_of(PipeHandle pipe) { return Pipes::instance().find(pipe); }

}  // namespace

std::expected<PipeHandle, OsError> open_discord_pipe(unsigned index) {
  if (index > 9) return std::unexpected(OsError::from_code(ERROR_INVALID_PARAMETER));
  const std::wstring path = L"\\\\?\\pipe\\discord-ipc-" + std::to_wstring(index);
  HANDLE pipe = ::CreateFileW(path.c_str(), FILE_READ_DATA | FILE_WRITE_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  // The pipe's server must run as this process's user: what it answers goes
  // into the page's presence.
  if (auto owner = check_pipe_server_user(pipe); !owner) {
    ::CloseHandle(pipe);
    return std::unexpected(owner.error());
  }
  return Pipes::instance().add(pipe);
}

std::expected<std::size_t, OsError> read_pipe(PipeHandle handle, std::span<std::byte> buffer, PipeDeadline until) {
  const auto pipe = pipe_of(handle);
  if (!pipe) return std::unexpected(OsError::from_code(ERROR_INVALID_HANDLE));
  const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxTransfer));
  for (;;) {
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(OsError::from_code(WAIT_TIMEOUT));
    IoDeadline deadline(until);
    if (!deadline.armed()) return std::unexpected(last_os_error());
    DWORD got = 0;
    if (::ReadFile(pipe->handle, buffer.data(), want, &got, nullptr)) return got;
    const DWORD code = ::GetLastError();
    if (code == ERROR_MORE_DATA) return got;  // a message longer than the buffer: the rest comes next
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF || code == ERROR_PIPE_NOT_CONNECTED) return 0;
    if (code == ERROR_OPERATION_ABORTED && !deadline.expired()) continue;  // interrupted: read again
    ::SetLastError(code);
    return std::unexpected(transfer_error(deadline));
  }
}

std::expected<std::size_t, OsError> write_pipe(PipeHandle handle, std::span<const std::byte> bytes,
                                               PipeDeadline until) {
  const auto pipe = pipe_of(handle);
  if (!pipe) return std::unexpected(OsError::from_code(ERROR_INVALID_HANDLE));
  const auto count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
  for (;;) {
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(OsError::from_code(WAIT_TIMEOUT));
    IoDeadline deadline(until);
    if (!deadline.armed()) return std::unexpected(last_os_error());
    DWORD put = 0;
    if (::WriteFile(pipe->handle, bytes.data(), count, &put, nullptr)) return put;
    const DWORD code = ::GetLastError();
    if (code == ERROR_OPERATION_ABORTED && !deadline.expired()) continue;
    ::SetLastError(code);
    return std::unexpected(transfer_error(deadline));
  }
}

void close_pipe(PipeHandle handle) {
  Pipes::instance().remove(handle);
}

std::uint32_t get_current_process_id() { return ::GetCurrentProcessId(); }

// ---------------------------------------------------------------------------
// Starting programs

std::intptr_t shell_execute(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                            const char16_t* directory, int show) {
  return reinterpret_cast<std::intptr_t>(
      ::ShellExecuteW(win(owner), wide(verb), wide(file), wide(parameters), wide(directory), show));
}

bool shell_starts_windows_programs() { return true; }

// ---------------------------------------------------------------------------
// The program's small files

namespace {

// A handle of the regular (disk) file at `path`, or INVALID_HANDLE_VALUE. A
// folder does not open without backup semantics; a pipe or a device at the
// end of a link opens without waiting and is closed again unread.
HANDLE open_regular(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  HANDLE file = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  HANDLE file = open_regular(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size) || size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    ::CloseHandle(file);
    return std::nullopt;
  }
  // One byte past the bound shows a file that grew while it was read.
  std::string content(max_bytes + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < content.size()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(content.size() - got, 1u << 20));
    if (!::ReadFile(file, content.data() + got, want, &n, nullptr)) failed = true;
    if (failed || n == 0) break;
    got += n;
  }
  ::CloseHandle(file);
  if (failed || got > max_bytes) return std::nullopt;
  content.resize(got);
  return content;
}

bool append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = open_regular(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::size_t done = 0;
  bool failed = false;
  while (done < bytes.size()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!::WriteFile(file, bytes.data() + done, want, &n, nullptr) || n == 0) {
      failed = true;
      break;
    }
    done += n;
  }
  if (!::CloseHandle(file)) failed = true;
  return !failed;
}

// ---------------------------------------------------------------------------
// Random bytes

std::expected<void, OsError> system_random(std::span<std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto count = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 0xFFFFFFFFu));
    auto* at = reinterpret_cast<PUCHAR>(bytes.data() + done);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, at, count, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // An error status has both top bits set.
    if ((static_cast<std::uint32_t>(status) & 0xC0000000u) == 0xC0000000u && !::RtlGenRandom(at, count)) {
      return std::unexpected(last_os_error());
    }
    done += count;
  }
  return {};
}

}  // namespace tessaryn::os
