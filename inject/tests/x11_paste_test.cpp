// inject_text against a real X server (run under scripts/with-display --wm): a GTK text view
// written for the test has the focus, and the clipboard is checked by xclip from outside.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "inject/paste_sequence.h"
#include "desktop/linux/x11_connection.h"
#include "inject/platform/linux/x11_paste.h"
#include "test_support/glib_loop.h"
#include "test_support/gtk_text_view.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <poll.h>
#undef Status

namespace dorvex {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The clipboard is served from the main loop.
bool pump_until(const std::function<bool()>& done, milliseconds limit) {
  return test::run_loop_until(done, limit);
}

void pump_for(milliseconds d) { test::run_loop_for(d); }

// The client's X connection, on the display GTK uses.
const std::shared_ptr<X11Connection>& the_connection() {
  static const std::shared_ptr<X11Connection> connection =
      dorvex::connect_x11(gdk_display_get_name(gdk_display_get_default()));
  return connection;
}

// One paste for the whole program, as the client has.
Paste& the_paste() {
  static const std::unique_ptr<Paste> paste = inject::create_x11_paste(the_connection());
  return *paste;
}

// Starts inject_text and lets the main loop run until it answers.
Status inject(const std::string& text) {
  auto outcome = std::make_shared<std::optional<Status>>();
  the_paste().inject_text(text, [outcome](Status s) { *outcome = std::move(s); });
  pump_until([&] { return outcome->has_value(); }, milliseconds(5000));
  return outcome->value_or(fail("inject_text did not answer"));
}

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command in another process while this one keeps serving the clipboard.
Output run_outside(const std::string& command) {
  auto future = std::async(std::launch::async, [command] {
    Output out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.text.append(buf, n);
    out.status = pclose(pipe);
    return out;
  });
  pump_until([&] { return future.wait_for(milliseconds(0)) == std::future_status::ready; },
             milliseconds(10000));
  return future.get();
}

Output read_clipboard() { return run_outside("xclip -o -selection clipboard 2>/dev/null"); }

// The restore's timing is the fake-driven tests' business; here only what comes back counts,
// so a loaded machine does not fail the suite.
Output clipboard_becomes(const std::string& expected) {
  Output out = read_clipboard();
  // A hang bound: a loaded machine (a flood of requests beside other builds) makes it slower.
  const auto end = Clock::now() + milliseconds(20000);
  while (out.text != expected && Clock::now() < end) {
    pump_for(milliseconds(100));
    out = read_clipboard();
  }
  return out;
}

void copy_outside(const std::string& text) {
  const std::string path = testing::TempDir() + "x11_paste_copy.txt";
  std::ofstream(path, std::ios::binary) << text;
  // xclip stays behind as the owner; its output must not hold our pipe open.
  ASSERT_EQ(run_outside("xclip -selection clipboard -i " + path + " >/dev/null 2>&1").status, 0);
}

void clear_clipboard() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), None, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  pump_for(milliseconds(20));
}

class X11Paste : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    entry_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(entry_window_), 400, 300);
    view_ = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(entry_window_), view_);
    gtk_widget_show_all(entry_window_);

    // A window that takes the focus and reads nothing: a target that never pastes.
    idle_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(idle_window_), gtk_label_new("idle"));
    gtk_widget_show_all(idle_window_);
  }
  static void TearDownTestSuite() {
    gtk_widget_destroy(entry_window_);
    gtk_widget_destroy(idle_window_);
  }

  static void focus(GtkWidget* window) {
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(
        pump_until([window] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != FALSE; },
                   milliseconds(5000)));
    pump_for(milliseconds(50));
  }

  static gint view_chars() {
    return gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)));
  }

  static std::string view_text() { return test::text_view_text(view_); }

  void SetUp() override {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
  }

  static GtkWidget* entry_window_;
  static GtkWidget* view_;
  static GtkWidget* idle_window_;
};

GtkWidget* X11Paste::entry_window_ = nullptr;
GtkWidget* X11Paste::view_ = nullptr;
GtkWidget* X11Paste::idle_window_ = nullptr;

