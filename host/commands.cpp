#include "host/commands.h"

#include "host/build_config.h"
#include "host/window_switch.h"
#include "inject/inject_text.h"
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

void run_command(const CommandSpec& command, const std::vector<std::string>& args,
                 const AppHandle& app, const CommandReply& answer) {
  if (command.name == "inject_text")
    return inject_text(args.at(0), [answer](Status s) { answer(null_or_failure(s)); });
  if (command.name == "api_login")
    return answer(token_or_failure(api_login(kApiOrigin, args.at(0), args.at(1))));
  if (command.name == "api_register")
    return answer(token_or_failure(api_register(kApiOrigin, args.at(0), args.at(1))));
  if (command.name == "hide_login") return answer(null_or_failure(hide_login(app)));
  if (command.name == "start_drag") return answer(null_or_failure(start_drag(app)));
  answer(fail(command_not_found(command.name)));
}

}  // namespace dorvex
