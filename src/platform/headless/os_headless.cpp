// The headless OS facade: an in-process fake desktop (see os_desktop.h).
#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <unistd.h>

#include "framework/app.h"
#include "platform/headless/os_desktop.h"
#include "platform/os.h"

namespace tessaryn::headless {

using namespace os;

namespace {

// Made-up handles that are compared but not dereferenced. Both are non-zero because 0 is the
// failure result of get_module_handle and is refused as a hook's module.
constexpr HINSTANCE kExeModule = 0x140000000;
constexpr HINSTANCE kNtdllModule = 0x7FFC00000000;

// The system's texts as FormatMessageW gives them, line break included.
const std::map<std::uint32_t, std::u16string>& default_system_messages() {
  // Filled on the first call and kept for the life of the program; State and reset() copy it, so a
  // changed message stays local to the desktop's state.
  static const std::map<std::uint32_t, std::u16string> table = [] {
    std::map<std::uint32_t, std::u16string> texts;
    for (const auto& [id, text] : kSystemMessages) texts.emplace(id, std::u16string(text));
    return texts;
  }();
  return table;
}

// Declared ahead of its body because Window takes its address as a default, while the body needs
// State, which in turn holds Windows.
LRESULT desktop_window_proc(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam);

// One window of the desktop. The record stays in the map after destruction, which is what keeps a
// retired handle from being created afresh on its next use.
struct Window {
  bool destroyed = false;
  LONG_PTR ex_style = 0;
  // Replaced through set_window_long_ptr with GWLP_WNDPROC; send_message calls whatever is here at
  // the moment of delivery.
  WNDPROC proc = &desktop_window_proc;
  // Empty until a set_layered_window_attributes call carries LWA_ALPHA, which tells "never set"
  // apart from an alpha of 0.
  std::optional<std::uint8_t> alpha;
  std::uint32_t color_key = 0;
  std::uint32_t layered_flags = 0;
  std::u16string title;
  HWND parent = 0;
  // Filled by desktop_window_proc alone, so a message that a replacement procedure keeps to itself
  // does not show up here.
  std::vector<WindowMessage> delivered;
};

struct Hook {
  HHOOK handle = 0;
  int id = 0;
  HOOKPROC proc = nullptr;
};

// An injected failure waiting for its call. Without a selector it fits every call of `fn`; with
// one, only calls that pass the same value.
struct Failure {
  OsFn fn;
  std::uint32_t code;
  std::optional<std::intptr_t> selector;
  int remaining;
};

// The program's side of one connection. `connection` is the end's id at the time of opening; once
// the end has moved on to another id, this handle is stale even if the end is connected again.
struct Pipe {
  std::shared_ptr<DiscordPipeEnd> end;
  std::uint64_t connection = 0;
};

// Everything the desktop knows, guarded by `mu`. The member functions expect the caller to hold
// it. The mutex is not recursive, so hooks and window procedures, which call back into the facade,
// must be run with it released. Where a pipe end's own lock is needed as well, `mu` is taken
// first.
struct State {
  mutable std::mutex mu;
  MainThreadRunner runner;
  std::map<HWND, Window> windows;
  HWND foreground = 0;
  std::deque<Hook> hooks;  // newest first
  // Handle counters are not part of reset(), so handles stay unique over the whole run.
  HHOOK next_hook = 0x1000;
  std::vector<RAWINPUTDEVICE> registrations;
  // Reports that can be read at present: send_raw_input adds one before its message and removes it
  // afterwards.
  std::map<HRAWINPUT, std::vector<std::byte>> raw_reports;
  HRAWINPUT next_raw = 0x5000;
  std::vector<Failure> failures;
  std::map<std::uint32_t, std::u16string> system_messages = default_system_messages();
  std::map<std::uint32_t, std::u16string> ntdll_messages;
  bool ntdll_loaded = true;
  std::vector<OsCall> calls;
  std::map<unsigned, std::shared_ptr<DiscordPipeEnd>> listeners;
  // Each entry shares ownership of its end, so an open connection goes on working after
  // stop_listening has dropped the listener.
  std::map<PipeHandle, Pipe> pipes;
  PipeHandle next_pipe = 0x9000;
  std::vector<ShellExecution> shell_executions;
  bool starts_windows_programs = true;

