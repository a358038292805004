// The client's entry point on Linux: start-up in its fixed order, the main loop, the exits.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_definition.h"
#include "host/build_config.h"
#include "host/platform/linux/appindicator_tray.h"
#include "host/platform/linux/gtk_host.h"
#include "host/platform/linux/session_backends.h"
#include "host/platform/linux/single_instance.h"
#include "host/platform/linux/opener_linux.h"
#include "host/platform/linux/startup_environment.h"
#include "host/platform/linux/xdg_autostart.h"
#include "host/startup.h"
#include "hotkey/hotkey_gate.h"
#include "icons/icons.h"
#include "icons/platform/linux/pixbuf.h"
#include "inject/platform/linux/wayland_paste.h"
#include "store/platform/linux/posix_files.h"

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

// Where the instance lock and socket live: the runtime folder, else the user's cache folder.
std::vector<std::string> instance_folders() {
  const std::string id(dorvex::kAppIdentifier);
  std::vector<std::string> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) folders.push_back(std::string(runtime) + "/" + id);
  folders.push_back(std::string(g_get_user_cache_dir()) + "/" + id);
  return folders;
}

dorvex::Result<dorvex::InstanceRole> claim(const std::string& display,
                                           std::function<void()> on_activate,
                                           std::function<bool(std::string_view)> on_push_to_talk) {
  const std::vector<std::string> folders = instance_folders();
  dorvex::Result<dorvex::InstanceRole> role = dorvex::fail("no folder for the instance");
  for (const std::string& folder : folders) {
    role = dorvex::claim_instance(folder, display, on_activate, on_push_to_talk);
    if (role) return role;
  }
  return role;
}

