/*
 * Turns settings and history into JSON and back, and runs the store that holds both in memory and
 * on disk. The constructor fills the store through load(); after that each public method takes
 * mutex_, and a change rewrites the whole file it touches. Audio of waiting entries lives apart
 * from the history list: in files of its own while history is kept, in unsaved_audio_ while it is
 * not, and set_settings() moves it between the two. Audio is written before the list that names it
 * and deleted after the list that no longer does.
 */
#include "store/local_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

namespace dorvex::store {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kHistoryFile = "history.json";

// An absent key answers the fallback, while a present value that cannot be converted fails, null
// included. get() reports that by throwing, so the exception becomes a text that parse_history()
// can return.
template <typename T>
Result<T> member(const Json& object, const char* key, T fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  try {
    return it->template get<T>();
  } catch (const Json::exception&) {
    return fail(std::string("`") + key + "` has the wrong type");
  }
}

}  // namespace

namespace {

constexpr std::pair<HotkeyMode, const char*> kModes[] = {{HotkeyMode::hold, "hold"},
                                                         {HotkeyMode::toggle, "toggle"}};
constexpr std::pair<AfterDictation, const char*> kAfter[] = {{AfterDictation::paste, "paste"},
                                                             {AfterDictation::copy, "copy"}};

// A value missing from the table gets the first name, so the first row has to be a usable choice.
template <typename E, std::size_t N>
const char* name_of(const std::pair<E, const char*> (&names)[N], E value) {
  for (const auto& [e, name] : names)
    if (e == value) return name;
  return names[0].second;
}

Json own_words_json(const std::vector<text::OwnWord>& words) {
  // Starts as an array so that an empty list is written as [] and not null, which own_words()
  // would refuse on the next read.
  Json list = Json::array();
  for (const text::OwnWord& w : words) list.push_back({{"said", w.said}, {"written", w.written}});
  return list;
}

// Every member the client knows, as it writes them.
Json known_members(const Settings& s) {
  // settings_json() and set_settings() compare two of these member by member and look up
  // `unusable` names in them, so the keys must match those read_settings() asks for.
  return Json{{"keep_history", s.keep_history},
              {"sounds", s.sounds},
              {"microphone", s.microphone},
              {"hotkey", s.hotkey},
              {"hotkey_mode", name_of(kModes, s.hotkey_mode)},
              {"after_dictation", name_of(kAfter, s.after_dictation)},
              {"restore_clipboard", s.restore_clipboard},
              {"own_words", own_words_json(s.own_words)}};
}

// Reads one member into `into` when it is usable; otherwise says why in `file.ignored`.
class MemberReader {
 public:
  // Holds references only, so the object and the SettingsFile must outlive the reader. `into`
  // should already hold its default: an absent member, or one refused as a whole, leaves it
  // untouched.
  MemberReader(const Json& object, SettingsFile& file) : object_(object), file_(file) {}

