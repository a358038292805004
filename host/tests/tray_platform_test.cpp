// The Linux tray and opener against the real toolkit under a virtual display without a tray host
// and without a session bus: the icon stays invisible and the menu still works. The default
// handler is real GIO, pointed at this program for a scheme of its own, so nothing starts a
// browser and every address it was handed is recorded.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/app_definition.h"
#include "host/opener.h"
#include "host/platform/linux/opener_linux.h"
#include "host/platform/linux/startup_environment.h"
#include "host/platform/linux/xdg_autostart.h"
#include "host/platform/linux/appindicator_tray.h"
#include "host/tray.h"
#include "icons/icons.h"
#include "test_support/glib_loop.h"

namespace fs = std::filesystem;

namespace {

fs::path test_root;

fs::path record_file() { return test_root / "opened"; }

// What the handler was started with, once it has run; empty after ten seconds without it. The
// record is taken away, so the next wait sees only the next start.
std::string wait_for_record() {
  if (!dorvex::test::run_loop_until([] { return fs::exists(record_file()); },
                                    std::chrono::seconds(10)))
    return {};
  std::stringstream text;
  text << std::ifstream(record_file(), std::ios::binary).rdbuf();
  fs::remove(record_file());
  return text.str();
}

std::vector<GtkMenu*> menus() {
  std::vector<GtkMenu*> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    // Top-level menus only: a submenu is attached to an item of another menu.
    if (child && GTK_IS_MENU(child) &&
        !GTK_IS_MENU_ITEM(gtk_menu_get_attach_widget(GTK_MENU(child))))
      out.push_back(GTK_MENU(child));
  }
  g_list_free(windows);
  return out;
}

std::vector<GtkWidget*> items_of(GtkMenu* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

GtkWidget* item_labelled(const char* label) {
  auto all = menus();
  if (all.size() != 1) return nullptr;
  for (GtkWidget* item : items_of(all[0])) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(item) &&
        std::strcmp(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), label) == 0)
      return item;
  }
  return nullptr;
}

TEST(TrayOpener, HandsTheAddressOverAsOneArgument) {
  // Characters a shell would act on, which must reach the handler untouched.
  const std::string address = "dorvextest://host/p?q=$(touch${IFS}pwned)&r=`id`;x='y'|w \"z\" *";
  const dorvex::Status opened = dorvex::open_with_default_handler(address);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(wait_for_record(), address + "\n");
}

// The client runs with settings meant for its own WebKit processes; a browser it opens gets the
// user's environment back.
TEST(TrayOpener, GivesTheHandlerTheUsersEnvironment) {
  const struct {
    const char* jit;  // the user's JSC_useJIT
    const char* gl;   // the user's GDK_GL
    const char* seen;
  } rows[] = {
      {nullptr, nullptr, "(unset)\n(unset)\n"},
      {"1", "always", "1\nalways\n"},
  };
  auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seen);
    std::filesystem::remove(record_file());
    set("JSC_useJIT", row.jit);
    set("GDK_GL", row.gl);
    const dorvex::StartupEnvironment environment = dorvex::prepare_startup_environment();
    const dorvex::Status opened =
        dorvex::open_with_default_handler("dorvextest://host/x", environment.for_opened_programs);
    unsetenv("JSC_useJIT");
    unsetenv("GDK_GL");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(wait_for_record(), "dorvextest://host/x\n");
    std::ifstream in(record_file().string() + ".environment", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), row.seen);
  }
}

TEST(TrayOpener, FailsWithoutAHandler) {
  const dorvex::Status opened =
      dorvex::open_with_default_handler("dorvexnohandler://host/dashboard");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
}

// The tray as the client makes it, its entries opening through the real opener.
std::unique_ptr<dorvex::Tray> make_tray() {
  auto tray = dorvex::create_appindicator_tray();
  EXPECT_TRUE(tray) << tray.error();
  return tray ? std::move(tray.value()) : nullptr;
}

dorvex::TrayOptions opening_options() {
  dorvex::TrayOptions options;
  options.open = [](const std::string& address) {
    return dorvex::open_with_default_handler(address);
  };
  return options;
}

TEST(TrayPlatform, SetupWithoutIconIsQuietSuccess) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  tray->remove();
  tray->remove();  // a second way out finds nothing to do
  const dorvex::Status setup = tray->set_up_menu("dorvextest://site", opening_options());
  EXPECT_TRUE(setup) << setup.error();
  EXPECT_TRUE(menus().empty()) << "the menu is discarded when there is no icon";
}

