#pragma once
// Moving an override-redirect window (HostOptions::unmanaged_overlays): no window manager moves
// such a window, so it follows the pointer itself while the button that started the move is held.
typedef struct _GtkWidget GtkWidget;

namespace dorvex {

class UnmanagedMove {
 public:
  // Follows the pointer's moves over `window` for the life of this object.
  explicit UnmanagedMove(GtkWidget* window);
  UnmanagedMove(const UnmanagedMove&) = delete;
  UnmanagedMove& operator=(const UnmanagedMove&) = delete;

  // Starts a move from the press at (press_x, press_y), root coordinates: the pointer is grabbed
  // for the window until the button goes up. Nothing happens when the grab is refused.
  void begin(double press_x, double press_y);
  bool moving() const { return moving_; }

 private:
  struct Callbacks;
  GtkWidget* window_;
  bool moving_ = false;
  double press_x_ = 0, press_y_ = 0;
  int origin_x_ = 0, origin_y_ = 0;
};

}  // namespace dorvex