  void flag(const char* key, bool& into) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return wrong(key, *v, "true or false");
    into = v->get<bool>();
  }
  void text(const char* key, std::string& into,
            const std::function<std::optional<std::string>(const std::string&)>& check = {}) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return wrong(key, *v, "a string");
    const std::string value = v->get<std::string>();
    // The check answers what was expected instead, which ends up in the logged line; nullopt
    // accepts the value.
    if (check) {
      if (auto why = check(value)) return wrong(key, *v, *why);
    }
    into = value;
  }
  template <typename E, std::size_t N>
  void choice(const char* key, E& into, const std::pair<E, const char*> (&names)[N]) {
    const Json* v = find(key);
    if (!v) return;
    for (const auto& [e, name] : names) {
      if (v->is_string() && v->get_ref<const std::string&>() == name) {
        into = e;
        return;
      }
    }
    // Reached by unknown names and by values that are not strings. For kModes the text becomes
    // "hold" or "toggle", quotes included.
    std::string expected;
    for (const auto& [e, name] : names)
      expected += (expected.empty() ? "\"" : " or \"") + std::string(name) + "\"";
    wrong(key, *v, expected);
  }
  // Each usable pair is taken; a pair that is not is left out, with a line of its own.
  void own_words(const char* key, std::vector<text::OwnWord>& into) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return wrong(key, *v, "a list of {\"said\", \"written\"}");
    std::vector<text::OwnWord> words;
    bool all = true;
    for (std::size_t k = 0; k < v->size(); ++k) {
      const Json& item = (*v)[k];
      const std::string where = std::string(key) + "[" + std::to_string(k) + "]";
      if (!item.is_object() || !item.contains("said") || !item["said"].is_string() ||
          !item.contains("written") || !item["written"].is_string()) {
        all = false;
        line(where + " is not a {\"said\", \"written\"} pair; left out");
        continue;
      }
      text::OwnWord word{item["said"].get<std::string>(), item["written"].get<std::string>()};
      if (auto why = text::own_word_refusal(word)) {
        all = false;
        line(where + ": " + *why + "; left out");
        continue;
      }
      // Tested after the pair has passed, so refused pairs do not use up the limit. One line
      // covers this pair and all that follow, hence the break.
      if (words.size() == text::kOwnWordsLimit) {
        all = false;
        line(where + " and after: more than " + std::to_string(text::kOwnWordsLimit) +
             " pairs; left out");
        break;
      }
      words.push_back(std::move(word));
    }
    // One refused pair marks the whole member. settings_json() then leaves the original list in
    // the file, refused pairs included, until the user changes their words and the new list
    // replaces it.
    if (!all) file_.unusable.push_back(key);
    into = std::move(words);
  }

 private:
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // The constructor passes this line through path(), which puts the folder in front, so the text
  // must begin with the file's name.
  void line(const std::string& text) { file_.ignored.push_back("settings.json: " + text); }
  void wrong(const char* key, const Json& value, const std::string& expected) {
    std::string shown = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A value over 60 bytes is cut to 57 plus three dots, 60 in all.
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    file_.unusable.push_back(key);
    line("`" + std::string(key) + "` " + shown + " ignored (expected " + expected +
         "); the default is used");
  }

  const Json& object_;
  SettingsFile& file_;
};

}  // namespace

// Lays the known members over the object as it was read, which is how unknown ones survive. With
// "sounds": "yes" in the file, the setting in use is false: saving a new microphone leaves "yes"
// alone, while turning sounds on writes true over it.
std::string settings_json(const Settings& settings, const SettingsFile& read) {
  // With exceptions turned off, text that is not JSON yields a discarded value; is_object()
  // rejects it and an empty object takes its place.
  Json out = read.object.empty() ? Json::object() : Json::parse(read.object, nullptr, false);
  if (!out.is_object()) out = Json::object();
  const Json now = known_members(settings);
  const Json before = known_members(read.settings);
  for (const auto& [key, value] : now.items()) {
    const bool was_unusable =
        std::find(read.unusable.begin(), read.unusable.end(), key) != read.unusable.end();
    // An unusable value stays in the file until the user sets that member.
    if (was_unusable && value == before[key] && out.contains(key)) continue;
    out[key] = value;
  }
  // The replace handler keeps dump() from throwing when a string holds invalid UTF-8.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<SettingsFile> read_settings(std::string_view text, const SettingsCheck& check) {
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return fail("not a JSON object");
  SettingsFile file;
  file.object = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  Settings& s = file.settings;
  MemberReader read(json, file);
  read.flag("keep_history", s.keep_history);
  read.flag("sounds", s.sounds);
  read.text("microphone", s.microphone);
  read.text("hotkey", s.hotkey, [&check](const std::string& chord) -> std::optional<std::string> {
    // An empty chord is refused even when no check is given; without a check, any other string is
    // accepted.
    if (chord.empty()) return "a chord";
    if (check.hotkey) return check.hotkey(chord);
    return std::nullopt;
  });
  read.choice("hotkey_mode", s.hotkey_mode, kModes);
  read.choice("after_dictation", s.after_dictation, kAfter);
  read.flag("restore_clipboard", s.restore_clipboard);
  read.own_words("own_words", s.own_words);
  return file;
}

