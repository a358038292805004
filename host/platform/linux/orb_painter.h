#pragma once
// The bubble's orb drawn by the host: a violet sphere with a white microphone glyph, its glow
// swinging and its light drifting slowly. The host draws it over the bubble page's top-left corner
// from a slow timer, where the page's own animation frames would keep WebKit's display clock
// running at 60 Hz all day.
typedef struct _cairo cairo_t;
typedef struct _GtkWidget GtkWidget;

namespace dorvex {

// Logical pixels of the window's top-left square the orb fills.
inline constexpr int kOrbSize = 56;

// The orb's motions are slow: at eight frames a second its light moves about half a pixel a
// frame, and no pixel changes by more than a few levels from one frame to the next.
inline constexpr unsigned kOrbFrameMs = 125;

// The orb's phase after `ms` milliseconds, at the pace of a step of 1/150 per frame of a 60 Hz
// display: the glow swings once in about 7.9 s, the shimmer circles once in about 12.1 s.
double orb_phase(double ms);

// Paints the orb at `phase` over what is there, in a 112×112 square from the origin (twice its
// displayed size: the caller scales), clipped to that square.
void paint_orb(cairo_t* cr, double phase);

// The orb of one view: redrawn from the slow timer while it is shown, the view is on screen and
// the desktop's animations are on, the timer resting otherwise. The view's owner tells it when the
// view is mapped or unmapped and has it paint after WebKit has drawn the page.
class OrbPacer {
 public:
  explicit OrbPacer(GtkWidget* view) : view_(view) {}
  ~OrbPacer();
  OrbPacer(const OrbPacer&) = delete;
  OrbPacer& operator=(const OrbPacer&) = delete;

  bool shown() const { return shown_; }
  // Whether it is being redrawn now.
  bool moving() const { return timer_ != 0; }
  // Shows or hides the orb; its corner is redrawn at once.
  void show(bool shown);
  // The view was mapped or unmapped.
  void view_mapped_changed() { pace(); }
  // Paints the orb at this moment's phase over the view's top-left corner, when shown.
  void draw(cairo_t* cr) const;
  // The page is zoomed by `scale` (the desktop's text scaling): so is its orb.
  void set_scale(double scale);

 private:
  void pace();
  bool animations_on() const;
  // The square of the view the orb covers, in logical pixels.
  int extent() const;
  GtkWidget* view_;
  bool shown_ = false;
  unsigned timer_ = 0;
  double scale_ = 1;
};

}  // namespace dorvex
