// The paste through the RemoteDesktop and Clipboard portals against a stand-in of them on a private
// session bus (remote_desktop_standin.py, written from the published interface descriptions): the
// dialog once and the restore token after, spent tokens replaced; the keysyms in order; the text on
// the clipboard marked secret and the earlier text back unless the user copied meanwhile; and every
// way it cannot paste: declined, no clipboard, no keyboard, a silent or slow portal.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inject/platform/linux/portal_paste.h"
#include "test_support/glib_loop.h"
#include "test_support/portal_standin.h"

namespace dorvex::inject {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The remote-desktop stand-in, with what these tests ask of it.
class StandIn : public test::PortalStandIn {
 public:
  explicit StandIn(const std::vector<std::string>& flags)
      : PortalStandIn(REMOTE_DESKTOP_STANDIN, flags) {}

  // The calls since the first one that starts with `from`.
  std::string calls_from(const std::string& from) {
    auto all = calls();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const std::string& c) { return c.rfind(from, 0) == 0; });
    return joined({it, all.end()});
  }
  // The keys go out one by one after the paste's `done`: wait for the last of them.
  void wait_for_call(const std::string& call) {
    EXPECT_TRUE(test::run_loop_until(
        [&] {
          const auto all = calls();
          return std::find(all.begin(), all.end(), call) != all.end();
        },
        seconds(10)))
        << call;
  }
  // What the pasting application (--paste-target) read: "hint=VALUE", then the text.
  std::vector<std::string> app_reads(std::size_t at_least) {
    std::vector<std::string> out;
    test::run_loop_until(
        [&] {
          out.clear();
          if (GVariant* reply = call("AppReads")) {
            GVariantIter* iter = nullptr;
            g_variant_get(reply, "(as)", &iter);
            for (const gchar* r = nullptr; g_variant_iter_next(iter, "&s", &r);)
              out.emplace_back(r);
            g_variant_iter_free(iter);
            g_variant_unref(reply);
          }
          return out.size() >= at_least;
        },
        seconds(10));
    return out;
  }
  unsigned compositor_reads() {
    unsigned n = 0;
    if (GVariant* reply = call("CompositorReads", nullptr)) {
      g_variant_get(reply, "(u)", &n);
      g_variant_unref(reply);
    }
    return n;
  }
  void copy(const std::string& text) {
    if (GVariant* reply = call("Copy", g_variant_new("(s)", text.c_str()))) g_variant_unref(reply);
  }
  // The desktop's clipboard in `mime`; nullopt when nobody could give it.
  std::optional<std::string> clipboard(const char* mime) {
    std::optional<std::string> text;
    if (GVariant* reply = call("Clipboard", g_variant_new("(s)", mime))) {
      const gchar* s = nullptr;
      g_variant_get(reply, "(&s)", &s);
      text = s;
      g_variant_unref(reply);
    }
    return text;
  }
};

// A paste over the stand-in, with what it told and kept.
struct Made {
  std::unique_ptr<Paste> paste;
  std::string error;  // portal_paste_parts' failure
  std::vector<std::pair<bool, std::string>> told;
  std::vector<std::string> tokens;  // kept, in order
  std::vector<bool> dialog;         // the desktop's dialog said open (true) and answered (false)
};

// `ready`: the user signed in at once, so the desktop is asked now rather than at the first paste.
std::unique_ptr<Made> make(const std::string& token = "", milliseconds answer_limit = seconds(5),
                           milliseconds start_wait = seconds(5), bool ready = true) {
  auto made = std::make_unique<Made>();
  std::string error;
  PortalPasteOptions options;
  options.connection = portal::connect_session(error);
  EXPECT_TRUE(options.connection) << error;
  if (!options.connection) return made;
  options.session.offer = probe_portals(*options.connection);
  options.session.restore_token = token;
  Made* raw = made.get();
  options.session.keep_restore_token = [raw](const std::string& t) { raw->tokens.push_back(t); };
  options.session.told = [raw](bool allowed, const std::string& line) {
    raw->told.emplace_back(allowed, line);
  };
  options.session.dialog = [raw](bool open) { raw->dialog.push_back(open); };
  options.session.answer_limit = answer_limit;
  options.session.start_wait = start_wait;
  auto paste = portal_paste_parts(std::move(options));
  if (paste)
    made->paste = assemble_paste(std::move(paste.value()));
  else
    made->error = paste.error();
  if (made->paste && ready) made->paste->get_ready();
  return made;
}

bool told(Made& made) {
  return test::run_loop_until([&] { return !made.told.empty(); }, seconds(10));
}

