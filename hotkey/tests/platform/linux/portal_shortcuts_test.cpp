// The GlobalShortcuts path against a stand-in of the portal on a private session bus
// (portal_standin.py, written from the published interface descriptions): the app id registered
// first where a registry exists, going on without one, a portal that requires it, a declined
// dialog, and Activated/Deactivated in every order with the other sources of the gate.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/emit_only_host.h"
#include "hotkey/platform/linux/portal_shortcuts.h"
#include "test_support/glib_loop.h"
#include "test_support/portal_standin.h"

namespace dorvex {
namespace {

using std::chrono::seconds;

struct Recorder final : EmitOnlyHost {
  std::vector<std::string> events;
  Status emit(std::string_view event, std::string_view) override {
    events.emplace_back(event);
    return {};
  }
};

// The shortcuts stand-in, driven as these tests need.
class StandIn : public test::PortalStandIn {
 public:
  explicit StandIn(const std::vector<std::string>& flags) : PortalStandIn(PORTAL_STANDIN, flags) {}

  // A control method; Calls() also keeps its answer in `calls`.
  void call(const char* method, const char* shortcut = nullptr) {
    if (std::string_view(method) == "Calls") {
      calls = PortalStandIn::calls();
      return;
    }
    if (GVariant* reply = PortalStandIn::call(
            method, shortcut != nullptr ? g_variant_new("(s)", shortcut) : nullptr))
      g_variant_unref(reply);
  }
  std::vector<std::string> calls;
};

// A second passes between reports: no release comes within a double press.
std::shared_ptr<HotkeyGate> make_gate(std::shared_ptr<Recorder> recorder) {
  auto gate = std::make_shared<HotkeyGate>(AppHandle(std::move(recorder)));
  auto now = std::make_shared<HotkeyGate::Clock::time_point>();
  gate->set_clock([now] { return *now += std::chrono::seconds(1); });
  return gate;
}

struct Installed {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<HotkeyGate> gate = make_gate(recorder);
  std::unique_ptr<KeyboardHook> hook;
  std::optional<std::pair<bool, std::string>> outcome;
  std::vector<bool> outcomes;
  bool registered = false;
  std::string registry_error;
};

std::unique_ptr<Installed> install() {
  auto in = std::make_unique<Installed>();
  std::string error;
  auto connection = portal::connect_session(error);
  EXPECT_TRUE(connection) << error;
  if (!connection) return in;
  in->registered = connection->registered;
  in->registry_error = connection->registry_error;
  Installed* raw = in.get();
  in->hook = install_portal_shortcut_hook(std::move(connection), in->gate,
                                          [raw](bool works, const std::string& line) {
                                            raw->outcome = {works, line};
                                            raw->outcomes.push_back(works);
                                          });
  // Nothing is asked of the desktop until the user is about to dictate.
  test::run_loop_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(raw->outcome.has_value());
  raw->hook->get_ready();
  test::run_loop_until([raw] { return raw->outcome.has_value(); }, seconds(10));
  return in;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

const std::string kBind =
    "GlobalShortcuts.BindShortcuts(dictation,Диктовка (удерживать),CTRL+LOGO+space)";

TEST(PortalShortcuts, RegistersTheAppIdFirstWhereTheRegistryExists) {
  const struct {
    std::vector<std::string> flags;
    bool registered;
    bool works;
    std::string calls;
  } cases[] = {
      {{}, true, true, "Registry.Register(ru.dorvex.app) GlobalShortcuts.CreateSession " + kBind},
      // An older portal: no registry, the session still works.
      {{"--no-registry"}, false, true, "GlobalShortcuts.CreateSession " + kBind},
      // A newer portal requires the id, which we gave.
      {{"--require-app-id"},
       true,
       true,
       "Registry.Register(ru.dorvex.app) GlobalShortcuts.CreateSession " + kBind},
      // A portal that requires an id it cannot have: the failure is said, not swallowed.
      {{"--no-registry", "--require-app-id"}, false, false, "GlobalShortcuts.CreateSession"},
      // The user declines the desktop's dialog: the session holds no shortcut.
      {{"--decline"},
       true,
       false,
       "Registry.Register(ru.dorvex.app) GlobalShortcuts.CreateSession "
       "GlobalShortcuts.BindShortcuts GlobalShortcuts.ListShortcuts"},
  };
  for (const auto& c : cases) {
    const std::string label = joined(c.flags);
    StandIn portal(c.flags);
    auto in = install();
    ASSERT_TRUE(in->outcome) << label;
    EXPECT_EQ(in->registered, c.registered) << label;
    EXPECT_EQ(in->registry_error, "") << label;
    EXPECT_EQ(in->outcome->first, c.works) << label << ": " << in->outcome->second;
    portal.call("Calls");
    EXPECT_EQ(joined(portal.calls), c.calls) << label;
  }
}

TEST(PortalShortcuts, SaysWhyWhenDeclinedOrRefused) {
  {
    StandIn portal({"--decline"});
    auto in = install();
    ASSERT_TRUE(in->outcome);
    EXPECT_NE(in->outcome->second.find("declined"), std::string::npos) << in->outcome->second;
  }
  {
    StandIn portal({"--no-registry", "--require-app-id"});
    auto in = install();
    ASSERT_TRUE(in->outcome);
    EXPECT_NE(in->outcome->second.find("app id is required"), std::string::npos)
        << in->outcome->second;
  }
}

// The desktop's own dialog for the chord: only where version 2 of the portal has it, and only
// for a session that exists.
TEST(PortalShortcuts, OpensTheDesktopsDialogWhereThePortalHasOne) {
  for (const bool version_2 : {false, true}) {
    SCOPED_TRACE(version_2 ? "version 2" : "version 1");
    StandIn portal(version_2 ? std::vector<std::string>{"--version-2"}
                             : std::vector<std::string>{});
    auto in = install();
    ASSERT_TRUE(in->outcome);
    EXPECT_EQ(in->hook->configure_shortcuts(), version_2);
    test::run_loop_for(std::chrono::milliseconds(200));
    portal.call("Calls");
    EXPECT_EQ(joined(portal.calls).find("ConfigureShortcuts") != std::string::npos, version_2);
  }
  std::string error;
  auto connection = portal::connect_session(error);
  auto unasked = install_portal_shortcut_hook(std::move(connection), make_gate(nullptr), nullptr);
  EXPECT_FALSE(unasked->configure_shortcuts()) << "no session before the user is about to dictate";
}

// A desktop may answer BindShortcuts with 2 although it bound the shortcut (GNOME 48 does): the
// session's shortcuts decide, and a shortcut that fires proves it works.
TEST(PortalShortcuts, AnAnswerOtherThanSuccessIsCheckedAgainstTheSessionsShortcuts) {
  const struct {
    const char* how;
    bool works;
    std::string line;
    bool listed;  // ListShortcuts was asked
  } cases[] = {
      {"changed", true, "Ctrl+Meta+Space (it answered 2)", false},
      {"listed", true, "Ctrl+Meta+Space (it answered 2)", true},
      {"unlisted", false, "did not bind", true},
      {"unbound", false, "did not bind", true},
  };
  for (const auto& c : cases) {
    StandIn portal({std::string("--answers-2=") + c.how});
    auto in = install();
    ASSERT_TRUE(in->outcome) << c.how;
    EXPECT_EQ(in->outcome->first, c.works) << c.how << ": " << in->outcome->second;
    EXPECT_NE(in->outcome->second.find(c.line), std::string::npos)
        << c.how << ": " << in->outcome->second;
    portal.call("Calls");
    EXPECT_EQ(joined(portal.calls).find("ListShortcuts") != std::string::npos, c.listed) << c.how;
    // It fires where the desktop bound it: then it works, whatever was said before.
    portal.call("Activate", kShortcutId);
    portal.call("Deactivate", kShortcutId);
    test::run_loop_until([&] { return in->recorder->events.size() == 2; }, seconds(2));
    const bool fires = std::string(c.how) != "unbound";
    EXPECT_EQ(in->recorder->events.size(), fires ? 2u : 0u) << c.how;
    EXPECT_EQ(in->outcomes.back(), fires) << c.how;
  }
}

// Steps: "A"/"D" the portal's Activated/Deactivated, "press"/"release"/"toggle" another source
// of the gate (the command line; the orb's click is the page's own and adds no host event).
TEST(PortalShortcuts, ActivatedAndDeactivatedInEveryOrderGiveOneHoldEach) {
  StandIn portal({});
  auto in = install();
  ASSERT_TRUE(in->outcome && in->outcome->first);
  const struct {
    std::vector<std::string> steps;
    std::vector<std::string> seen;
    bool held_after;
  } cases[] = {
      {{"A", "D"}, {"hotkey-pressed", "hotkey-released"}, false},
      {{"D"}, {}, false},
      {{"A", "A", "D", "D"}, {"hotkey-pressed", "hotkey-released"}, false},
      {{"A"}, {"hotkey-pressed"}, true},
      {{"D", "press", "A", "D"}, {"hotkey-released", "hotkey-pressed", "hotkey-released"}, false},
      {{"press", "A", "release", "D"}, {"hotkey-pressed", "hotkey-released"}, false},
      {{"A", "toggle", "D"}, {"hotkey-pressed", "hotkey-released"}, false},
  };
  for (const auto& c : cases) {
    in->recorder->events.clear();
    for (const auto& step : c.steps) {
      if (step == "A" || step == "D") {
        const std::size_t before = in->recorder->events.size();
        portal.call(step == "A" ? "Activate" : "Deactivate", kShortcutId);
        // A signal that changes nothing brings no event: wait only a moment for it.
        test::run_loop_until([&] { return in->recorder->events.size() > before; },
                             std::chrono::milliseconds(300));
      } else {
        in->gate->trigger(*parse_trigger_action(step));
      }
    }
    EXPECT_EQ(in->recorder->events, c.seen) << joined(c.steps);
    EXPECT_EQ(in->hook->chord_keys_held(), c.held_after) << joined(c.steps);
  }
  // Another shortcut's signals are not ours.
  in->recorder->events.clear();
  portal.call("Activate", "other");
  test::run_loop_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(in->recorder->events.empty());
}

}  // namespace
}  // namespace dorvex

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
