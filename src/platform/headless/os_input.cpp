// The headless OS facade's input: low-level hooks and their chains, raw input
// registrations and reports, and the key and mouse events tests inject
// through them on the desktop's main thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/headless/os_desktop_state.h"

namespace tessaryn::headless {
namespace {

// Runs the hook chain of kind `id` for one event whose record is `record`.
template <class Record>
std::optional<InputResult> run_chain(int id, WPARAM wparam, Record record) {
  // The lambda keeps its own copy of the record and is mutable, so hooks get a writable address
  // that stays valid for the whole chain.
  return on_main([id, wparam, record]() mutable {
    ChainFrame frame;
    {
      // The matching hooks are copied under the lock, which is released before any of them runs,
      // since call_next_hook_ex takes the same lock. The copy also means a hook removed during the
      // event keeps its place in this run.
      State& s = state();
      std::lock_guard lock(s.mu);
      for (const Hook& h : s.hooks)
        if (h.id == id) frame.chain.push_back(h);
    }
    // With no hook installed the event counts as passed on, just as when each hook in a chain
    // passes it along.
    if (frame.chain.empty()) return InputResult{0, true};
    // call_next_hook_ex finds its place through the top frame, so an event injected from inside a
    // hook gets a frame of its own. Pop removes it on every way out, even when a hook throws.
    t_frames.push_back(&frame);
    struct Pop {
      ~Pop() { t_frames.pop_back(); }
    } pop;
    // Only the first hook is called here; later ones run if the one before calls
    // call_next_hook_ex. With two hooks, passed_on becomes true only once the second passes the
    // event on too.
    const LRESULT result = frame.chain.front().proc(HC_ACTION, wparam, reinterpret_cast<LPARAM>(&record));
    return InputResult{result, frame.passed_on};
  });
}

}  // namespace

std::vector<HHOOK> OsDesktop::hooks(int id) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<HHOOK> out;
  for (const Hook& h : s.hooks)
    if (h.id == id) out.push_back(h.handle);
  return out;
}

// A message of 0 picks WM_KEYUP or WM_KEYDOWN from `up`; any other value goes through as given,
// while LLKHF_UP still follows `up`.
std::optional<InputResult> OsDesktop::send_key(std::uint32_t vk, bool up, std::uint32_t message, std::uint32_t flags) {
  KBDLLHOOKSTRUCT record;
  record.vkCode = vk;
  record.flags = flags | (up ? LLKHF_UP : 0);
  if (message == 0) message = up ? WM_KEYUP : WM_KEYDOWN;
  return run_chain(WH_KEYBOARD_LL, message, record);
}

std::optional<InputResult> OsDesktop::send_mouse(std::uint32_t message, std::uint16_t xbutton) {
  MSLLHOOKSTRUCT record;
  // The button goes in the high word, so 2 becomes 0x00020000. Widening before the shift keeps a
  // large value from overflowing a signed int.
  record.mouseData = static_cast<std::uint32_t>(xbutton) << 16;
  return run_chain(WH_MOUSE_LL, message, record);
}

std::size_t OsDesktop::send_raw_mouse(std::uint16_t button_flags) {
  // Targets are gathered first and served after the lock is released, because send_raw_input locks
  // the same state.
  std::vector<std::pair<HWND, WPARAM>> targets;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    for (const RAWINPUTDEVICE& d : s.registrations) {
      if (d.usUsagePage != HID_USAGE_PAGE_GENERIC || d.usUsage != HID_USAGE_GENERIC_MOUSE) continue;
      // A registration without a window follows the foreground window. One bound to a background
      // window gets the report only with RIDEV_INPUTSINK, and then with RIM_INPUTSINK as its
      // wparam.
      const HWND target = d.hwndTarget != 0 ? d.hwndTarget : s.foreground;
      if (target == 0 || s.window(target) == nullptr) continue;
      const bool in_front = target == s.foreground;
      if (!in_front && (d.dwFlags & RIDEV_INPUTSINK) == 0) continue;
      targets.emplace_back(target, in_front ? RIM_INPUT : RIM_INPUTSINK);
    }
  }
  std::size_t handled = 0;
  // This tests whether a result came back, not its value, so a window that answers 0 still counts
  // as handled.
  for (auto [hwnd, wparam] : targets)
    if (send_raw_input(hwnd, RIM_TYPEMOUSE, button_flags, wparam)) ++handled;
  return handled;
}