// `dorvex --push-to-talk press|release|toggle`, for the compositor's key bindings: hands the word
// to the running client and ends at once, without a display of its own.
int push_to_talk(const char* word) {
  if (word == nullptr || !dorvex::parse_trigger_action(word)) {
    std::fprintf(stderr, "usage: dorvex --push-to-talk press|release|toggle\n");
    return 2;
  }
  const char* display = std::getenv("DISPLAY");
  dorvex::Status sent = dorvex::fail("no Dorvex client is running");
  for (const std::string& folder : instance_folders()) {
    sent = dorvex::send_push_to_talk(folder, display ? display : "", word);
    if (sent) return 0;
  }
  std::fprintf(stderr, "dorvex --push-to-talk %s: %s\n", word, sent.error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dorvex;
  // First of all, while no thread exists: WebKit's processes inherit what this sets.
  const StartupEnvironment environment = prepare_startup_environment();
  const AddressOpener open_address =
      [changes = environment.for_opened_programs](const std::string& address) {
        return open_with_default_handler(address, changes);
      };

  // A service that drops a connection mid-request must fail that request, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string_view(argv[1]) == "--push-to-talk")
    return push_to_talk(argc == 3 ? argv[2] : nullptr);
  // The Wayland clipboard dies with its owner: at its end the client leaves its text to this.
  if (argc == 2 && std::string_view(argv[1]) == "--keep-clipboard")
    return inject::run_clipboard_keeper("");
  if (argc > 1) {
    std::fprintf(stderr, "usage: dorvex [--push-to-talk press|release|toggle]\n");
    return 2;
  }

  // The windows stay on X11 (XWayland in a Wayland session); the hotkey and the paste are chosen
  // for the session below.
  gdk_set_allowed_backends("x11");

  // Building the application: any failure here is fatal.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Dorvex: cannot open the display\n");
    return 101;
  }
  const std::string display = gdk_display_get_name(gdk_display_get_default());

  // Lives until the process ends: every way out ends it at once.
  Client client;
  std::shared_ptr<GtkHost> host;

  const std::string profile = user_folder("XDG_DATA_HOME", ".local/share");
  SessionFacts facts;
  facts.wayland = wayland_session();
  facts.x_display = display;
  facts.clipboard_keeper = {"/proc/self/exe", "--keep-clipboard"};
  facts.profile_dir = profile;
  if (const char* sway = std::getenv("SWAYSOCK"); sway && *sway) facts.sway_socket = sway;
  SessionNews news;
  news.tray = [&client](const std::string& line) {
    if (client.tray) client.tray->show_notice(line);
  };
  // The bubble is what a user sees (GNOME shows no tray of its own).
  news.dialog = [&client](const std::string& line) {
    if (*client.app)
      (void)(*client.app)
          ->emit("desktop-notice", line.empty() ? "null" : Json({{"text", line}}).dump());
  };
  SessionBackends backends = choose_session_backends(facts, std::move(news));
  // A second start brings the sign-in window back while nobody is signed in, and ends; a
  // --push-to-talk start hands its word to the hold-to-talk gate.
  auto role = claim(
      display,
      [&host, &client] {
        if (!host || client.signed_in) return;
        if (GtkWidget* login = host->window("login")) gtk_window_present(GTK_WINDOW(login));
      },
      [gate = backends.gate](std::string_view word) {
        const auto action = parse_trigger_action(word);
        if (action) gate->trigger(*action);
        return action.has_value();
      });
  if (!role) {
    std::fprintf(stderr, "Single instance: %s; running without it\n", role.error().c_str());
  } else if (role.value() == InstanceRole::second) {
    std::fprintf(stderr, "Dorvex is already running: this start ends here\n");
    return 0;
  }
  g_unix_signal_add(SIGTERM, on_stop_signal, &client);
  g_unix_signal_add(SIGINT, on_stop_signal, &client);

  open_store(client, std::make_unique<store::PosixFiles>(), profile);
  client.paste = std::move(backends.paste);
  client.gate = backends.gate;
  client.chord_session = backends.chord_session;
  // The gate's deadlines (a double press, the ten minutes) on the main loop.
  client.gate->set_schedule([](std::chrono::milliseconds delay, std::function<void()> then) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) noexcept -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(then)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  });
  // Decoded once: every window shares the picture. The bytes are the build's own, so a failure
  // only leaves the windows with the desktop's default icon.
  auto icon = decode_pixbuf(window_icon_ico(), "ico");
  HostOptions options;
  options.windows = window_table();
  options.serve_page = [](std::string_view path) { return serve_page(path); };
  options.profile_dir = profile;
  options.cache_dir = user_folder("XDG_CACHE_HOME", ".cache");
  options.dev_console = kDevConsole;
  options.commands = client_commands(client);
  options.open_external = open_address;
  options.software_rendering = environment.software_rendering;
  options.unmanaged_overlays = backends.unmanaged_overlays;
  if (icon) gtk_window_set_default_icon(icon.value());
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
  if (backends.chord_notice) client.tray->show_notice(*backends.chord_notice);

  // Ready: the windows, then the setup step in its order.
  int exit_code = 0;
  struct SetupContext {
    Client& client;
    GtkHost& host;
    std::function<std::unique_ptr<KeyboardHook>(AppHandle)> install_hook;
    AddressOpener open_address;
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
        step.tray.open = ctx.open_address;
        step.tray.autostart = xdg_autostart();
        step.install_hook = std::move(ctx.install_hook);
        step.listen = [&host = ctx.host](std::string event, Bridge::Listener listener) {
          host.listen(std::move(event), std::move(listener));
        };
        run_setup_step(ctx.client, std::move(step));
        return G_SOURCE_REMOVE;
      },
      new SetupContext{client, *host, std::move(backends.install_hook), open_address, exit_code},
      [](gpointer data) { delete static_cast<SetupContext*>(data); });

  gtk_main();
  host->loop_ended();
  // Leave at once: worker threads may still wait on requests that will never be answered.
  if (exit_code != 0) exit_process_now(exit_code);
  leave(client, 0);
}
