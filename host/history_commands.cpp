/*
 * Builds the rows through which pages read and change the dictation history, read the settings and
 * report microphones. A row checks its JSON arguments with the helpers at the top, calls the
 * store, the paste object or the app through one shared context, and answers with JSON or a
 * failure text. Rows run on the main thread or on the pool, so the store is reached from both.
 * After a call that may have changed the history, the row emits `history-changed`, which carries
 * no data: a page has to ask for `history_list` to see the new state.
 */
#include "host/history_commands.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace dorvex {
namespace {

// More inputs than any machine has: a page that reports more is wrong, not a bigger machine.
constexpr std::size_t kMicrophonesLimit = 64;
// Counted in bytes. A longer label is cut to this length, while a list with too many devices is
// refused as a whole.
constexpr std::size_t kLabelLimit = 200;

// The order of the checks matters: indexing a const Json with a missing key is undefined, so
// contains() goes first. Reading the number as signed also turns away values above
// 9223372036854775807, which wrap to a negative.
Result<std::uint64_t> entry_id(const CommandCall& call, std::string_view command) {
  const Json& args = call.raw_args;
  if (!args.is_object() || !args.contains("id") || !args["id"].is_number_integer() ||
      args["id"].get<std::int64_t>() < 0)
    return fail("invalid args `id` for command `" + std::string(command) +
                "`: expected an entry id");
  return args["id"].get<std::uint64_t>();
}

CommandAnswer null_or_failure(const Status& s) {
  if (s) return Json(nullptr);
  return fail(s.error());
}

// The handle can be empty, and then nobody is told. A failed emit is dropped: the command answers
// with the result of its store call, not of this event.
void history_changed(const AppHandle& app) {
  if (app) (void)app->emit("history-changed", "null");
}

Result<std::vector<TrayChoice>> microphones_of(const Json& args) {
  const char* invalid =
      "invalid args `devices` for command `set_microphones`: expected a list of {id, label}";
  if (!args.is_object() || !args.contains("devices") || !args["devices"].is_array())
    return fail(invalid);
  const Json& devices = args["devices"];
  if (devices.size() > kMicrophonesLimit) return fail(invalid);
  std::vector<TrayChoice> out;
  // One bad entry refuses the whole list, so the caller gets all the devices or none. An empty id
  // is refused, an empty label is accepted, and repeated ids pass through.
  for (const Json& d : devices) {
    if (!d.is_object() || !d.contains("id") || !d["id"].is_string() || !d.contains("label") ||
        !d["label"].is_string() || d["id"].get_ref<const std::string&>().empty())
      return fail(invalid);
    std::string label = d["label"].get<std::string>();
    if (label.size() > kLabelLimit) label.resize(kLabelLimit);
    out.push_back({d["id"].get<std::string>(), std::move(label), false});
  }
  return out;
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Json entry_payload(const store::HistoryEntry& e) {
  Json item{{"id", e.id}, {"time", e.time_ms}, {"text", e.text}, {"pasted", e.pasted}};
  // Left out when false, so a reader has to take a missing `waiting` as no.
  if (e.waiting) item["waiting"] = true;
  return item;
}

Result<std::string> string_arg(const CommandCall& call, const char* key, std::string_view command,
                               const char* expected) {
  const Json& args = call.raw_args;
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return fail(std::string("invalid args `") + key + "` for command `" + std::string(command) +
                "`: expected " + expected);
  return args[key].get<std::string>();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Comparing i + 2 with the size, rather than i with size - 2, keeps inputs under two bytes from
  // wrapping the unsigned subtraction.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours where char
    // is signed.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kBase64[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // With one byte left, 0x4D, v is 0x4D0000, its top two groups of six bits are 19 and 16, and
    // the output is `TQ==`. With two bytes left the third group carries data too and a single `=`
    // closes it.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Maps a byte to its six-bit value, or to -1 outside the alphabet, `=` included. Built on the
  // first call; the language initialises a function's static once even when several threads arrive
  // together.
  static const std::array<int, 256> value = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kBase64.size(); ++i)
      table[static_cast<unsigned char>(kBase64[i])] = static_cast<int>(i);
    return table;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts in the last group alone; an `=` anywhere earlier meets -1 in the table and
    // fails. `TQ==` has pad 2: the digits 19, 16, 0, 0 make 0x4D0000 and one byte, 0x4D, comes
    // out. In `TQ=A` pad is 1, the `=` in third place is still looked up, and decoding fails.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = k >= 4 - static_cast<std::size_t>(pad)
                        ? 0
                        : value[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 255);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

Json settings_payload(const store::Settings& settings, const ChordSession& chord) {
  Json own_words = Json::array();
  for (const text::OwnWord& w : settings.own_words)
    own_words.push_back({{"said", w.said}, {"written", w.written}});
  Json payload{
      {"keepHistory", settings.keep_history},
      {"sounds", settings.sounds},
      {"microphone", settings.microphone},
      {"hotkey", settings.hotkey},
      {"hotkey_mode", settings.hotkey_mode == store::HotkeyMode::toggle ? "toggle" : "hold"},
      {"after_dictation",
       settings.after_dictation == store::AfterDictation::copy ? "copy" : "paste"},
      {"restore_clipboard", settings.restore_clipboard},
      {"own_words", own_words}};
  // Merged last, so a key that chord_payload also sets takes its value from there.
  payload.update(chord_payload(settings.hotkey, chord));
  return payload;
}

std::vector<Command> history_commands(HistoryContext context) {
  // The lambdas share this one context, which lives as long as any of them does. `app` is looked
  // through at each call, so a handle filled in after the table was built is seen.
  auto ctx = std::make_shared<HistoryContext>(std::move(context));
  return {
      {"history_list",
       CommandThread::main,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         Json list = Json::array();
         for (const auto& e : ctx->store.history()) list.push_back(entry_payload(e));
         return list;
       }},
      // A dictation no connection carried: its text so far and its audio, base64 of 16-bit PCM.
      {"keep_dictation",
       CommandThread::pool,
       {},
       [ctx](const CommandCall& call) -> CommandAnswer {
         auto text = string_arg(call, "text", "keep_dictation", "a string");
         auto audio = string_arg(call, "audio", "keep_dictation", "base64 audio");
         if (!text) return fail(text.error());
         if (!audio) return fail(audio.error());
         auto pcm = base64_decode(audio.value());
         // A sample takes two bytes, so an odd count cannot be whole samples: `TQ==` decodes to
         // one byte and is refused.
         if (!pcm || pcm->size() % 2 != 0)
           return fail("invalid args `audio` for command `keep_dictation`: expected base64 audio");
         auto kept = ctx->store.keep_unheard(text.value(), std::move(*pcm), now_ms());
         if (!kept) {
           std::fprintf(stderr, "History: %s\n", kept.error().c_str());
           return fail(kept.error());
         }
         history_changed(*ctx->app);
         return Json{{"id", kept.value().id}};
       }},
      {"kept_audio",
       CommandThread::pool,
       {},
       [ctx](const CommandCall& call) -> CommandAnswer {
         auto id = entry_id(call, "kept_audio");
         if (!id) return fail(id.error());
         auto audio = ctx->store.kept_audio(id.value());
         if (!audio) {
           // Reading the audio is no change to announce, so the event goes out on failure alone,
           // when a page's list may no longer match the store.
           history_changed(*ctx->app);
           return fail(audio.error());
         }
         return Json{{"audio", base64_encode(audio.value())}};
       }},
      // The service's final text for a waiting entry; the answer says whether the entry is there.
      {"kept_heard",
       CommandThread::pool,
       {},
       [ctx](const CommandCall& call) -> CommandAnswer {
         auto id = entry_id(call, "kept_heard");
         auto text = string_arg(call, "text", "kept_heard", "a string");
         if (!id) return fail(id.error());
         if (!text) return fail(text.error());
         auto heard = ctx->store.heard(id.value(), text.value());
         // Sent before the result is looked at, so pages hear of it even when the store reports a
         // failure.
         history_changed(*ctx->app);
         if (!heard) return fail(heard.error());
         return Json{{"kept", heard.value().has_value()}};
       }},
      // "Повторить" in the history window: the bubble, which holds the connection, retries now.
      {"history_retry",
       CommandThread::main,
       {},
       [ctx](const CommandCall& call) -> CommandAnswer {
         auto id = entry_id(call, "history_retry");
         if (!id) return fail(id.error());
         // The answer is null whether or not there was an app to emit to: it says that the id was
         // well formed, not that a retry began.
         if (*ctx->app) (void)(*ctx->app)->emit("kept-retry", Json{{"id", id.value()}}.dump());
         return Json(nullptr);
       }},
      {"history_copy",
       CommandThread::main,
       {},
       [ctx](const CommandCall& call) -> CommandAnswer {
         auto id = entry_id(call, "history_copy");
         if (!id) return fail(id.error());
         for (const auto& e : ctx->store.history())
           if (e.id == id.value()) return null_or_failure(ctx->paste.copy_text(e.text));
         return fail("Запись не найдена");
       }},
      // The store writes to the disk: off the main thread.
      {"history_delete",
       CommandThread::pool,
       {},
       [ctx](const CommandCall& call) -> CommandAnswer {
         auto id = entry_id(call, "history_delete");
         if (!id) return fail(id.error());
         Status removed = ctx->store.remove(id.value());
         history_changed(*ctx->app);
         return null_or_failure(removed);
       }},
      {"history_clear",
       CommandThread::pool,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         Status cleared = ctx->store.clear();
         history_changed(*ctx->app);
         return null_or_failure(cleared);
       }},
      {"get_settings",
       CommandThread::main,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         return settings_payload(ctx->store.settings(),
                                 ctx->chord != nullptr ? *ctx->chord : ChordSession{});
       }},
      {"set_microphones",
       CommandThread::main,
       {},
       [ctx](const CommandCall& call) -> CommandAnswer {
         auto devices = microphones_of(call.raw_args);
         if (!devices) return fail(devices.error());
         // The list is checked even when no callback is set; calling an empty std::function would
         // throw.
         if (ctx->microphones_found) ctx->microphones_found(std::move(devices.value()));
         return Json(nullptr);
       }},
      {"show_history",
       CommandThread::pool,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         // Without an app there is no window to show, and that counts as success.
         if (!*ctx->app) return Json(nullptr);
         return null_or_failure((*ctx->app)->show_window("history"));
       }},
      {"hide_history",
       CommandThread::pool,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         if (!*ctx->app) return Json(nullptr);
         return null_or_failure((*ctx->app)->hide_window("history"));
       }},
  };
}

}  // namespace dorvex