// Stores the report under a new handle, sends WM_INPUT with that handle as lparam, then drops the
// report. The receiver must read it with get_raw_input_data while handling the message; afterwards
// the handle is unknown.
std::optional<LRESULT> OsDesktop::send_raw_input(HWND hwnd, std::uint32_t type, std::uint16_t button_flags,
                                                 WPARAM wparam) {
  RAWINPUT report;
  report.header.dwType = type;
  report.header.hDevice = 0x77;
  report.header.wParam = wparam;
  std::size_t body = 8;
  if (type == RIM_TYPEMOUSE) {
    body = sizeof(RAWMOUSE);
    report.data.mouse.usButtonFlags = button_flags;
  } else if (type == RIM_TYPEKEYBOARD) {
    body = sizeof(RAWKEYBOARD);
  }
  // The size covers the header and the body of this type, not the whole union, and the stored
  // bytes are cut to the same length.
  report.header.dwSize = static_cast<std::uint32_t>(sizeof(RAWINPUTHEADER) + body);
  std::vector<std::byte> bytes(report.header.dwSize);
  std::memcpy(bytes.data(), &report, bytes.size());
  HRAWINPUT handle;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    handle = s.next_raw++;
    s.raw_reports.emplace(handle, std::move(bytes));
  }
  // Sent without the lock held, since the receiver needs it to fetch the report.
  auto result = send_message(hwnd, WM_INPUT, wparam, static_cast<LPARAM>(handle));
  State& s = state();
  std::lock_guard lock(s.mu);
  s.raw_reports.erase(handle);
  return result;
}

std::vector<RAWINPUTDEVICE> OsDesktop::raw_input_registrations() const {
  return read_locked(state(), &State::registrations);
}

}  // namespace tessaryn::headless

namespace tessaryn::os {

HHOOK set_windows_hook_ex(int id, HOOKPROC proc, HINSTANCE module, std::uint32_t thread_id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Logged before any check, so refused calls are recorded too. A failure set up by a test then
  // comes ahead of the argument checks.
  s.log("SetWindowsHookExW", {id});
  if (auto code = s.take_failure(OsFn::SetWindowsHookEx, id)) return fail_with<HHOOK>(*code, 0);
  if (id != WH_KEYBOARD_LL && id != WH_MOUSE_LL) return fail_with<HHOOK>(ERROR_INVALID_HOOK_FILTER, 0);
  if (proc == nullptr) return fail_with<HHOOK>(ERROR_INVALID_FILTER_PROC, 0);
  if (thread_id != 0) return fail_with<HHOOK>(ERROR_GLOBAL_ONLY_HOOK, 0);
  if (module == 0) return fail_with<HHOOK>(ERROR_HOOK_NEEDS_HMOD, 0);
  const HHOOK handle = s.next_hook;
  s.next_hook += 0x10;
  // The newest hook goes to the front, which makes it the first that run_chain calls.
  s.hooks.insert(s.hooks.begin(), headless::Hook{handle, id, proc});
  return handle;
}

bool unhook_windows_hook_ex(HHOOK hook) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("UnhookWindowsHookEx", {static_cast<std::intptr_t>(hook)});
  if (auto code = s.take_failure(OsFn::UnhookWindowsHookEx)) return fail_with(*code, false);
  // An unknown handle, or one already removed, fails with ERROR_INVALID_HOOK_HANDLE.
  auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const headless::Hook& h) { return h.handle == hook; });
  if (it == s.hooks.end()) return fail_with(ERROR_INVALID_HOOK_HANDLE, false);
  s.hooks.erase(it);
  return true;
}

