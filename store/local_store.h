#pragma once
// The client's own settings and dictation history, kept in its profile folder by the host (not in
// page storage). Every change is on the disk when the call returns; a file that cannot be read is
// moved aside and its defaults used. Safe to call from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/file_access.h"
#include "text/own_words.h"

namespace dorvex::store {

enum class HotkeyMode { hold, toggle };
enum class AfterDictation { paste, copy };

inline constexpr std::string_view kDefaultHotkey = "Ctrl+Win";

struct Settings {
  bool keep_history = true;
  bool sounds = false;
  std::string microphone{};            // the chosen input's device id; empty: the system's default
  std::string hotkey{kDefaultHotkey};  // key names joined by "+"
  HotkeyMode hotkey_mode = HotkeyMode::hold;
  AfterDictation after_dictation = AfterDictation::paste;
  bool restore_clipboard = true;  // after a paste, the clipboard's earlier text comes back
  std::vector<text::OwnWord> own_words{};
  bool operator==(const Settings&) const = default;
};

// What a settings value must also pass beyond its type: why a chord cannot be used, or nullopt.
struct SettingsCheck {
  std::function<std::optional<std::string>(const std::string& hotkey)> hotkey;
};

// The settings file as read: what the client uses, and what it must not lose when it writes the
// file again (members it does not know, values it could not use), and a line for each value
// ignored.
struct SettingsFile {
  Settings settings;
  std::string object;                 // the file's JSON object as it was read; empty: none
  std::vector<std::string> unusable;  // members whose value was ignored for its default
  std::vector<std::string> ignored;   // one line each, for standard error
};

struct HistoryEntry {
  std::uint64_t id = 0;
  std::int64_t time_ms = 0;  // since the Unix epoch
  std::string text;
  bool pasted = false;
  // No connection carried the dictation to its end: its audio is kept until the service has
  // heard it, and `text` holds what was recognised before that.
  bool waiting = false;
  std::uint64_t audio_bytes = 0;
  bool operator==(const HistoryEntry&) const = default;
};

inline constexpr std::size_t kHistoryLimit = 200;
// All the audio kept for waiting entries: about 100 minutes of dictation.
inline constexpr std::uint64_t kKeptAudioLimit = 200ull << 20;

// The files' forms. The settings: members a client does not know are kept (a newer client may
// add some, an administrator may write notes); a value it cannot use (wrong type, unknown choice,
// a chord the check refuses, an own word over its limits) is ignored with a line and its default
// used; only text that is not a JSON object fails. Written again, the file keeps every member
// and unusable value of `read` that the new settings did not change. The history: unknown
// members are ignored; a member of the wrong type, or text that is not JSON, fails with a text.
std::string settings_json(const Settings& settings, const SettingsFile& read = {});
Result<SettingsFile> read_settings(std::string_view json, const SettingsCheck& check = {});
std::string history_json(const std::vector<HistoryEntry>& newest_first);
Result<std::vector<HistoryEntry>> parse_history(std::string_view json);

class LocalStore {
 public:
  using Log = std::function<void(const std::string& line)>;

  // Opens the store in `folder`, made readable by the user alone. Never fails: a folder that
  // cannot be made, or a file that cannot be read, costs one line on `log` and leaves defaults
  // (an unreadable file is first moved aside, so nothing of it is lost).
  LocalStore(FileAccess& files, std::string folder, Log log, SettingsCheck check = {},
             std::uint64_t kept_audio_limit = kKeptAudioLimit);

  Settings settings() const;
  // Keeps `settings`; with keep_history off, what history holds is deleted.
  Status set_settings(const Settings& settings);

  // Newest first.
  std::vector<HistoryEntry> history() const;
  // A dictation's final text. An empty text is not kept. With history on it becomes the newest
  // entry (the oldest beyond kHistoryLimit go); with it off, a text that was not pasted is kept in
  // memory only, until the next dictation, and a pasted one not at all. Answers the entry kept.
  Result<std::optional<HistoryEntry>> add(const std::string& text, bool pasted,
                                          std::int64_t time_ms);
  // A dictation no connection carried: the text recognised so far (may be empty) and its audio,
  // kept as a waiting entry until heard() or remove(). With history on, the audio is on the disk
  // before the entry names it; with it off, both wait in memory until the store goes. While all
  // kept audio passes the limit the oldest waiting entries go, one line on `log` each.
  Result<HistoryEntry> keep_unheard(const std::string& text, std::string audio,
                                    std::int64_t time_ms);
  // Waiting entries, oldest first.
  std::vector<HistoryEntry> waiting() const;
  // A waiting entry's audio. Audio that has gone from the disk fails, and the entry stops
  // waiting (it keeps its text; without one it goes).
  Result<std::string> kept_audio(std::uint64_t id);
  // The service's final text for a waiting entry: it replaces the entry's, and the audio goes.
  // An empty text removes the entry. Answers the entry, or nullopt when it is gone.
  Result<std::optional<HistoryEntry>> heard(std::uint64_t id, const std::string& text);
  // Deletes one entry and its audio; an unknown id is no failure.
  Status remove(std::uint64_t id);
  Status clear();

 private:
  std::string path(std::string_view name) const { return folder_ + "/" + std::string(name); }
  template <typename T, typename Parse>
  T load(std::string_view name, Parse parse, T fallback);
  Status save_history();
  std::string audio_path(const HistoryEntry& entry) const;
  // The entry's audio off the disk or out of memory; failures go to the log only.
  void drop_audio(const HistoryEntry& entry);
  std::uint64_t kept_audio_bytes() const;

  FileAccess& files_;
  std::string folder_;
  Log log_;
  mutable std::mutex mutex_;
  Settings settings_;
  SettingsFile settings_file_;  // what the file holds, for the next write
  std::vector<HistoryEntry> history_;
  // With history off: the last text that could not be pasted, until the next dictation.
  std::optional<HistoryEntry> unsaved_;
  // With history off: waiting entries' audio, by id; history_ then holds those entries alone.
  std::map<std::uint64_t, std::string> unsaved_audio_;
  std::uint64_t next_id_ = 1;
  std::uint64_t kept_audio_limit_;
};

}  // namespace dorvex::store
