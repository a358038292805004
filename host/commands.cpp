#include "host/commands.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "host/build_config.h"
#include "host/page_services.h"
#include "host/settings_commands.h"
#include "host/window_switch.h"
#include "service/auth.h"

namespace dorvex {

namespace {

CommandAnswer null_or_failure(const Status& s) {
  if (s) return Json(nullptr);
  return fail(s.error());
}

CommandAnswer token_or_failure(const Result<std::string>& r) {
  if (r) return Json(r.value());
  return fail(r.error());
}

}  // namespace

std::vector<Command> host_commands(std::shared_ptr<const AppHandle> app, Paste& paste,
                                   store::LocalStore* store) {
  // Keeps a dictation's text, pasted or not, and tells the pages; the entry kept, if any.
  auto keep = [app, store](const std::string& text, bool pasted) -> std::optional<std::uint64_t> {
    if (store == nullptr) return std::nullopt;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    auto kept = store->add(text, pasted,
                           std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    if (!kept) std::fprintf(stderr, "History: %s\n", kept.error().c_str());
    if (*app) (void)(*app)->emit("history-changed", "null");
    if (kept && kept.value()) return kept.value()->id;
    return std::nullopt;
  };
  auto said_why = std::make_shared<bool>(false);
  auto own_words = std::make_shared<OwnWordsCache>();
  std::vector<Command> commands{
      {"inject_text",
       CommandThread::main,
       {"text"},
       nullptr,
       // The paste answers once the clipboard's owner has handed over its earlier text; the main
       // loop runs meanwhile. A text that would land nowhere is not pasted but kept.
       // The user's own words apply first: what lands, what the history keeps and what the bubble
       // says are the same text. A text the user only copies needs no window to land in.
       [&paste, keep, said_why, store, own_words](const CommandCall& c, CommandReply answer) {
         const store::Settings settings = store ? store->settings() : store::Settings{};
         const std::string& heard = c.args[0];
         const std::string text = own_words->apply(settings.own_words, heard);
         const bool copy = settings.after_dictation == store::AfterDictation::copy;
         if (auto blocker = copy ? std::nullopt : paste.landing_blocker()) {
           if (!std::exchange(*said_why, true))
             std::fprintf(stderr, "Paste: %s\n", blocker->c_str());
           Json saved{{"saved", true}, {"why", *blocker}, {"text", text}};
           if (auto id = keep(text, false)) saved["id"] = *id;
           answer(saved);
           return;
         }
         const Delivery how{.paste = !copy, .restore = settings.restore_clipboard};
         paste.inject_text(text, how, [answer, keep, text, heard, copy](Status s) {
           keep(text, s.has_value());
           if (!s) return answer(fail(s.error()));
           if (copy) return answer(Json{{"copied", true}, {"text", text}});
           answer(text == heard ? Json(nullptr) : Json{{"text", text}});
         });
       }},
      {"hide_login",
       CommandThread::pool,
       {},
       [app](const CommandCall&) { return null_or_failure(hide_login(*app)); }},
      {"api_login",
       CommandThread::pool,
       {"email", "password"},
       [](const CommandCall& c) {
         return token_or_failure(api_login(kApiOrigin, c.args[0], c.args[1]));
       }},
      {"api_register",
       CommandThread::pool,
       {"email", "password"},
       [](const CommandCall& c) {
         return token_or_failure(api_register(kApiOrigin, c.args[0], c.args[1]));
       }},
      {"start_drag",
       CommandThread::pool,
       {},
       [app](const CommandCall&) { return null_or_failure(start_drag(*app)); }},
  };
  for (Command& row : page_service_commands()) commands.push_back(std::move(row));
  return commands;
}

}  // namespace dorvex