  // The window record for a handle; null for 0 or a destroyed window.
  Window* window(HWND hwnd) {
    // The lookup creates a missing record, so a handle never seen before counts as a live window
    // with default values. Handle 0 must be turned away first or it would get a record too.
    if (hwnd == 0) return nullptr;
    Window& w = windows[hwnd];
    return w.destroyed ? nullptr : &w;
  }
  void log(std::string function, std::vector<std::intptr_t> args) {
    calls.push_back(OsCall{std::move(function), std::move(args)});
  }
  // The injected failure for this call, if any (consumed).
  std::optional<std::uint32_t> take_failure(OsFn fn, std::optional<std::intptr_t> selector = std::nullopt) {
    // Takes the oldest entry that fits. An entry with a selector is passed over when the call
    // gives none or a different one, and stays queued for a later call.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->fn != fn) continue;
      if (it->selector && (!selector || *it->selector != *selector)) continue;
      const std::uint32_t code = it->code;
      // Erasing invalidates the iterator, which is why the code was copied out and the loop is
      // left at once. An entry with remaining = 2 drops to 1 and stays; the next match brings it
      // to 0 and removes it.
      if (--it->remaining <= 0) failures.erase(it);
      return code;
    }
    return std::nullopt;
  }
};

State& state() {
  static State s;
  return s;
}

// Kept per thread, as on Windows: a failure on the main thread is not visible to the thread that
// injected the input.
thread_local std::uint32_t t_last_error = 0;

// The hook chain being run on this thread (innermost last).
struct ChainFrame {
  // A copy of the hooks taken when the event starts, so hooks installed or removed while it runs
  // do not shift the positions `index` counts.
  std::vector<Hook> chain;
  std::size_t index = 0;
  bool passed_on = false;
};
// Pointers to frames living on the stacks of running run_chain tasks. An event injected from
// inside a hook puts its own frame on top, and call_next_hook_ex works on the last one.
thread_local std::vector<ChainFrame*> t_frames;

// The end of the line for a message. It takes the desktop's lock, so callers must have released
// it. Messages to handle 0 or a destroyed window are dropped, and the result is 0 either way.
LRESULT desktop_window_proc(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Window* w = s.window(hwnd)) w->delivered.push_back(WindowMessage{message, wparam, lparam});
  return 0;
}

// Runs `fn` on the main thread (or here, with no runner) and waits for it.
template <class F>
auto on_main(F fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  // Copied out under the lock and called without it, because `fn` and the code it runs take the
  // same lock.
  MainThreadRunner runner;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    runner = s.runner;
  }
  if (!runner) return fn();
  // The promise travels inside the task. If the runner destroys the task without running it, the
  // promise dies unfulfilled and get() below throws instead of waiting for ever.
  std::promise<R> done;
  std::future<R> result = done.get_future();
  const bool sent = runner([fn = std::move(fn), done = std::move(done)]() mutable { done.set_value(fn()); });
  // A refused task gives nullopt, which callers can tell from a handler's own result of 0.
  if (!sent) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the task was dropped unrun
  }
}

// Runs the hook chain of kind `id` for one event whose record is `record`.
template <class Record>
std::optional<InputResult> run_chain(int id, WPARAM wparam, Record record) {
  // The record is captured by value, so the pointer handed to the hooks refers to a copy owned by
  // the task that lasts for the whole chain.
  return on_main([id, wparam, record]() mutable {
    ChainFrame frame;
    {
      // The lock covers only the copying of the matching hooks; it is gone before the first one
      // runs, since hooks call facade functions that lock again.
      State& s = state();
      std::lock_guard lock(s.mu);
      for (const Hook& h : s.hooks)
        if (h.id == id) frame.chain.push_back(h);
    }
    // With nobody to stop it, the event counts as passed on.
    if (frame.chain.empty()) return InputResult{0, true};
    t_frames.push_back(&frame);
    // Takes the frame off again on every way out, an exception from a hook included; otherwise
    // t_frames would keep a pointer to a dead local.
    struct Pop {
      ~Pop() { t_frames.pop_back(); }
    } pop;
    // Only the newest hook is called from here; older ones run when it calls call_next_hook_ex. If
    // it returns 1 without doing so, the result is {1, false} and the others never see the event.
    const LRESULT result = frame.chain.front().proc(HC_ACTION, wparam, reinterpret_cast<LPARAM>(&record));
    return InputResult{result, frame.passed_on};
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// DiscordPipeEnd

struct PipeAccess {
  // Lets the facade's pipe functions reach the private fields of an end. It does no locking: apart
  // from mu() itself, callers use these with the end's mutex held.
  static std::mutex& mu(DiscordPipeEnd& e) { return e.mu_; }
  static std::condition_variable& cv(DiscordPipeEnd& e) { return e.cv_; }
  static std::string& to_program(DiscordPipeEnd& e) { return e.to_program_; }
  static std::string& from_program(DiscordPipeEnd& e) { return e.from_program_; }
  static std::uint64_t& connection(DiscordPipeEnd& e) { return e.connection_; }
  static bool& connected(DiscordPipeEnd& e) { return e.connected_; }
  static int& connections(DiscordPipeEnd& e) { return e.connections_; }
};

std::string DiscordPipeEnd::received() const {
  std::lock_guard lock(mu_);
  return from_program_;
}

// write_pipe wakes this after each append. Returns false if the timeout passes with too few bytes;
// asking for 0 bytes succeeds at once.
bool DiscordPipeEnd::wait_received(std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return from_program_.size() >= bytes; });
}

// Queues without looking at the connection, and wakes a read_pipe that is waiting for data.
void DiscordPipeEnd::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  to_program_.append(bytes);
  cv_.notify_all();
}

