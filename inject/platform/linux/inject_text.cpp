#include "inject/inject_text.h"

#include <utility>

#include <gdk/gdk.h>

#include "inject/paste_sequence.h"
#include "inject/platform/linux/glib_timing.h"
#include "inject/platform/linux/x11_clipboard.h"
#include "inject/platform/linux/xtest_key_sender.h"

namespace dorvex {
namespace {

struct X11Paste {
  std::unique_ptr<inject::X11Connection> connection;
  inject::X11Clipboard clipboard{connection.get()};
  inject::XTestKeySender keys{connection.get()};
  inject::GlibTiming timing;
  inject::PasteSequence sequence{clipboard, keys, timing};

  static std::unique_ptr<inject::X11Connection> connect() {
    GdkDisplay* display = gdk_display_get_default();
    return inject::X11Connection::open(display ? gdk_display_get_name(display) : nullptr);
  }
  X11Paste() : connection(connect()) {}
};

}  // namespace

void inject_text(const std::string& text, std::function<void(Status)> done) {
  // Lives for the whole process: it serves the clipboard it owns and runs pending restores.
  static X11Paste* paste = new X11Paste();
  paste->sequence.run(text, std::move(done));
}

}  // namespace dorvex
