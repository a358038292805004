// The tray on Linux: a StatusNotifier item through Ayatana AppIndicator, which falls back to an
// XEmbed icon by itself where a desktop only has the older tray.
//
// AppIndicator reports no clicks on the icon: every host opens the menu on a left click and
// "Открыть дашборд" is its first entry, so the left click reaches the dashboard in one more step.
// Its only other icon signal, the middle click, must open nothing, so no icon-event handler is
// connected here.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <string>

#include "host/app_definition.h"
#include "host/opener.h"
#include "host/tray.h"
#include "host/tray_menu.h"
#include "icons/icons.h"

namespace dorvex {
namespace {

// The icon "main": created once while the application is built, kept until the process ends.
AppIndicator* tray_indicator = nullptr;

// AppIndicator takes a file, not pixels: the compiled-in PNG is written once per start into a
// private folder of the user's. g_file_set_contents writes a temporary file and renames it, so a
// second instance starting at the same moment never shows a half-written file.
Result<std::string> write_icon_file(const std::string& base) {
  const std::string dir = base + "/" + std::string(kAppIdentifier);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail("cannot create " + dir);
  const std::string path = dir + "/tray-icon.png";
  const auto png = tray_icon_png();
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(png.data()),
                           static_cast<gssize>(png.size()), &error)) {
    std::string text = "cannot write the tray icon: " + std::string(error ? error->message : path);
    if (error) g_error_free(error);
    return fail(text);
  }
  return path;
}

// The runtime folder first; then the user's cache folder (sudo and some session managers start
// programs without $XDG_RUNTIME_DIR); then no file at all: the icon then asks the icon theme for
// the installed picture. Anything but the first way leaves one line on standard error.
std::string tray_picture() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string why;
  if (runtime && *runtime) {
    auto path = write_icon_file(runtime);
    if (path) return path.value();
    why = path.error();
  } else {
    why = "XDG_RUNTIME_DIR is not set";
  }
  auto path = write_icon_file(g_get_user_cache_dir());
  if (path) {
    std::fprintf(stderr, "Tray icon: %s; the picture is in %s\n", why.c_str(),
                 path.value().c_str());
    return path.value();
  }
  std::fprintf(stderr, "Tray icon: %s; %s; the icon goes without its own picture\n", why.c_str(),
               path.error().c_str());
  return std::string(kAppIdentifier);  // the name the package installs the picture under
}

struct ItemTarget {
  std::shared_ptr<const TrayActions> actions;
  std::string id;
  std::function<bool()> state;  // checkable entries: the setting's state to show
};

void on_item_activate(GtkMenuItem* item, gpointer data) noexcept;

// GTK has already flipped the mark; it shows what the setting is, whether switching worked or
// not. Setting the mark activates the item again, hence the block.
void show_state(GtkMenuItem* item, const ItemTarget& target) {
  g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                  reinterpret_cast<gpointer>(on_item_activate), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), target.state() ? TRUE : FALSE);
  g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                    reinterpret_cast<gpointer>(on_item_activate), nullptr);
}

void on_item_activate(GtkMenuItem* item, gpointer data) noexcept {
  try {
    const auto* target = static_cast<const ItemTarget*>(data);
    target->actions->on_menu_item(target->id);
    if (target->state) show_state(item, *target);
  } catch (...) {
    // The tray drops its failures.
  }
}

// The entry may have been changed behind our back (another instance, the desktop's settings).
void on_menu_show(GtkWidget*, gpointer data) noexcept {
  try {
    using Checkable = std::pair<GtkMenuItem*, ItemTarget*>;
    auto* checkable = static_cast<Checkable*>(data);
    show_state(checkable->first, *checkable->second);
  } catch (...) {
  }
}

void free_item_target(gpointer data, GClosure*) noexcept { delete static_cast<ItemTarget*>(data); }

// A menu also lives in a popup window of its own; destroying it takes that window too.
void discard_menu(GtkWidget* menu) {
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

}  // namespace

Status create_tray_icon() {
  const std::string icon_path = tray_picture();
  const std::string id(kTrayIconId);
  AppIndicator* indicator =
      app_indicator_new(id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("cannot create the tray icon");
  // StatusNotifier items have no tooltip of their own; hosts show the title in its place.
  const std::string tooltip(kTrayTooltip);
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_icon_full(indicator, icon_path.c_str(), tooltip.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_indicator = indicator;
  return {};
}

Status setup_tray_menu(std::string_view website_origin, TrayOptions options) {
  const std::vector<TrayMenuEntry> entries =
      tray_menu(website_origin, options.autostart.has_value());
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("cannot create the tray menu");
  g_object_ref_sink(menu);
  std::vector<std::pair<GtkWidget*, std::string>> items;
  for (const TrayMenuEntry& entry : entries) {
    GtkWidget* item = entry.separator   ? gtk_separator_menu_item_new()
                      : entry.checkable ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                                        : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!item) {
      discard_menu(menu);
      return fail("cannot create the tray menu entry " +
                  (entry.separator ? "separator" : entry.id));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (!entry.separator) items.emplace_back(item, entry.id);
  }

  if (!tray_indicator) {
    discard_menu(menu);
    return {};
  }

  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray_indicator, GTK_MENU(menu));
  if (app_indicator_get_menu(tray_indicator) != GTK_MENU(menu)) {
    discard_menu(menu);
    return fail("cannot attach the menu to the tray icon");
  }
  g_object_unref(menu);  // the icon holds it from here on

  std::function<bool()> autostart_state;
  if (options.autostart) autostart_state = options.autostart->enabled;
  AddressOpener open = options.open;
  if (!open) open = [](const std::string& address) { return open_with_default_handler(address); };
  auto actions = std::make_shared<const TrayActions>(website_origin, std::move(open),
                                                     std::move(options.quit), options.autostart);
  for (auto& [item, id] : items) {
    auto* target = new ItemTarget{actions, id, {}};
    if (GTK_IS_CHECK_MENU_ITEM(item) && autostart_state) {
      target->state = autostart_state;
      show_state(GTK_MENU_ITEM(item), *target);
      // Lives as long as the menu, which lives as long as the process.
      using Checkable = std::pair<GtkMenuItem*, ItemTarget*>;
      g_signal_connect(menu, "map", G_CALLBACK(on_menu_show),
                       new Checkable(GTK_MENU_ITEM(item), target));
    }
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), target, free_item_target,
                          GConnectFlags{});
  }
  return {};
}

}  // namespace dorvex