// Bytes not yet read are thrown away, so the program's next read reports the end of data rather
// than the rest of the queue. The notification releases a read that is already waiting.
void DiscordPipeEnd::hang_up() {
  std::lock_guard lock(mu_);
  connected_ = false;
  to_program_.clear();
  cv_.notify_all();
}

bool DiscordPipeEnd::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

// Counts successful opens and does not go down when a connection ends.
int DiscordPipeEnd::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// ---------------------------------------------------------------------------
// OsDesktop

OsDesktop& os_desktop() {
  static OsDesktop desktop;
  return desktop;
}

// Handle counters and the threads' last errors keep their values. Pipe ends still held by a caller
// survive, but the program's old pipe handles now give ERROR_INVALID_HANDLE.
void OsDesktop::reset() {
  State& s = state();
  // Outlives the lock below, since locals are destroyed in reverse order; the old runner's
  // captures are therefore released with the mutex free.
  MainThreadRunner old_runner;
  std::lock_guard lock(s.mu);
  old_runner = std::move(s.runner);
  s.windows.clear();
  s.foreground = 0;
  s.hooks.clear();
  s.registrations.clear();
  s.raw_reports.clear();
  s.failures.clear();
  s.system_messages = default_system_messages();
  s.ntdll_messages.clear();
  s.ntdll_loaded = true;
  s.calls.clear();
  s.listeners.clear();
  s.pipes.clear();
  s.shell_executions.clear();
  s.starts_windows_programs = true;
}

// An empty runner brings back delivery on the injecting thread.
void OsDesktop::set_main_thread_runner(MainThreadRunner runner) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.runner = std::move(runner);
}

void OsDesktop::add_window(HWND hwnd, std::u16string title, HWND parent) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Window& w = s.windows[hwnd];
  // Starts over even for a known handle: a destroyed window is live again, and its procedure,
  // styles and recorded messages go back to the defaults.
  w = Window{};
  w.title = std::move(title);
  w.parent = parent;
}

void OsDesktop::destroy_window(HWND hwnd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Indexes the map directly so that a handle not used before is retired as well. Registrations
  // and child windows naming it are left alone; their users check the record.
  s.windows[hwnd].destroyed = true;
  if (s.foreground == hwnd) s.foreground = 0;
}

void OsDesktop::set_window_title(HWND hwnd, std::u16string title) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Window* w = s.window(hwnd)) w->title = std::move(title);
}

// A loop of parents is accepted here; is_child is written to end on one.
void OsDesktop::set_parent(HWND child, HWND parent) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Window* w = s.window(child)) w->parent = parent;
}

void OsDesktop::set_foreground_window(HWND hwnd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.foreground = hwnd;
}

// Also answers for a destroyed window, with its last values. The initialiser goes by position, so
// its order must follow the fields of OsWindowState.
OsWindowState OsDesktop::window_state(HWND hwnd) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  const Window& w = s.windows[hwnd];
  return OsWindowState{w.destroyed, w.ex_style, w.proc, w.alpha, w.color_key, w.layered_flags, w.title, w.parent};
}

std::vector<WindowMessage> OsDesktop::delivered_messages(HWND hwnd) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Searches instead of indexing, so asking does not create a record. Messages stay readable after
  // the window is destroyed.
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? std::vector<WindowMessage>{} : it->second.delivered;
}

std::vector<HHOOK> OsDesktop::hooks(int id) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<HHOOK> out;
  for (const Hook& h : s.hooks)
    if (h.id == id) out.push_back(h.handle);
  return out;
}

// `up` sets the release flag and picks the default message: a release with message 0 arrives as
// WM_KEYUP with LLKHF_UP set. A message given by the caller is passed on unchanged, but the flag
// still follows `up`.
std::optional<InputResult> OsDesktop::send_key(std::uint32_t vk, bool up, std::uint32_t message, std::uint32_t flags) {
  KBDLLHOOKSTRUCT record;
  record.vkCode = vk;
  record.flags = flags | (up ? LLKHF_UP : 0);
  if (message == 0) message = up ? WM_KEYUP : WM_KEYDOWN;
  return run_chain(WH_KEYBOARD_LL, message, record);
}

std::optional<InputResult> OsDesktop::send_mouse(std::uint32_t message, std::uint16_t xbutton) {
  MSLLHOOKSTRUCT record;
  // The button number sits in the high word, so xbutton 2 becomes 0x00020000.
  record.mouseData = static_cast<std::uint32_t>(xbutton) << 16;
  return run_chain(WH_MOUSE_LL, message, record);
}

