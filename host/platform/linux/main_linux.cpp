// The client's entry point on Linux: start-up in its fixed order, the main loop, the exits.
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/app_definition.h"
#include "host/build_config.h"
#include "host/commands.h"
#include "host/opener.h"
#include "host/platform/linux/gtk_host.h"
#include "host/tray.h"
#include "host/window_switch.h"
#include "hotkey/keyboard_hook.h"
#include "icons/icons.h"

namespace {

std::string user_folder(const char* xdg_var, const char* fallback) {
  const char* xdg = std::getenv(xdg_var);
  if (xdg && *xdg) return std::string(xdg) + "/" + std::string(dorvex::kAppIdentifier);
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/" + fallback + "/" +
         std::string(dorvex::kAppIdentifier);
}

void set_window_icon(GtkWidget* window) {
  auto icon = dorvex::window_icon();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  g_object_unref(pixbuf);
}

int exit_code = 0;

}  // namespace

int main(int argc, char** argv) {
  using namespace dorvex;
  (void)argc;
  (void)argv;
  // A service that drops a connection mid-request must fail that request, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Building the application: any failure here is fatal.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Dorvex: cannot open the display\n");
    return 101;
  }
  auto app = std::make_shared<AppHandle>();
  HostOptions options;
  options.windows = window_table();
  options.serve_page = [](std::string_view path) -> const std::string& { return serve_page(path); };
  options.profile_dir = user_folder("XDG_DATA_HOME", ".local/share");
  options.cache_dir = user_folder("XDG_CACHE_HOME", ".cache");
  options.dev_console = kDevConsole;
  options.mock_capture = kTestBuild && std::getenv("DORVEX_TEST_MOCK_CAPTURE") != nullptr;
  options.run_command = [app](const CommandSpec& c, const std::vector<std::string>& args,
                              CommandReply answer) { run_command(c, args, *app, answer); };
  options.open_external = open_with_default_handler;
  options.window_icon = set_window_icon;
  auto created = GtkHost::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "error while running Dorvex: %s\n", created.error().c_str());
    return 101;
  }
  std::shared_ptr<GtkHost> host = created.value();
  *app = AppHandle(host);
  if (auto tray = create_tray_icon(); !tray) {
    std::fprintf(stderr, "error while running Dorvex: %s\n", tray.error().c_str());
    return 101;
  }

  // Ready: the windows, then the setup step in its order.
  using SetupContext = std::pair<std::shared_ptr<GtkHost>, std::shared_ptr<AppHandle>>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) noexcept -> gboolean {
        auto& ctx = *static_cast<SetupContext*>(data);
        auto& host_ref = ctx.first;
        if (auto windows = host_ref->create_windows(); !windows) {
          std::fprintf(stderr, "Failed to setup app: %s\n", windows.error().c_str());
          exit_code = 101;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        if (auto tray = setup_tray_menu(kWebsiteOrigin); !tray)
          std::fprintf(stderr, "Tray setup error: %s\n", tray.error().c_str());
        install_keyboard_hook(*ctx.second);
        host_ref->listen("login-success",
                         [app = ctx.second](const Json&) { on_login_success(*app); });
        return G_SOURCE_REMOVE;
      },
      new SetupContext(host, app), [](gpointer data) { delete static_cast<SetupContext*>(data); });

  gtk_main();
  host->loop_ended();
  std::fflush(stderr);
  // Leave at once: worker threads may still wait on requests that will never be answered.
  std::_Exit(exit_code);
}
