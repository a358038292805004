#include "store/local_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace dorvex::store {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kHistoryFile = "history.json";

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

std::string settings_json(const Settings& s) {
  return Json{{"keep_history", s.keep_history}, {"sounds", s.sounds}, {"microphone", s.microphone}}
      .dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Settings> parse_settings(std::string_view text) {
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return fail("not a JSON object");
  Settings s;
  auto keep = member(json, "keep_history", s.keep_history);
  auto sounds = member(json, "sounds", s.sounds);
  auto microphone = member(json, "microphone", s.microphone);
  if (!keep) return fail(keep.error());
  if (!sounds) return fail(sounds.error());
  if (!microphone) return fail(microphone.error());
  return Settings{keep.value(), sounds.value(), microphone.value()};
}

std::string history_json(const std::vector<HistoryEntry>& entries) {
  Json list = Json::array();
  for (const HistoryEntry& e : entries)
    list.push_back({{"id", e.id}, {"time", e.time_ms}, {"text", e.text}, {"pasted", e.pasted}});
  return Json{{"entries", list}}.dump(1, ' ', false, Json::error_handler_t::replace);
}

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
    if (!time) return fail(time.error());
    if (!pasted) return fail(pasted.error());
    entries.push_back({item["id"].get<std::uint64_t>(), time.value(),
                       item["text"].get<std::string>(), pasted.value()});
  }
  return entries;
}

template <typename T>
T LocalStore::load(std::string_view name, Result<T> (*parse)(std::string_view), T fallback) {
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

LocalStore::LocalStore(FileAccess& files, std::string folder, Log log)
    : files_(files), folder_(std::move(folder)), log_(std::move(log)) {
  if (auto made = files_.make_private_folder(folder_); !made) {
    log_("Local store: " + made.error() + "; settings and history are not kept");
    return;
  }
  settings_ = load(kSettingsFile, parse_settings, Settings{});
  history_ = load(kHistoryFile, parse_history, std::vector<HistoryEntry>{});
  if (history_.size() > kHistoryLimit) history_.resize(kHistoryLimit);
  for (const HistoryEntry& e : history_) next_id_ = std::max(next_id_, e.id + 1);
}

Settings LocalStore::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

Status LocalStore::set_settings(const Settings& settings) {
  std::lock_guard lock(mutex_);
  if (auto saved = files_.write_atomically(path(kSettingsFile), settings_json(settings)); !saved)
    return saved;
  settings_ = settings;
  if (!settings_.keep_history && !history_.empty()) {
    history_.clear();
    return save_history();
  }
  return {};
}

std::vector<HistoryEntry> LocalStore::history() const {
  std::lock_guard lock(mutex_);
  if (unsaved_) return {*unsaved_};
  return history_;
}

Result<std::optional<HistoryEntry>> LocalStore::add(const std::string& text, bool pasted,
                                                    std::int64_t time_ms) {
  std::lock_guard lock(mutex_);
  unsaved_.reset();
  if (text.empty()) return std::optional<HistoryEntry>{};
  HistoryEntry entry{next_id_++, time_ms, text, pasted};
  if (!settings_.keep_history) {
    if (!pasted) unsaved_ = entry;
    return pasted ? std::optional<HistoryEntry>{} : std::optional<HistoryEntry>(entry);
  }
  history_.insert(history_.begin(), entry);
  if (history_.size() > kHistoryLimit) history_.resize(kHistoryLimit);
  if (auto saved = save_history(); !saved) return fail(saved.error());
  return std::optional<HistoryEntry>(entry);
}

Status LocalStore::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (unsaved_ && unsaved_->id == id) unsaved_.reset();
  const auto before = history_.size();
  std::erase_if(history_, [id](const HistoryEntry& e) { return e.id == id; });
  return history_.size() == before ? Status{} : save_history();
}

Status LocalStore::clear() {
  std::lock_guard lock(mutex_);
  unsaved_.reset();
  history_.clear();
  return save_history();
}

Status LocalStore::save_history() {
  return files_.write_atomically(path(kHistoryFile), history_json(history_));
}

}  // namespace dorvex::store