TEST_F(X11Paste, TextArrivesWholeAndTheOldClipboardComesBack) {
  const std::string text = "Привет,\tмир\n😀 ok";
  copy_outside("old");
  focus(entry_window_);

  const auto start = Clock::now();
  const Status status = inject(text);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(pump_until([&] { return view_text() == text; }, milliseconds(3000)));
  EXPECT_EQ(view_text(), text);

  pump_until([&] { return Clock::now() - start > milliseconds(400); }, milliseconds(1000));
  const Output after = clipboard_becomes("old");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.text, "old");
}

// A paste lands only where an application has the focus: not on nothing, the root or the
// desktop's own window.
TEST_F(X11Paste, ThePasteKnowsWhenItWouldLandNowhere) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  focus(entry_window_);
  EXPECT_EQ(the_paste().landing_blocker(), std::nullopt);

  // A window manager takes the focus back from the root at once; where no application is left
  // it puts the focus on a window of its own, which the root names.
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, DefaultRootWindow(display),
                               XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                               XA_WINDOW, &actual, &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr) << "no window manager";
  const Window manager = *reinterpret_cast<const Window*>(data);
  XFree(data);
  XSetInputFocus(display, manager, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(the_paste().landing_blocker(), std::string(kNoTargetText));

  GtkWidget* desktop = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_type_hint(GTK_WINDOW(desktop), GDK_WINDOW_TYPE_HINT_DESKTOP);
  gtk_widget_show_all(desktop);
  pump_for(milliseconds(200));
  XSetInputFocus(display, GDK_WINDOW_XID(gtk_widget_get_window(desktop)), RevertToPointerRoot,
                 CurrentTime);
  XSync(display, False);
  EXPECT_EQ(the_paste().landing_blocker(), std::string(kNoTargetText));
  gtk_widget_destroy(desktop);
}

// A copy stays (no restore follows it), and is refused while a paste's restore is due.
TEST_F(X11Paste, ACopyStaysAndWaitsForARestoreThatIsDue) {
  copy_outside("old");
  focus(entry_window_);
  ASSERT_TRUE(inject("вставка").has_value());
  const Status early = the_paste().copy_text("копия");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), inject::kCopyWhilePastingText);
  EXPECT_EQ(clipboard_becomes("old").text, "old");

  ASSERT_TRUE(the_paste().copy_text("копия 😀"));
  pump_for(milliseconds(500));
  EXPECT_EQ(read_clipboard().text, "копия 😀");
}

TEST_F(X11Paste, AClipboardThatHeldNothingHoldsAnEmptyText) {
  clear_clipboard();
  ASSERT_NE(read_clipboard().status, 0) << "the clipboard should have no owner now";
  focus(entry_window_);

  ASSERT_TRUE(inject("x").has_value());
  EXPECT_TRUE(pump_until([&] { return view_text() == "x"; }, milliseconds(3000)));
  pump_for(milliseconds(400));
  const Output after = clipboard_becomes("");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.text, "");
}

TEST_F(X11Paste, ALateReaderGetsTheDictatedTextBeforeTheRestore) {
  copy_outside("old");
  focus(idle_window_);

  ASSERT_TRUE(inject("late").has_value());
  pump_for(milliseconds(600));  // twice the restore delay: only the missing read holds it back
  // The dictated text carries the hint that keeps it out of clipboard managers' history (asked
  // first: reading the text itself lets the restore go)...
  const std::string hint = "x-kde-passwordManagerHint";
  EXPECT_NE(run_outside("xclip -o -selection clipboard -t TARGETS").text.find(hint),
            std::string::npos);
  EXPECT_EQ(run_outside("xclip -o -selection clipboard -t " + hint).text, "secret");
  EXPECT_EQ(read_clipboard().text, "late");
  EXPECT_EQ(clipboard_becomes("old").text, "old");
  // ...the user's own text, put back, does not.
  EXPECT_EQ(run_outside("xclip -o -selection clipboard -t TARGETS").text.find(hint),
            std::string::npos);
}

TEST_F(X11Paste, WhatSomeoneCopiesBeforeTheRestoreStays) {
  copy_outside("old");
  focus(entry_window_);

  ASSERT_TRUE(inject("dictated").has_value());
  EXPECT_TRUE(pump_until([&] { return view_text() == "dictated"; }, milliseconds(3000)));
  copy_outside("mine");
  pump_for(milliseconds(600));  // twice the restore delay: a restore over "mine" would be done
  EXPECT_EQ(read_clipboard().text, "mine");
}