// Chooses the windows under the lock and delivers after releasing it, because send_raw_input and
// the window procedures lock again.
std::size_t OsDesktop::send_raw_mouse(std::uint16_t button_flags) {
  std::vector<std::pair<HWND, WPARAM>> targets;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    for (const RAWINPUTDEVICE& d : s.registrations) {
      if (d.usUsagePage != HID_USAGE_PAGE_GENERIC || d.usUsage != HID_USAGE_GENERIC_MOUSE) continue;
      // A registration without a target follows the foreground window, whichever that is when the
      // report is sent.
      const HWND target = d.hwndTarget != 0 ? d.hwndTarget : s.foreground;
      if (target == 0 || s.window(target) == nullptr) continue;
      const bool in_front = target == s.foreground;
      // A window in the background gets the report only if it registered with RIDEV_INPUTSINK; the
      // wparam then tells it that it was not in front.
      if (!in_front && (d.dwFlags & RIDEV_INPUTSINK) == 0) continue;
      targets.emplace_back(target, in_front ? RIM_INPUT : RIM_INPUTSINK);
    }
  }
  std::size_t handled = 0;
  for (auto [hwnd, wparam] : targets)
    if (send_raw_input(hwnd, RIM_TYPEMOUSE, button_flags, wparam)) ++handled;
  return handled;
}

// Stores a report under a new handle, sends WM_INPUT with that handle as lparam, and withdraws the
// report once the window has dealt with it.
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
  // The stored bytes are cut to the header plus the body of this type, so a RID_INPUT size query
  // answers with the real length of the report rather than sizeof(RAWINPUT).
  report.header.dwSize = static_cast<std::uint32_t>(sizeof(RAWINPUTHEADER) + body);
  std::vector<std::byte> bytes(report.header.dwSize);
  std::memcpy(bytes.data(), &report, bytes.size());
  HRAWINPUT handle;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    handle = s.next_raw++;
    // Must be in place before the message goes out, because the window procedure reads it through
    // get_raw_input_data while the message is being handled.
    s.raw_reports.emplace(handle, std::move(bytes));
  }
  auto result = send_message(hwnd, WM_INPUT, wparam, static_cast<LPARAM>(handle));
  State& s = state();
  std::lock_guard lock(s.mu);
  // Runs whether or not the message could be delivered. A procedure that keeps the handle for
  // later gets ERROR_INVALID_HANDLE.
  s.raw_reports.erase(handle);
  return result;
}

// Looks the procedure up on the main thread at delivery, so a replacement made by an earlier task
// is respected. A destroyed window gives a result of 0; nullopt is kept for a task that could not
// run.
std::optional<LRESULT> OsDesktop::send_message(HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  return on_main([hwnd, message, wparam, lparam]() -> LRESULT {
    WNDPROC proc = nullptr;
    {
      State& s = state();
      std::lock_guard lock(s.mu);
      if (Window* w = s.window(hwnd)) proc = w->proc;
    }
    // Called after the lock's scope has ended, since desktop_window_proc takes the same lock.
    return proc ? proc(hwnd, message, wparam, lparam) : 0;
  });
}

std::vector<RAWINPUTDEVICE> OsDesktop::raw_input_registrations() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.registrations;
}

// Entries are used in the order they were added, among those that match the call.
void OsDesktop::fail_next(OsFn fn, std::uint32_t code, std::optional<std::intptr_t> selector, int times) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.failures.push_back(Failure{fn, code, selector, times});
}

void OsDesktop::set_system_message(std::uint32_t id, std::u16string text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.system_messages[id] = std::move(text);
}

// format_message then fails with ERROR_MR_MID_NOT_FOUND for this id, unless the NTDLL table
// supplies a text.
void OsDesktop::remove_system_message(std::uint32_t id) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.system_messages.erase(id);
}

void OsDesktop::set_ntdll_message(std::uint32_t id, std::u16string text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.ntdll_messages[id] = std::move(text);
}

// While false, get_module_handle does not find the module and format_message ignores its table,
// even for a caller that kept the handle.
void OsDesktop::set_ntdll_loaded(bool loaded) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.ntdll_loaded = loaded;
}

std::vector<OsCall> OsDesktop::calls() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.calls;
}

void OsDesktop::set_starts_windows_programs(bool starts) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.starts_windows_programs = starts;
}

std::vector<ShellExecution> OsDesktop::shell_executions() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.shell_executions;
}

std::vector<std::string> OsDesktop::call_names() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<std::string> out;
  for (const OsCall& c : s.calls) out.push_back(c.function);
  return out;
}

void OsDesktop::clear_calls() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.calls.clear();
}

std::shared_ptr<DiscordPipeEnd> OsDesktop::listen_discord_pipe(unsigned index) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // A second call for the same index returns the same end, with its bytes and connection as they
  // are.
  auto& end = s.listeners[index];
  if (!end) end = std::make_shared<DiscordPipeEnd>();
  return end;
}

