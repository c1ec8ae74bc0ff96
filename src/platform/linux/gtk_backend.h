// The desktop backend of the real program: one GtkWindow with one
// WebKitWebView per framework window, the GLib main loop as the event loop,
// X11 underneath (GDK is held to its X11 backend).
//
// Internal to the linux backend: the one class behind fw::Backend and the
// record of each window. Its member functions are defined by concern, in the
// files named beside each group below.
//
// Everything here runs on the main thread except wake() and
// primary_monitor(), which only touch GLib's thread-safe sources and a
// mutex-guarded copy of the monitor. Entry points check it in debug builds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/image.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "platform/linux/floating_windows.h"
#include "platform/linux/page_transport.h"

// Last: toolkit headers define names our headers' names could collide with.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tessaryn::linux_backend {

using fw::NativeWindowId;

#ifdef NDEBUG
#define TESSARYN_MAIN_THREAD() ((void)0)
#else
#define TESSARYN_MAIN_THREAD() ::tessaryn::fw::assert_main_thread()
#endif

// The boundary of every callback GLib makes into our code: the framework's
// main-thread rule (a fatal error ends the process with 101 after its message).
template <class F>
void guarded(F&& body) {
  fw::main_boundary(std::forward<F>(body));
}

// GDK units per logical pixel, and logical lengths in GDK units
// (window_operations.cpp).
double units_per_logical();
int size_units(double logical);
int position_units(double logical);

inline constexpr double kDefaultWidth = 800;
inline constexpr double kDefaultHeight = 600;

class GtkBackend;

struct NativeWindow {
  GtkBackend* backend = nullptr;
  NativeWindowId id = 0;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  fw::WindowCallbacks callbacks;
  // The URL of the document the main frame committed last: page messages
  // are reported with it.
  std::string committed_url;
  // What this program itself asked the view to load (the first address,
  // navigate): a navigation to it is the top document's.
  std::string own_load;
  // The top-document address the navigation handler allowed before its
  // request went out: its response is not asked about again.
  std::string allowed_top;
  // The page the window was built on: what it shows again when its web view
  // has to be made anew.
  std::string first_url;
  // The view is not painted until its first page has loaded, or for a while
  // (the source that ends the wait); see hold_paint (native_windows.cpp).
  bool paint_held = false;
  guint paint_hold_source = 0;
  bool resizable = true;
  // Above every other window, unmanaged (see floating_windows.h).
  bool floating = false;
  fw::LogicalSize requested{kDefaultWidth, kDefaultHeight};
  std::optional<fw::LogicalSize> min, max;
};

class GtkBackend final : public fw::Backend {
 public:
  // --- main_loop.cpp: the loop, its wake-ups, the primary monitor ----------
  GtkBackend();
  ~GtkBackend() override;
  fw::Result<void> init() override;
  int run_loop(fw::LoopHooks hooks) override;
  void quit(int code) override;
  void wake() override;
  fw::Result<std::optional<fw::Monitor>> primary_monitor() override;

  // --- native_windows.cpp -----------------------------------------------------
  fw::Result<NativeWindowId> create_window(const fw::WindowSpec& spec, fw::WindowCallbacks callbacks) override;
  bool is_visible(NativeWindowId id) override;
  std::uintptr_t native_handle(NativeWindowId id) override;

  // --- window_operations.cpp -----------------------------------------------
  fw::Result<void> apply(NativeWindowId id, const fw::WindowOp& operation) override;

  // --- navigation.cpp ------------------------------------------------------
  void navigate(NativeWindowId id, const std::string& url) override;
  // --- web_context.cpp -----------------------------------------------------
  void revive_views(const std::vector<NativeWindowId>& gone) override;

  // --- page_bridge.cpp -----------------------------------------------------
  void eval(NativeWindowId id, const std::string& script, std::function<void(std::string json)> callback) override;

  // --- web_context.cpp -----------------------------------------------------
  void set_web_data_directory(std::string directory) override;

  fw::WebEngine web_engine() const override {
    return {"WebKitGTK, the web engine", "the web engine package (libwebkit2gtk-4.1-0 on Debian and Ubuntu)"};
  }

 private:
  // --- main_loop.cpp -------------------------------------------------------
  void drain();
  // Runs the loop's ready hook, then the queued work, once the loop runs and
  // the page storage is free (main_loop.cpp).
  void start_when_ready();
  // Any thread: `step` on the main thread soon, inside the boundary, if the
  // backend `backend` names is still there then.
  static void post(std::weak_ptr<GtkBackend*> backend, void (GtkBackend::*step)());
  void refresh_monitor();