std::string history_json(const std::vector<HistoryEntry>& entries) {
  Json list = Json::array();
  for (const HistoryEntry& e : entries) {
    Json item{{"id", e.id}, {"time", e.time_ms}, {"text", e.text}, {"pasted", e.pasted}};
    if (e.waiting) {
      item["waiting"] = true;
      item["audio_bytes"] = e.audio_bytes;
    }
    list.push_back(std::move(item));
  }
  return Json{{"entries", list}}.dump(1, ' ', false, Json::error_handler_t::replace);
}

// Stricter than read_settings(): one bad entry fails the whole list, and load() then moves the
// file aside. An id of -1 or 1.5 is refused, since neither is parsed as an unsigned number.
Result<std::vector<HistoryEntry>> parse_history(std::string_view text) {
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("entries") || !json["entries"].is_array())
    return fail("not a history");
  std::vector<HistoryEntry> entries;
  for (const Json& item : json["entries"]) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_number_unsigned() ||
        !item.contains("text") || !item["text"].is_string())
      return fail("an entry without its id or text");
    auto time = member<std::int64_t>(item, "time", 0);
    auto pasted = member(item, "pasted", false);
    auto waiting = member(item, "waiting", false);
    auto audio_bytes = member<std::uint64_t>(item, "audio_bytes", 0);
    if (!time) return fail(time.error());
    if (!pasted) return fail(pasted.error());
    if (!waiting) return fail(waiting.error());
    if (!audio_bytes) return fail(audio_bytes.error());
    entries.push_back({item["id"].get<std::uint64_t>(), time.value(),
                       item["text"].get<std::string>(), pasted.value(), waiting.value(),
                       waiting.value() ? audio_bytes.value() : 0});
  }
  return entries;
}

// No file gives the fallback silently and a parsed file gives its value. A failed read or parse
// moves the file aside before giving the fallback, because the next save would otherwise replace
// its contents.
template <typename T, typename Parse>
T LocalStore::load(std::string_view name, Parse parse, T fallback) {
  const std::string file = path(name);
  auto bytes = files_.read(file);
  if (bytes && !bytes.value()) return fallback;  // a first start
  std::string why = bytes ? std::string() : bytes.error();
  if (bytes) {
    auto parsed = parse(*bytes.value());
    if (parsed) return std::move(parsed.value());
    why = file + ": " + parsed.error();
  }
  auto aside = files_.move_aside(file);
  log_("Local store: " + why + (aside ? "; moved to " + aside.value() : "; " + aside.error()) +
       "; starting from defaults");
  return fallback;
}

LocalStore::LocalStore(FileAccess& files, std::string folder, Log log, SettingsCheck check,
                       std::uint64_t kept_audio_limit)
    : files_(files),
      folder_(std::move(folder)),
      log_(std::move(log)),
      kept_audio_limit_(kept_audio_limit) {
  if (auto made = files_.make_private_folder(folder_); !made) {
    log_("Local store: " + made.error() + "; settings and history are not kept");
    return;
  }
  settings_file_ = load(
      kSettingsFile, [&check](std::string_view text) { return read_settings(text, check); },
      SettingsFile{});
  for (const std::string& line : settings_file_.ignored) log_("Local store: " + path(line));
  settings_file_.ignored.clear();
  settings_ = settings_file_.settings;
  history_ = load(kHistoryFile, parse_history, std::vector<HistoryEntry>{});
  // The list is newest first, so cutting the tail drops the oldest.
  if (history_.size() > kHistoryLimit) history_.resize(kHistoryLimit);
  // New ids start above those loaded: with 7 and 3 in the file the next is 8. An empty history
  // starts again at 1, which is why audio_path() adds the time.
  for (const HistoryEntry& e : history_) next_id_ = std::max(next_id_, e.id + 1);
}

