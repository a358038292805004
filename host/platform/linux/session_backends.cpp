#include "host/platform/linux/session_backends.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/platform/linux/portal.h"
#include "hotkey/platform/linux/portal_shortcuts.h"
#include "hotkey/platform/linux/x11_keyboard_hook.h"
#include "inject/platform/linux/portal_paste.h"
#include "inject/platform/linux/wayland_paste.h"
#include "inject/platform/linux/x11_paste.h"
#include "store/kept_token.h"
#include "store/platform/linux/posix_files.h"

namespace dorvex {
namespace {

void say(const std::string& line) { std::fprintf(stderr, "[Dorvex] %s\n", line.c_str()); }

// What the tray says about this session: the desktop's open dialog while it waits for the user,
// else why the chord does not work, else nothing.
struct Notices {
  SessionNews news;
  std::string chord;
  std::string dialog;
  void update() const {
    if (news.tray) news.tray(dialog.empty() ? chord : dialog);
  }
  void dialog_open(std::string hint) {
    dialog = std::move(hint);
    update();
    if (news.dialog) news.dialog(dialog);
  }
};

// The desktop asks one question at a time: the remote-input dialog waits for the shortcut's.
struct DialogOrder {
  bool shortcut_pending = false;
  std::function<void()> waiting;
  void shortcut_answered() {
    shortcut_pending = false;
    if (auto ask = std::exchange(waiting, nullptr)) ask();
  }
};

// What to switch on in the desktop's remote-input dialog, in the words the desktop shows.
std::string remote_input_hint() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string_view name = desktop != nullptr ? desktop : "";
  if (name.find("GNOME") != std::string_view::npos)
    return "Чтобы Dorvex вставлял текст: в окне «Удалённый рабочий стол» включите «Разрешить "
           "удалённое взаимодействие» и нажмите «Дать доступ»";
  if (name.find("KDE") != std::string_view::npos)
    return "Чтобы Dorvex вставлял текст: в окне «Запрошен удалённо управляемый сеанс» нажмите "
           "«Поделиться»";
  return "Чтобы Dorvex вставлял текст: разрешите в окне рабочего стола управление клавиатурой";
}

// GNOME and KDE: the RemoteDesktop portal's keyboard for the chord, the clipboard through the
// compositor's data-control where it has it, else through the Clipboard portal on that session.
std::unique_ptr<Paste> portal_paste(const SessionFacts& facts, const inject::WaylandOffer& offer,
                                    const std::string& wlroots_error,
                                    const std::shared_ptr<Notices>& notices,
                                    const std::shared_ptr<DialogOrder>& order) {
  std::string error;
  std::unique_ptr<portal::Connection> bus = portal::connect_session(error);
  if (bus) {
    inject::PortalPasteOptions options;
    options.offer = inject::probe_portals(*bus);
    options.connection = std::move(bus);
    options.data_control = offer.data_control;
    options.wayland_display = facts.wayland_display;
    options.keeper = facts.clipboard_keeper;
    // The token is a single-use key to the user's earlier consent: kept for the user alone, as the
    // store keeps its files, and never logged.
    if (!facts.profile_dir.empty()) {
      auto files = std::make_shared<store::PosixFiles>();
      auto token =
          std::make_shared<store::KeptToken>(*files, facts.profile_dir, "remote-input-token");
      if (auto kept = token->read())
        options.restore_token = kept.value();
      else
        say("Wayland paste: the desktop's earlier consent was not read: " + kept.error());
      options.keep_restore_token = [files, token](const std::string& value) {
        if (Status kept = token->keep(value); !kept)
          say("Wayland paste: the desktop's token was not kept: " + kept.error());
      };
    }
    options.told = [](bool allowed, const std::string& line) {
      say(std::string(allowed ? "Wayland paste: " : "Wayland paste unavailable: ") + line);
    };
    options.dialog = [notices](bool open) {
      notices->dialog_open(open ? remote_input_hint() : std::string());
    };
    options.when_to_ask = [order](std::function<void()> ask) {
      if (!order->shortcut_pending) return ask();
      order->waiting = std::move(ask);
    };
    const bool primary = offer.data_control && offer.primary;
    auto paste = inject::create_portal_paste(std::move(options));
    if (paste) {
      say(std::string("Wayland paste: the RemoteDesktop portal's keyboard (") +
          (primary ? "Shift+Insert" : "Ctrl+V") + ") and " +
          (offer.data_control ? "data-control clipboard" : "the Clipboard portal") +
          "; the desktop asks the user once");
      return std::move(paste.value());
    }
    error = paste.error();
  } else {
    error = "no session bus: " + error;
  }
  say("Wayland paste unavailable: " + wlroots_error + "; " + error);
  return std::make_unique<UnavailablePaste>(
      "Текст не вставлен: этот рабочий стол не даёт программам вставлять текст (" + error + ")");
}

}  // namespace

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (session && std::string_view(session) == "wayland");
}

