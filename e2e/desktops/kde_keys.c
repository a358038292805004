// The user's keyboard in the KDE run: keys sent through KWin's fake input
// (org_kde_kwin_fake_input), which KWin hands through its own input pipeline as a keyboard's:
// global shortcuts first, then the focused window. KWin grants the protocol only to an
// executable whose desktop file lists it in X-KDE-Wayland-Interfaces (kde-session.sh installs one).
// Prints "ready" once bound; then reads lines on standard input
//   key CODE 1|0     press (1) or release (0) the evdev key CODE
// and answers each with "ok CODE STATE" once KWin has handled it (a round trip). Stays connected
// until its input ends, as a keyboard stays plugged in: while it is, the seat has a keyboard.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* fake_input;

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  (void)data;
  // keyboard_key came with version 4.
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "kde_keys: cannot connect to the Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  if (wl_display_roundtrip(display) < 0) {
    fprintf(stderr, "kde_keys: the display went away\n");
    return 1;
  }
  if (fake_input == NULL) {
    // KWin leaves the global out for an executable it does not trust.
    fprintf(stderr,
            "kde_keys: KWin does not offer org_kde_kwin_fake_input (version 4) to this "
            "executable: is its desktop file indexed by KSycoca?\n");
    return 1;
  }
  // KWin ignores a device's events until it has asked for them.
  org_kde_kwin_fake_input_authenticate(fake_input, "Dorvex desktop test", "the user's keys");
  if (wl_display_roundtrip(display) < 0) {
    fprintf(stderr, "kde_keys: the display went away\n");
    return 1;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");

  char line[128];
  while (fgets(line, sizeof line, stdin) != NULL) {
    unsigned code = 0;
    unsigned state = 0;
    if (sscanf(line, "key %u %u", &code, &state) != 2 || state > 1) {
      fprintf(stderr, "kde_keys: not understood: %s", line);
      return 2;
    }
    org_kde_kwin_fake_input_keyboard_key(fake_input, code, state);
    if (wl_display_roundtrip(display) < 0) {
      fprintf(stderr, "kde_keys: the display went away\n");
      return 1;
    }
    printf("ok %u %u\n", code, state);
  }
  wl_display_disconnect(display);
  return 0;
}