  // --- native_windows.cpp -----------------------------------------------------
  struct WindowFunctions {
    bool minimizable, maximizable;
  };
  NativeWindow* find(NativeWindowId id);
  static void connect_view(NativeWindow& w);
  static constexpr std::chrono::milliseconds kPaintHoldAfterCommit{500};
  static constexpr std::chrono::milliseconds kPaintHoldBeforeCommit{2000};
  static bool paints_without_compositing(WebKitWebView* view);
  static void hold_paint(NativeWindow& w);
  static void bound_paint_hold(NativeWindow& w);
  static void end_paint_hold_in(NativeWindow& w, std::chrono::milliseconds delay);
  static void release_paint(NativeWindow& w);
  static gboolean on_paint_hold_passed(gpointer data);
  static gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data);
  const std::vector<base::Image>& icon_in_sizes(const base::Image& icon);
  void set_icon(NativeWindow& w, const base::Image& icon, bool decorated);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data);
  static gboolean on_floating_press(GtkWidget*, GdkEventButton*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data);
  static void on_realize(GtkWidget* widget, gpointer data);

  // --- window_operations.cpp -----------------------------------------------
  static double window_scale(const NativeWindow& w);
  static fw::LogicalSize to_logical(const NativeWindow& w, const fw::Size& size);
  static void apply_size_hints(NativeWindow& w, int width, int height);
  static void apply_size(NativeWindow& w);
  void apply_op(NativeWindow& w, const fw::op::Show&);
  void apply_op(NativeWindow& w, const fw::op::Hide&);
  void apply_op(NativeWindow& w, const fw::op::Unminimize&);
  void apply_op(NativeWindow& w, const fw::op::Minimize&);
  void apply_op(NativeWindow& w, const fw::op::Focus&);
  void apply_op(NativeWindow& w, const fw::op::SetSize& op);
  void apply_op(NativeWindow& w, const fw::op::SetMinSize& op);
  void apply_op(NativeWindow& w, const fw::op::SetMaxSize& op);
  void apply_op(NativeWindow& w, const fw::op::SetPosition& op);
  void apply_op(NativeWindow& w, const fw::op::SetIgnoreCursorEvents& op);
  void apply_op(NativeWindow& w, const fw::op::Close&);
  void apply_op(NativeWindow& w, const fw::op::Destroy&);
  static void request_close(NativeWindow& w);

  // --- navigation.cpp ------------------------------------------------------
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static bool ask_navigation(NativeWindow& w, const std::string& uri);
  static void decide(WebKitPolicyDecision* decision, bool allowed);
  static bool engine_loads(std::string_view uri);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

  // --- page_bridge.cpp -----------------------------------------------------
  static void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                                   std::string_view world = {});
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static void on_eval_done(GObject* source, GAsyncResult* result, gpointer data);

  // --- web_context.cpp -----------------------------------------------------
  WebKitWebContext* web_context();
  WebKitWebView* new_view(WebKitWebView* related, WebKitUserContentManager* content, WebKitWebsitePolicies* policies);
  WebKitWebView* related_view() const;
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static std::string_view ending_text(WebKitWebProcessTerminationReason reason);
  static void reload(NativeWindow& w);
  void rebuild_view(NativeWindow& w, WebKitWebView* related);

  // What the loop's idle callbacks hold instead of `this`: one that runs
  // after the backend has gone finds it expired (main_loop.cpp).
  const std::shared_ptr<GtkBackend*> self_ = std::make_shared<GtkBackend*>(this);
  bool initialized_ = false;
  std::optional<fw::Error> init_failure_;
  // The handlers that follow the monitors and the font DPI (main_loop.cpp).
  gulong monitors_changed_ = 0, dpi_changed_ = 0;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  fw::LoopHooks hooks_;
  std::atomic<bool> wake_pending_{false};
  bool looping_ = false;
  bool started_ = false;
  std::string data_directory_;
  // Waits, on a thread of its own, for the engine of a copy that just ended
  // to let go of the page storage (web_stores.h); the first window waits
  // for it, the loop does not. Shared with that thread.
  const std::shared_ptr<std::atomic<bool>> stores_free_ = std::make_shared<std::atomic<bool>>(true);
  std::jthread stores_wait_;
  WebKitWebContext* context_ = nullptr;
  NativeWindowId next_id_ = 1;
  std::map<NativeWindowId, std::unique_ptr<NativeWindow>> windows_;
  // The icon the sizes were scaled from, told apart by its size and a hash of its pixels.
  struct IconSource {
    std::uint32_t width = 0, height = 0;
    std::size_t pixels_hash = 0;
    bool operator==(const IconSource&) const = default;
  };
  IconSource icon_source_;
  std::vector<base::Image> icon_sizes_;  // window_icons.h
  FloatingWindows floating_;
  std::mutex monitor_mu_;
  std::optional<fw::Monitor> monitor_;
};

}  // namespace tessaryn::linux_backend
