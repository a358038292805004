/*
 * Works out which WebView2 runtimes are worth trying, and in what order, from facts the caller has
 * gathered. A folder pinned by the environment or a policy is the sole candidate; otherwise the
 * registered runtimes are filtered by version and by whether their DLL exists. Once there is a
 * candidate, the pinned user data folder and extra arguments are added to the plan. When nothing
 * is usable, the result is a text telling the user what to mend.
 */
#include "host/webview2_lookup.h"

#include <algorithm>
#include <cctype>

namespace dorvex::webview2_lookup {
namespace {

// std::tolower is undefined for negative values, so each byte goes through unsigned char first.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(std::string(a)) == lower(std::string(b));
}

// Backslashes only, no trailing one (a drive's root keeps its own).
std::string normalised(std::string path) {
  // "C:/Runtime//" becomes "C:\Runtime", while "C:\" has just three characters and keeps its
  // backslash.
  std::replace(path.begin(), path.end(), '/', '\\');
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// Goes by the first two characters: a colon in second place, as in a drive path, or a doubled
// slash, as in a network share.
bool is_absolute(std::string_view path) {
  return (path.size() >= 2 && path[1] == ':') || path.starts_with("\\\\") || path.starts_with("//");
}

// The loader reads relative folders as relative to the executable, not to the current folder.
std::string resolved(const Facts& facts, const std::string& path) {
  const std::string folder = normalised(path);
  if (is_absolute(folder)) return folder;
  // With the executable in "C:\App", the setting "runtime/" gives "C:\App\runtime".
  return normalised(facts.exe_folder + "\\" + folder);
}

std::string_view product_of(Channel channel) {
  switch (channel) {
    case Channel::beta: return "Microsoft Edge Beta";
    case Channel::dev: return "Microsoft Edge Dev";
    case Channel::canary: return "Microsoft Edge Canary";
    default: return "Microsoft Edge WebView2 Runtime";
  }
}

std::string install_advice() {
  return "install the Evergreen WebView2 Runtime from " + std::string(kDownload);
}

// The Evergreen installer refuses to run over a registered runtime: only the repair mends one.
std::string damaged_text(Channel channel, const std::string& why) {
  const std::string product(product_of(channel));
  return "the " + product + " is damaged (" + why + "): repair it in Apps & features (" + product +
         " → Modify → Repair)";
}

std::string policy_source(const PolicyValue& value) {
  return std::string(value.scope == Scope::machine ? "HKLM" : "HKCU") +
         "\\Software\\Policies\\Microsoft\\Edge\\WebView2\\" + value.policy + " \"" + value.name +
         "\"";
}

// A pinned folder has no fallback: if it is unusable the plan fails and names the setting, even
// where an installed runtime exists. The backslash added before the search lets a folder that
// itself ends in "\Edge\Application" match too.
Result<Plan> fixed_version(const Facts& facts, const Pinned& pin) {
  const std::string folder = resolved(facts, pin.value);
  // Edge's own browser folder is not a WebView2 runtime; Microsoft's loader refuses it too.
  if (lower(folder + "\\").find("\\edge\\application\\") != std::string::npos)
    return fail(pin.source + " names Microsoft Edge's own folder (" + folder +
                "), which WebView2 does not run from: name a fixed-version WebView2 runtime's "
                "folder or remove the setting");
  const std::string dll = folder + "\\" + std::string(kRuntimeDll);
  // Without a file_exists callback the DLL counts as missing.
  if (!facts.file_exists || !facts.file_exists(dll))
    return fail("the WebView2 runtime folder " + folder + " named by " + pin.source + " has no " +
                std::string(kRuntimeDll) +
                ": name a fixed-version WebView2 runtime's folder or "
                "remove the setting");
  Plan plan;
  // The version stays empty because none is read or checked for a pinned folder. The channel is
  // only a filler: damaged_text looks at it for installed candidates alone.
  plan.candidates.push_back({dll, RuntimeType::fixed_version, Channel::stable, {}});
  return plan;
}

Result<Plan> installed(const Facts& facts, bool least_stable_first) {
  std::vector<Channel> order;
  for (const ChannelInfo& info : kChannels) order.push_back(info.channel);
  if (least_stable_first) std::reverse(order.begin(), order.end());

  // Dereferenced unchecked, so kMinimumVersion must be a version parse_version accepts: four
  // numeric parts.
  const std::vector<unsigned long> minimum = *parse_version(kMinimumVersion);
  Plan plan;
  // Only the first problem of each kind is kept, and it is reported only if no candidate is found.
  std::optional<std::string> damaged;
  std::optional<std::string> too_old;
  // The nesting sets the rank: channel first, then machine before user, then the order of the
  // registrations.
  for (Channel channel : order) {
    for (Scope scope : {Scope::machine, Scope::user}) {
      for (const Registration& r : facts.registrations) {
        if (r.channel != channel || r.scope != scope || r.folder.empty()) continue;
        const std::string folder = normalised(r.folder);
        // The version is the folder's last part: "C:\X\120.0.2210.55" gives "120.0.2210.55".
        // Without a backslash, npos + 1 wraps to 0 and the whole text is taken.
        const std::string version = folder.substr(folder.find_last_of('\\') + 1);
        const std::optional<std::vector<unsigned long>> numbers = parse_version(version);
        const std::string dll = folder + "\\" + std::string(kRuntimeDll);
        if (!numbers) {
          if (!damaged)
            damaged =
                damaged_text(channel, "its folder " + folder + " is not named after a version");
        } else if (*numbers < minimum) {
          if (!too_old) too_old = too_old_text(version);
        } else if (!facts.file_exists || !facts.file_exists(dll)) {
          if (!damaged) damaged = damaged_text(channel, dll + " is missing");
        } else {
          plan.candidates.push_back({dll, RuntimeType::installed, channel, version});
        }
      }
    }
  }
  // One usable runtime is enough, and damaged or old ones beside it go unmentioned. Otherwise
  // damage is reported ahead of age.
  if (!plan.candidates.empty()) return plan;
  if (damaged) return fail(*damaged);
  if (too_old) return fail(*too_old);
  return fail(not_installed_text());
}

}  // namespace

// The first non-empty value wins, and an empty one counts as not set. The environment comes before
// the policies. Among those, scope outranks name: a machine policy for "*" beats a user policy for
// this very app.
std::optional<Pinned> pinned(const Facts& facts, const Setting& setting) {
  if (auto found = facts.environment.find(setting.variable);
      found != facts.environment.end() && !found->second.empty())
    return Pinned{found->second, "the environment variable " + std::string(setting.variable)};
  for (Scope scope : {Scope::machine, Scope::user}) {
    for (const std::string& name : {facts.app_id, facts.exe_name, std::string("*")}) {
      // An unknown app id or executable name would otherwise match a policy whose name is empty.
      if (name.empty()) continue;
      for (const PolicyValue& value : facts.policies) {
        if (value.scope == scope && same_name(value.policy, setting.policy) &&
            same_name(value.name, name) && !value.value.empty())
          return Pinned{value.value, "the policy " + policy_source(value)};
      }
    }
  }
  return std::nullopt;
}

Result<Plan> plan(const Facts& facts) {
  Result<Plan> found = [&]() -> Result<Plan> {
    if (std::optional<Pinned> folder = pinned(facts, kBrowserFolder))
      return fixed_version(facts, *folder);
    const std::optional<Pinned> preference = pinned(facts, kChannelPreference);
    // Only the exact value "1" turns the channel order round; any other text leaves it as it is.
    return installed(facts, preference && preference->value == "1");
  }();
  // The remaining settings belong to a plan, so a failure goes back before they are read.
  if (!found) return found;
  if (std::optional<Pinned> folder = pinned(facts, kUserDataFolder))
    found.value().user_data_folder = resolved(facts, folder->value);
  // Passed on as written, unlike the user data folder, which is resolved as a path.
  if (std::optional<Pinned> arguments = pinned(facts, kAdditionalArguments))
    found.value().additional_arguments = arguments->value;
  return found;
}

std::optional<std::vector<unsigned long>> parse_version(std::string_view text) {
  std::vector<unsigned long> numbers;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = text.find('.', at);
    const std::string_view part =
        text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // Nine digits reach at most 999999999, which fits a 32-bit unsigned long, so the sum below
    // cannot overflow.
    if (part.empty() || part.size() > 9) return std::nullopt;
    unsigned long number = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    numbers.push_back(number);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (numbers.size() != 4) return std::nullopt;
  return numbers;
}

std::string not_installed_text() {
  return "the Microsoft Edge WebView2 Runtime is not installed: " + install_advice();
}

std::string too_old_text(std::string_view version) {
  return "the Microsoft Edge WebView2 Runtime " + std::string(version) +
         " is too old (Dorvex needs " + std::string(kMinimumVersion) +
         " or newer): " + install_advice();
}

// The repair in Apps & features is advised for installed runtimes only; a fixed-version folder has
// to be replaced by hand.
std::string damaged_text(const Candidate& candidate, const std::string& why) {
  if (candidate.type == RuntimeType::installed) return damaged_text(candidate.channel, why);
  return "the fixed-version WebView2 runtime is damaged (" + why +
         "): replace its folder or remove the setting that names it";
}

}  // namespace dorvex::webview2_lookup
