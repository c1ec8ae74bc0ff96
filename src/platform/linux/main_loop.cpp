// The backend's event loop (GLib's main loop on GTK's main context), the
// wake-ups other threads post into it, and the primary monitor it keeps a
// copy of for every thread.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/gtk_backend.h"
#include "platform/linux/web_painting.h"

#include <malloc.h>

namespace tessaryn::linux_backend {
namespace {

// Blocks at least this large are mapped for themselves and given back to
// the system when freed (glibc's first threshold). Left to itself, glibc
// raises the threshold to the largest such block freed so far, and every
// worker's heap then keeps up to twice that free for good: each overlay's
// build decodes the window icon, a megabyte, on whichever worker runs it,
// and some 2 MB stayed with each worker's heap, 25 to 30 MB in all.
constexpr int kMappedBlockBytes = 128 * 1024;

}  // namespace

// Made at the process's start, before any other thread: the web
// processes' painting is chosen in the environment they inherit, and the
// allocator's threshold is fixed before any worker has a heap.
GtkBackend::GtkBackend() {
  choose_web_painting();
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

// The loop's callbacks may outlive the backend: its signal handlers go with
// it, and an idle that runs later finds `self_` expired.
GtkBackend::~GtkBackend() {
  if (GdkScreen* screen = gdk_screen_get_default(); screen && monitors_changed_)
    g_signal_handler_disconnect(screen, monitors_changed_);
  if (GtkSettings* settings = gtk_settings_get_default(); settings && dpi_changed_)
    g_signal_handler_disconnect(settings, dpi_changed_);
}

fw::Result<void> GtkBackend::init() {
  TESSARYN_MAIN_THREAD();
  if (initialized_) return {};
  if (init_failure_) return std::unexpected(*init_failure_);
  // Global input and the foreground window exist only on X11 (XWayland included).
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    auto failed = fw::fail("failed to initialize GTK: no X11 display could be opened");
    init_failure_ = failed.error();
    return failed;
  }
  initialized_ = true;
  loop_ = g_main_loop_new(nullptr, FALSE);
  monitors_changed_ = g_signal_connect(gdk_screen_get_default(), "monitors-changed",
                                       G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                         guarded([&] { static_cast<GtkBackend*>(self)->refresh_monitor(); });
                                       }),
                                       this);
  // The scale factor follows the desktop's font DPI too.
  dpi_changed_ = g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                                  G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                                    guarded([&] { static_cast<GtkBackend*>(self)->refresh_monitor(); });
                                  }),
                                  this);
  refresh_monitor();
  return {};
}

int GtkBackend::run_loop(fw::LoopHooks hooks) {
  TESSARYN_MAIN_THREAD();
  hooks_ = std::move(hooks);
  looping_ = true;
  post(self_, &GtkBackend::start_when_ready);
  g_main_loop_run(loop_);
  return exit_code_;
}

void GtkBackend::post(std::weak_ptr<GtkBackend*> backend, void (GtkBackend::*step)()) {
  struct Posted {
    std::weak_ptr<GtkBackend*> backend;
    void (GtkBackend::*step)();
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* posted = static_cast<const Posted*>(data);
        guarded([&] {
          if (auto held = posted->backend.lock()) ((*held)->*(posted->step))();
        });
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(backend), step}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

// Called when the loop first runs and when the page storage is free, in
// either order; the second call starts the program. Work queued before
// that waits in the queue (drain).
void GtkBackend::start_when_ready() {
  TESSARYN_MAIN_THREAD();
  if (started_ || !looping_ || !stores_free_->load()) return;
  started_ = true;
  guarded([&] {
    if (hooks_.ready) hooks_.ready();
  });
  drain();
}

void GtkBackend::quit(int code) {
  TESSARYN_MAIN_THREAD();
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

void GtkBackend::wake() {
  // Any thread. One idle source at a time; a wake that arrives while the
  // queue is being drained schedules the next round.
  if (wake_pending_.exchange(true)) return;
  post(self_, &GtkBackend::drain);
}

void GtkBackend::drain() {
  TESSARYN_MAIN_THREAD();
  wake_pending_.store(false);
  if (!started_) return;  // drained once the program has started
  guarded([&] {
    if (hooks_.drain) hooks_.drain();
  });
}

fw::Result<std::optional<fw::Monitor>> GtkBackend::primary_monitor() {
  std::lock_guard lock(monitor_mu_);
  return monitor_;
}

void GtkBackend::refresh_monitor() {
  TESSARYN_MAIN_THREAD();
  std::optional<fw::Monitor> found;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    fw::Monitor m;
    m.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
    m.position = {geometry.x * scale, geometry.y * scale};
    m.work_area_size = {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)};
    m.work_area_position = {work.x * scale, work.y * scale};
    m.scale_factor = scale * units_per_logical();
    found = m;
  }
  std::lock_guard lock(monitor_mu_);
  monitor_ = found;
}

}  // namespace tessaryn::linux_backend

namespace tessaryn::fw {
std::unique_ptr<Backend> make_backend() { return std::make_unique<linux_backend::GtkBackend>(); }
}  // namespace tessaryn::fw
