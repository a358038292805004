#include "host/history_commands.h"

#include <string>
#include <utility>

namespace dorvex {
namespace {

// More inputs than any machine has: a page that reports more is wrong, not a bigger machine.
constexpr std::size_t kMicrophonesLimit = 64;
constexpr std::size_t kLabelLimit = 200;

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

}  // namespace

Json settings_payload(const store::Settings& settings, const ChordSession& chord) {
  Json payload{{"keepHistory", settings.keep_history},
               {"sounds", settings.sounds},
               {"microphone", settings.microphone}};
  payload.update(chord_payload(settings_hotkey(settings), chord));
  return payload;
}

std::vector<Command> history_commands(HistoryContext context) {
  auto ctx = std::make_shared<HistoryContext>(std::move(context));
  return {
      {"history_list",
       CommandThread::main,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         Json list = Json::array();
         for (const auto& e : ctx->store.history())
           list.push_back(
               {{"id", e.id}, {"time", e.time_ms}, {"text", e.text}, {"pasted", e.pasted}});
         return list;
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
         if (ctx->microphones_found) ctx->microphones_found(std::move(devices.value()));
         return Json(nullptr);
       }},
      {"show_history",
       CommandThread::pool,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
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
