// The WebView2 runtime search as Microsoft documents it, over plain facts: channels in their
// order (or reversed), per machine before per user, the first usable registration winning, and
// the administrator's pins by environment and policy.
#include "host/webview2_lookup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace dorvex::webview2_lookup {
namespace {

// The DLL below a runtime folder, for the architecture the test is built for.
const std::string kDll = "\\" + std::string(kRuntimeDll);

// A registration whose DLL is there unless `present` is false.
struct Reg {
  Channel channel;
  Scope scope;
  // The runtime's version folder, whose last part is the version, as in "120.0.2210.91"; a
  // trailing backslash is allowed.
  std::string folder;
  // Last and defaulted, so rows name it only for a registration whose DLL is missing.
  bool present = true;
};

// A computer described as plain data, which facts() turns into the input of plan(), so the search
// runs without a registry or real files. The test rows fill the members by position, so their
// order must not change; the defaults let a row stop early.
struct Machine {
  std::vector<Reg> registrations{};
  std::map<std::string, std::string, std::less<>> environment{};
  std::vector<PolicyValue> policies{};
  // Full paths of files that exist beyond the registered DLLs. A pinned folder holds a runtime
  // only if its DLL is listed here.
  std::vector<std::string> other_files{};
  std::string app_id{};

  // Builds the facts as independent copies, so the result stays usable after a temporary Machine
  // is gone.
  Facts facts() const {
    Facts facts;
    // Relative pins are read from this folder, and program-specific policies are matched against
    // the name below it.
    facts.exe_folder = "C:\\Users\\u\\AppData\\Local\\Programs\\Dorvex";
    facts.exe_name = "dorvex.exe";
    facts.app_id = app_id;
    facts.environment = environment;
    facts.policies = policies;
    std::set<std::string> files(other_files.begin(), other_files.end());
    for (const Reg& r : registrations) {
      // Reported even when its DLL is absent; that mismatch is what makes a runtime count as
      // damaged. The folder is passed on exactly as written, so plan() itself has to cope with a
      // trailing backslash.
      facts.registrations.push_back({r.channel, r.scope, r.folder});
      std::string folder = r.folder;
      // kDll begins with a backslash, so "125.0.2535.51\" would otherwise give a path with two in
      // a row that no lookup would match.
      if (folder.ends_with('\\')) folder.pop_back();
      if (r.present) files.insert(folder + kDll);
    }
    // The set is copied into the function because the local one ends with this call. The match is
    // exact, including case, so plan() must ask for the path just as it is spelled here.
    facts.file_exists = [files](const std::string& path) { return files.count(path) > 0; };
    return facts;
  }
};

// These prefixes end in a backslash so that a version can be appended directly. Canary and the
// per-user stable runtime lie below the user's profile, in line with the scope their registrations
// use.
const std::string kStable = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\";
const std::string kBeta = "C:\\Program Files (x86)\\Microsoft\\Edge Beta\\Application\\";
const std::string kDev = "C:\\Program Files (x86)\\Microsoft\\Edge Dev\\Application\\";
const std::string kCanary = "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge SxS\\Application\\";
const std::string kUserStable =
    "C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\";

// The DLL the plan starts first, or the failure text.
std::string first(const Machine& machine) {
  // The qualified name is needed: the variable being declared is also called plan and would hide
  // the function in its own initialiser.
  Result<Plan> plan = webview2_lookup::plan(machine.facts());
  // One string carries both outcomes, so a table can expect either a DLL or an exact failure text
  // in the same column.
  if (!plan) return "fail: " + plan.error();
  // Relies on a successful plan having at least one candidate.
  return plan.value().candidates.front().dll;
}

TEST(WebView2Lookup, ChannelsAndScopesInMicrosoftsOrder) {
  struct Case {
    const char* name;
    Machine machine;
    std::string chosen;  // a folder (the DLL below it), or "fail: <text>"
  };
  // Versions rise from stable (120) to canary (123), and the user's stable is newest at 125. A
  // search that simply took the highest version would therefore fail the ordering rows.
  const Reg stable{Channel::stable, Scope::machine, kStable + "120.0.2210.91"};
  const Reg beta{Channel::beta, Scope::machine, kBeta + "121.0.2277.4"};
  const Reg dev{Channel::dev, Scope::machine, kDev + "122.0.2311.0"};
  const Reg canary{Channel::canary, Scope::user, kCanary + "123.0.2334.0"};
  const Reg user_stable{Channel::stable, Scope::user, kUserStable + "125.0.2535.51"};
  const Case cases[] = {
      {"stable alone", {{stable}}, stable.folder},
      {"beta alone", {{beta}}, beta.folder},
      {"dev alone", {{dev}}, dev.folder},
      {"canary alone", {{canary}}, canary.folder},
      {"the most stable channel first", {{canary, dev, beta, stable}}, stable.folder},
      {"beta before dev and canary", {{canary, dev, beta}}, beta.folder},
      {"preference 1 by the environment reverses the order",
       {{stable, beta, dev, canary}, {{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"}}},
       canary.folder},
      {"preference 0 keeps it",
       {{stable, canary}, {{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "0"}}},
       stable.folder},
      {"preference 1 by policy (*) reverses it",
       {{stable, beta}, {}, {{Scope::user, "ReleaseChannelPreference", "*", "1"}}},
       beta.folder},
      {"per machine before per user, even when the user's is newer",
       {{user_stable, stable}},
       stable.folder},
      {"the channel decides before the scope",
       {{Reg{Channel::beta, Scope::machine, kBeta + "121.0.2277.4"}, user_stable}},
       user_stable.folder},
      {"a registration whose DLL is missing is passed over",
       {{Reg{Channel::stable, Scope::machine, kStable + "120.0.2210.91", false}, user_stable}},
       user_stable.folder},
      {"a runtime too old is passed over",
       {{Reg{Channel::stable, Scope::machine, kStable + "88.0.705.81"}, beta}},
       beta.folder},
      {"a trailing backslash in the value",
       {{Reg{Channel::stable, Scope::user, kUserStable + "125.0.2535.51\\"}}},
       user_stable.folder},
      {"nothing registered", {}, "fail: " + not_installed_text()},
      {"only a registration whose DLL is missing",
       {{Reg{Channel::stable, Scope::machine, kStable + "120.0.2210.91", false}}},
       "fail: the Microsoft Edge WebView2 Runtime is damaged (" + kStable + "120.0.2210.91" + kDll +
           " is missing): repair it in Apps & features (Microsoft Edge WebView2 Runtime → Modify → "
           "Repair)"},
      {"only a beta whose folder is not named after a version",
       {{Reg{Channel::beta, Scope::machine, kBeta + "current"}}},
       "fail: the Microsoft Edge Beta is damaged (its folder " + kBeta +
           "current is not named after a version): repair it in Apps & features (Microsoft Edge "
           "Beta → Modify → Repair)"},
      {"only runtimes too old",
       {{Reg{Channel::stable, Scope::machine, kStable + "88.0.705.81"}}},
       "fail: " + too_old_text("88.0.705.81")},
      {"the oldest usable version is enough",
       {{Reg{Channel::stable, Scope::machine, kStable + "89.0.774.44"}}},
       kStable + "89.0.774.44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Success rows name a folder and get the DLL's path added; failure texts are compared as they
    // stand.
    EXPECT_EQ(first(c.machine), c.chosen.starts_with("fail: ") ? c.chosen : c.chosen + kDll);
  }
}

TEST(WebView2Lookup, EveryUsableRegistrationIsACandidateInOrder) {
  // Listed in the reverse of the expected order. Sorting by channel and then scope gives machine
  // stable 120, user stable 125 and dev 122, which is not the order of the version numbers.
  Machine machine{{{Channel::dev, Scope::machine, kDev + "122.0.2311.0"},
                   {Channel::stable, Scope::user, kUserStable + "125.0.2535.51"},
                   {Channel::stable, Scope::machine, kStable + "120.0.2210.91"}}};
  Result<Plan> plan = webview2_lookup::plan(machine.facts());
  ASSERT_TRUE(plan);
  std::vector<std::string> versions;
  for (const Candidate& c : plan.value().candidates) {
    EXPECT_EQ(c.type, RuntimeType::installed);
    versions.push_back(c.version);
  }
  // A registration carries only channel, scope and folder, so these versions must have been read
  // from the folder names.
  EXPECT_EQ(versions, (std::vector<std::string>{"120.0.2210.91", "125.0.2535.51", "122.0.2311.0"}));
}

TEST(WebView2Lookup, PinsByEnvironmentAndPolicy) {
  // This folder's name is not a plain version, yet the rows accept it: the naming rule that makes
  // a registered beta count as damaged does not apply to a pinned folder.
  const std::string fixed =
      "D:\\Runtimes\\Microsoft.WebView2.FixedVersionRuntime.120.0.2210.91.x64";
  const std::string exe_relative = "C:\\Users\\u\\AppData\\Local\\Programs\\Dorvex\\runtime";
  // Registered in every row, so a pin that was overlooked would show up as this runtime being
  // chosen.
  const Reg stable{Channel::stable, Scope::machine, kStable + "120.0.2210.91"};
  // Fixes the setting to the browser folder; `name` says which program the policy is for: an
  // executable's name, an app id, or "*" for all.
  auto policy = [](Scope scope, const char* name, std::string value) {
    return PolicyValue{scope, "BrowserExecutableFolder", name, std::move(value)};
  };
  struct Case {
    const char* name;
    Machine machine;
    std::string chosen;  // the fixed folder's DLL, or "fail: <text>"
  };
  // A decoy. Rows that use it also list its DLL as existing, so it can lose only by precedence and
  // not because it is unusable.
  const std::string other = "E:\\Other";
  // The environment comes first, then machine policies before user ones, and only within a scope
  // the app id, the executable's name and "*". So a machine-wide "*" beats the user's
  // "dorvex.exe". Names match without regard to case: "DORVEX.EXE" applies to dorvex.exe. A pin
  // that cannot be used ends the search with an error even though the stable runtime is installed.
  const Case cases[] = {
      {"environment, absolute",
       {{stable}, {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed}}, {}, {fixed + kDll}},
       fixed + kDll},
      {"environment, relative to the executable (not the current folder)",
       {{stable}, {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "runtime"}}, {}, {exe_relative + kDll}},
       exe_relative + kDll},
      {"policy by the executable's name",
       {{stable}, {}, {policy(Scope::machine, "dorvex.exe", fixed)}, {fixed + kDll}},
       fixed + kDll},
      {"policy for every program",
       {{stable}, {}, {policy(Scope::user, "*", fixed)}, {fixed + kDll}},
       fixed + kDll},
      {"the app id before the executable's name before *",
       {{stable},
        {},
        {policy(Scope::machine, "*", other), policy(Scope::machine, "dorvex.exe", other),
         policy(Scope::machine, "RU.Dorvex.App", fixed)},
        {fixed + kDll, other + kDll},
        "ru.dorvex.app"},
       fixed + kDll},
      {"the executable's name before *",
       {{stable},
        {},
        {policy(Scope::machine, "*", other), policy(Scope::machine, "DORVEX.EXE", fixed)},
        {fixed + kDll, other + kDll}},
       fixed + kDll},
      {"per machine before per user",
       {{stable},
        {},
        {policy(Scope::user, "dorvex.exe", other), policy(Scope::machine, "*", fixed)},
        {fixed + kDll, other + kDll}},
       fixed + kDll},
      {"the environment before any policy",
       {{stable},
        {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed}},
        {policy(Scope::machine, "dorvex.exe", other)},
        {fixed + kDll, other + kDll}},
       fixed + kDll},
      {"another program's policy is not ours",
       {{stable}, {}, {policy(Scope::machine, "other.exe", fixed)}, {fixed + kDll}},
       stable.folder + kDll},
      {"a pinned folder without the runtime fails (no fallback to the installed one)",
       {{stable}, {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed}}},
       "fail: the WebView2 runtime folder " + fixed +
           " named by the environment variable WEBVIEW2_BROWSER_EXECUTABLE_FOLDER has no " +
           kDll.substr(1) +
           ": name a fixed-version WebView2 runtime's folder or remove the setting"},
      {"Edge's own folder is refused",
       {{stable},
        {},
        {policy(Scope::machine, "*",
                "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\120.0.2210.91")},
        {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\120.0.2210.91" + kDll}},
       "fail: the policy "
       "HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder "
       "\"*\" names Microsoft Edge's own folder (C:\\Program Files "
       "(x86)\\Microsoft\\Edge\\Application\\120.0.2210.91), which WebView2 does not run from: "
       "name "
       "a fixed-version WebView2 runtime's folder or remove the setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Plan> plan = webview2_lookup::plan(c.machine.facts());
    if (c.chosen.starts_with("fail: ")) {
      // An unexpected success is turned into text as well, so the failure message shows which DLL
      // was chosen.
      EXPECT_EQ(plan ? "chose " + plan.value().candidates.front().dll : "fail: " + plan.error(),
                c.chosen);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    // A pin leaves no second candidate to fall back on. The row with another program's policy also
    // has one, because only one runtime is registered.
    ASSERT_EQ(plan.value().candidates.size(), 1u);
    EXPECT_EQ(plan.value().candidates.front().dll, c.chosen);
    // Only the row whose policy names another program expects the registered DLL; each other
    // success comes from a pin and must be marked as a fixed version.
    const bool pinned_folder = c.chosen != stable.folder + kDll;
    EXPECT_EQ(plan.value().candidates.front().type,
              pinned_folder ? RuntimeType::fixed_version : RuntimeType::installed);
  }
}

TEST(WebView2Lookup, TheProfileAndArgumentsPins) {
  const Reg stable{Channel::stable, Scope::user, kUserStable + "125.0.2535.51"};
  {
    SCOPED_TRACE("none: the client's own profile, no arguments");
    Result<Plan> plan = webview2_lookup::plan(Machine{{stable}}.facts());
    ASSERT_TRUE(plan);
    // No value means that nothing was pinned, which a caller can tell apart from a folder that was
    // named.
    EXPECT_FALSE(plan.value().user_data_folder);
    EXPECT_EQ(plan.value().additional_arguments, "");
  }
  {
    SCOPED_TRACE("by environment, a relative folder read from the executable's");
    // The relative "data" becomes the executable's folder plus "\data", the same rule as for a
    // relative browser folder, while the arguments pass through unchanged.
    Machine machine{{stable},
                    {{"WEBVIEW2_USER_DATA_FOLDER", "data"},
                     {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--disable-gpu"}}};
    Result<Plan> plan = webview2_lookup::plan(machine.facts());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan.value().user_data_folder,
              "C:\\Users\\u\\AppData\\Local\\Programs\\Dorvex\\data");
    EXPECT_EQ(plan.value().additional_arguments, "--disable-gpu");
  }
  {
    SCOPED_TRACE("by policy");
    // The empty braces hold the environment's place so that the next list lands in the policies.
    // The two settings are looked up separately: one is found under the user's scope by executable
    // name, the other machine-wide under "*".
    Machine machine{{stable},
                    {},
                    {{Scope::user, "UserDataFolder", "dorvex.exe", "D:\\Profiles\\Dorvex"},
                     {Scope::machine, "AdditionalBrowserArguments", "*", "--lang=ru"}}};
    Result<Plan> plan = webview2_lookup::plan(machine.facts());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan.value().user_data_folder, "D:\\Profiles\\Dorvex");
    EXPECT_EQ(plan.value().additional_arguments, "--lang=ru");
  }
}

TEST(WebView2Lookup, Versions) {
  // Exactly four numeric parts, kept in order, so that comparing the vectors compares the versions
  // part by part.
  EXPECT_EQ(parse_version("120.0.2210.91"), (std::vector<unsigned long>{120, 0, 2210, 91}));
  // Covers too few and too many parts, a letter, an empty part, a trailing space and a minus sign.
  // The last matters because the parts are unsigned, and a converted -1 would otherwise become a
  // huge version number.
  for (const char* bad : {"", "120", "120.0.2210", "120.0.2210.91.1", "120.0.x.91", "1..2.3",
                          "120.0.2210.91 ", "-1.0.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // Compared as numbers, not as text.
  EXPECT_LT(*parse_version("89.0.774.44"), *parse_version("100.0.0.0"));
}

}  // namespace
}  // namespace dorvex::webview2_lookup