// Later opens fail with ERROR_FILE_NOT_FOUND. Handles already open hold the end themselves and go
// on; listening again makes a new, separate end.
void OsDesktop::stop_listening(unsigned index) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.listeners.erase(index);
}

}  // namespace tessaryn::headless

// ---------------------------------------------------------------------------
// The facade

namespace tessaryn::os {

using headless::OsFn;
using headless::state;
using headless::t_last_error;

namespace {
// Sets the error and hands back the failure value, so a check can fail in a single return
// statement.
template <class T>
T fail_with(std::uint32_t code, T value) {
  t_last_error = code;
  return value;
}
}  // namespace

// Successful calls do not clear the code. Where 0 is also a valid result, as in
// get_window_long_ptr, a caller has to set it to 0 beforehand to tell the two apart.
std::uint32_t get_last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

// Null stands for the program's own module. Other names are compared after folding ASCII letters
// to upper case, so "ntdll" and "Ntdll.dll" are the same module.
HINSTANCE get_module_handle(const char16_t* name) {
  if (name == nullptr) return headless::kExeModule;
  std::u16string folded(name);
  for (char16_t& c : folded)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  auto& s = state();
  std::lock_guard lock(s.mu);
  if ((folded == u"NTDLL.DLL" || folded == u"NTDLL") && s.ntdll_loaded) return headless::kNtdllModule;
  return fail_with<HINSTANCE>(ERROR_MOD_NOT_FOUND, 0);
}

// Logged before any check, so refused calls appear in the log too. An injected failure takes
// precedence over the argument checks, which accept only global low-level hooks with a procedure
// and a module.
HHOOK set_windows_hook_ex(int id, HOOKPROC proc, HINSTANCE module, std::uint32_t thread_id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("SetWindowsHookExW", {id});
  if (auto code = s.take_failure(OsFn::SetWindowsHookEx, id)) return fail_with<HHOOK>(*code, 0);
  if (id != WH_KEYBOARD_LL && id != WH_MOUSE_LL) return fail_with<HHOOK>(ERROR_INVALID_HOOK_FILTER, 0);
  if (proc == nullptr) return fail_with<HHOOK>(ERROR_INVALID_FILTER_PROC, 0);
  if (thread_id != 0) return fail_with<HHOOK>(ERROR_GLOBAL_ONLY_HOOK, 0);
  if (module == 0) return fail_with<HHOOK>(ERROR_HOOK_NEEDS_HMOD, 0);
  const HHOOK handle = s.next_hook;
  s.next_hook += 0x10;
  // Goes to the front, which makes the newest hook the first one run_chain calls.
  s.hooks.push_front(headless::Hook{handle, id, proc});
  return handle;
}

bool unhook_windows_hook_ex(HHOOK hook) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("UnhookWindowsHookEx", {static_cast<std::intptr_t>(hook)});
  if (auto code = s.take_failure(OsFn::UnhookWindowsHookEx)) return fail_with(*code, false);
  // Removes the hook for later events; a chain already running keeps its own copy and may still
  // call it.
  auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const headless::Hook& h) { return h.handle == hook; });
  if (it == s.hooks.end()) return fail_with(ERROR_INVALID_HOOK_HANDLE, false);
  s.hooks.erase(it);
  return true;
}

// The place in the chain comes from this thread's innermost frame; the hook handle is logged and
// not otherwise used. The lock is dropped before the next hook runs.
LRESULT call_next_hook_ex(HHOOK hook, int code, WPARAM wparam, LPARAM lparam) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("CallNextHookEx", {static_cast<std::intptr_t>(hook), code});
  }
  // Called outside any event there is nothing to continue.
  if (headless::t_frames.empty()) return 0;
  headless::ChainFrame& frame = *headless::t_frames.back();
  // With two hooks, the first one's call moves the index to 1 and runs the second; the second
  // one's call moves it to 2, past the end, and marks the event as passed on.
  if (++frame.index >= frame.chain.size()) {
    frame.passed_on = true;
    return 0;
  }
  return frame.chain[frame.index].proc(code, wparam, lparam);
}

LONG_PTR get_window_long_ptr(HWND hwnd, int index) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("GetWindowLongPtrW", {static_cast<std::intptr_t>(hwnd), index});
  // The index is the selector, so a test can fail the read of the style and let the read of the
  // procedure through.
  if (auto code = s.take_failure(OsFn::GetWindowLongPtr, index)) return fail_with<LONG_PTR>(*code, 0);
  headless::Window* w = s.window(hwnd);
  if (w == nullptr) return fail_with<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (index == GWLP_WNDPROC) return wndproc_to_long_ptr(w->proc);
  if (index == GWL_EXSTYLE) return w->ex_style;
  return fail_with<LONG_PTR>(ERROR_INVALID_INDEX, 0);
}

