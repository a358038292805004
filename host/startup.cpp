/*
 * Wires one Client together: the store, the table of commands pages may call, then the tray, the
 * keyboard hook and the listeners. Many of the lambdas hold a reference to the Client and read its
 * members when they run, so the Client must outlive them and a part set later is still found. A
 * settings change goes out as settings-changed, and that event brings the chord back to the hook
 * and the gate. open_store has to come before client_commands and run_setup_step, which leave out
 * the settings commands and switches when there is no store.
 */
#include "host/startup.h"

#include <cstdio>
#include <utility>

#include "host/commands.h"
#include "host/history_commands.h"
#include "host/settings_commands.h"
#include "host/window_switch.h"

namespace dorvex {

namespace {

// Why a chord from settings.json or the settings window cannot be used: the chord rules' word.
std::optional<std::string> chord_check(const std::string& hotkey) { return chord_refusal(hotkey); }

}  // namespace

void open_store(Client& client, std::unique_ptr<store::FileAccess> files, std::string folder) {
  client.files = std::move(files);
  client.store = std::make_unique<store::LocalStore>(
      *client.files, std::move(folder),
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
      store::SettingsCheck{chord_check});
}

namespace {

void settings_changed(Client& client) {
  // Needs a store: callers either test for one or are set up only where there is one.
  emit_settings_changed(*client.app, client.store->settings(), client.chord_session);
}

// A setting the tray switches: kept in the store, then every page and the tray are told.
TraySwitch setting_switch(Client& client, bool store::Settings::*member) {
  // The member pointer picks the flag: with &store::Settings::sounds the switch reads and changes
  // settings.sounds and no other field.
  return {[&client, member] { return client.store->settings().*member; },
          [&client, member](bool on) -> Status {
            store::Settings settings = client.store->settings();
            settings.*member = on;
            Status kept = client.store->set_settings(settings);
            // Sent even after a failed write: the event carries what the store holds, not what was
            // asked for.
            settings_changed(client);
            if (member == &store::Settings::keep_history && *client.app)
              (void)(*client.app)->emit("history-changed", "null");
            return kept;
          }};
}

TrayChoices microphone_choices(Client& client) {
  return {[&client] {
            const std::string chosen = client.store->settings().microphone;
            // The default has an empty id, so with no microphone stored it is the marked one. With
            // "b" stored and devices a and b, the marks run false, false, true.
            std::vector<TrayChoice> items{{"", "Системный по умолчанию", chosen.empty()}};
            for (TrayChoice device : client.microphones) {
              device.chosen = device.id == chosen;
              items.push_back(std::move(device));
            }
            // A chosen device that is gone is still the choice: the bubble says it records from
            // the default meanwhile.
            return items;
          },
          [&client](const std::string& id) {
            store::Settings settings = client.store->settings();
            settings.microphone = id;
            // This callback returns nothing, so a failed write is only reported on stderr.
            if (auto kept = client.store->set_settings(settings); !kept)
              std::fprintf(stderr, "Settings: %s\n", kept.error().c_str());
            settings_changed(client);
          }};
}

}  // namespace

std::vector<Command> client_commands(Client& client) {
  // client.paste must be set by now, as it is dereferenced here; the store may be null.
  std::vector<Command> commands = host_commands(client.app, *client.paste, client.store.get());
  // The hook is looked up when needed rather than passed now, because run_setup_step may install
  // it after this table is made.
  for (Command& row : chord_commands({client.app, [&client] { return client.hook.get(); },
                                      client.gate, &client.chord_session}))
    commands.push_back(std::move(row));
  if (client.store) {
    HistoryContext context{client.app, *client.paste, *client.store,
                           [&client](std::vector<TrayChoice> devices) {
                             client.microphones = std::move(devices);
                             if (client.tray) client.tray->refresh();
                             settings_changed(client);  // the settings window lists them too
                           },
                           &client.chord_session};
    for (Command& row : history_commands(std::move(context))) commands.push_back(std::move(row));
    SettingsContext settings{client.app,
                             *client.store,
                             chord_check,
                             [&client]() -> const TraySwitch* {
                               return client.autostart ? &*client.autostart : nullptr;
                             },
                             [&client] { return client.microphones; },
                             [&client] {
                               if (client.tray) client.tray->refresh();
                             },
                             &client.chord_session};
    for (Command& row : settings_commands(std::move(settings))) commands.push_back(std::move(row));
  }
  // The bubble's dictation state, for the tray icon's title.
  commands.push_back(
      {"dictation_state", CommandThread::main, {"state"}, [&client](const CommandCall& call) {
         const auto state = tray_state_named(call.args[0]);
         // An unknown name is refused before the tray is touched; without a tray a known one still
         // succeeds.
         if (!state)
           return CommandAnswer(
               fail("invalid args `state` for command "
                    "`dictation_state`: expected idle, recording "
                    "or finishing"));
         if (client.tray) client.tray->show_state(*state);
         return CommandAnswer(Json(nullptr));
       }});
  return commands;
}

void run_setup_step(Client& client, SetupStep step) {
  TrayOptions tray = std::move(step.tray);
  if (!tray.quit) tray.quit = [&client](int code) { leave(client, code); };
  // The client keeps the switch before it is wrapped below. set_settings uses this plain one and
  // sends settings-changed itself, so a change from the window is told once; the tray gets the
  // wrapper, which adds the event.
  client.autostart = tray.autostart;
  if (client.autostart) {
    // The tray's switch tells the settings window too.
    auto set = client.autostart->set;
    tray.autostart->set = [&client, set](bool on) -> Status {
      Status done = set(on);
      if (client.store) settings_changed(client);
      return done;
    };
  }
  if (client.store) {
    tray.sounds = setting_switch(client, &store::Settings::sounds);
    tray.keep_history = setting_switch(client, &store::Settings::keep_history);
    tray.microphone = microphone_choices(client);
    tray.show_history = [&client] {
      if (*client.app) (void)(*client.app)->show_window("history");
    };
    tray.show_settings = [&client] {
      if (*client.app) (void)(*client.app)->show_window("settings");
    };
  }
  // The options are moved into the tray, so everything above has to be filled in first.
  if (client.tray) {
    if (auto menu = client.tray->set_up_menu(step.website_origin, std::move(tray)); !menu)
      std::fprintf(stderr, "Tray setup error: %s\n", menu.error().c_str());
  }
  if (step.install_hook) client.hook = step.install_hook(*client.app);
  // Comes after the hook is installed, or the hook would start without the stored chord.
  apply_chord_settings(client);
  // The lambdas keep the bare pointer, so this hook must stay alive as long as client.paste may
  // call them.
  if (KeyboardHook* hook = client.hook.get(); hook && client.paste) {
    client.paste->link_hotkey(
        {[hook] { return hook->chord_keys_held(); },
         [hook](std::uint32_t code, bool down) { hook->expect_own_key(code, down); },
         [hook] { hook->withdraw_own_key(); }});
  }
  if (step.listen) {
    // Whoever changed the settings (the window, the tray, another start), the chord follows.
    step.listen("settings-changed", [&client](const Json&) { apply_chord_settings(client); });
    step.listen("login-success", [&client](const Json&) {
      client.signed_in = true;
      on_login_success(*client.app);
      // The desktop's questions (a shortcut, remote input) come now that the user is about to
      // dictate, not over the sign-in window.
      if (client.hook) client.hook->get_ready();
      if (client.paste) client.paste->get_ready();
    });
  }
}

void apply_chord_settings(Client& client) {
  if (!client.store) return;
  const store::Settings settings = client.store->settings();
  // Only toggle is named as such; any other mode becomes "hold". The hook then gets the chord and
  // the gate the mode, each if present.
  const ChordChoice choice = chord_choice(
      settings.hotkey, settings.hotkey_mode == store::HotkeyMode::toggle ? "toggle" : "hold",
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (client.hook) client.hook->set_chord(choice.spec);
  if (client.gate) client.gate->set_mode(choice.mode);
}

void leave(Client& client, int code) {
  // The exit call comes last, so the icon is gone and the clipboard has been seen to before the
  // process ends.
  if (client.tray) client.tray->remove();
  if (client.paste) client.paste->keep_clipboard_at_exit();
  exit_process_now(code);
}

}  // namespace dorvex