Settings LocalStore::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The settings file is written before anything in memory changes, so a failed write leaves the old
// settings in force. A failure returned further down concerns the history only: by then the new
// settings are saved and in use.
Status LocalStore::set_settings(const Settings& settings) {
  std::lock_guard lock(mutex_);
  const std::string text = settings_json(settings, settings_file_);
  if (auto saved = files_.write_atomically(path(kSettingsFile), text); !saved) return saved;
  // What the file holds now: the members still unusable are those the write left as they were.
  SettingsFile written{settings, text, {}, {}};
  const Json now = known_members(settings);
  const Json before = known_members(settings_file_.settings);
  // Follows the rule in settings_json(): an unchanged member still has its unusable value in the
  // file, so it must stay marked or the next write would replace it.
  for (const std::string& key : settings_file_.unusable)
    if (now[key] == before[key]) written.unusable.push_back(key);
  settings_file_ = std::move(written);
  const bool was_kept = settings_.keep_history;
  settings_ = settings;
  if (was_kept && !settings_.keep_history) {
    // Waiting dictations stay, in memory: their audio is read before the files go.
    std::vector<HistoryEntry> waiting;
    for (const HistoryEntry& e : history_) {
      if (!e.waiting) continue;
      auto audio = files_.read(audio_path(e));
      // An entry whose audio cannot be read is not carried over, so each one that is has its audio
      // in unsaved_audio_.
      if (!audio || !audio.value()) {
        log_("Local store: the audio of entry " + std::to_string(e.id) +
             " is lost: " + (audio ? "no file" : audio.error()));
        continue;
      }
      unsaved_audio_[e.id] = std::move(*audio.value());
      waiting.push_back(e);
    }
    // `dropped` takes the whole old list, including the entries that go on waiting. The file is
    // written empty because those now live in memory alone.
    const std::vector<HistoryEntry> dropped = std::exchange(history_, waiting);
    Status saved = files_.write_atomically(path(kHistoryFile), history_json({}));
    // Removes the files directly: drop_audio() would find the copies just moved into
    // unsaved_audio_ and erase those instead.
    for (const HistoryEntry& e : dropped)
      if (e.waiting) (void)files_.remove(audio_path(e));
    return saved;
  }
  if (!was_kept && settings_.keep_history) {
    // Waiting dictations go to the disk with the history from now on.
    for (const HistoryEntry& e : history_) {
      // history_ holds only waiting entries while history is off, so each one here has audio to
      // write. It goes out before save_history() writes the list that names it.
      if (auto saved = files_.write_atomically(audio_path(e), unsaved_audio_[e.id]); !saved)
        log_("Local store: " + saved.error());
    }
    unsaved_audio_.clear();
    return save_history();
  }
  return {};
}

std::vector<HistoryEntry> LocalStore::history() const {
  std::lock_guard lock(mutex_);
  std::vector<HistoryEntry> entries = history_;
  if (unsaved_) {
    // unsaved_ sits outside history_, and a waiting entry may have come after it: with 6 and 4
    // waiting and 5 unsaved, the sort gives 6, 5, 4.
    entries.push_back(*unsaved_);
    std::sort(entries.begin(), entries.end(),
              [](const HistoryEntry& a, const HistoryEntry& b) { return a.id > b.id; });
  }
  return entries;
}

