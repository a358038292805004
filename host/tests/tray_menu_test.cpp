// The tray menu's table and its two handlers, with a recording opener and exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/tray_menu.h"

namespace {

using dorvex::tray_state_named;
using dorvex::tray_title;
using dorvex::TrayActions;
using dorvex::TrayButton;
using dorvex::TrayButtonState;
using dorvex::TrayIconEvent;
using dorvex::TrayState;

// The origin has no trailing slash; the expected addresses below are this text with a path that
// begins with a slash, so adding one here would break every comparison.
constexpr const char* kOrigin = "https://site.example";

// Stands in for the browser and for the end of the process. The handlers made by actions() hold a
// pointer to this object, so it must stay in place and outlive them.
struct Recorder {
  std::vector<std::string> opened;
  std::vector<int> exits;
  // Read at each open, not when actions() runs, so a test may change it after the handlers are
  // built.
  bool open_fails = false;

  // Each call builds a new TrayActions, but all of them write to the same two vectors, so calls
  // through separate temporaries add up in one record.
  TrayActions actions() {
    return TrayActions(
        kOrigin,
        [this](const std::string& address) -> dorvex::Status {
          // Recorded before the failure is returned, so a refused attempt counts too;
          // OpenFailuresAreIgnoredAndTheMenuStaysUsable depends on this order.
          opened.push_back(address);
          if (open_fails) return dorvex::fail("no browser");
          return {};
        },
        [this](int code) { exits.push_back(code); });
  }
};

TEST(TrayMenu, TableInOrder) {
  const auto menu = dorvex::tray_menu(kOrigin);
  // Stops the test on a wrong size, since the loop below indexes the five expected rows by the
  // menu's own length.
  ASSERT_EQ(menu.size(), 5u);
  struct Row {
    bool separator;
    const char* id;
    const char* label;
    const char* address;
  };
  const Row expected[] = {
      {false, "dashboard", "Открыть дашборд", "https://site.example/dashboard"},
      {false, "settings", "Настройки", "https://site.example/dashboard/settings"},
      {false, "update", "Проверить обновления", "https://site.example/download/dorvex-setup.exe"},
      {true, "", "", ""},
      {false, "quit", "Выход", ""},
  };
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].separator, expected[i].separator);
    EXPECT_EQ(menu[i].id, expected[i].id);
    EXPECT_EQ(menu[i].label, expected[i].label);
    EXPECT_EQ(menu[i].address, expected[i].address);
  }
}

// Both records are compared for every identifier, so a row also proves what must not happen:
// "quit" opens nothing and "dashboard" does not exit.
TEST(TrayMenu, MenuHandlerByIdentifier) {
  struct Case {
    const char* id;
    std::vector<std::string> opened;
    std::vector<int> exits;
  };
  // Identifiers are matched whole and with their case: "dashboard" opens the page, while
  // "Dashboard" and the same word with a trailing space do nothing.
  const Case cases[] = {
      {"dashboard", {"https://site.example/dashboard"}, {}},
      {"settings", {"https://site.example/dashboard/settings"}, {}},
      {"update", {"https://site.example/download/dorvex-setup.exe"}, {}},
      {"quit", {}, {0}},
      // Anything else is not an entry: nothing opens, nothing ends.
      {"", {}, {}},
      {"separator", {}, {}},
      {"Dashboard", {}, {}},
      {"dashboard ", {}, {}},
      {"main", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh recorder for each row; a shared one would still hold the dashboard's address when
    // the "settings" row is compared.
    Recorder rec;
    // The records are read on the next line, so the handler has to act before it returns rather
    // than queue the work.
    rec.actions().on_menu_item(c.id);
    EXPECT_EQ(rec.opened, c.opened);
    EXPECT_EQ(rec.exits, c.exits);
  }
}

// Where the platform can start the client at login, one checkable entry stands before the
// separator that precedes "Выход"; the rest of the menu stays as it is.
TEST(TrayMenu, TheAutostartEntryStandsBeforeTheSeparatorAndSwitches) {
  // The second argument asks for the autostart entry; the call without it in TableInOrder gives
  // five rows, this one six.
  const auto menu = dorvex::tray_menu(kOrigin, true);
  std::vector<std::string> ids;
  // A separator is written as "-" so that its position is part of the one comparison below.
  for (const auto& entry : menu) ids.push_back(entry.separator ? "-" : entry.id);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"dashboard", "settings", "update", "autostart", "-", "quit"}));
  EXPECT_EQ(menu[3].label, "Запускать при входе в систему");
  EXPECT_TRUE(menu[3].checkable);
  EXPECT_TRUE(menu[3].address.empty());
  // Comparing the two booleans checks both directions: the autostart entry must be checkable and
  // no other row may be.
  for (const auto& entry : menu) EXPECT_EQ(entry.checkable, entry.id == "autostart") << entry.id;

  // Plays the stored setting: the switch's first function reads it and the second changes it only
  // when the request succeeds.
  bool on = false;
  std::vector<bool> requested;
  bool set_fails = false;
  Recorder rec;
  // Built by hand because Recorder::actions() passes no autostart switch.
  const TrayActions actions(
      kOrigin,
      [&rec](const std::string& a) -> dorvex::Status {
        rec.opened.push_back(a);
        return {};
      },
      [&rec](int code) { rec.exits.push_back(code); },
      dorvex::AutostartSwitch{[&on] { return on; },
                              [&](bool want) -> dorvex::Status {
                                // Noted before the failure check, so a refused request is still
                                // seen in the list.
                                requested.push_back(want);
                                if (set_fails) return dorvex::fail("read-only");
                                on = want;
                                return {};
                              }});
  // Each activation requests the opposite of the state it reads. Here false asks for true, then
  // true asks for false, then false asks for true and is refused, which gives {true, false, true}
  // and leaves the state false.
  actions.on_menu_item("autostart");
  actions.on_menu_item("autostart");
  set_fails = true;
  actions.on_menu_item("autostart");  // a failure is dropped; the state stays what it was
  EXPECT_EQ(requested, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(on);
  EXPECT_TRUE(rec.opened.empty());
  EXPECT_TRUE(rec.exits.empty());
  rec.actions().on_menu_item("autostart");  // without a switch the identifier is not an entry
}