std::optional<Status> paste(Made& made, const std::string& text) {
  std::optional<Status> outcome;
  made.paste->inject_text(text, [&](Status s) { outcome = s; });
  test::run_loop_until([&] { return outcome.has_value(); }, seconds(15));
  return outcome;
}

const std::string kTextTypes = "text/plain;charset=utf-8 UTF8_STRING text/plain TEXT STRING";
// Ctrl+V: the Clipboard portal cannot set the primary selection that Shift+Insert pastes in
// terminals.
const std::string kCtrlV = "Keysym(ffe3,1) Keysym(76,1) Keysym(76,0) Keysym(ffe3,0)";
const std::string kChordStart = "Keysym(ffe3,1)";
const std::string kChordEnd = "Keysym(ffe3,0)";

TEST(PortalPaste, AsksOnceThenRestoresWithATokenThatIsReplacedEachTime) {
  StandIn portal({});
  const struct {
    std::string stored;
    std::string calls;
    std::string kept;
  } starts[] = {
      {"", "CreateSession SelectDevices(types=1,persist=2) RequestClipboard Start(dialog)",
       "token-1"},
      {"token-1",
       "CreateSession SelectDevices(types=1,persist=2,token=token-1) RequestClipboard "
       "Start(restored)",
       "token-2"},
      // Spent: the desktop asks again, and a new token comes.
      {"token-1",
       "CreateSession SelectDevices(types=1,persist=2,token=token-1) RequestClipboard "
       "Start(dialog)",
       "token-3"},
  };
  std::size_t seen = 0;
  for (const auto& start : starts) {
    auto made = make(start.stored);
    ASSERT_TRUE(made->paste) << made->error;
    ASSERT_TRUE(told(*made)) << start.stored;
    EXPECT_TRUE(made->told.front().first) << made->told.front().second;
    EXPECT_EQ(made->tokens, std::vector<std::string>{start.kept});
    EXPECT_EQ(made->paste->landing_blocker(), std::nullopt);
    auto calls = portal.calls();
    EXPECT_EQ(joined({calls.begin() + static_cast<long>(seen), calls.end()}), start.calls);
    made.reset();  // the session is closed
    test::run_loop_until([&] { return portal.calls().back() == "Close"; }, seconds(5));
    seen = portal.calls().size();
  }
}

TEST(PortalPaste, PastesWithKeysymsAndRestoresTheEarlierTextUnlessTheUserCopied) {
  const std::string text = "Привет, мир 👋\tдва";
  const struct {
    const char* name;
    std::optional<std::string> copied_meanwhile;
    std::string after;
  } cases[] = {
      {"restored", std::nullopt, "earlier text"},
      {"the user's copy stays", "copied meanwhile", "copied meanwhile"},
  };
  for (const auto& c : cases) {
    // The target reads as the chord's V reaches it, and (the second case) then copies.
    std::vector<std::string> flags{"--paste-target=0"};
    if (c.copied_meanwhile) flags.push_back("--copy-after-paste=" + *c.copied_meanwhile);
    StandIn portal(flags);
    portal.copy("earlier text");
    auto made = make();
    ASSERT_TRUE(made->paste) << made->error;
    ASSERT_TRUE(told(*made));
    auto outcome = paste(*made, text);
    ASSERT_TRUE(outcome && outcome->has_value()) << c.name;
    portal.wait_for_call(kChordEnd);
    EXPECT_EQ(portal.calls_from("SelectionRead"),
              "SelectionRead(text/plain;charset=utf-8) SetSelection(" + kTextTypes +
                  " x-kde-passwordManagerHint) " + kCtrlV)
        << c.name;
    // The target application reads the text; clipboard managers find it marked secret.
    EXPECT_EQ(portal.app_reads(2), (std::vector<std::string>{"hint=secret", text})) << c.name;
    if (c.copied_meanwhile) {
      // The restore looks at what the clipboard holds now, and leaves it.
      ASSERT_TRUE(test::run_loop_until(
          [&] { return contains(portal.calls_from(kChordStart), "SelectionRead"); }, seconds(10)))
          << c.name;
      test::run_loop_for(milliseconds(200));
      EXPECT_FALSE(contains(portal.calls_from(kChordStart), "SetSelection")) << c.name;
    } else {
      // The earlier text comes back, no longer marked secret.
      ASSERT_TRUE(test::run_loop_until(
          [&] { return contains(portal.calls_from(kChordStart), "SetSelection"); }, seconds(10)))
          << c.name;
      EXPECT_EQ(portal.calls_from(kChordStart), kCtrlV + " SetSelection(" + kTextTypes + ")");
    }
    EXPECT_EQ(portal.clipboard("text/plain;charset=utf-8"), c.after) << c.name;
  }
}

