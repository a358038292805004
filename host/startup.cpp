#include "host/startup.h"

#include <cstdio>
#include <utility>

#include "host/commands.h"
#include "host/window_switch.h"

namespace dorvex {

std::vector<Command> client_commands(Client& client) {
  return host_commands(client.app, *client.paste);
}

void run_setup_step(Client& client, SetupStep step) {
  TrayOptions tray = std::move(step.tray);
  if (!tray.quit) tray.quit = [&client](int code) { leave(client, code); };
  if (client.tray) {
    if (auto menu = client.tray->set_up_menu(step.website_origin, std::move(tray)); !menu)
      std::fprintf(stderr, "Tray setup error: %s\n", menu.error().c_str());
  }
  if (step.install_hook) client.hook = step.install_hook(*client.app);
  if (KeyboardHook* hook = client.hook.get(); hook && client.paste) {
    client.paste->link_hotkey(
        {[hook] { return hook->chord_keys_held(); },
         [hook](std::uint32_t code, bool down) { hook->expect_own_key(code, down); },
         [hook] { hook->withdraw_own_key(); }});
  }
  if (step.listen) {
    step.listen("login-success", [&client](const Json&) {
      client.signed_in = true;
      on_login_success(*client.app);
    });
  }
}

void leave(Client& client, int code) {
  if (client.tray) client.tray->remove();
  if (client.paste) client.paste->keep_clipboard_at_exit();
  exit_process_now(code);
}

}  // namespace dorvex
