// The client's entry point on Linux: start-up in its fixed order, the main loop, the exits.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/app_definition.h"
#include "host/build_config.h"
#include "host/opener.h"
#include "host/platform/linux/appindicator_tray.h"
#include "host/platform/linux/gtk_host.h"
#include "host/platform/linux/single_instance.h"
#include "host/platform/linux/xdg_autostart.h"
#include "host/startup.h"
#include "hotkey/platform/linux/x11_keyboard_hook.h"
#include "icons/icons.h"
#include "icons/platform/linux/pixbuf.h"
#include "inject/platform/linux/x11_paste.h"

namespace {

std::string user_folder(const char* xdg_var, const char* fallback) {
  const char* xdg = std::getenv(xdg_var);
  if (xdg && *xdg) return std::string(xdg) + "/" + std::string(dorvex::kAppIdentifier);
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/" + fallback + "/" +
         std::string(dorvex::kAppIdentifier);
}

gboolean on_stop_signal(gpointer data) noexcept {
  dorvex::leave(*static_cast<dorvex::Client*>(data), 0);
}

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (session && std::string(session) == "wayland");
}

// Where the instance lock and socket live: the runtime folder, else the user's cache folder.
dorvex::Result<dorvex::InstanceRole> claim(const std::string& display,
                                           std::function<void()> on_activate) {
  const std::string id(dorvex::kAppIdentifier);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    auto role = dorvex::claim_instance(std::string(runtime) + "/" + id, display, on_activate);
    if (role) return role;
  }
  return dorvex::claim_instance(std::string(g_get_user_cache_dir()) + "/" + id, display,
                                std::move(on_activate));
}

}  // namespace

int main() {
  using namespace dorvex;
  // A service that drops a connection mid-request must fail that request, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The hotkey and the paste speak X11: under Wayland the client runs through XWayland.
  gdk_set_allowed_backends("x11");
  if (wayland_session()) {
    std::fprintf(stderr,
                 "Wayland session: Dorvex runs through XWayland; the Ctrl+Win hotkey and the "
                 "paste reach X applications only\n");
  }

  // Building the application: any failure here is fatal.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Dorvex: cannot open the display\n");
    return 101;
  }
  const std::string display = gdk_display_get_name(gdk_display_get_default());

  // Lives until the process ends: every way out ends it at once.
  Client client;
  std::shared_ptr<GtkHost> host;

  // A second start brings the sign-in window back while nobody is signed in, and ends.
  auto role = claim(display, [&host, &client] {
    if (!host || client.signed_in) return;
    if (GtkWidget* login = host->window("login")) gtk_window_present(GTK_WINDOW(login));
  });
  if (!role) {
    std::fprintf(stderr, "Single instance: %s; running without it\n", role.error().c_str());
  } else if (role.value() == InstanceRole::second) {
    std::fprintf(stderr, "Dorvex is already running: this start ends here\n");
    return 0;
  }
  g_unix_signal_add(SIGTERM, on_stop_signal, &client);
  g_unix_signal_add(SIGINT, on_stop_signal, &client);

  client.paste = inject::create_x11_paste(display);
  // Decoded once: every window shares the picture. The bytes are the build's own, so a failure
  // only leaves the windows with the desktop's default icon.
  auto icon = decode_pixbuf(window_icon_ico(), "ico");
  HostOptions options;
  options.windows = window_table();
  options.serve_page = [](std::string_view path) { return serve_page(path); };
  options.profile_dir = user_folder("XDG_DATA_HOME", ".local/share");
  options.cache_dir = user_folder("XDG_CACHE_HOME", ".cache");
  options.dev_console = kDevConsole;
  options.commands = client_commands(client);
  options.open_external = open_with_default_handler;
  if (icon) {
    options.window_icon = [picture = icon.value()](GtkWidget* window) {
      gtk_window_set_icon(GTK_WINDOW(window), picture);
    };
  }
  auto created = GtkHost::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "error while running Dorvex: %s\n", created.error().c_str());
    return 101;
  }
  host = created.value();
  *client.app = AppHandle(host);
  auto tray = create_appindicator_tray();
  if (!tray) {
    std::fprintf(stderr, "error while running Dorvex: %s\n", tray.error().c_str());
    return 101;
  }
  client.tray = std::move(tray.value());

  // Ready: the windows, then the setup step in its order.
  int exit_code = 0;
  struct SetupContext {
    Client& client;
    GtkHost& host;
    std::string display;
    int& exit_code;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) noexcept -> gboolean {
        auto& ctx = *static_cast<SetupContext*>(data);
        if (auto windows = ctx.host.create_windows(); !windows) {
          std::fprintf(stderr, "Failed to setup app: %s\n", windows.error().c_str());
          ctx.exit_code = 101;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        SetupStep step;
        step.website_origin = kWebsiteOrigin;
        step.tray.open = open_with_default_handler;
        step.tray.autostart = xdg_autostart();
        step.install_hook = [display = ctx.display](AppHandle app) {
          return install_x11_keyboard_hook(std::move(app), display);
        };
        step.listen = [&host = ctx.host](std::string event, Bridge::Listener listener) {
          host.listen(std::move(event), std::move(listener));
        };
        run_setup_step(ctx.client, std::move(step));
        return G_SOURCE_REMOVE;
      },
      new SetupContext{client, *host, display, exit_code},
      [](gpointer data) { delete static_cast<SetupContext*>(data); });

  gtk_main();
  host->loop_ended();
  // Leave at once: worker threads may still wait on requests that will never be answered.
  if (exit_code != 0) exit_process_now(exit_code);
  leave(client, 0);
}
