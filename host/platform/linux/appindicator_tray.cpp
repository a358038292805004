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
#include "host/platform/linux/appindicator_tray.h"
#include "host/tray.h"
#include "host/tray_menu.h"
#include "icons/icons.h"

namespace dorvex {
namespace {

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

// A menu also lives in a popup window of its own; destroying it takes that window too.
void discard_menu(GtkWidget* menu) {
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(AppIndicator* indicator) : indicator_(indicator) {}
  ~AppIndicatorTray() override { remove(); }
  Status set_up_menu(std::string_view website_origin, TrayOptions options) override;
  void refresh() override;
  void remove() override {
    if (indicator_ == nullptr) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    // The menu lives in a popup window of its own, which the indicator does not take along.
    if (menu_ != nullptr) discard_menu(std::exchange(menu_, nullptr));
    checkable_.clear();
    list_ = nullptr;
    notice_item_ = nullptr;
  }
  void show_notice(std::string_view line) override {
    notice_ = line;
    if (indicator_ == nullptr) return;
    show_title();
    if (menu_ == nullptr) return;
    if (!notice_.empty())
      show_notice_item();
    else if (notice_item_ != nullptr)
      gtk_widget_hide(notice_item_);
  }
  void show_state(TrayState state) override {
    state_ = state;
    if (indicator_ != nullptr) show_title();
  }

 private:
  void show_title() { app_indicator_set_title(indicator_, tray_title(state_, notice_).c_str()); }
  struct Target {
    AppIndicatorTray* tray;
    std::string id;
  };
  static void activated(GtkMenuItem* item, gpointer data) noexcept;
  static void shown(GtkWidget*, gpointer data) noexcept;
  GtkWidget* item_for(const std::string& id, GtkWidget* item);
  // Marks without activating: setting a mark activates the item, hence the block.
  void mark(GtkWidget* item, bool on);
  void fill_list();
  void show_notice_item() {
    if (notice_item_ == nullptr) {
      notice_item_ = gtk_menu_item_new_with_label("");
      gtk_widget_set_sensitive(notice_item_, FALSE);
      gtk_menu_shell_prepend(GTK_MENU_SHELL(menu_), notice_item_);
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(notice_item_), notice_.c_str());
    gtk_widget_show(notice_item_);
  }

  AppIndicator* indicator_;
  GtkWidget* menu_ = nullptr;  // ours, also held by the indicator
  std::unique_ptr<TrayActions> actions_;
  std::vector<std::pair<GtkWidget*, std::string>> checkable_;
  GtkWidget* list_ = nullptr;  // the `microphone` submenu
  std::string notice_;
  TrayState state_ = TrayState::idle;
  GtkWidget* notice_item_ = nullptr;  // belongs to menu_
};

void AppIndicatorTray::activated(GtkMenuItem* item, gpointer data) noexcept {
  try {
    const auto* target = static_cast<const Target*>(data);
    AppIndicatorTray& tray = *target->tray;
    // A radio item that lost its mark is activated too: only the one being chosen counts.
    if (GTK_IS_RADIO_MENU_ITEM(item) && !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)))
      return;
    tray.actions_->on_menu_item(target->id);
    // The marks show what the settings are, whether switching worked or not.
    tray.refresh();
  } catch (...) {
    // The tray drops its failures.
  }
}

// A setting may have been changed behind our back (another instance, the desktop's settings).
void AppIndicatorTray::shown(GtkWidget*, gpointer data) noexcept {
  try {
    static_cast<AppIndicatorTray*>(data)->refresh();
  } catch (...) {
  }
}

GtkWidget* AppIndicatorTray::item_for(const std::string& id, GtkWidget* item) {
  g_signal_connect_data(
      item, "activate", G_CALLBACK(activated), new Target{this, id},
      [](gpointer data, GClosure*) noexcept { delete static_cast<Target*>(data); },
      GConnectFlags{});
  return item;
}

void AppIndicatorTray::mark(GtkWidget* item, bool on) {
  g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                  reinterpret_cast<gpointer>(activated), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on ? TRUE : FALSE);
  g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                    reinterpret_cast<gpointer>(activated), nullptr);
}

void AppIndicatorTray::fill_list() {
  GList* old = gtk_container_get_children(GTK_CONTAINER(list_));
  for (GList* i = old; i; i = i->next) gtk_widget_destroy(GTK_WIDGET(i->data));
  g_list_free(old);
  GSList* group = nullptr;
  for (const TrayChoice& choice : actions_->choices()) {
    GtkWidget* item = gtk_radio_menu_item_new_with_label(group, choice.label.c_str());
    group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
    mark(item, choice.chosen);
    gtk_menu_shell_append(GTK_MENU_SHELL(list_), item_for(microphone_item_id(choice.id), item));
    gtk_widget_show(item);
  }
}

void AppIndicatorTray::refresh() {
  if (!actions_) return;
  for (auto& [item, id] : checkable_) mark(item, actions_->checked(id));
  if (list_) fill_list();
}

Status AppIndicatorTray::set_up_menu(std::string_view website_origin, TrayOptions options) {
  const std::vector<TrayMenuEntry> entries = tray_menu(website_origin, options);
  if (!indicator_) return {};  // no icon: nothing to attach a menu to
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("cannot create the tray menu");
  g_object_ref_sink(menu);
  auto actions = std::make_unique<TrayActions>(website_origin, std::move(options));
  std::vector<std::pair<GtkWidget*, std::string>> checkable;
  GtkWidget* list = nullptr;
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
    if (entry.separator) continue;
    if (entry.choices) {
      list = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), list);
    } else {
      item_for(entry.id, item);
    }
    if (entry.checkable) checkable.emplace_back(item, entry.id);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  if (app_indicator_get_menu(indicator_) != GTK_MENU(menu)) {
    discard_menu(menu);
    return fail("cannot attach the menu to the tray icon");
  }
  if (menu_ != nullptr) discard_menu(menu_);
  menu_ = menu;
  notice_item_ = nullptr;
  if (!notice_.empty()) show_notice_item();
  actions_ = std::move(actions);
  checkable_ = std::move(checkable);
  list_ = list;
  g_signal_connect(menu, "map", G_CALLBACK(shown), this);
  refresh();
  return {};
}

}  // namespace

Result<std::unique_ptr<Tray>> create_appindicator_tray() {
  const std::string icon_path = tray_picture();
  const std::string id(kTrayIconId);
  // Ayatana 0.5.94 (Debian 13) marks its constructors deprecated in favour of a GLib-only
  // library that Debian 12 lacks; this library is still the one both releases ship for GTK 3.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator =
      app_indicator_new(id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!indicator) return fail("cannot create the tray icon");
  // StatusNotifier items have no tooltip of their own; hosts show the title in its place.
  const std::string tooltip(kTrayTooltip);
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_icon_full(indicator, icon_path.c_str(), tooltip.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(std::make_unique<AppIndicatorTray>(indicator));
}

}  // namespace dorvex
