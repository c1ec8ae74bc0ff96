// The operating-system facade: the desktop calls the shell makes directly,
// written in Win32's terms (virtual-key codes, WM_* messages, window styles,
// pointer-sized handles) because the input and overlay code is written in
// them. Each backend implements the functions below; the linux backend
// translates, the headless backend keeps an in-process fake desktop
// (src/platform/headless/os_desktop.h).
//
// Conventions, as on Win32:
// - A handle is an opaque pointer-sized value; 0 means "none".
// - A call that fails returns its failure value (0, false, (UINT)-1) and sets
//   the calling thread's last error, read with get_last_error(). A call that
//   succeeds leaves the last error as it was unless said otherwise.
// - Error codes are Windows system error codes (ERROR_ACCESS_DENIED = 5 …);
//   a backend maps its native errors onto them.
// - Text crosses the facade as UTF-16 (char16_t), as the wide Win32 calls take it.
//
// Threads: low-level hook procedures and window procedures run on the thread
// that installed them / owns the window (the main thread). The window-style
// and layered-attribute calls may be made from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tessaryn::os {

// ---------------------------------------------------------------------------
// Handles and callback types

using HWND = std::uintptr_t;       // a top-level or child window
using HHOOK = std::uintptr_t;      // an installed hook
using HINSTANCE = std::uintptr_t;  // a loaded module
using HRAWINPUT = std::uintptr_t;  // one raw-input report, valid while its WM_INPUT is handled
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;

using HOOKPROC = LRESULT (*)(int code, WPARAM wparam, LPARAM lparam);
using WNDPROC = LRESULT (*)(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam);

// A window procedure stored as a window value (GWLP_WNDPROC) and back.
inline LONG_PTR wndproc_to_long_ptr(WNDPROC proc) { return reinterpret_cast<LONG_PTR>(proc); }
inline WNDPROC long_ptr_to_wndproc(LONG_PTR value) { return reinterpret_cast<WNDPROC>(value); }

// ---------------------------------------------------------------------------
// Constants

// Hooks.
inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int HC_ACTION = 0;

// Keyboard hook flags (KBDLLHOOKSTRUCT::flags).
inline constexpr std::uint32_t LLKHF_EXTENDED = 0x01;
inline constexpr std::uint32_t LLKHF_INJECTED = 0x10;
inline constexpr std::uint32_t LLKHF_ALTDOWN = 0x20;
inline constexpr std::uint32_t LLKHF_UP = 0x80;
// Mouse hook flags (MSLLHOOKSTRUCT::flags).
inline constexpr std::uint32_t LLMHF_INJECTED = 0x01;

// Messages.
inline constexpr std::uint32_t WM_INPUT = 0x00FF;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_KEYUP = 0x0101;
inline constexpr std::uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr std::uint32_t WM_SYSKEYUP = 0x0105;
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr std::uint32_t WM_MBUTTONDOWN = 0x0207;
inline constexpr std::uint32_t WM_MBUTTONUP = 0x0208;
inline constexpr std::uint32_t WM_MOUSEWHEEL = 0x020A;
inline constexpr std::uint32_t WM_XBUTTONDOWN = 0x020B;
inline constexpr std::uint32_t WM_XBUTTONUP = 0x020C;

// X buttons: the high word of MSLLHOOKSTRUCT::mouseData.
inline constexpr std::uint16_t XBUTTON1 = 0x0001;  // back
inline constexpr std::uint16_t XBUTTON2 = 0x0002;  // forward
inline constexpr std::uint16_t hiword(std::uint32_t value) { return static_cast<std::uint16_t>(value >> 16); }

// Window values and styles.
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr LONG_PTR WS_EX_LAYERED = 0x00080000;
inline constexpr std::uint32_t LWA_COLORKEY = 0x1;
inline constexpr std::uint32_t LWA_ALPHA = 0x2;