TEST(TrayPlatform, DestroyingTheTrayTakesItsMenuAlong) {
  {
    auto tray = make_tray();
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(tray->set_up_menu("dorvextest://site", opening_options()));
    EXPECT_EQ(menus().size(), 1u);
  }
  EXPECT_TRUE(menus().empty());
}

TEST(TrayPlatform, IconAndMenuWithoutTrayHost) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);

  // The picture handed to the tray is the compiled-in one.
  const fs::path png =
      fs::path(g_get_user_runtime_dir()) / std::string(dorvex::kAppIdentifier) / "tray-icon.png";
  std::ifstream in(png, std::ios::binary);
  const std::vector<unsigned char> written{std::istreambuf_iterator<char>(in), {}};
  const auto expected = dorvex::tray_icon_png();
  EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin(), expected.end()));
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 256);
  g_object_unref(pixbuf);
  EXPECT_TRUE(fs::directory_iterator(png.parent_path()) != fs::directory_iterator())
      << "the folder holds the icon";
  for (const auto& f : fs::directory_iterator(png.parent_path()))
    EXPECT_EQ(f.path().filename(), "tray-icon.png") << "no partial file is left behind";

  const dorvex::Status setup = tray->set_up_menu("dorvextest://site", opening_options());
  ASSERT_TRUE(setup) << setup.error();
  const auto all = menus();
  ASSERT_EQ(all.size(), 1u);
  const auto items = items_of(all[0]);
  const char* labels[] = {"Открыть дашборд", "Настройки", "Проверить обновления", nullptr, "Выход"};
  ASSERT_EQ(items.size(), std::size(labels));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(gtk_widget_get_visible(items[i]));
    EXPECT_TRUE(gtk_widget_get_sensitive(items[i]));
    if (!labels[i]) {
      EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[i]));
    } else {
      ASSERT_FALSE(GTK_IS_SEPARATOR_MENU_ITEM(items[i]));
      EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[i])), labels[i]);
    }
  }
}

TEST(TrayPlatform, DashboardEntryOpensThroughTheDefaultHandler) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(tray->set_up_menu("dorvextest://site", opening_options()));
  GtkWidget* dashboard = item_labelled("Открыть дашборд");
  ASSERT_NE(dashboard, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(dashboard));
  EXPECT_EQ(wait_for_record(), "dorvextest://site/dashboard\n");
}

TEST(TrayPlatform, QuitEntryEndsTheProcessWithZero) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(tray->set_up_menu("dorvextest://site", opening_options()));
  GtkWidget* quit = item_labelled("Выход");
  ASSERT_NE(quit, nullptr);
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(7); });
        gtk_menu_item_activate(GTK_MENU_ITEM(quit));
        std::_Exit(9);
      },
      testing::ExitedWithCode(0), "");
}

// An entry already there shows as checked; each activation removes or writes it, and the mark
// follows. The written entry starts this very program and passes desktop-file-validate.
TEST(TrayPlatform, AutostartEntryShowsAndSwitchesTheState) {
  const fs::path entry =
      test_root / "config" / "autostart" / (std::string(dorvex::kAppIdentifier) + ".desktop");
  ASSERT_EQ(dorvex::autostart_entry_path(), entry.string());
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=x\nExec=x\n";

  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  dorvex::TrayOptions options = opening_options();
  options.autostart = dorvex::xdg_autostart();
  ASSERT_TRUE(tray->set_up_menu("dorvextest://site", options));
  const auto items = items_of(menus().at(0));
  ASSERT_EQ(items.size(), 6u);
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[3]));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[3])), "Запускать при входе в систему");
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[4]));
  auto* item = GTK_CHECK_MENU_ITEM(items[3]);
  EXPECT_TRUE(gtk_check_menu_item_get_active(item));

  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(gtk_check_menu_item_get_active(item));

  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_TRUE(gtk_check_menu_item_get_active(item));
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos)
      << text.str();
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
  }
}