// The handle is only logged; the next hook comes from the position in the top frame. The arguments
// are handed on as the caller gives them.
LRESULT call_next_hook_ex(HHOOK hook, int code, WPARAM wparam, LPARAM lparam) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("CallNextHookEx", {static_cast<std::intptr_t>(hook), code});
  }
  if (headless::t_frames.empty()) return 0;
  headless::ChainFrame& frame = *headless::t_frames.back();
  // In a chain of two, the first call moves the index from 0 to 1 and runs the second hook; a call
  // from there reaches 2, the end, and marks the event as passed on.
  if (++frame.index >= frame.chain.size()) {
    frame.passed_on = true;
    return 0;
  }
  return frame.chain[frame.index].proc(code, wparam, lparam);
}

bool register_raw_input_devices(const RAWINPUTDEVICE* devices, std::uint32_t count, std::uint32_t size) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("RegisterRawInputDevices", {static_cast<std::intptr_t>(count), static_cast<std::intptr_t>(size)});
  if (auto code = s.take_failure(OsFn::RegisterRawInputDevices)) return fail_with(*code, false);
  if (devices == nullptr || count == 0 || size != sizeof(RAWINPUTDEVICE)) return fail_with(ERROR_INVALID_PARAMETER, false);
  // Every entry is checked before any is stored, so one bad entry leaves the existing
  // registrations untouched.
  for (std::uint32_t i = 0; i < count; ++i) {
    const RAWINPUTDEVICE& d = devices[i];
    if ((d.dwFlags & RIDEV_INPUTSINK) != 0 && d.hwndTarget == 0) return fail_with(ERROR_INVALID_PARAMETER, false);
    if (d.hwndTarget != 0 && s.window(d.hwndTarget) == nullptr) return fail_with(ERROR_INVALID_WINDOW_HANDLE, false);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const RAWINPUTDEVICE& d = devices[i];
    // One registration is kept per usage page and usage: a new one replaces the old, and of
    // duplicates in one call the last wins.
    std::erase_if(s.registrations, [&](const RAWINPUTDEVICE& r) {
      return r.usUsagePage == d.usUsagePage && r.usUsage == d.usUsage;
    });
    s.registrations.push_back(d);
  }
  return true;
}

std::uint32_t get_raw_input_data(HRAWINPUT input, std::uint32_t command, void* data, std::uint32_t* size,
                                 std::uint32_t header_size) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("GetRawInputData", {static_cast<std::intptr_t>(command), data != nullptr ? 1 : 0});
  if (auto code = s.take_failure(OsFn::GetRawInputData, command)) return fail_with(*code, RAW_INPUT_ERROR);
  if (size == nullptr || header_size != sizeof(RAWINPUTHEADER) || (command != RID_HEADER && command != RID_INPUT))
    return fail_with(ERROR_INVALID_PARAMETER, RAW_INPUT_ERROR);
  auto it = s.raw_reports.find(input);
  if (it == s.raw_reports.end()) return fail_with(ERROR_INVALID_HANDLE, RAW_INPUT_ERROR);
  const auto need = static_cast<std::uint32_t>(command == RID_HEADER ? sizeof(RAWINPUTHEADER) : it->second.size());
  // A null buffer asks for the size: it is written to `size` and the call returns 0. With a
  // buffer, the return value is the number of bytes copied.
  if (data == nullptr) {
    *size = need;
    return 0;
  }
  if (*size < need) return fail_with(ERROR_INSUFFICIENT_BUFFER, RAW_INPUT_ERROR);
  std::memcpy(data, it->second.data(), need);
  return need;
}

}  // namespace tessaryn::os