// Raw input.
inline constexpr std::uint16_t HID_USAGE_PAGE_GENERIC = 0x01;
inline constexpr std::uint16_t HID_USAGE_GENERIC_MOUSE = 0x02;
inline constexpr std::uint32_t RIDEV_INPUTSINK = 0x00000100;
inline constexpr std::uint32_t RID_INPUT = 0x10000003;
inline constexpr std::uint32_t RID_HEADER = 0x10000005;
inline constexpr std::uint32_t RIM_INPUT = 0;      // WM_INPUT wParam: window in front
inline constexpr std::uint32_t RIM_INPUTSINK = 1;  // WM_INPUT wParam: window in the background
inline constexpr std::uint32_t RIM_TYPEMOUSE = 0;
inline constexpr std::uint32_t RIM_TYPEKEYBOARD = 1;
inline constexpr std::uint32_t RIM_TYPEHID = 2;
inline constexpr std::uint16_t RI_MOUSE_LEFT_BUTTON_DOWN = 0x0001;
inline constexpr std::uint16_t RI_MOUSE_LEFT_BUTTON_UP = 0x0002;
inline constexpr std::uint16_t RI_MOUSE_RIGHT_BUTTON_DOWN = 0x0004;
inline constexpr std::uint16_t RI_MOUSE_RIGHT_BUTTON_UP = 0x0008;
inline constexpr std::uint16_t RI_MOUSE_MIDDLE_BUTTON_DOWN = 0x0010;
inline constexpr std::uint16_t RI_MOUSE_MIDDLE_BUTTON_UP = 0x0020;
inline constexpr std::uint16_t RI_MOUSE_BUTTON_4_DOWN = 0x0040;
inline constexpr std::uint16_t RI_MOUSE_BUTTON_4_UP = 0x0080;
inline constexpr std::uint16_t RI_MOUSE_BUTTON_5_DOWN = 0x0100;
inline constexpr std::uint16_t RI_MOUSE_BUTTON_5_UP = 0x0200;
inline constexpr std::uint32_t RAW_INPUT_ERROR = 0xFFFFFFFFu;  // (UINT)-1 from get_raw_input_data

// Message box.
inline constexpr std::uint32_t MB_OK = 0x00000000;
inline constexpr std::uint32_t MB_ICONERROR = 0x00000010;
inline constexpr int IDOK = 1;