TEST(PortalPaste, SaysWhyWhereItCannotPaste) {
  const struct {
    std::vector<std::string> flags;
    milliseconds answer_limit;
    std::string create_error;  // set: nothing is asked of the desktop
    std::string line;          // said once on standard error
    std::string why;           // the user's reason, for every paste
  } cases[] = {
      {{"--decline"}, seconds(5), "", "declined", "не разрешено управление клавиатурой"},
      // Allowed, then stopped from the desktop: said as well.
      {{"--end-after-start"}, seconds(5), "", "ended the remote-input session", "завершил"},
      {{"--refuse-clipboard"}, seconds(5), "", "did not allow the clipboard", "буфер"},
      {{"--silent"}, milliseconds(300), "", "did not answer CreateSession", "не ответил"},
      {{"--no-clipboard"}, seconds(5), "no clipboard access", "", ""},
      {{"--no-keyboard"}, seconds(5), "no remote keyboard", "", ""},
  };
  for (const auto& c : cases) {
    const std::string label = joined(c.flags);
    StandIn portal(c.flags);
    portal.copy("earlier text");
    auto made = make("", c.answer_limit);
    if (!c.create_error.empty()) {
      EXPECT_FALSE(made->paste) << label;
      EXPECT_TRUE(contains(made->error, c.create_error)) << label << ": " << made->error;
      EXPECT_EQ(joined(portal.calls()), "") << label;
      continue;
    }
    ASSERT_TRUE(made->paste) << label;
    ASSERT_TRUE(test::run_loop_until(
        [&] { return !made->told.empty() && !made->told.back().first; }, seconds(10)))
        << label;
    test::run_loop_for(milliseconds(100));
    const std::size_t said = made->told.size();
    EXPECT_TRUE(contains(made->told.back().second, c.line))
        << label << ": " << made->told.back().second;
    const auto blocker = made->paste->landing_blocker();
    ASSERT_TRUE(blocker) << label;
    EXPECT_TRUE(contains(*blocker, c.why)) << label << ": " << *blocker;
    auto outcome = paste(*made, "text");
    ASSERT_TRUE(outcome && !outcome->has_value()) << label;
    EXPECT_EQ(outcome->error(), *blocker) << label;
    EXPECT_EQ(made->told.size(), said) << label;
    // Neither a key nor the clipboard was touched.
    const std::string calls = joined(portal.calls());
    EXPECT_FALSE(contains(calls, "Keysym") || contains(calls, "SetSelection")) << calls;
    EXPECT_EQ(portal.clipboard("text/plain;charset=utf-8"), "earlier text") << label;
  }
}

TEST(PortalPaste, APasteWaitsForTheDesktopOnlySoLong) {
  const struct {
    std::vector<std::string> flags;
    milliseconds start_wait;
    bool pasted;
  } cases[] = {
      // The desktop answers within the wait: the paste goes through.
      {{"--slow-start=800"}, seconds(5), true},
      // The dialog is still open when the wait ends: the text is kept with the reason.
      {{"--silent-start"}, milliseconds(300), false},
  };
  for (const auto& c : cases) {
    const std::string label = joined(c.flags);
    StandIn portal(c.flags);
    auto made = make("", seconds(5), c.start_wait);
    ASSERT_TRUE(made->paste) << made->error;
    ASSERT_TRUE(test::run_loop_until([&] { return contains(joined(portal.calls()), "Start"); },
                                     seconds(10)));
    // Starting is not a reason to keep the text: the paste waits instead.
    EXPECT_EQ(made->paste->landing_blocker(), std::nullopt) << label;
    auto outcome = paste(*made, "text");
    ASSERT_TRUE(outcome) << label;
    EXPECT_EQ(outcome->has_value(), c.pasted) << label;
    if (!c.pasted) {
      EXPECT_TRUE(contains(outcome->error(), "ещё не разрешил")) << outcome->error();
      EXPECT_FALSE(contains(joined(portal.calls()), "Keysym")) << label;
    } else {
      portal.wait_for_call(kChordEnd);
      EXPECT_EQ(portal.calls_from("Keysym"), kCtrlV) << label;
    }
  }
}