SessionBackends choose_session_backends(const SessionFacts& facts, SessionNews news) {
  SessionBackends chosen;
  chosen.gate = std::make_shared<HotkeyGate>();
  auto notices = std::make_shared<Notices>();
  notices->news = std::move(news);
  auto order = std::make_shared<DialogOrder>();
  if (!facts.wayland) {
    chosen.paste = inject::create_x11_paste(facts.x_display);
    chosen.install_hook = [display = facts.x_display, gate = chosen.gate](AppHandle app) {
      gate->set_target(std::move(app));
      return install_x11_keyboard_hook(AppHandle(gate), display);
    };
    return chosen;
  }

  // The paste: the compositor's own protocols where it has them.
  const inject::WaylandOffer offer = inject::probe_wayland(facts.wayland_display);
  auto wlroots = inject::create_wlroots_paste(facts.wayland_display, facts.clipboard_keeper);
  if (wlroots) {
    chosen.paste = std::move(wlroots.value());
    say("Wayland paste: data-control clipboard and virtual keyboard (Shift+Insert)");
  } else if (!offer.connected) {
    say("Wayland paste unavailable: " + wlroots.error());
    chosen.paste =
        std::make_unique<UnavailablePaste>("Текст не вставлен: нет связи с композитором Wayland");
  } else {
    chosen.paste = portal_paste(facts, offer, wlroots.error(), notices, order);
  }

  // The chord: the desktop's shortcut portal, else key bindings that run the command.
  std::string bus_error;
  std::unique_ptr<portal::Connection> bus = portal::connect_session(bus_error);
  if (bus && !bus->registry_error.empty())
    say("Wayland: the portal refused the app id: " + bus->registry_error);
  const bool shortcuts =
      bus && portal::interface_version(*bus, "org.freedesktop.portal.GlobalShortcuts").has_value();
  if (shortcuts) {
    say("Wayland hotkey: the desktop's GlobalShortcuts portal (and dorvex --push-to-talk)");
    order->shortcut_pending = true;
    chosen.install_hook = [bus = std::shared_ptr<portal::Connection>(std::move(bus)),
                           gate = chosen.gate, notices, order](AppHandle app) mutable {
      gate->set_target(std::move(app));
      auto connection = std::make_unique<portal::Connection>();
      std::swap(connection->bus, bus->bus);
      connection->registered = bus->registered;
      return install_portal_shortcut_hook(
          std::move(connection), gate, [notices, order](bool works, const std::string& line) {
            say(std::string("Wayland hotkey: ") + (works ? "bound as " : "not bound: ") + line);
            notices->chord = works ? std::string() : std::string(kNoChordNotice);
            notices->update();
            order->shortcut_answered();
          });
    };
  } else {
    say(std::string("Wayland hotkey: no GlobalShortcuts portal") +
        (bus ? "" : " (no session bus: " + bus_error + ")") +
        "; bind keys to dorvex --push-to-talk in the compositor");
    chosen.chord_notice = kNoChordNotice;
    notices->chord = kNoChordNotice;
    chosen.install_hook = [gate = chosen.gate](AppHandle app) {
      gate->set_target(std::move(app));
      return gate_only_hook(gate);
    };
  }
  return chosen;
}

}  // namespace dorvex