TEST_F(X11Paste, OverlappingCallsBringBackTheUsersClipboard) {
  copy_outside("old");
  focus(entry_window_);

  ASSERT_TRUE(inject("one ").has_value());
  pump_for(milliseconds(100));
  ASSERT_TRUE(inject("two").has_value());
  EXPECT_TRUE(pump_until([&] { return view_text() == "one two"; }, milliseconds(3000)));
  pump_for(milliseconds(400));
  EXPECT_EQ(clipboard_becomes("old").text, "old");
}

TEST_F(X11Paste, LargeTextsTravelInPiecesBothWays) {
  std::string old_text, text;
  for (int i = 0; old_text.size() < 300000; ++i)
    old_text += "старый текст " + std::to_string(i) + "\n";
  for (int i = 0; text.size() < 80000; ++i) text += "диктовка 😀 " + std::to_string(i) + "\n";
  copy_outside(old_text);
  focus(entry_window_);

  ASSERT_TRUE(inject(text).has_value());
  const auto chars =
      static_cast<gint>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
  EXPECT_TRUE(pump_until([&] { return view_chars() >= chars; }, milliseconds(10000)));
  EXPECT_TRUE(view_text() == text);
  pump_for(milliseconds(400));
  const Output after = clipboard_becomes(old_text);
  EXPECT_EQ(after.text.size(), old_text.size());
  EXPECT_TRUE(after.text == old_text);
}

// Another X client that owns the clipboard and answers a request only after `answer_after`, or
// never. It runs on a thread of its own with its own connection.
class SlowOwner {
 public:
  explicit SlowOwner(std::optional<milliseconds> answer_after) : answer_after_(answer_after) {
    display_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest) continue;
        ++requests_;
        if (!answer_after_) continue;
        const auto answer_at = Clock::now() + *answer_after_;
        while (!stop_ && Clock::now() < answer_at) std::this_thread::sleep_for(milliseconds(10));
        const XSelectionRequestEvent& request = event.xselectionrequest;
        const char text[] = "the slow owner's text";
        XChangeProperty(display_, request.requestor, request.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text), sizeof text - 1);
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = request.property;
        reply.xselection.time = request.time;
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
  }

  std::optional<milliseconds> answer_after_;
  Display* display_ = nullptr;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