Result<std::optional<HistoryEntry>> LocalStore::add(const std::string& text, bool pasted,
                                                    std::int64_t time_ms) {
  std::lock_guard lock(mutex_);
  // Comes before the empty check, so even an empty dictation ends the life of the last unsaved
  // text.
  unsaved_.reset();
  if (text.empty()) return std::optional<HistoryEntry>{};
  HistoryEntry entry{next_id_++, time_ms, text, pasted};
  if (!settings_.keep_history) {
    if (!pasted) unsaved_ = entry;
    return pasted ? std::optional<HistoryEntry>{} : std::optional<HistoryEntry>(entry);
  }
  history_.insert(history_.begin(), entry);
  std::vector<HistoryEntry> dropped;
  while (history_.size() > kHistoryLimit) {
    dropped.push_back(history_.back());
    history_.pop_back();
  }
  // If this write fails the caller hears of it, but the new entry stays in history_ and a later
  // save writes it too.
  Status saved = save_history();
  for (const HistoryEntry& e : dropped) drop_audio(e);
  if (!saved) return fail(saved.error());
  return std::optional<HistoryEntry>(entry);
}

Result<HistoryEntry> LocalStore::keep_unheard(const std::string& text, std::string audio,
                                              std::int64_t time_ms) {
  std::lock_guard lock(mutex_);
  // With this refused up front the new entry fits by itself, so the loop below can get under the
  // limit by deleting others.
  if (audio.size() > kept_audio_limit_) return fail("the audio is larger than all that is kept");
  // The size is taken before the audio is moved away. The id is used up even if the write fails,
  // which leaves a gap but no repeat.
  HistoryEntry entry{next_id_++, time_ms, text, false, true, audio.size()};
  // The audio first: an entry on the disk always has its audio there too.
  if (settings_.keep_history) {
    if (auto saved = files_.write_atomically(audio_path(entry), audio); !saved)
      return fail(saved.error());
  } else {
    unsaved_audio_[entry.id] = std::move(audio);
  }
  history_.insert(history_.begin(), entry);
  std::vector<HistoryEntry> dropped;
  while (history_.size() > kHistoryLimit) {
    dropped.push_back(history_.back());
    history_.pop_back();
  }
  // With a limit of 200, waiting entries of 120 and 60 and a new one of 50 make 230; the 120 is
  // the oldest, so it goes and 110 remains. Text-only entries are passed over, as deleting them
  // frees no audio.
  for (std::uint64_t total = kept_audio_bytes(); total > kept_audio_limit_;) {
    auto oldest = std::find_if(history_.rbegin(), history_.rend(), [&](const HistoryEntry& e) {
      return e.waiting && e.id != entry.id;
    });
    if (oldest == history_.rend()) break;
    log_("Kept audio: more than " + std::to_string(kept_audio_limit_) +
         " bytes; the oldest waiting dictation (entry " + std::to_string(oldest->id) +
         ") is deleted");
    total -= oldest->audio_bytes;
    dropped.push_back(*oldest);
    // A reverse iterator's base() points one element past the one it names, so it is advanced
    // first.
    history_.erase(std::next(oldest).base());
  }
  // The entry stays in memory when the list cannot be written: it is retried while the client
  // runs.
  if (settings_.keep_history)
    if (auto saved = save_history(); !saved) log_("Local store: " + saved.error());
  for (const HistoryEntry& e : dropped) drop_audio(e);
  return entry;
}

std::vector<HistoryEntry> LocalStore::waiting() const {
  std::lock_guard lock(mutex_);
  std::vector<HistoryEntry> out;
  for (auto e = history_.rbegin(); e != history_.rend(); ++e)
    if (e->waiting) out.push_back(*e);
  return out;
}

Result<std::string> LocalStore::kept_audio(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto entry = std::find_if(history_.begin(), history_.end(),
                            [id](const HistoryEntry& e) { return e.id == id && e.waiting; });
  if (entry == history_.end()) return fail("Запись не найдена");
  // Returns a copy, so the audio is still there for another try.
  if (auto memory = unsaved_audio_.find(id); memory != unsaved_audio_.end()) return memory->second;
  auto audio = files_.read(audio_path(*entry));
  if (audio && audio.value()) return std::move(*audio.value());
  if (!audio) return fail(audio.error());  // perhaps for a moment: the entry waits on
  log_("Local store: the audio of entry " + std::to_string(id) + " is gone");
  // Without this, waiting() would go on offering an entry that has nothing left to send.
  entry->waiting = false;
  entry->audio_bytes = 0;
  if (entry->text.empty()) history_.erase(entry);
  if (settings_.keep_history) (void)save_history();
  return fail("Запись звука не найдена");
}

