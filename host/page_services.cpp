/*
 * Lets a page act on its own window and the desktop: open an address, resize, show the orb, have
 * words announced. The rows keep no state: each checks its JSON arguments and then passes them to
 * the toolkit host in `call.host`, with `call.window` telling which window is meant where that
 * matters. They all run on the main thread. Arguments that fail a check are answered with a
 * failure text and the host is not called.
 */
#include "host/page_services.h"

#include <string>

namespace dorvex {

namespace {
// Counted in bytes, not letters: in UTF-8, 2048 Cyrillic letters at two bytes each fill it.
constexpr std::size_t kMaxAnnouncedBytes = 4096;
}  // namespace

std::vector<Command> page_service_commands() {
  return {
      {"open_external",
       CommandThread::main,
       {"path"},
       [](const CommandCall& call) {
         // This row lists one argument name, so the value is read from args[0]; the rows with an
         // empty list check raw_args themselves.
         const std::string& address = call.args[0];
         if (!is_openable_address(address))
           return CommandAnswer(fail("Not allowed to open the address " + address));
         auto opened = call.host.open_external(address);
         return opened ? CommandAnswer(Json(nullptr)) : CommandAnswer(fail(opened.error()));
       }},
      {"set_window_size",
       CommandThread::main,
       {},
       [](const CommandCall& call) {
         const Json& args = call.raw_args;
         // Both sides are checked before the host is called, so a bad height never leaves a new
         // width applied alone. 1 and 10000 are accepted, 0.5 is refused.
         for (const char* key : {"width", "height"}) {
           if (!args.is_object() || !args.contains(key) || !args[key].is_number() ||
               args[key].get<double>() < 1 || args[key].get<double>() > 10000)
             return CommandAnswer(
                 fail(std::string("invalid args `") + key +
                      "` for command `set_window_size`: expected a number of logical pixels"));
         }
         call.host.set_window_size(call.window, args["width"].get<double>(),
                                   args["height"].get<double>());
         return CommandAnswer(Json(nullptr));
       }},
      // The page asks only where features().draws_orb; `drawn` stays in the answer for pages that
      // still read it.
      {"show_orb",
       CommandThread::main,
       {},
       [](const CommandCall& call) {
         const Json& args = call.raw_args;
         if (!args.is_object() || !args.contains("shown") || !args["shown"].is_boolean())
           return CommandAnswer(
               fail("invalid args `shown` for command `show_orb`: expected true or false"));
         // An orb that was not drawn is a normal answer, `drawn` false, not a failure.
         bool drawn = call.host.show_orb(call.window, args["shown"].get<bool>());
         return CommandAnswer(Json{{"drawn", drawn}});
       }},
      // Words a page has said in its live regions, said again through the desktop.
      {"announce",
       CommandThread::main,
       {},
       [](const CommandCall& call) {
         const Json& args = call.raw_args;
         if (!args.is_object() || !args.contains("text") || !args["text"].is_string())
           return CommandAnswer(
               fail("invalid args `text` for command `announce`: expected a string"));
         // Optional: a missing or non-boolean `urgent` counts as false instead of failing the
         // call.
         const bool urgent =
             args.contains("urgent") && args["urgent"].is_boolean() && args["urgent"].get<bool>();
         const auto& text = args["text"].get_ref<const std::string&>();
         // A screen reader says a line, not a document: a page never needs more.
         if (text.empty() || text.size() > kMaxAnnouncedBytes)
           return CommandAnswer(fail("invalid args `text` for command `announce`: expected 1 to " +
                                     std::to_string(kMaxAnnouncedBytes) + " bytes"));
         call.host.announce(call.window, text, urgent);
         return CommandAnswer(Json(nullptr));
       }},
  };
}

}  // namespace dorvex
