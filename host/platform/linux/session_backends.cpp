#include "host/platform/linux/session_backends.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "desktop/linux/portal.h"
#include "desktop/linux/x11_connection.h"
#include "host/platform/linux/gtk_host.h"
#include "hotkey/platform/linux/portal_shortcuts.h"
#include "hotkey/platform/linux/x11_keyboard_hook.h"
#include "inject/platform/linux/portal_paste.h"
#include "inject/platform/linux/sway_focus.h"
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
Result<inject::PasteParts> portal_paste(const SessionFacts& facts,
                                        const std::shared_ptr<portal::Connection>& bus,
                                        const std::shared_ptr<inject::WaylandSeat>& seat,
                                        const inject::WaylandOffer& offer,
                                        const std::shared_ptr<Notices>& notices,
                                        const std::shared_ptr<DialogOrder>& order) {
  if (!bus) return fail("no session bus");
  inject::PortalPasteOptions options;
  options.session.offer = inject::probe_portals(*bus);
  options.connection = bus;
  if (offer.data_control) options.data_control = seat;
  options.keeper = facts.clipboard_keeper;
  // The token is a single-use key to the user's earlier consent: kept for the user alone, as the
  // store keeps its files, and never logged.
  if (!facts.profile_dir.empty()) {
    auto files = std::make_shared<store::PosixFiles>();
    auto token =
        std::make_shared<store::KeptToken>(*files, facts.profile_dir, "remote-input-token");
    if (auto kept = token->read())
      options.session.restore_token = kept.value();
    else
      say("Wayland paste: the desktop's earlier consent was not read: " + kept.error());
    options.session.keep_restore_token = [files, token](const std::string& value) {
      if (Status kept = token->keep(value); !kept)
        say("Wayland paste: the desktop's token was not kept: " + kept.error());
    };
  }
  options.session.told = [](bool allowed, const std::string& line) {
    say(std::string(allowed ? "Wayland paste: " : "Wayland paste unavailable: ") + line);
  };
  options.session.dialog = [notices](bool open) {
    notices->dialog_open(open ? remote_input_hint() : std::string());
  };
  options.when_to_ask = [order](std::function<void()> ask) {
    if (!order->shortcut_pending) return ask();
    order->waiting = std::move(ask);
  };
  auto parts = inject::portal_paste_parts(std::move(options));
  if (parts) {
    const bool primary = offer.data_control && offer.primary;
    say(std::string("Wayland paste: the RemoteDesktop portal's keyboard (") +
        (primary ? "Shift+Insert" : "Ctrl+V") + ") and " +
        (offer.data_control ? "data-control clipboard" : "the Clipboard portal") +
        "; the desktop asks the user once");
  }
  return parts;
}

// The Wayland paste: the compositor's own protocols where it has them, else the portals'.
std::unique_ptr<Paste> wayland_paste(const SessionFacts& facts,
                                     const std::shared_ptr<portal::Connection>& bus,
                                     const std::string& bus_error,
                                     const std::shared_ptr<Notices>& notices,
                                     const std::shared_ptr<DialogOrder>& order) {
  const std::shared_ptr<inject::WaylandSeat> seat = inject::connect_wayland(facts.wayland_display);
  const inject::WaylandOffer offer = inject::probe_wayland(seat.get());
  auto parts = inject::wlroots_paste_parts(seat, facts.clipboard_keeper);
  if (parts) {
    say("Wayland paste: data-control clipboard and virtual keyboard (Shift+Insert)");
  } else if (!offer.connected) {
    say("Wayland paste unavailable: " + parts.error());
    return std::make_unique<UnavailablePaste>(
        "Текст не вставлен: нет связи с композитором Wayland");
  } else {
    const std::string wlroots_error = parts.error();
    parts = portal_paste(facts, bus, seat, offer, notices, order);
    if (!parts) {
      const std::string error = bus ? parts.error() : "no session bus: " + bus_error;
      say("Wayland paste unavailable: " + wlroots_error + "; " + error);
      return std::make_unique<UnavailablePaste>(
          "Текст не вставлен: этот рабочий стол не даёт программам вставлять текст (" + error +
          ")");
    }
  }
  // sway says over its IPC whether a window has the focus, which no Wayland protocol tells.
  if (!facts.sway_socket.empty())
    parts.value().blockers.push_back(inject::sway_focus_blocker(facts.sway_socket));
  return inject::assemble_paste(std::move(parts.value()));
}

}  // namespace

std::string desktop_chord_hint(std::string_view desktop, bool portal, bool dialog) {
  if (!portal)
    return "Сочетание задаёт рабочий стол: назначьте в его настройках клавишу на команду "
           "«dorvex --push-to-talk toggle» (или press и release)";
  if (dialog) return "Сочетание задаёт рабочий стол: «Изменить» открывает его окно";
  if (desktop.find("GNOME") != std::string_view::npos)
    return "Сочетание задаёт рабочий стол: измените его в «Параметрах» GNOME, раздел "
           "«Клавиатура» → «Комбинации клавиш»";
  if (desktop.find("KDE") != std::string_view::npos)
    return "Сочетание задаёт рабочий стол: измените его в «Параметрах системы» KDE, раздел "
           "«Клавиатура» → «Комбинации клавиш» → Dorvex";
  return "Сочетание задаёт рабочий стол: измените его в настройках рабочего стола";
}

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
    // One X connection for the hook and the paste.
    std::shared_ptr<X11Connection> x = connect_x11(facts.x_display);
    chosen.paste = inject::create_x11_paste(x);
    chosen.install_hook = [x, gate = chosen.gate](AppHandle app) {
      gate->set_target(std::move(app));
      return install_x11_keyboard_hook(gate->source(), x);
    };
    return chosen;
  }

  // One portal connection for the process: the app id is registered once, on it.
  std::string bus_error;
  std::shared_ptr<portal::Connection> bus = portal::connect_session(bus_error);
  if (bus && !bus->registry_error.empty())
    say("Wayland: the portal refused the app id: " + bus->registry_error);
  chosen.paste = wayland_paste(facts, bus, bus_error, notices, order);

  // Under a wlroots compositor the bubble places itself, since the window manager would centre it.
  if (const std::string manager = window_manager_name(); places_windows_itself(manager)) {
    chosen.unmanaged_overlays = true;
    say("Wayland windows: the bubble is placed by the client (" + manager + ")");
  }

  // The chord: the desktop's shortcut portal, else key bindings that run the command.
  const std::optional<std::uint32_t> shortcuts_version =
      bus ? portal::interface_version(*bus, "org.freedesktop.portal.GlobalShortcuts")
          : std::nullopt;
  const bool shortcuts = shortcuts_version.has_value();
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  chosen.chord_session.desktop = true;
  // ConfigureShortcuts came with version 2 of the portal.
  chosen.chord_session.can_configure = shortcuts && *shortcuts_version >= 2;
  chosen.chord_session.hint = desktop_chord_hint(desktop != nullptr ? desktop : "", shortcuts,
                                                 chosen.chord_session.can_configure);
  if (shortcuts) {
    say("Wayland hotkey: the desktop's GlobalShortcuts portal (and dorvex --push-to-talk)");
    order->shortcut_pending = true;
    chosen.install_hook = [bus, gate = chosen.gate, notices, order](AppHandle app) {
      gate->set_target(std::move(app));
      return install_portal_shortcut_hook(
          bus, gate, [notices, order](bool works, const std::string& line) {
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