// Message texts.
inline constexpr std::uint32_t FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr std::uint32_t FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr std::uint32_t FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// Virtual-key codes (the keys that have names, and their relatives).
inline constexpr std::uint32_t VK_BACK = 0x08;
inline constexpr std::uint32_t VK_TAB = 0x09;
inline constexpr std::uint32_t VK_RETURN = 0x0D;
inline constexpr std::uint32_t VK_SHIFT = 0x10;
inline constexpr std::uint32_t VK_CONTROL = 0x11;
inline constexpr std::uint32_t VK_MENU = 0x12;
inline constexpr std::uint32_t VK_PAUSE = 0x13;
inline constexpr std::uint32_t VK_CAPITAL = 0x14;
inline constexpr std::uint32_t VK_ESCAPE = 0x1B;
inline constexpr std::uint32_t VK_SPACE = 0x20;
inline constexpr std::uint32_t VK_PRIOR = 0x21;
inline constexpr std::uint32_t VK_NEXT = 0x22;
inline constexpr std::uint32_t VK_END = 0x23;
inline constexpr std::uint32_t VK_HOME = 0x24;
inline constexpr std::uint32_t VK_LEFT = 0x25;
inline constexpr std::uint32_t VK_UP = 0x26;
inline constexpr std::uint32_t VK_RIGHT = 0x27;
inline constexpr std::uint32_t VK_DOWN = 0x28;
inline constexpr std::uint32_t VK_INSERT = 0x2D;
inline constexpr std::uint32_t VK_DELETE = 0x2E;
inline constexpr std::uint32_t VK_F1 = 0x70;
inline constexpr std::uint32_t VK_F5 = 0x74;
inline constexpr std::uint32_t VK_F6 = 0x75;
inline constexpr std::uint32_t VK_F7 = 0x76;
inline constexpr std::uint32_t VK_F9 = 0x78;
inline constexpr std::uint32_t VK_SCROLL = 0x91;
inline constexpr std::uint32_t VK_LSHIFT = 0xA0;
inline constexpr std::uint32_t VK_RSHIFT = 0xA1;
inline constexpr std::uint32_t VK_LCONTROL = 0xA2;
inline constexpr std::uint32_t VK_RCONTROL = 0xA3;
inline constexpr std::uint32_t VK_LMENU = 0xA4;
inline constexpr std::uint32_t VK_RMENU = 0xA5;
inline constexpr std::uint32_t VK_OEM_3 = 0xC0;  // ` ~
inline constexpr std::uint32_t VK_OEM_4 = 0xDB;  // [
inline constexpr std::uint32_t VK_OEM_5 = 0xDC;  // backslash
inline constexpr std::uint32_t VK_OEM_6 = 0xDD;  // ]
// The keys no name gives, which the keyboard hook still reports.
inline constexpr std::uint32_t VK_CLEAR = 0x0C;  // the keypad's 5 with Num Lock off
inline constexpr std::uint32_t VK_SNAPSHOT = 0x2C;
inline constexpr std::uint32_t VK_LWIN = 0x5B;
inline constexpr std::uint32_t VK_RWIN = 0x5C;
inline constexpr std::uint32_t VK_APPS = 0x5D;
inline constexpr std::uint32_t VK_NUMPAD0 = 0x60;  // … VK_NUMPAD9 = 0x69
inline constexpr std::uint32_t VK_MULTIPLY = 0x6A;
inline constexpr std::uint32_t VK_ADD = 0x6B;
inline constexpr std::uint32_t VK_SUBTRACT = 0x6D;
inline constexpr std::uint32_t VK_DECIMAL = 0x6E;
inline constexpr std::uint32_t VK_DIVIDE = 0x6F;
inline constexpr std::uint32_t VK_NUMLOCK = 0x90;
inline constexpr std::uint32_t VK_OEM_1 = 0xBA;       // ;
inline constexpr std::uint32_t VK_OEM_PLUS = 0xBB;    // =
inline constexpr std::uint32_t VK_OEM_COMMA = 0xBC;   // ,
inline constexpr std::uint32_t VK_OEM_MINUS = 0xBD;   // -
inline constexpr std::uint32_t VK_OEM_PERIOD = 0xBE;  // .
inline constexpr std::uint32_t VK_OEM_2 = 0xBF;       // /
inline constexpr std::uint32_t VK_OEM_7 = 0xDE;       // '

// System error codes the facade itself reports.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr std::uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr std::uint32_t ERROR_NO_DATA = 232;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::uint32_t ERROR_INVALID_HOOK_HANDLE = 1404;
inline constexpr std::uint32_t ERROR_INVALID_INDEX = 1413;
inline constexpr std::uint32_t ERROR_INVALID_HOOK_FILTER = 1426;
inline constexpr std::uint32_t ERROR_INVALID_FILTER_PROC = 1427;
inline constexpr std::uint32_t ERROR_HOOK_NEEDS_HMOD = 1428;
inline constexpr std::uint32_t ERROR_GLOBAL_ONLY_HOOK = 1429;

// The system's texts for those codes, as FormatMessageW gives them (line break included).
inline constexpr std::pair<std::uint32_t, std::u16string_view> kSystemMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {193, u"%1 is not a valid Win32 application.\r\n"},
    {231, u"All pipe instances are busy.\r\n"},
    {232, u"The pipe is being closed.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {1400, u"Invalid window handle.\r\n"},
    {1404, u"Invalid hook handle.\r\n"},
    {1413, u"Invalid index.\r\n"},
    {1426, u"Invalid hook procedure type.\r\n"},
    {1427, u"Invalid hook procedure.\r\n"},
    {1428, u"Cannot set nonlocal hook without a module handle.\r\n"},
    {1429, u"This hook procedure can only be set globally.\r\n"},
};

// ---------------------------------------------------------------------------
// Records (the 64-bit layouts)

