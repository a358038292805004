#pragma once
// Which WebView2 runtime to start, as Microsoft documents its loader's search: the
// administrator's pins (environment, then policy) first; otherwise the release channels in their
// order (the WebView2 Runtime, then Edge Beta, Dev and Canary, or the reverse when the channel
// preference is 1), each per machine and then per user, the first usable registration winning. A
// plain function of what the registry, the environment and the file system say, so that the
// order is tested without Windows; the Windows code only reads the facts and loads the DLL.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvex::webview2_lookup {

enum class Channel { stable, beta, dev, canary };
enum class Scope { machine, user };

struct ChannelInfo {
  Channel channel;
  std::string_view name;
  // EdgeUpdate's product id, whose ClientState key holds the channel's folder (EBWebView).
  std::string_view product_id;
};
// In the default search order, most stable first.
inline constexpr ChannelInfo kChannels[] = {
    {Channel::stable, "WebView2 Runtime", "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {Channel::beta, "Edge Beta", "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {Channel::dev, "Edge Dev", "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {Channel::canary, "Edge Canary", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
};

// The settings an administrator may pin: the environment variable is WEBVIEW2_<variable>, the
// policy a value under Software\Policies\Microsoft\Edge\WebView2\<policy> in HKLM or HKCU.
struct Setting {
  std::string_view variable;
  std::string_view policy;
};
inline constexpr Setting kBrowserFolder{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                                        "BrowserExecutableFolder"};
inline constexpr Setting kUserDataFolder{"WEBVIEW2_USER_DATA_FOLDER", "UserDataFolder"};
inline constexpr Setting kChannelPreference{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
                                            "ReleaseChannelPreference"};
inline constexpr Setting kAdditionalArguments{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                                              "AdditionalBrowserArguments"};
inline constexpr Setting kSettings[] = {kBrowserFolder, kUserDataFolder, kChannelPreference,
                                        kAdditionalArguments};

// One policy value: under the setting's key, named by the application's user model id, the
// executable's file name or "*".
struct PolicyValue {
  Scope scope;
  std::string policy;
  std::string name;
  std::string value;
};

// A channel's EBWebView value: the folder of its installed version, named after the version.
struct Registration {
  Channel channel;
  Scope scope;
  std::string folder;
};

struct Facts {
  std::string exe_folder;  // without a trailing backslash
  std::string exe_name;    // dorvex.exe
  std::string app_id;      // the process's explicit user model id, or empty
  std::map<std::string, std::string, std::less<>> environment;  // the WEBVIEW2_* variables set
  std::vector<PolicyValue> policies;
  std::vector<Registration> registrations;  // as read: per machine in the 32-bit view, per user
  std::function<bool(const std::string& path)> file_exists;
};

inline constexpr std::string_view kMinimumVersion = "89.0.774.44";
// Below a runtime's folder, for the architecture this program is built for.
#if defined(__aarch64__)
inline constexpr std::string_view kRuntimeDll = "EBWebView\\arm64\\EmbeddedBrowserWebView.dll";
#elif defined(__i386__)
inline constexpr std::string_view kRuntimeDll = "EBWebView\\x86\\EmbeddedBrowserWebView.dll";
#else
inline constexpr std::string_view kRuntimeDll = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
#endif
inline constexpr std::string_view kDownload =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// The runtime's kind as its entry point takes it.
enum class RuntimeType { installed = 0, fixed_version = 1 };

struct Candidate {
  std::string dll;
  RuntimeType type = RuntimeType::installed;
  Channel channel = Channel::stable;  // for an installed one
  std::string version;                // empty for a fixed-version folder
};

struct Plan {
  std::vector<Candidate> candidates;            // the order to try them in; never empty
  std::optional<std::string> user_data_folder;  // a pin that replaces the profile's folder
  std::string additional_arguments;             // a pin's, else empty
};

// A pinned setting's value and where it came from, for the texts: environment first, then the
// policies per machine before per user, each by app id, executable name, then "*".
struct Pinned {
  std::string value;
  std::string source;
};
std::optional<Pinned> pinned(const Facts& facts, const Setting& setting);

// What to start, or the text that says what is missing and what to do.
Result<Plan> plan(const Facts& facts);

// Four dot-separated numbers, compared as numbers; none for anything else.
std::optional<std::vector<unsigned long>> parse_version(std::string_view text);

// The texts, also for what only loading the DLL finds out (`why` says what).
std::string not_installed_text();
std::string too_old_text(std::string_view version);
std::string damaged_text(const Candidate& candidate, const std::string& why);

}  // namespace dorvex::webview2_lookup
