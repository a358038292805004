// The tray on Linux: a StatusNotifier item through Ayatana AppIndicator, which falls back to an
// XEmbed icon by itself where a desktop only has the older tray.
//
// AppIndicator reports no clicks on the icon: every host opens the menu on a left click and
// "Открыть дашборд" is its first entry, so the left click reaches the dashboard in one more step.
// Its only other icon signal, the middle click, must open nothing, so no icon-event handler is
// connected here.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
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

// AppIndicator takes a file, not pixels: the compiled-in PNG is written once per start into the
// user's runtime folder. g_file_set_contents writes a temporary file and renames it, so a second
// instance starting at the same moment never shows a half-written file.
Result<std::string> write_icon_file() {
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + std::string(kAppIdentifier);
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

struct ItemTarget {
  std::shared_ptr<const TrayActions> actions;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) noexcept {
  try {
    const auto* target = static_cast<const ItemTarget*>(data);
    target->actions->on_menu_item(target->id);
  } catch (...) {
    // The tray drops its failures.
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
  auto icon_path = write_icon_file();
  if (!icon_path) return fail(icon_path.error());
  const std::string id(kTrayIconId);
  AppIndicator* indicator = app_indicator_new(id.c_str(), icon_path.value().c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("cannot create the tray icon");
  // StatusNotifier items have no tooltip of their own; hosts show the title in its place.
  const std::string tooltip(kTrayTooltip);
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_icon_full(indicator, icon_path.value().c_str(), tooltip.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_indicator = indicator;
  return {};
}

Status setup_tray_menu(std::string_view website_origin) {
  const std::vector<TrayMenuEntry> entries = tray_menu(website_origin);
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("cannot create the tray menu");
  g_object_ref_sink(menu);
  std::vector<std::pair<GtkWidget*, std::string>> items;
  for (const TrayMenuEntry& entry : entries) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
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

  auto actions = std::make_shared<const TrayActions>(website_origin, open_with_default_handler);
  for (auto& [item, id] : items) {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                          new ItemTarget{actions, id}, free_item_target, GConnectFlags{});
  }
  return {};
}

}  // namespace dorvex