TEST(PortalPaste, AsksTheDesktopWhenTheUserIsReadyOrAtTheFirstPaste) {
  StandIn portal({});
  {
    auto made = make("", seconds(5), seconds(5), false);
    ASSERT_TRUE(made->paste) << made->error;
    test::run_loop_for(milliseconds(300));
    EXPECT_EQ(joined(portal.calls()), "") << "nothing asked before the user is ready";
    made->paste->get_ready();
    made->paste->get_ready();
    ASSERT_TRUE(told(*made));
    EXPECT_EQ(joined(portal.calls()),
              "CreateSession SelectDevices(types=1,persist=2) RequestClipboard Start(dialog)");
  }
  test::run_loop_until([&] { return portal.calls().back() == "Close"; }, seconds(5));
  const std::size_t before = portal.calls().size();
  auto made = make("", seconds(5), seconds(5), false);
  auto outcome = paste(*made, "text");
  ASSERT_TRUE(outcome && outcome->has_value());
  portal.wait_for_call(kChordEnd);
  auto calls = portal.calls();
  EXPECT_EQ(calls.at(before), "CreateSession") << "the first paste asks";
}

TEST(PortalPaste, SaysWhileTheDesktopsDialogWaitsForTheUser) {
  StandIn portal({"--slow-start=1500"});
  auto made = make();
  ASSERT_TRUE(told(*made));
  EXPECT_EQ(made->dialog, (std::vector<bool>{true, false}));
  // The token spares the dialog: nothing to say.
  auto again = make(made->tokens.at(0));
  made.reset();
  ASSERT_TRUE(test::run_loop_until([&] { return again->told.size() == 1; }, seconds(10)));
  EXPECT_EQ(again->dialog, std::vector<bool>{}) << "restored at once";
}

// GNOME's clipboard manager reads every new selection at once; the restore waits for the
// application the chord went to, and never cuts its transfer short.
TEST(PortalPaste, TheRestoreWaitsForTheApplicationsReadNotTheCompositors) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::size_t length;  // the target reads as --paste-target says, after the chord's V
  } cases[] = {
      {"a read after the usual restore time", {"--paste-target=600"}, 40},
      // The compositor's own read comes after the chord's first key: it is still not the target's.
      {"a late compositor", {"--paste-target=600", "--late-compositor"}, 40},
      // Written 16 KiB at a time: the transfer outlasts the usual restore time.
      {"a slow reader of a long text", {"--paste-target=100", "--slow-reader"}, 600 * 1024},
  };
  for (const auto& c : cases) {
    StandIn portal(c.flags);
    portal.copy("earlier text");
    auto made = make();
    ASSERT_TRUE(told(*made)) << c.name;
    std::string text(c.length, 'x');
    text.replace(0, 6, "начало");
    auto outcome = paste(*made, text);
    ASSERT_TRUE(outcome && outcome->has_value()) << c.name;
    portal.wait_for_call(kChordEnd);
    EXPECT_TRUE(test::run_loop_until([&] { return portal.compositor_reads() >= 1; }, seconds(5)))
        << c.name << ": the compositor reads every new selection";
    const auto reads = portal.app_reads(2);
    const std::string read = reads.size() == 2 ? reads[1] : std::string();
    EXPECT_TRUE(read == text) << c.name << ": the application read " << read.substr(0, 40)
                              << "; calls: " << portal.calls_from(kChordStart).substr(0, 300);
    ASSERT_TRUE(test::run_loop_until(
        [&] { return contains(portal.calls_from(kChordStart), "SetSelection"); }, seconds(10)))
        << c.name;
    EXPECT_EQ(portal.clipboard("text/plain;charset=utf-8"), "earlier text") << c.name;
  }
}

// A transfer asked for just before our next selection replaces the one it asks for has been
// cancelled by the desktop: it is not answered.
TEST(PortalPaste, ATransferOfTheSelectionBeingReplacedIsLeftAlone) {
  StandIn portal({"--read-before-set", "--paste-target=0"});
  portal.copy("earlier text");
  auto made = make();
  ASSERT_TRUE(told(*made));
  const auto selections = [&] {
    const auto all = portal.calls();
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& c) { return c.rfind("SetSelection", 0) == 0; });
  };
  long set = 0;
  std::size_t reads = 0;
  for (const char* text : {"первый", "второй"}) {
    auto outcome = paste(*made, text);
    ASSERT_TRUE(outcome && outcome->has_value()) << text;
    portal.wait_for_call(kChordEnd);
    reads += 2;  // the hint, then the text
    const auto read = portal.app_reads(reads);
    EXPECT_EQ(read.size() == reads ? read.back() : std::string(), text);
    set += 2;  // the text, then the earlier text back
    ASSERT_TRUE(test::run_loop_until([&] { return selections() == set; }, seconds(10))) << text;
    EXPECT_EQ(portal.clipboard("text/plain;charset=utf-8"), "earlier text") << text;
  }
  EXPECT_FALSE(contains(joined(portal.calls()), "SelectionWrite(cancelled)"))
      << joined(portal.calls());
}

}  // namespace
}  // namespace dorvex::inject

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
