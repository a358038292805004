/*
 * Draws a glowing sphere with a microphone in cairo and paces its redraws in a GTK widget. The
 * painter keeps no state: its picture depends on the phase alone, which the pacer reads from the
 * monotonic clock. The timer only queues a redraw of the corner; the painting itself happens in
 * draw. Showing, hiding and mapping go through pace, which starts or stops that timer.
 */
#include "host/platform/linux/orb_painter.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <cmath>
#include <initializer_list>
#include <numbers>

namespace dorvex {
namespace {

constexpr double kSide = 112;
constexpr double kCx = 56, kCy = 56, kR = 46;

struct Stop {
  double offset;
  unsigned rgb;
  double alpha;
};

void add_stop(cairo_pattern_t* p, const Stop& s) {
  cairo_pattern_add_color_stop_rgba(p, s.offset, ((s.rgb >> 16) & 0xff) / 255.0,
                                    ((s.rgb >> 8) & 0xff) / 255.0, (s.rgb & 0xff) / 255.0, s.alpha);
}

// Takes over the caller's reference to `fill`, so a pattern serves one disc and must not be used
// afterwards.
void fill_disc(cairo_t* cr, double x, double y, double radius, cairo_pattern_t* fill) {
  cairo_set_source(cr, fill);
  cairo_new_path(cr);
  cairo_arc(cr, x, y, radius, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);
}

}  // namespace

double orb_phase(double ms) { return ms * 60.0 / 150.0 / 1000.0; }

void paint_orb(cairo_t* cr, double t) {
  cairo_save(cr);
  // The glow's radius of 60 exceeds the half side of 56, so the clip trims it at the edges.
  cairo_rectangle(cr, 0, 0, kSide, kSide);
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  // Glow: from the circle 4 px inside the body's edge to 14 px outside it, breathing.
  cairo_pattern_t* glow = cairo_pattern_create_radial(kCx, kCy, kR - 4, kCx, kCy, kR + 14);
  add_stop(glow, {0, 0x7c3aed, 0.2 + 0.1 * std::sin(2 * t)});
  add_stop(glow, {1, 0x7c3aed, 0});
  fill_disc(cr, kCx, kCy, kR + 14, glow);

  // Body: lit from a focus circling the centre.
  cairo_pattern_t* body = cairo_pattern_create_radial(
      kCx + 0.3 * kR * std::cos(t), kCy + 0.3 * kR * std::sin(t), 0, kCx, kCy, kR);
  for (const Stop& s : {Stop{0, 0xc084fc, 1}, Stop{0.3, 0xa78bfa, 1}, Stop{0.6, 0x8b5cf6, 1},
                        Stop{0.85, 0x7c3aed, 1}, Stop{1, 0x6d28d9, 1}})
    add_stop(body, s);
  fill_disc(cr, kCx, kCy, kR, body);

  // Shimmer: a soft highlight circling a little faster than the focus.
  double sx = kCx + 0.35 * kR * std::cos(1.3 * t), sy = kCy + 0.35 * kR * std::sin(1.3 * t);
  // Its centre stays 16.1 from the body's and its radius is 20.7: at 36.8 it never leaves the
  // body's 46.
  cairo_pattern_t* shimmer = cairo_pattern_create_radial(sx, sy, 0, sx, sy, 0.45 * kR);
  add_stop(shimmer, {0, 0xffffff, 0.28});
  add_stop(shimmer, {1, 0xffffff, 0});
  fill_disc(cr, sx, sy, 0.45 * kR, shimmer);

  // Microphone: a capsule, its holder and its stem.
  cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
  const double pi = std::numbers::pi, left = kCx - 5, top = kCy - 8, width = 10, height = 14,
               round = 5;
  // cairo_arc joins each arc to the previous one with a line, which gives the capsule its straight
  // sides.
  cairo_new_path(cr);
  cairo_arc(cr, left + width - round, top + round, round, -pi / 2, 0);
  cairo_arc(cr, left + width - round, top + height - round, round, 0, pi / 2);
  cairo_arc(cr, left + round, top + height - round, round, pi / 2, pi);
  cairo_arc(cr, left + round, top + round, round, pi, 3 * pi / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_line_width(cr, 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_new_path(cr);
  // Y grows downwards, so this arc hangs below the capsule; its lowest point, kCy + 10, is where
  // the stem starts.
  cairo_arc(cr, kCx, kCy + 1, 9, 0.15 * pi, 0.85 * pi);
  cairo_stroke(cr);
  cairo_move_to(cr, kCx, kCy + 10);
  cairo_line_to(cr, kCx, kCy + 15);
  cairo_stroke(cr);
  cairo_restore(cr);
}

OrbPacer::~OrbPacer() {
  // The timer's callback holds a bare pointer to this object.
  if (timer_) g_source_remove(timer_);
}

void OrbPacer::show(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  pace();
  gtk_widget_queue_draw_area(view_, 0, 0, extent(), extent());
}

// The desktop's animations off (its reduced motion, which WebKit tells the pages too): the orb
// holds its first phase and its timer rests.
bool OrbPacer::animations_on() const {
  gboolean on = TRUE;
  g_object_get(gtk_widget_get_settings(view_), "gtk-enable-animations", &on, nullptr);
  return on != FALSE;
}

void OrbPacer::draw(cairo_t* cr) const {
  if (!shown_) return;
  cairo_save(cr);
  cairo_scale(cr, 0.5 * scale_, 0.5 * scale_);
  const bool still = !animations_on();
  // Microseconds become milliseconds; a late frame jumps to the right phase instead of slowing the
  // motion.
  paint_orb(cr, still ? 0.0 : orb_phase(static_cast<double>(g_get_monotonic_time()) / 1000.0));
  cairo_restore(cr);
}

// Adding 1 before truncating covers a partly filled last pixel: at scale 1.3, 72.8 gives 73.
int OrbPacer::extent() const { return static_cast<int>(kOrbSize * scale_ + 1); }

void OrbPacer::set_scale(double scale) {
  if (scale == scale_) return;
  // The old square is queued too, since a shrinking orb would otherwise leave its outer part
  // behind.
  gtk_widget_queue_draw_area(view_, 0, 0, extent(), extent());
  scale_ = scale;
  gtk_widget_queue_draw_area(view_, 0, 0, extent(), extent());
}

void OrbPacer::pace() {
  const bool moving = shown_ && gtk_widget_get_mapped(view_) && animations_on();
  if (moving && !timer_) {
    timer_ = g_timeout_add(
        kOrbFrameMs,
        [](gpointer data) noexcept -> gboolean {
          const auto* pacer = static_cast<const OrbPacer*>(data);
          gtk_widget_queue_draw_area(pacer->view_, 0, 0, pacer->extent(), pacer->extent());
          return G_SOURCE_CONTINUE;
        },
        this);
  } else if (!moving && timer_) {
    g_source_remove(timer_);
    // Zero means no timer; a stale id would keep the next pace from starting one.
    timer_ = 0;
  }
}

}  // namespace dorvex