// Returns the value it replaced. An extended style that was 0 therefore gives 0 on success as
// well, and the last error is not touched in that case.
LONG_PTR set_window_long_ptr(HWND hwnd, int index, LONG_PTR value) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("SetWindowLongPtrW", {static_cast<std::intptr_t>(hwnd), index, value});
  if (auto code = s.take_failure(OsFn::SetWindowLongPtr, index)) return fail_with<LONG_PTR>(*code, 0);
  headless::Window* w = s.window(hwnd);
  if (w == nullptr) return fail_with<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (index == GWLP_WNDPROC) {
    // Read before the overwrite: the caller needs the old procedure to forward messages through
    // call_window_proc.
    const LONG_PTR previous = wndproc_to_long_ptr(w->proc);
    w->proc = long_ptr_to_wndproc(value);
    return previous;
  }
  if (index == GWL_EXSTYLE) return std::exchange(w->ex_style, value);
  return fail_with<LONG_PTR>(ERROR_INVALID_INDEX, 0);
}

// How a replacement procedure hands a message to the one it replaced. Only the logging is done
// under the lock, as the procedure may be desktop_window_proc, which locks it again.
LRESULT call_window_proc(WNDPROC proc, HWND hwnd, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("CallWindowProcW", {static_cast<std::intptr_t>(hwnd), static_cast<std::intptr_t>(message)});
  }
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

bool register_raw_input_devices(const RAWINPUTDEVICE* devices, std::uint32_t count, std::uint32_t size) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("RegisterRawInputDevices", {static_cast<std::intptr_t>(count), static_cast<std::intptr_t>(size)});
  if (auto code = s.take_failure(OsFn::RegisterRawInputDevices)) return fail_with(*code, false);
  if (devices == nullptr || count == 0 || size != sizeof(RAWINPUTDEVICE)) return fail_with(ERROR_INVALID_PARAMETER, false);
  // The whole list is checked before anything is stored, so one bad entry leaves the existing
  // registrations as they were.
  for (std::uint32_t i = 0; i < count; ++i) {
    const RAWINPUTDEVICE& d = devices[i];
    // Background input needs a named window, because with no target the report would follow the
    // foreground.
    if ((d.dwFlags & RIDEV_INPUTSINK) != 0 && d.hwndTarget == 0) return fail_with(ERROR_INVALID_PARAMETER, false);
    if (d.hwndTarget != 0 && s.window(d.hwndTarget) == nullptr) return fail_with(ERROR_INVALID_WINDOW_HANDLE, false);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const RAWINPUTDEVICE& d = devices[i];
    // One registration is kept for each usage page and usage: registering the mouse again for
    // another window moves it there.
    std::erase_if(s.registrations, [&](const RAWINPUTDEVICE& r) {
      return r.usUsagePage == d.usUsagePage && r.usUsage == d.usUsage;
    });
    s.registrations.push_back(d);
  }
  return true;
}

// Meant to be called twice: with null data it stores the needed size and returns 0, then with a
// buffer it copies the report and returns the byte count. Errors give RAW_INPUT_ERROR, since 0 is
// a valid answer.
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
  if (data == nullptr) {
    *size = need;
    return 0;
  }
  // On entry *size is the buffer's capacity; when that is too small nothing is copied and *size
  // keeps its value.
  if (*size < need) return fail_with(ERROR_INSUFFICIENT_BUFFER, RAW_INPUT_ERROR);
  std::memcpy(data, it->second.data(), need);
  return need;
}

HWND get_foreground_window() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("GetForegroundWindow", {});
  return s.foreground;
}

int get_window_text(HWND hwnd, char16_t* buffer, int max_count) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("GetWindowTextW", {static_cast<std::intptr_t>(hwnd), max_count});
  if (auto code = s.take_failure(OsFn::GetWindowText)) return fail_with(*code, 0);
  headless::Window* w = s.window(hwnd);
  if (w == nullptr) return fail_with(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (buffer == nullptr || max_count <= 0) return 0;
  // One place is kept for the terminator. A title of 10 units with max_count 5 is cut to 4, and 4
  // is returned; max_count 1 gives an empty string. The check above keeps the subtraction from
  // going below 0.
  const std::size_t n = std::min(w->title.size(), static_cast<std::size_t>(max_count - 1));
  std::copy_n(w->title.data(), n, buffer);
  buffer[n] = u'\0';
  return static_cast<int>(n);
}

bool is_child(HWND parent, HWND child) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("IsChild", {static_cast<std::intptr_t>(parent), static_cast<std::intptr_t>(child)});
  if (parent == 0) return false;
  // Walks up the parents from `child`. For C inside B inside A, is_child(A, C) passes C, whose
  // parent is B, and succeeds at B. The set ends the walk when parents form a loop, and a
  // destroyed window on the way ends it with false.
  std::set<HWND> seen;
  for (HWND at = child; at != 0 && seen.insert(at).second;) {
    headless::Window* w = s.window(at);
    if (w == nullptr) return false;
    if (w->parent == parent) return true;
    at = w->parent;
  }
  return false;
}