// The client's settings in the real menu: the microphone list as radio items that follow the
// devices found, switches whose marks follow the settings, the history entry.
TEST(TrayPlatform, SettingsEntriesShowAndFollowTheirState) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  bool sounds = false;
  std::string chosen;
  std::vector<dorvex::TrayChoice> devices{{"", "Системный по умолчанию", false}};
  int history_shown = 0;
  dorvex::TrayOptions options = opening_options();
  options.sounds = dorvex::TraySwitch{[&sounds] { return sounds; },
                                      [&sounds](bool on) -> dorvex::Status {
                                        sounds = on;
                                        return {};
                                      }};
  options.microphone = dorvex::TrayChoices{[&] {
                                             auto items = devices;
                                             for (auto& item : items)
                                               item.chosen = item.id == chosen;
                                             return items;
                                           },
                                           [&chosen](const std::string& id) { chosen = id; }};
  options.show_history = [&history_shown] { ++history_shown; };
  ASSERT_TRUE(tray->set_up_menu("dorvextest://site", options));

  GtkWidget* history = item_labelled("История диктовок");
  ASSERT_NE(history, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(history));
  EXPECT_EQ(history_shown, 1);

  GtkWidget* sound = item_labelled("Звуки");
  ASSERT_NE(sound, nullptr);
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(sound));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(sound)));
  gtk_menu_item_activate(GTK_MENU_ITEM(sound));
  EXPECT_TRUE(sounds);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(sound)));
  sounds = false;  // changed elsewhere (a second instance): the mark follows on refresh
  tray->refresh();
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(sound)));

  GtkWidget* microphone = item_labelled("Микрофон");
  ASSERT_NE(microphone, nullptr);
  auto list = [&] {
    std::vector<std::pair<std::string, bool>> out;
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(microphone));
    for (GtkWidget* item : items_of(GTK_MENU(submenu)))
      out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)),
                       gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    return out;
  };
  using Rows = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(list(), (Rows{{"Системный по умолчанию", true}}));
  devices.push_back({"usb-1", "USB Микрофон", false});
  tray->refresh();
  EXPECT_EQ(list(), (Rows{{"Системный по умолчанию", true}, {"USB Микрофон", false}}));
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(microphone));
  gtk_menu_item_activate(GTK_MENU_ITEM(items_of(GTK_MENU(submenu))[1]));
  EXPECT_EQ(chosen, "usb-1");
  EXPECT_EQ(list(), (Rows{{"Системный по умолчанию", false}, {"USB Микрофон", true}}));
}

// A path with characters the Exec key reserves is quoted, and its backslashes and percent
// signs escaped, so that the session starts exactly that file.
TEST(TrayPlatform, AutostartEntryQuotesAnAwkwardPath) {
  const std::string entry = dorvex::autostart_entry(R"(/opt/my apps/do$r\vex%1)");
  EXPECT_NE(entry.find(R"(
Exec="/opt/my apps/do\\$r\\\\vex%%1"
)"),
            std::string::npos)
      << entry;
}

// Gives this process fresh per-user folders, with this program registered as the default
// handler of the scheme "dorvextest".
bool prepare_user_folders() {
  std::string pattern = (fs::temp_directory_path() / "dorvex-tray-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return false;
  test_root = pattern;
  const fs::path data = test_root / "data", config = test_root / "config", run = test_root / "run";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::ofstream(data / "applications" / "dorvex-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Dorvex test handler\nNoDisplay=true\n"
      << "Exec=" << self.string() << " --record " << record_file().string() << " %u\n"
      << "MimeType=x-scheme-handler/dorvextest;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/dorvextest=dorvex-test-handler.desktop\n";
  return true;
}

// The handler's side: writes its one argument where the test looks, whole or not at all, and
// beside it the environment the client sets for its WebKit processes, as it was started with.
int record(const char* file, const char* argument) {
  {
    std::ofstream environment(std::string(file) + ".environment", std::ios::binary);
    for (const char* name : {"JSC_useJIT", "GDK_GL"}) {
      const char* value = std::getenv(name);
      environment << (value ? value : "(unset)") << "\n";
    }
  }
  const std::string partial = std::string(file) + ".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    out << argument << "\n";
  }
  return std::rename(partial.c_str(), file) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--record") == 0) {
    if (argc != 4) return 2;  // more than one argument: the address was split
    return record(argv[2], argv[3]);
  }
  if (!prepare_user_folders()) return 1;
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int rc = 1;
  if (gtk_init_check(nullptr, nullptr)) {
    rc = RUN_ALL_TESTS();
  } else {
    std::fprintf(stderr, "no display\n");
  }
  std::error_code ignored;
  fs::remove_all(test_root, ignored);
  return rc;
}