struct KBDLLHOOKSTRUCT {
  std::uint32_t vkCode = 0;
  std::uint32_t scanCode = 0;
  std::uint32_t flags = 0;  // LLKHF_*
  std::uint32_t time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

struct POINT {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct MSLLHOOKSTRUCT {
  POINT pt;
  std::uint32_t mouseData = 0;  // X-button messages: the button in the high word
  std::uint32_t flags = 0;      // LLMHF_*
  std::uint32_t time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

struct RAWINPUTDEVICE {
  std::uint16_t usUsagePage = 0;
  std::uint16_t usUsage = 0;
  std::uint32_t dwFlags = 0;  // RIDEV_*
  HWND hwndTarget = 0;
};
static_assert(sizeof(RAWINPUTDEVICE) == 16);

struct RAWINPUTHEADER {
  std::uint32_t dwType = 0;  // RIM_TYPE*
  std::uint32_t dwSize = 0;  // bytes of the whole RAWINPUT
  std::uintptr_t hDevice = 0;
  WPARAM wParam = 0;         // RIM_INPUT or RIM_INPUTSINK
};
static_assert(sizeof(RAWINPUTHEADER) == 24);

struct RAWMOUSE {
  std::uint16_t usFlags = 0;
  std::uint16_t reserved = 0;
  std::uint16_t usButtonFlags = 0;  // RI_MOUSE_* transitions
  std::uint16_t usButtonData = 0;
  std::uint32_t ulRawButtons = 0;
  std::int32_t lLastX = 0;
  std::int32_t lLastY = 0;
  std::uint32_t ulExtraInformation = 0;
};
static_assert(sizeof(RAWMOUSE) == 24);

struct RAWKEYBOARD {
  std::uint16_t MakeCode = 0;
  std::uint16_t Flags = 0;
  std::uint16_t Reserved = 0;
  std::uint16_t VKey = 0;
  std::uint32_t Message = 0;
  std::uint32_t ExtraInformation = 0;
};

struct RAWINPUT {
  RAWINPUTHEADER header;
  union {
    RAWMOUSE mouse;
    RAWKEYBOARD keyboard;
  } data{};
};

// ---------------------------------------------------------------------------
// Calls

// Last error of the calling thread.
std::uint32_t get_last_error();
void set_last_error(std::uint32_t code);

// A loaded module by name (ASCII, any case); null names the executable itself.
// 0 with ERROR_MOD_NOT_FOUND when the module is not loaded.
HINSTANCE get_module_handle(const char16_t* name);

// Low-level hooks (WH_KEYBOARD_LL, WH_MOUSE_LL) for the whole desktop
// (thread_id 0, with a module handle). The newest hook is called first; each
// passes the event on with call_next_hook_ex. 0 on failure.
HHOOK set_windows_hook_ex(int id, HOOKPROC proc, HINSTANCE module, std::uint32_t thread_id);
bool unhook_windows_hook_ex(HHOOK hook);
// Calls the next hook of the chain being run on this thread; at the end of the
// chain the event goes on to the system and the result is 0.
LRESULT call_next_hook_ex(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);

// Window values: GWLP_WNDPROC and GWL_EXSTYLE. set_ returns the previous
// value; 0 is both a possible previous value and the failure value (a call
// that succeeds does not clear the last error).
LONG_PTR get_window_long_ptr(HWND hwnd, int index);
LONG_PTR set_window_long_ptr(HWND hwnd, int index, LONG_PTR value);
LRESULT call_window_proc(WNDPROC proc, HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam);

// Raw input. `size` is sizeof(RAWINPUTDEVICE); `header_size` sizeof(RAWINPUTHEADER).
bool register_raw_input_devices(const RAWINPUTDEVICE* devices, std::uint32_t count, std::uint32_t size);
// RID_HEADER / RID_INPUT; with no buffer, stores the size needed in *size and
// returns 0. Returns the bytes copied, or RAW_INPUT_ERROR.
std::uint32_t get_raw_input_data(HRAWINPUT input, std::uint32_t command, void* data, std::uint32_t* size,
                                 std::uint32_t header_size);

// The window in front, or 0 when there is none.
HWND get_foreground_window();
// Copies at most max_count - 1 units of the title and a terminating null into
// `buffer`; returns the units copied without the null (0 for no title or a
// failure). The cut may fall inside a surrogate pair.
int get_window_text(HWND hwnd, char16_t* buffer, int max_count);
// True when `child` is a child window of `parent`, or a descendant of one.
bool is_child(HWND parent, HWND child);

// Layered windows: the window needs WS_EX_LAYERED first.
bool set_layered_window_attributes(HWND hwnd, std::uint32_t color_key, std::uint8_t alpha, std::uint32_t flags);

// A modal message box; returns the button pressed (IDOK), 0 when it could not
// be shown. On linux a GTK dialog, so on the main thread only (the
// framework's message box brings it there); it sets GTK up when the loop has
// not yet.
int message_box(HWND owner, const char16_t* text, const char16_t* caption, std::uint32_t type);

// The system's text for a message id (FORMAT_MESSAGE_FROM_SYSTEM, or
// FORMAT_MESSAGE_FROM_HMODULE with `source`). Writes it with a terminating null
// into buffer[0..size) and returns the units written without the null; 0 on
// failure (ERROR_MR_MID_NOT_FOUND for an unknown id, ERROR_INSUFFICIENT_BUFFER).
std::uint32_t format_message(std::uint32_t flags, HINSTANCE source, std::uint32_t message_id,
                             std::uint32_t language_id, char16_t* buffer, std::uint32_t size);

// ---------------------------------------------------------------------------
// OS errors

// The category of an error code, by name: "PermissionDenied", "NotFound",
// "AlreadyExists", "BrokenPipe", "InvalidInput", "OutOfMemory", "TimedOut",
// "ResourceBusy", or "Uncategorized".
inline std::string_view error_kind_name(std::int32_t code) {
  switch (code) {
    case 5: case 10013: return "PermissionDenied";
    case 2: case 3: case 15: case 53: case 67: return "NotFound";
    case 80: case 183: return "AlreadyExists";
    case 109: case 232: return "BrokenPipe";
    case 87: return "InvalidInput";
    case 8: case 14: return "OutOfMemory";
    case 258: case 1460: return "TimedOut";
    case 170: case 231: return "ResourceBusy";
    default: return "Uncategorized";
  }
}

// The system's text for an error code: UTF-8, trailing tabs, line feeds,
// carriage returns and blanks removed. A code with bit 28 set is looked up
// without that bit in the message table of NTDLL.DLL. When there is no text:
// "OS Error C (FormatMessageW() returned error E)"; when the text is not valid
// UTF-16: "OS Error C (FormatMessageW() returned invalid UTF-16)".
inline std::string os_error_message(std::int32_t code) {
  std::uint32_t flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HINSTANCE source = 0;
  auto id = static_cast<std::uint32_t>(code);
  if ((id & 0x10000000u) != 0) {
    if (HINSTANCE ntdll = get_module_handle(u"NTDLL.DLL"); ntdll != 0) {
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
      source = ntdll;
      id &= ~0x10000000u;
    }
  }
  std::array<char16_t, 2048> buffer{};
  const std::uint32_t units = format_message(flags, source, id, 0, buffer.data(), buffer.size());
  if (units == 0) {
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(static_cast<std::int32_t>(get_last_error())) + ")";
  }
  const std::u16string_view text(buffer.data(), units < buffer.size() ? units : buffer.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    const bool low = u >= 0xDC00 && u <= 0xDFFF;
    if (low || (high && (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF))) {
      return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
    }
    if (high) ++i;
  }
  std::string message = base::utf16_to_utf8_lossy(text);
  while (!message.empty() && (message.back() == '\t' || message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// `text` in double quotes: quote and backslash escaped, \t \n \r for those,
// \u{h} (lower-case hex) for every other control character; the rest as is.
inline std::string quote_debug_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (b >= 0x10) out += kHex[b >> 4];
          out += kHex[b & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// An error reported by the operating system.
struct OsError {
  std::int32_t code = 0;

  static OsError from_code(std::int32_t c) { return OsError{c}; }
  // The calling thread's last error, read at once.
  static OsError last() { return OsError{static_cast<std::int32_t>(get_last_error())}; }

  std::string_view kind() const { return error_kind_name(code); }
  std::string message() const { return os_error_message(code); }
  // Display text: `Access is denied. (os error 5)`.
  std::string text() const { return message() + " (os error " + std::to_string(code) + ")"; }
  // Debug form: `Os { code: 5, kind: PermissionDenied, message: "Access is denied." }`.
  std::string debug() const {
    return "Os { code: " + std::to_string(code) + ", kind: " + std::string(kind()) +
           ", message: " + quote_debug_text(message()) + " }";
  }
};

// The debug form of an error code, as the hook installation reports it.
inline std::string os_error_debug_text(std::int32_t code) { return OsError::from_code(code).debug(); }

// ---------------------------------------------------------------------------
// Text at the facade

// UTF-16 of a UTF-8 text (ill-formed input decoded with U+FFFD).
inline std::u16string to_wide(std::string_view text) { return base::utf8_to_utf16(text); }
// UTF-8 of UTF-16 units; each unpaired surrogate becomes U+FFFD.
inline std::string from_wide_lossy(std::u16string_view units) { return base::utf16_to_utf8_lossy(units); }

// ---------------------------------------------------------------------------
// The local Discord client's pipe (discord-ipc-0 … discord-ipc-9)

using PipeHandle = std::uintptr_t;
// When a read or write on a pipe gives up waiting.
using PipeDeadline = std::chrono::steady_clock::time_point;

// Opens the pipe with that number (0-9), without waiting: a pipe that is
// busy, or that is not the current user's own Discord client, fails to open.
std::expected<PipeHandle, OsError> open_discord_pipe(unsigned index);
// Reads up to buffer.size() bytes, waiting until at least one arrives; 0 when
// the other side has closed the pipe (end of data, or the pipe broken by it).
// Nothing by the deadline: WAIT_TIMEOUT.
std::expected<std::size_t, OsError> read_pipe(PipeHandle pipe, std::span<std::byte> buffer, PipeDeadline deadline);
// Writes some of the bytes, waiting until the pipe takes them; returns how
// many. Nothing taken by the deadline: WAIT_TIMEOUT.
std::expected<std::size_t, OsError> write_pipe(PipeHandle pipe, std::span<const std::byte> bytes,
                                               PipeDeadline deadline);
void close_pipe(PipeHandle pipe);

// The id of the program's own process (GetCurrentProcessId).
std::uint32_t get_current_process_id();

// ---------------------------------------------------------------------------
// Starting programs

inline constexpr int SW_SHOW = 5;

// Starts `file` with the command-line text `parameters` through the desktop
// shell, as ShellExecuteW does: `verb` "open", no working directory (the
// program inherits the current one), `show` as the show command. Returns a
// value above 32 when the program was started; otherwise 32 or less, with the
// reason as the last error.
std::intptr_t shell_execute(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                            const char16_t* directory, int show);
// Whether this desktop starts Windows programs (an installer, msiexec). Not
// on linux: there one would run only under a compatibility layer such as
// Wine that the user may have registered for other programs.
bool shell_starts_windows_programs();

// ---------------------------------------------------------------------------
// The program's process and the desktop's handlers
//
// open_url and spawn_process are main-thread calls (on linux they use GIO
// and GLib beside GTK); the framework brings them there.

// Opens `url` with the desktop's default handler for it; the reason when none
// took it.
std::expected<void, std::string> open_url(std::string_view url);

// Starts the program `exe` with `args` after it, without waiting for it. It
// inherits none of this process's descriptors or handles but the standard
// streams. The reason when it could not be started.
std::expected<void, std::string> spawn_process(const std::string& exe, const std::vector<std::string>& args);

// Hands memory the process has freed back to the system where the allocator
// keeps it (a thread's arena after a large build).
void release_free_memory();

// Ends the process at once with `code`: the C streams are flushed, no static
// destructors run, and other threads may still be running. (The headless
// desktop, which runs programs in turn in one process, ends only the program.)
[[noreturn]] void exit_process(int code);

// ---------------------------------------------------------------------------
// Where the program and the user's files are

// The file the running program was started from, as the system tells it
// (/proc/self/exe on linux, GetModuleFileNameW on Windows); none when it
// cannot.
std::optional<std::filesystem::path> executable_path();

// The user's own folders for programs' files.
enum class UserFolder {
  LocalData,  // linux: $XDG_DATA_HOME, else ~/.local/share; Windows: FOLDERID_LocalAppData
  Data,       // linux: the same as LocalData; Windows: FOLDERID_RoamingAppData
  Config,     // linux: $XDG_CONFIG_HOME, else ~/.config; Windows: FOLDERID_RoamingAppData
};
// The folder (it is not made when missing), or why it cannot be told. On
// linux a variable counts only when it holds an absolute path.
std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder);

// ---------------------------------------------------------------------------
// The single-instance endpoint
//
// One running copy per user and application identifier listens at an
// endpoint; a later copy hands it one message (its launch: arguments and
// working directory) and waits for the answer. On linux the endpoint is a Unix
// socket, and a lock file beside it makes copies that start together take
// turns. On Windows it is a named pipe that carries the user's SID in its
// name, grants only that user and refuses remote clients; copies take turns
// under a named mutex, and a later copy hands off only to a running copy of
// its own user.
//
// The wire: a 4-byte big-endian length, then a body of at most
// kMaxHandOffBody bytes. The running copy answers a message it has taken with
// kHandOffAck and closes; anything else it just closes.
inline constexpr std::size_t kMaxHandOffBody = std::size_t{1} << 20;
inline constexpr std::string_view kHandOffAck = "ok";
// How long the running copy waits for one whole message from a client, and
// how long a later copy waits for the whole exchange, connection included.
inline constexpr std::chrono::milliseconds kHandOffReadDeadline{3000};
inline constexpr std::chrono::milliseconds kHandOffDeadline{5000};

// The endpoint of `identifier` for this user. Linux: a socket in
// $XDG_RUNTIME_DIR, else in a private folder (mode 0700, owned by the user)
// under /tmp, which is made when missing. Windows: a pipe named after the
// identifier and the user's SID.
std::expected<std::filesystem::path, std::string> single_instance_endpoint(std::string_view identifier);

// Sends `body` to the copy listening at `endpoint` and waits for its
// acknowledgement, all within `deadline`. False when none listens; an error
// when one listens but does not acknowledge in time (or the body is too big).
std::expected<bool, std::string> send_hand_off(const std::filesystem::path& endpoint, std::string_view body,
                                               std::chrono::milliseconds deadline = kHandOffDeadline);

class SingleInstanceListener {
 public:
  // Called on the listener's thread with each body read whole; true when it
  // was taken (the sender then gets its acknowledgement). What it throws
  // counts as not taken.
  using Receiver = std::function<bool(std::string_view body)>;

  // What start found: this copy listens (`listener`), or a running copy
  // answered at the endpoint and `hand_off` tells whether it took `own`.
  struct Started {
    std::shared_ptr<SingleInstanceListener> listener;
    std::expected<void, std::string> hand_off;
  };

  // Listens at `endpoint` unless a running copy answers there; then `own` is
  // handed to it. Clients are served side by side on a thread of the
  // listener's, each within the read deadline, so a slow one delays no other.
  static std::expected<Started, std::string> start(const std::filesystem::path& endpoint, std::string_view own,
                                                   Receiver on_message);
  ~SingleInstanceListener();
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

  // Stops listening and removes the endpoint; safe to call more than once,
  // and from the receiver.
  void stop();

  struct State;

 private:
  explicit SingleInstanceListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// The program's own small files (the start-up log, the site channel)
//
// Whatever stands at such a path, the call neither waits nor keeps a handle:
// it opens without waiting (a FIFO without a peer, a device), takes only a
// regular file (links are followed to it), and closes before it returns.

// The content of the regular file at `path` when it holds at most `max_bytes`;
// none when it cannot be opened, is not a regular file, holds more, or a read
// fails.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes);
// Appends `bytes` to the regular file at `path`, creating it when missing (not
// its folder); false when it cannot be opened, is not a regular file, or the
// write fails.
bool append_to_regular_file(const std::filesystem::path& path, std::string_view bytes);

// ---------------------------------------------------------------------------
// Random bytes

// Fills `bytes` from the system's random source: on Windows BCryptGenRandom
// with the system-preferred generator, and RtlGenRandom when that fails.
std::expected<void, OsError> system_random(std::span<std::byte> bytes);

}  // namespace tessaryn::os
