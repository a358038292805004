#pragma once
// The bubble's orb drawn by the host: a violet sphere with a white microphone glyph, its glow
// swinging and its light drifting slowly. The host draws it over the bubble page's top-left corner
// from a slow timer, where the page's own animation frames would keep WebKit's display clock
// running at 60 Hz all day.
typedef struct _cairo cairo_t;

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

}  // namespace dorvex