// The longest gap between ticks of a 5 ms main-loop timer: how long the main loop stood still.
class StallMeter {
 public:
  StallMeter() : last_(Clock::now()) {
    source_ = g_timeout_add(
        5,
        [](gpointer self) noexcept -> gboolean {
          static_cast<StallMeter*>(self)->tick();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  ~StallMeter() { g_source_remove(source_); }
  milliseconds longest() const { return std::chrono::duration_cast<milliseconds>(longest_); }
  int ticks() const { return ticks_; }

 private:
  void tick() {
    const auto now = Clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
    ++ticks_;
  }
  guint source_ = 0;
  Clock::time_point last_;
  Clock::duration longest_{};
  int ticks_ = 0;
};

// While the clipboard's owner keeps us waiting for its text, the main loop goes on (it serves
// the keyboard grab of the hotkey); the paste follows the answer or the 1 s limit.
TEST_F(X11Paste, ASlowClipboardOwnerNeverHoldsTheMainLoop) {
  struct Case {
    const char* name;
    std::optional<milliseconds> answer_after;
  };
  const Case cases[] = {{"answers after 2 s", milliseconds(2000)}, {"never answers", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    focus(entry_window_);
    SlowOwner owner(c.answer_after);
    StallMeter meter;
    const auto start = Clock::now();
    auto outcome = std::make_shared<std::optional<Status>>();
    the_paste().inject_text("dictated", [outcome](Status s) { *outcome = std::move(s); });
    const bool waiting = !outcome->has_value();
    const int ticks_at_call = meter.ticks();
    ASSERT_TRUE(pump_until([&] { return outcome->has_value(); }, milliseconds(5000)));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    ASSERT_TRUE(outcome->value().has_value()) << outcome->value().error();
    EXPECT_TRUE(waiting) << "inject_text waited for the owner before returning";
    EXPECT_GT(meter.ticks() - ticks_at_call, 10) << "the main loop stood still during the read";
    EXPECT_EQ(owner.requests(), 1);
    EXPECT_TRUE(pump_until([&] { return view_text() == "dictated"; }, milliseconds(3000)));
    std::printf("[ stall    ] owner %s: answered after %lld ms, longest main-loop stall %lld ms\n",
                c.name, static_cast<long long>(took.count()),
                static_cast<long long>(meter.longest().count()));
    // The owner lost the clipboard to the paste; what comes back is an empty text.
    EXPECT_EQ(clipboard_becomes("").text, "");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
  }
}

// Another X client that asks for the clipboard as soon as the paste owns it, and then misbehaves.
// It reads its own events, in the X server's order: the paste's replies to its requests and the
// marks that the test's main loop leaves on its window at each turn (LoopTurns).
class HostileRequestor {
 public:
  enum class Kind { never_reads_pieces, window_vanishes, floods };

  HostileRequestor(Kind kind, int requests) : kind_(kind), requests_(requests) {
    display_ = XOpenDisplay(nullptr);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    turn_ = XInternAtom(display_, "DORVEX_LOOP_TURN", False);
    before_ = XGetSelectionOwner(display_, clipboard_);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    XSync(display_, False);
    thread_ = std::thread([this] { act(); });
  }
  ~HostileRequestor() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Window window() const { return window_; }
  int sent() const { return sent_; }
  int replies() const { return replies_; }
  // The most replies that came one after another with no turn of the main loop between them.
  int longest_run() const { return longest_run_; }
  int turns() const { return turns_; }

 private:
  void act() {
    while (!stop_ && XGetSelectionOwner(display_, clipboard_) == before_)
      std::this_thread::sleep_for(milliseconds(1));
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Window root = DefaultRootWindow(display_);
    for (int i = 0; i < requests_ && !stop_; ++i) {
      const std::string name = "HOSTILE_" + std::to_string(i);
      const Atom property = XInternAtom(display_, name.c_str(), False);
      if (kind_ == Kind::window_vanishes) {
        const Window gone = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
        XConvertSelection(display_, clipboard_, utf8, property, gone, CurrentTime);
        XDestroyWindow(display_, gone);
      } else {
        XConvertSelection(display_, clipboard_, utf8, property, window_, CurrentTime);
      }
      ++sent_;
    }
    XFlush(display_);
    // From here on it only counts: no property is ever deleted, no piece asked for.
    int run = 0;
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionNotify && event.xselection.requestor == window_) {
          ++replies_;
          longest_run_ = std::max(longest_run_.load(), ++run);
        } else if (event.type == PropertyNotify && event.xproperty.atom == turn_) {
          run = 0;
          ++turns_;
        }
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
  }

  Kind kind_;
  int requests_;
  Display* display_ = nullptr;
  Atom clipboard_ = 0;
  Atom turn_ = 0;
  Window before_ = 0;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> replies_{0};
  std::atomic<int> longest_run_{0};
  std::atomic<int> turns_{0};
};

// At every turn of the main loop, a mark on a window, made through a connection of its own and
// waited for: the X server orders it among the paste's replies, which go out in the same turns.
// It marks until `enough` says so (or, for a paste that never gets there, for 20 s): a source
// always ready keeps the loop turning without a pause.
class LoopTurns {
 public:
  LoopTurns(Window window, std::function<bool()> enough)
      : window_(window), enough_(std::move(enough)), give_up_(Clock::now() + milliseconds(20000)) {
    display_ = XOpenDisplay(nullptr);
    turn_ = XInternAtom(display_, "DORVEX_LOOP_TURN", False);
    // At the priority of the paste's own source and of the keyboard hook's.
    source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) noexcept -> gboolean {
          return static_cast<LoopTurns*>(self)->mark() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  ~LoopTurns() {
    if (source_ != 0) g_source_remove(source_);
    XCloseDisplay(display_);
  }

 private:
  bool mark() {
    const long count = ++count_;
    XChangeProperty(display_, window_, turn_, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&count), 1);
    XSync(display_, False);
    if (!enough_() && Clock::now() < give_up_) return true;
    source_ = 0;
    return false;
  }
  Display* display_ = nullptr;
  Window window_;
  std::function<bool()> enough_;
  Clock::time_point give_up_;
  Atom turn_ = 0;
  guint source_ = 0;
  long count_ = 0;
};

// The most selection requests the paste's connection took within one turn of the main loop: a
// source that is never ready notes the start of each turn (GLib prepares every source then), and
// a handler on the connection each request. Counted in this process, so the figure is the same
// however busy the machine is.
class RequestsPerTurn {
 public:
  explicit RequestsPerTurn(X11Connection& connection) : connection_(connection) {
    handler_ = connection_.add_event_handler([this](XEvent& event) {
      if (event.type == SelectionRequest) most_ = std::max(most_, ++this_turn_);
    });
    source_ = g_source_new(&kFuncs, sizeof(Marker));
    reinterpret_cast<Marker*>(source_)->self = this;
    // Above every other source: GLib prepares no source below one that is already ready.
    g_source_set_priority(source_, G_PRIORITY_HIGH - 100);
    g_source_attach(source_, nullptr);
  }
  ~RequestsPerTurn() {
    g_source_destroy(source_);
    g_source_unref(source_);
    connection_.remove_event_handler(handler_);
  }
  int most() const { return most_; }

 private:
  struct Marker {
    GSource base;
    RequestsPerTurn* self;
  };
  static gboolean prepare(GSource* source, gint* timeout) noexcept {
    *timeout = -1;
    reinterpret_cast<Marker*>(source)->self->this_turn_ = 0;
    return FALSE;
  }
  static gboolean never(GSource*) noexcept { return FALSE; }
  static inline GSourceFuncs kFuncs = {prepare, never, nullptr, nullptr, nullptr, nullptr};

  X11Connection& connection_;
  X11Connection::HandlerId handler_ = 0;
  GSource* source_ = nullptr;
  int this_turn_ = 0;
  int most_ = 0;
};

// Requests that are never finished, that name a vanished window, or that come by the thousand do
// not stop the paste, the main loop or the restore. The text is large, so answers go in pieces.
TEST_F(X11Paste, HostileRequestorsDoNotStopThePasteOrTheRestore) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "кусок " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    HostileRequestor::Kind kind;
    int requests;
    int replies;  // to its own window: a vanished one gets none
  };
  const Case cases[] = {
      {"never reads the pieces", HostileRequestor::Kind::never_reads_pieces, 1, 1},
      {"its window vanishes", HostileRequestor::Kind::window_vanishes, 20, 0},
      {"a flood of requests", HostileRequestor::Kind::floods, 2000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copy_outside("old");
    // The paste goes to a window that reads nothing: only our own work can stall the loop here.
    focus(idle_window_);
    HostileRequestor hostile(c.kind, c.requests);
    StallMeter meter;
    const auto answered = [&] {
      return hostile.sent() == c.requests && hostile.replies() >= c.replies;
    };
    LoopTurns turns(hostile.window(), answered);
    RequestsPerTurn per_turn(*the_connection());
    const Status status = inject(text);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_TRUE(pump_until(answered, milliseconds(10000)));
    // Nobody reads the text whole, so the restore waits its 2 s for a reader first.
    pump_for(milliseconds(2500));
    EXPECT_EQ(clipboard_becomes("old").text, "old");
    EXPECT_EQ(hostile.sent(), c.requests);
    EXPECT_EQ(hostile.replies(), c.replies);
    EXPECT_GT(hostile.turns(), 0) << "the main loop turned while the requests were answered";
    std::printf(
        "[ hostile  ] %s: %d replies, %d main-loop turns marked, longest run of replies"
        " without a turn %d, most requests in one turn %d, longest main-loop stall %lld ms\n",
        c.name, hostile.replies(), hostile.turns(), hostile.longest_run(), per_turn.most(),
        static_cast<long long>(meter.longest().count()));
    // A flood answered in one go held the loop for seconds; it is answered a few requests per
    // turn by each of the connection's source and the paste's checks from its timers, so no turn
    // takes more than a small share of it, however many of those a busy machine makes due at
    // once (up to six seen, 48 requests). How the X server interleaves the replies with the marks
    // above depends on its scheduling, and so on the machine's load: printed, not asserted.
    if (c.requests >= 1000) {
      EXPECT_LE(per_turn.most(), c.requests / 10);
    }
  }
}

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X display: run under scripts/with-display --wm\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
