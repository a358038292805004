// The client's entry point on Linux: start-up in its fixed order, the main loop, the exits.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/app_definition.h"
#include "host/build_config.h"
#include "host/commands.h"
#include "host/platform/linux/gtk_host.h"
#include "host/platform/linux/single_instance.h"
#include "host/platform/linux/opener_linux.h"
#include "host/platform/linux/startup_environment.h"
#include "host/platform/linux/xdg_autostart.h"
#include "host/tray.h"
#include "host/window_switch.h"
#include "hotkey/keyboard_hook.h"
#include "inject/inject_text.h"
#include "icons/icons.h"
#include "icons/platform/linux/pixbuf.h"

namespace {

std::string user_folder(const char* xdg_var, const char* fallback) {
  const char* xdg = std::getenv(xdg_var);
  if (xdg && *xdg) return std::string(xdg) + "/" + std::string(dorvex::kAppIdentifier);
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/" + fallback + "/" +
         std::string(dorvex::kAppIdentifier);
}

void set_window_icon(GtkWidget* window) {
  // Decoded once: every window shares the picture. The bytes are the build's own, so a failure
  // only leaves the windows with the desktop's default icon.
  static const auto icon = dorvex::decode_pixbuf(dorvex::window_icon_ico(), "ico");
  if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon.value());
}

int exit_code = 0;

// Every way out but a failed start: the user's clipboard text must outlive the process.
[[noreturn]] void leave(int code) {
  dorvex::keep_clipboard_at_exit();
  dorvex::exit_process_now(code);
}

gboolean on_stop_signal(gpointer) noexcept { leave(0); }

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
  // First of all, while no thread exists: WebKit's processes inherit what this sets.
  const StartupEnvironment environment = prepare_startup_environment();
  const AddressOpener open_address =
      [changes = environment.for_opened_programs](const std::string& address) {
        return open_with_default_handler(address, changes);
      };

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

  // A second start brings the sign-in window back while nobody is signed in, and ends.
  std::shared_ptr<GtkHost> host;
  std::atomic<bool> signed_in = false;
  auto role = claim(gdk_display_get_name(gdk_display_get_default()), [&host, &signed_in] {
    if (!host || signed_in) return;
    if (GtkWidget* login = host->window("login")) gtk_window_present(GTK_WINDOW(login));
  });
  if (!role) {
    std::fprintf(stderr, "Single instance: %s; running without it\n", role.error().c_str());
  } else if (role.value() == InstanceRole::second) {
    std::fprintf(stderr, "Dorvex is already running: this start ends here\n");
    return 0;
  }
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  auto app = std::make_shared<AppHandle>();
  HostOptions options;
  options.windows = window_table();
  options.serve_page = [](std::string_view path) -> const std::string& { return serve_page(path); };
  options.profile_dir = user_folder("XDG_DATA_HOME", ".local/share");
  options.cache_dir = user_folder("XDG_CACHE_HOME", ".cache");
  options.dev_console = kDevConsole;
  options.commands = host_commands(app);
  options.open_external = open_address;
  options.software_rendering = environment.software_rendering;
  options.window_icon = set_window_icon;
  auto created = GtkHost::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "error while running Dorvex: %s\n", created.error().c_str());
    return 101;
  }
  host = created.value();
  *app = AppHandle(host);
  if (auto tray = create_tray_icon(); !tray) {
    std::fprintf(stderr, "error while running Dorvex: %s\n", tray.error().c_str());
    return 101;
  }

  // Ready: the windows, then the setup step in its order.
  struct SetupContext {
    std::shared_ptr<GtkHost> first;
    std::shared_ptr<AppHandle> second;
    std::atomic<bool>* signed_in;
    AddressOpener open_address;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) noexcept -> gboolean {
        auto& ctx = *static_cast<SetupContext*>(data);
        auto& host_ref = ctx.first;
        auto windows = host_ref->create_windows();
        if (!windows) {
          std::fprintf(stderr, "Failed to setup app: %s\n", windows.error().c_str());
          exit_code = 101;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        TrayOptions tray_options;
        tray_options.quit = [](int code) { leave(code); };
        tray_options.autostart = xdg_autostart();
        tray_options.open = ctx.open_address;
        if (auto tray = setup_tray_menu(kWebsiteOrigin, std::move(tray_options)); !tray)
          std::fprintf(stderr, "Tray setup error: %s\n", tray.error().c_str());
        if (KeyboardHook* hook = install_keyboard_hook(*ctx.second)) {
          link_paste_to_hotkey(
              {[hook] { return hook->chord_keys_held(); },
               [hook](std::uint32_t code, bool down) { hook->expect_own_key(code, down); },
               [hook] { hook->withdraw_own_key(); }});
        }
        host_ref->listen("login-success",
                         [app = ctx.second, signed_in = ctx.signed_in](const Json&) {
                           *signed_in = true;
                           on_login_success(*app);
                         });
        return G_SOURCE_REMOVE;
      },
      new SetupContext{host, app, &signed_in, open_address},
      [](gpointer data) { delete static_cast<SetupContext*>(data); });

  gtk_main();
  host->loop_ended();
  // Leave at once: worker threads may still wait on requests that will never be answered.
  if (exit_code != 0) exit_process_now(exit_code);
  leave(0);
}