bool set_layered_window_attributes(HWND hwnd, std::uint32_t color_key, std::uint8_t alpha, std::uint32_t flags) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("SetLayeredWindowAttributes", {static_cast<std::intptr_t>(hwnd), alpha, static_cast<std::intptr_t>(flags)});
  if (auto code = s.take_failure(OsFn::SetLayeredWindowAttributes)) return fail_with(*code, false);
  headless::Window* w = s.window(hwnd);
  if (w == nullptr) return fail_with(ERROR_INVALID_WINDOW_HANDLE, false);
  // The window must have been given WS_EX_LAYERED through set_window_long_ptr first.
  if ((w->ex_style & WS_EX_LAYERED) == 0) return fail_with(ERROR_INVALID_PARAMETER, false);
  w->color_key = color_key;
  w->layered_flags = flags;
  // Without LWA_ALPHA the previous alpha stays, while the colour key and flags are stored on every
  // successful call.
  if ((flags & LWA_ALPHA) != 0) w->alpha = alpha;
  return true;
}

// Does not wait for an answer of its own: IDOK comes back once the framework call returns, and 0
// only for an injected failure, in which case no box is recorded. The lock is released before the
// framework is called.
int message_box(HWND owner, const char16_t* text, const char16_t* caption, std::uint32_t type) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("MessageBoxW", {static_cast<std::intptr_t>(owner), static_cast<std::intptr_t>(type)});
    if (auto code = s.take_failure(OsFn::MessageBox)) return fail_with(*code, 0);
  }
  // The desktop's one record of message boxes is the framework backend's.
  fw::message_box(from_wide_lossy(text ? text : u""), from_wide_lossy(caption ? caption : u""), type);
  return IDOK;
}

// Looks in NTDLL's table first, if the flags and source ask for it, then in the system's. Returns
// the length without the terminator, or 0 with the last error set.
std::uint32_t format_message(std::uint32_t flags, HINSTANCE source, std::uint32_t message_id,
                             std::uint32_t language_id, char16_t* buffer, std::uint32_t size) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("FormatMessageW", {static_cast<std::intptr_t>(flags), static_cast<std::intptr_t>(message_id),
                           static_cast<std::intptr_t>(language_id)});
  if (auto code = s.take_failure(OsFn::FormatMessage)) return fail_with(*code, 0u);
  const std::u16string* text = nullptr;
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && source == headless::kNtdllModule && s.ntdll_loaded) {
    if (auto it = s.ntdll_messages.find(message_id); it != s.ntdll_messages.end()) text = &it->second;
  }
  if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    if (auto it = s.system_messages.find(message_id); it != s.system_messages.end()) text = &it->second;
  }
  if (text == nullptr) return fail_with(ERROR_MR_MID_NOT_FOUND, 0u);
  // Equal sizes fail too, because the terminator needs one more unit: 5 units of text require size
  // 6.
  if (buffer == nullptr || size <= text->size()) return fail_with(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::copy(text->begin(), text->end(), buffer);
  buffer[text->size()] = u'\0';
  return static_cast<std::uint32_t>(text->size());
}

// ---------------------------------------------------------------------------
// Discord pipe

using headless::PipeAccess;

// Both locks are held, the desktop's first, so checking for a free end and claiming it are one
// step. Bytes the end sent beforehand are left queued for the first read.
std::expected<PipeHandle, OsError> open_discord_pipe(unsigned index) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("OpenDiscordPipe", {static_cast<std::intptr_t>(index)});
  if (auto code = s.take_failure(OsFn::OpenDiscordPipe, index))
    return std::unexpected(OsError::from_code(static_cast<std::int32_t>(*code)));
  auto it = s.listeners.find(index);
  if (it == s.listeners.end()) return std::unexpected(OsError::from_code(ERROR_FILE_NOT_FOUND));
  headless::DiscordPipeEnd& end = *it->second;
  std::lock_guard end_lock(PipeAccess::mu(end));
  if (PipeAccess::connected(end)) return std::unexpected(OsError::from_code(ERROR_PIPE_BUSY));
  PipeAccess::connected(end) = true;
  ++PipeAccess::connections(end);
  // A new id for every connection makes older handles stale. After a hang-up and a second open the
  // id goes from 1 to 2, and the handle holding 1 no longer reads or writes.
  const std::uint64_t connection = ++PipeAccess::connection(end);
  const PipeHandle handle = s.next_pipe++;
  s.pipes.emplace(handle, headless::Pipe{it->second, connection});
  return handle;
}

