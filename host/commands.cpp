#include "host/commands.h"

#include "host/build_config.h"
#include "host/page_services.h"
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

std::vector<Command> host_commands(std::shared_ptr<const AppHandle> app, Paste& paste) {
  std::vector<Command> commands{
      {"inject_text",
       CommandThread::main,
       {"text"},
       nullptr,
       // The paste answers once the clipboard's owner has handed over its earlier text; the main
       // loop runs meanwhile.
       [&paste](const CommandCall& c, CommandReply answer) {
         paste.inject_text(c.args[0], [answer](Status s) { answer(null_or_failure(s)); });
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