Result<std::optional<HistoryEntry>> LocalStore::heard(std::uint64_t id, const std::string& text) {
  std::lock_guard lock(mutex_);
  auto entry = std::find_if(history_.begin(), history_.end(),
                            [id](const HistoryEntry& e) { return e.id == id && e.waiting; });
  if (entry == history_.end()) return std::optional<HistoryEntry>{};
  // Copied while it still waits: drop_audio() ignores entries that do not, and this one is about
  // to be changed or erased.
  const HistoryEntry before = *entry;
  std::optional<HistoryEntry> after;
  if (text.empty()) {
    history_.erase(entry);
  } else {
    entry->text = text;
    entry->waiting = false;
    entry->audio_bytes = 0;
    after = *entry;
  }
  // The text on the disk before the audio goes: a stop in between leaves a stray file, never a
  // lost text.
  if (settings_.keep_history)
    if (auto saved = save_history(); !saved) return fail(saved.error());
  // Not reached when the save failed: the history file then still lists the entry as waiting, and
  // the next start needs its audio.
  drop_audio(before);
  return after;
}

Status LocalStore::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An unsaved text is not in history_, so the search below finds nothing and the call succeeds
  // without a write.
  if (unsaved_ && unsaved_->id == id) unsaved_.reset();
  auto entry = std::find_if(history_.begin(), history_.end(),
                            [id](const HistoryEntry& e) { return e.id == id; });
  if (entry == history_.end()) return {};
  const HistoryEntry removed = *entry;
  history_.erase(entry);
  // With history off the remaining entries live in memory only, so nothing is written.
  Status saved = settings_.keep_history ? save_history() : Status{};
  drop_audio(removed);
  return saved;
}

Status LocalStore::clear() {
  std::lock_guard lock(mutex_);
  unsaved_.reset();
  // The old list is held back for its audio to be dropped after the save. next_id_ is not reset,
  // so cleared ids do not come again in this run.
  const std::vector<HistoryEntry> removed = std::exchange(history_, {});
  Status saved = save_history();
  for (const HistoryEntry& e : removed) drop_audio(e);
  return saved;
}

// Takes no lock, nor do drop_audio() and kept_audio_bytes(): their callers hold mutex_, and one
// thread cannot lock a std::mutex twice. Public methods must not call one another for the same
// reason.
Status LocalStore::save_history() {
  return files_.write_atomically(path(kHistoryFile), history_json(history_));
}

// Entry 3 at time 5000 gives dictation-3-5000.pcm. The name is rebuilt on each use, so id and
// time_ms must not change while an entry waits.
std::string LocalStore::audio_path(const HistoryEntry& entry) const {
  // The time makes the name unique even across an id that comes again after a restart.
  return path("dictation-" + std::to_string(entry.id) + "-" + std::to_string(entry.time_ms) +
              ".pcm");
}

void LocalStore::drop_audio(const HistoryEntry& entry) {
  if (!entry.waiting) return;
  // An erased memory copy means the audio was not on the disk, so there is no file to remove.
  if (unsaved_audio_.erase(entry.id) > 0) return;
  if (auto removed = files_.remove(audio_path(entry)); !removed)
    log_("Local store: " + removed.error());
}

std::uint64_t LocalStore::kept_audio_bytes() const {
  // Adds up the sizes recorded in the entries without looking at the disk, so audio_bytes must
  // match what was stored.
  std::uint64_t total = 0;
  for (const HistoryEntry& e : history_)
    if (e.waiting) total += e.audio_bytes;
  return total;
}

}  // namespace dorvex::store