namespace {
// The far end of an open pipe handle, checked under the desktop's lock.
std::optional<headless::Pipe> pipe_of(PipeHandle pipe, std::string name, OsFn fn, std::optional<OsError>& error) {
  // Returns a copy, whose shared pointer keeps the end alive after the desktop's lock is released.
  // That lets a read wait on the end alone without blocking the rest of the facade. `error` is set
  // exactly when the result is empty.
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log(std::move(name), {static_cast<std::intptr_t>(pipe)});
  if (auto code = s.take_failure(fn)) {
    error = OsError::from_code(static_cast<std::int32_t>(*code));
    return std::nullopt;
  }
  auto it = s.pipes.find(pipe);
  if (it == s.pipes.end()) {
    error = OsError::from_code(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return it->second;
}
}  // namespace

std::expected<std::size_t, OsError> read_pipe(PipeHandle pipe, std::span<std::byte> buffer, PipeDeadline deadline) {
  std::optional<OsError> error;
  auto p = pipe_of(pipe, "ReadFile", OsFn::ReadPipe, error);
  if (!p) return std::unexpected(*error);
  headless::DiscordPipeEnd& end = *p->end;
  std::unique_lock lock(PipeAccess::mu(end));
  // Connected alone is not enough: the end may already be serving a newer connection.
  auto live = [&] { return PipeAccess::connected(end) && PipeAccess::connection(end) == p->connection; };
  // Wakes for data, for the end of the connection or at the deadline. The condition is checked
  // before any waiting, so bytes already queued are returned even if the deadline has passed.
  if (!PipeAccess::cv(end).wait_until(lock, deadline, [&] {
        return !live() || !PipeAccess::to_program(end).empty() || buffer.empty();
      }))
    return std::unexpected(OsError::from_code(WAIT_TIMEOUT));
  // 0 bytes is the end of data, reported as a success and not as an error.
  if (!live()) return 0;
  std::string& queued = PipeAccess::to_program(end);
  // Whatever does not fit stays for the next read: 10 queued bytes read through a buffer of 4 come
  // out as 4, 4 and 2.
  const std::size_t n = std::min(buffer.size(), queued.size());
  std::memcpy(buffer.data(), queued.data(), n);
  queued.erase(0, n);
  return n;
}

// The fake Discord end takes every byte at once: a write never waits.
std::expected<std::size_t, OsError> write_pipe(PipeHandle pipe, std::span<const std::byte> bytes, PipeDeadline) {
  std::optional<OsError> error;
  auto p = pipe_of(pipe, "WriteFile", OsFn::WritePipe, error);
  if (!p) return std::unexpected(*error);
  headless::DiscordPipeEnd& end = *p->end;
  std::lock_guard lock(PipeAccess::mu(end));
  // A write on an ended or replaced connection fails, where a read would report the end of data.
  if (!PipeAccess::connected(end) || PipeAccess::connection(end) != p->connection)
    return std::unexpected(OsError::from_code(ERROR_NO_DATA));
  PipeAccess::from_program(end).append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Wakes wait_received, which waits on the same condition variable.
  PipeAccess::cv(end).notify_all();
  return bytes.size();
}

void close_pipe(PipeHandle pipe) {
  // Taken out of the map first, so the desktop's lock is already released when the end's lock is
  // taken. An unknown handle is logged and otherwise ignored, which makes a second close harmless.
  std::shared_ptr<headless::DiscordPipeEnd> end;
  std::uint64_t connection = 0;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.log("CloseHandle", {static_cast<std::intptr_t>(pipe)});
    auto it = s.pipes.find(pipe);
    if (it == s.pipes.end()) return;
    end = it->second.end;
    connection = it->second.connection;
    s.pipes.erase(it);
  }
  std::lock_guard lock(PipeAccess::mu(*end));
  // Closing a stale handle must not cut off the connection that came after it.
  if (PipeAccess::connection(*end) == connection && PipeAccess::connected(*end)) {
    PipeAccess::connected(*end) = false;
    // Unread bytes belong to the connection being closed; left in the queue they would be read by
    // the next one.
    PipeAccess::to_program(*end).clear();
    PipeAccess::cv(*end).notify_all();
  }
}

// The real id of the running process, not an invented one.
std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// Records the request and starts nothing; null strings are stored as empty ones. ShellExecuteW
// reports success by a value above 32, so 42 means success and 2 an injected failure, with the
// code as last error.
std::intptr_t shell_execute(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                            const char16_t* directory, int show) {
  auto text = [](const char16_t* p) { return p ? std::u16string(p) : std::u16string(); };
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.log("ShellExecuteW", {static_cast<std::intptr_t>(owner), show});
  if (auto code = s.take_failure(OsFn::ShellExecute)) return fail_with<std::intptr_t>(*code, 2);
  s.shell_executions.push_back(headless::ShellExecution{text(verb), text(file), text(parameters), text(directory), show});
  return 42;
}

bool shell_starts_windows_programs() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.starts_windows_programs;
}

}  // namespace tessaryn::os