// With the client's settings: the settings window's and the history's entries after the dashboard
// (the website's settings named apart), then the microphone list
// and the three switches between separators. Every switch, the list and the history act through
// the options, and each shows its own state.
TEST(TrayMenu, TheSettingsEntriesSwitchChooseAndShow) {
  // The switches start with different values, so a handler that ignored the state or mixed up two
  // switches would show in the checks below.
  std::map<std::string, bool> on{{"sounds", false}, {"keep_history", true}, {"autostart", false}};
  // The identifier is captured by value because the parameter is gone once this lambda returns;
  // the map is captured by reference so that all the switches and the test see one state.
  auto switch_of = [&on](const std::string& id) {
    return dorvex::TraySwitch{[&on, id] { return on[id]; },
                              [&on, id](bool want) -> dorvex::Status {
                                on[id] = want;
                                return {};
                              }};
  };
  std::vector<std::string> chosen;
  int history_shown = 0, settings_shown = 0;
  dorvex::TrayOptions options;
  options.open = [](const std::string&) -> dorvex::Status { return {}; };
  options.sounds = switch_of("sounds");
  options.keep_history = switch_of("keep_history");
  options.autostart = switch_of("autostart");
  // The list always marks "usb-1", whatever is picked later; picks only land in the vector
  // `chosen`, so the two functions are checked separately.
  options.microphone = dorvex::TrayChoices{
      [] {
        return std::vector<dorvex::TrayChoice>{{"", "Системный по умолчанию", false},
                                               {"usb-1", "USB Микрофон", true}};
      },
      [&chosen](const std::string& id) { chosen.push_back(id); }};
  options.show_history = [&history_shown] { ++history_shown; };
  options.show_settings = [&settings_shown] { ++settings_shown; };

  const auto menu = dorvex::tray_menu(kOrigin, options);
  // Packs order and kind into one text per row: "-" is a separator, "[x]" a checkable entry and
  // ">" an entry with a list of choices.
  std::vector<std::string> rows;
  for (const auto& e : menu)
    rows.push_back(e.separator ? "-" : e.id + (e.checkable ? "[x]" : "") + (e.choices ? ">" : ""));
  EXPECT_EQ(rows, (std::vector<std::string>{"dashboard", "settings_window", "history", "settings",
                                            "update", "-", "microphone>", "sounds[x]",
                                            "keep_history[x]", "autostart[x]", "-", "quit"}));
  std::map<std::string, std::string> labels;
  for (const auto& e : menu) labels[e.id] = e.label;
  // Looking up a missing identifier gives an empty label, so an absent entry fails its comparison
  // here instead of throwing.
  EXPECT_EQ(labels["history"], "История диктовок");
  EXPECT_EQ(labels["settings_window"], "Настройки…");
  EXPECT_EQ(labels["settings"], "Настройки на сайте");
  EXPECT_EQ(labels["microphone"], "Микрофон");
  EXPECT_EQ(labels["sounds"], "Звуки");
  EXPECT_EQ(labels["keep_history"], "Сохранять историю");

  const TrayActions actions(kOrigin, options);
  // The mark comes from the switch's own reader; "dashboard" has no switch and so reads as
  // unchecked.
  EXPECT_FALSE(actions.checked("sounds"));
  EXPECT_TRUE(actions.checked("keep_history"));
  EXPECT_FALSE(actions.checked("dashboard"));
  actions.on_menu_item("sounds");
  actions.on_menu_item("keep_history");
  EXPECT_TRUE(on["sounds"]);
  EXPECT_FALSE(on["keep_history"]);
  EXPECT_TRUE(actions.checked("sounds"));
  // This switch was never activated, so it must not have moved with its neighbours.
  EXPECT_FALSE(actions.checked("autostart"));

  // The device's identifier is wrapped into a menu identifier, and the handler must recover it:
  // "usb-1" goes in and "usb-1" reaches the choosing function.
  actions.on_menu_item(dorvex::microphone_item_id("usb-1"));
  actions.on_menu_item(dorvex::microphone_item_id(""));
  actions.on_menu_item("microphone");  // the list's own entry chooses nothing
  EXPECT_EQ(chosen, (std::vector<std::string>{"usb-1", ""}));
  ASSERT_EQ(actions.choices().size(), 2u);
  EXPECT_TRUE(actions.choices()[1].chosen);

  actions.on_menu_item("history");
  EXPECT_EQ(history_shown, 1);
  actions.on_menu_item("settings_window");
  EXPECT_EQ(settings_shown, 1);
}

