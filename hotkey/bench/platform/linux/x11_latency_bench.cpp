// From an XTest key event to the hotkey listener, through the installed X11 hook and the GLib
// main loop. Needs an X display (run under scripts/with-display).
#include "hotkey/bench/bench_host.h"
#include "hotkey/platform/linux/x11_keyboard_hook.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>

#include <chrono>

namespace dorvex {
namespace {

using Clock = std::chrono::steady_clock;

struct XTestKeys {
  KeyboardHook* hook = nullptr;
  Display* display = nullptr;
  KeyCode ctrl = 0;
  KeyCode super = 0;
};

const XTestKeys* x_setup() {
  static const XTestKeys* keys = []() -> const XTestKeys* {
    Display* display = XOpenDisplay(nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (display == nullptr ||
        !XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
      return nullptr;
    // Kept for the whole run, as in the client.
    KeyboardHook* hook =
        install_x11_keyboard_hook(AppHandle(bench_host()), connect_x11("")).release();
    if (hook == nullptr) return nullptr;
    // Keeps a blocked main-loop iteration from waiting for ever if an event were lost.
    g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    return new XTestKeys{hook, display, XKeysymToKeycode(display, XK_Control_L),
                         XKeysymToKeycode(display, XK_Super_L)};
  }();
  return keys;
}

void fake_key(const XTestKeys& keys, KeyCode keycode, bool down) {
  XTestFakeKeyEvent(keys.display, keycode, down ? True : False, CurrentTime);
  XFlush(keys.display);
}

// Runs the main loop as the client does (blocking until something is ready) until `done`.
template <typename Done>
bool run_loop_until(Done done) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void BM_XTestKeyToListener(benchmark::State& state) {
  const XTestKeys* keys = x_setup();
  if (keys == nullptr) {
    state.SkipWithError("no X display with XTest and XInput2");
    return;
  }
  auto host = bench_host();
  for (auto _ : state) {
    fake_key(*keys, keys->ctrl, true);
    if (!run_loop_until([&] { return keys->hook->chord_keys_held(); }))
      state.SkipWithError("Ctrl never arrived");

    const int before = host->emissions.load();
    const auto sent = Clock::now();
    fake_key(*keys, keys->super, true);
    if (!run_loop_until([&] { return host->emissions.load() > before; }))
      state.SkipWithError("no hotkey-pressed");
    const auto heard = Clock::time_point(Clock::duration(host->last_emission.load()));
    state.SetIterationTime(std::chrono::duration<double>(heard - sent).count());

    fake_key(*keys, keys->super, false);
    fake_key(*keys, keys->ctrl, false);
    if (!run_loop_until([&] { return !keys->hook->chord_keys_held(); }))
      state.SkipWithError("keys stuck");
  }
}
BENCHMARK(BM_XTestKeyToListener)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(100)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dorvex
