// What the framework asks of an open window (show, hide, focus, sizes and
// their limits, position, click-through, close, destroy), and the logical
// pixels it speaks in as GDK units.
#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include "platform/linux/gtk_backend.h"

namespace tessaryn::linux_backend {

// GDK units per logical pixel: the desktop's font DPI over 96 (GTK's
// "gtk-xft-dpi", from the desktop's settings or the Xft.dpi resource). GDK's
// integer scale lies beneath GDK units; WebKit zooms its pages by this same
// ratio, so one CSS pixel stays one logical pixel.
double units_per_logical() {
  int dpi = 0;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  return dpi > 0 ? dpi / (1024.0 * 96.0) : 1.0;
}

// A logical length as a window size in GDK units, never below one.
int size_units(double logical) { return std::max(1, static_cast<int>(std::lround(logical * units_per_logical()))); }
// A logical coordinate in GDK units.
int position_units(double logical) { return static_cast<int>(std::lround(logical * units_per_logical())); }

fw::Result<void> GtkBackend::apply(NativeWindowId id, const fw::WindowOp& operation) {
  TESSARYN_MAIN_THREAD();
  NativeWindow* w = find(id);
  if (!w) return fw::fail("the window is gone");
  std::visit([&](const auto& op) { apply_op(*w, op); }, operation);
  return {};
}

double GtkBackend::window_scale(const NativeWindow& w) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
}

fw::LogicalSize GtkBackend::to_logical(const NativeWindow& w, const fw::Size& size) {
  if (const auto* logical = std::get_if<fw::LogicalSize>(&size)) return *logical;
  const auto& physical = std::get<fw::PhysicalSize>(size);
  double scale = window_scale(w) * units_per_logical();
  return {physical.width / scale, physical.height / scale};
}

// The limits the window system enforces: the window's own minimum and
// maximum; for a window the user may not resize, its current size as both.
void GtkBackend::apply_size_hints(NativeWindow& w, int width, int height) {
  GdkGeometry geometry{};
  int mask = 0;
  if (!w.resizable) {
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    if (w.min) {
      geometry.min_width = size_units(w.min->width);
      geometry.min_height = size_units(w.min->height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.max) {
      geometry.max_width = size_units(w.max->width);
      geometry.max_height = size_units(w.max->height);
      mask |= GDK_HINT_MAX_SIZE;
    }
  }
  gtk_window_set_geometry_hints(w.window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

// The current size is the last one asked for, held inside the limits,
// smaller or larger than before, shown or hidden.
void GtkBackend::apply_size(NativeWindow& w) {
  fw::LogicalSize size = fw::clamp_inner_size(w.requested, w.min, w.max);
  int width = size_units(size.width), height = size_units(size.height);
  apply_size_hints(w, width, height);
  gtk_window_resize(w.window, width, height);
}

void GtkBackend::apply_op(NativeWindow& w, const fw::op::Show&) {
  // Showing never activates: only a focus request does.
  gtk_window_set_focus_on_map(w.window, FALSE);
  gtk_widget_show(GTK_WIDGET(w.window));
  if (w.floating) floating_.shown(w.window);
}
void GtkBackend::apply_op(NativeWindow& w, const fw::op::Hide&) {
  if (w.floating) floating_.hiding(w.window);
  gtk_widget_hide(GTK_WIDGET(w.window));
}
void GtkBackend::apply_op(NativeWindow& w, const fw::op::Unminimize&) { gtk_window_deiconify(w.window); }
void GtkBackend::apply_op(NativeWindow& w, const fw::op::Minimize&) { gtk_window_iconify(w.window); }
void GtkBackend::apply_op(NativeWindow& w, const fw::op::Focus&) {
  // Focus only focuses: a hidden window stays hidden (and cannot take the
  // focus on X11).
  if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) return;
  if (w.floating) {
    floating_.focus(w.window);
  } else {
    gtk_window_present(w.window);
  }
}
void GtkBackend::apply_op(NativeWindow& w, const fw::op::SetSize& op) {
  w.requested = to_logical(w, op.size);
  apply_size(w);
}
void GtkBackend::apply_op(NativeWindow& w, const fw::op::SetMinSize& op) {
  w.min = op.size ? std::optional(to_logical(w, *op.size)) : std::nullopt;
  apply_size(w);
}
void GtkBackend::apply_op(NativeWindow& w, const fw::op::SetMaxSize& op) {
  w.max = op.size ? std::optional(to_logical(w, *op.size)) : std::nullopt;
  apply_size(w);
}
void GtkBackend::apply_op(NativeWindow& w, const fw::op::SetPosition& op) {
  if (const auto* logical = std::get_if<fw::LogicalPosition>(&op.position)) {
    gtk_window_move(w.window, position_units(logical->x), position_units(logical->y));
    return;
  }
  const auto& physical = std::get<fw::PhysicalPosition>(op.position);
  double scale = window_scale(w);
  gtk_window_move(w.window, static_cast<int>(std::lround(physical.x / scale)),
                  static_cast<int>(std::lround(physical.y / scale)));
}
void GtkBackend::apply_op(NativeWindow& w, const fw::op::SetIgnoreCursorEvents& op) {
  // An empty input shape lets every click through to the window below.
  if (op.ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), nullptr);
  }
}
void GtkBackend::apply_op(NativeWindow& w, const fw::op::Close&) { request_close(w); }
void GtkBackend::apply_op(NativeWindow& w, const fw::op::Destroy&) { gtk_widget_destroy(GTK_WIDGET(w.window)); }

void GtkBackend::request_close(NativeWindow& w) {
  GtkBackend* self = w.backend;
  NativeWindowId id = w.id;
  bool allowed = true;
  guarded([&] {
    if (w.callbacks.on_close_requested) allowed = w.callbacks.on_close_requested();
  });
  // The handler may have destroyed the window itself.
  if (NativeWindow* still = self->find(id); still && allowed) gtk_widget_destroy(GTK_WIDGET(still->window));
}

}  // namespace tessaryn::linux_backend