TEST(TrayMenu, OpenFailuresAreIgnoredAndTheMenuStaysUsable) {
  Recorder rec;
  rec.open_fails = true;
  // One object is kept for all three calls, because the point is that it still works after a
  // failure.
  const TrayActions actions = rec.actions();
  actions.on_menu_item("settings");
  actions.on_menu_item("settings");
  actions.on_icon_event({TrayIconEvent::Kind::click, TrayButton::left, TrayButtonState::up});
  // Repeated requests are neither merged nor suppressed after a failure: two menu activations and
  // one icon click give three attempts.
  EXPECT_EQ(rec.opened, (std::vector<std::string>{"https://site.example/dashboard/settings",
                                                  "https://site.example/dashboard/settings",
                                                  "https://site.example/dashboard"}));
  EXPECT_TRUE(rec.exits.empty());
}

TEST(TrayMenu, IconEventHandlerOpensTheDashboardOnALeftClickOnly) {
  using Kind = TrayIconEvent::Kind;
  struct Case {
    const char* name;
    TrayIconEvent event;
    bool opens;
  };
  // Kind and button decide, not the button's state: a left click opens on press and on release.
  // The enter, move and leave rows also carry the left button, so only their kind can be what
  // rules them out.
  const Case cases[] = {
      {"left press", {Kind::click, TrayButton::left, TrayButtonState::down}, true},
      {"left release", {Kind::click, TrayButton::left, TrayButtonState::up}, true},
      {"right press", {Kind::click, TrayButton::right, TrayButtonState::down}, false},
      {"right release", {Kind::click, TrayButton::right, TrayButtonState::up}, false},
      {"middle press", {Kind::click, TrayButton::middle, TrayButtonState::down}, false},
      {"middle release", {Kind::click, TrayButton::middle, TrayButtonState::up}, false},
      {"left double", {Kind::double_click, TrayButton::left, TrayButtonState::down}, false},
      {"right double", {Kind::double_click, TrayButton::right, TrayButtonState::down}, false},
      {"enter", {Kind::enter, TrayButton::left, TrayButtonState::down}, false},
      {"move", {Kind::move, TrayButton::left, TrayButtonState::down}, false},
      {"leave", {Kind::leave, TrayButton::left, TrayButtonState::down}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.actions().on_icon_event(c.event);
    EXPECT_EQ(rec.opened, c.opens ? std::vector<std::string>{"https://site.example/dashboard"}
                                  : std::vector<std::string>{});
    EXPECT_TRUE(rec.exits.empty());
  }
}

// The real exit: code 0 at once, before any exit handler could run (one that would change the
// code is registered first) and without opening anything.
TEST(TrayMenuDeathTest, QuitEndsTheProcessAtOnceWithZero) {
  // In this style the child runs the test program anew instead of continuing from a plain fork,
  // which matters when the parent may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code names the path taken: 0 for the immediate exit, 7 if exit handlers ran,
  // 8 if the opener was called, 9 if the handler returned. The test's own exits use std::_Exit,
  // since std::exit would run the registered handler and turn 8 or 9 into 7.
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(7); });
        const TrayActions actions(kOrigin,
                                  [](const std::string&) -> dorvex::Status { std::_Exit(8); });
        actions.on_menu_item("quit");
        std::_Exit(9);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

// Stands outside the unnamed namespace, but the names brought in there remain visible in the rest
// of the file.
TEST(TrayMenu, TheIconTitleSaysTheDictationsStateBesideANotice) {
  struct Row {
    const char* named;
    std::optional<TrayState> state;
    const char* notice;
    const char* title;
  };
  // State names are case-sensitive: "recording" is known, "Recording" is not. A notice is appended
  // after the state with the same dash, so program name, state and notice always come in that
  // order.
  for (const Row& row : std::vector<Row>{
           {"idle", TrayState::idle, "", "Дорвекс — голосовой ввод"},
           {"recording", TrayState::recording, "", "Дорвекс — запись"},
           {"finishing", TrayState::finishing, "", "Дорвекс — распознавание"},
           {"recording", TrayState::recording, "сочетание не работает",
            "Дорвекс — запись — сочетание не работает"},
           {"Recording", std::nullopt, "", ""},
           {"", std::nullopt, "", ""},
       }) {
    // Compares optionals, so an unknown name must give no state at all and not fall back to idle.
    EXPECT_EQ(tray_state_named(row.named), row.state) << row.named;
    // An unknown name has no state to read, and dereferencing an empty optional is undefined; the
    // title in such rows is not checked.
    if (row.state) {
      EXPECT_EQ(tray_title(*row.state, row.notice), row.title) << row.named;
    }
  }
}
