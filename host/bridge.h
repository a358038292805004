#pragma once
// The page bridge: the whole protocol between the pages' `hostBridge` and the host, free of any
// webview. A toolkit host hands the bridge each page message together with the sending window's
// label and page address, and posts back to that page the answer the bridge gives it. What only
// a window toolkit can do (run a script in a page, size or move a window, reach the main thread)
// the bridge asks of the host through BridgeHost.
//
// Messages from a page are JSON objects with a `kind`:
//   {"kind":"invoke","command":NAME,"args":{...}}  a command of the table
//   {"kind":"emit","event":NAME,"payload":V}      an event for the host's listeners
//   {"kind":"drag","clicks":N}                     a press on a drag region
//   {"kind":"console","text":T}                    a console line (dev builds only)
// Each is answered with one envelope, {"ok":true,"value":V} or {"ok":false,"error":"text"}, that
// the page-side script turns into a resolved value or a bare-string rejection. `listen` needs no
// message: a page keeps its own handlers and the host delivers events into it with a script.
// What the host provides the pages (HostFeatures) needs no message either: the page-side script
// carries it as `hostBridge.features`.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "host/worker_pool.h"

namespace dorvex {

using Json = nlohmann::json;

// What a command answers: a JSON value, or one failure text.
using CommandAnswer = Result<Json>;

enum class CommandThread {
  main,  // runs in place, inside the delivery of the request
  pool,  // runs as a task on the worker pool; the main thread does not wait
};

class BridgeHost;

// One request as a command's handler sees it.
struct CommandCall {
  std::string_view window;               // label of the calling page's window
  const std::vector<std::string>& args;  // the row's string arguments, in the row's order
  const Json& raw_args;                  // the argument object as the page sent it
  BridgeHost& host;                      // the toolkit host; its members from the main thread only
};

// Takes a command's answer; called exactly once, on the main thread, possibly after the
// command's handler returned.
using CommandReply = std::function<void(CommandAnswer)>;

// One row of the command table: the name pages invoke, where it runs, its string arguments
// (decoded in this order before the handler runs) and the handler.
struct Command {
  std::string_view name;
  CommandThread thread;
  std::vector<std::string_view> args;
  std::function<CommandAnswer(const CommandCall&)> run;
  // A main-thread row may answer later instead: when set, it runs in place of `run` and hands its
  // answer to the reply it gets, on the main thread, once; the page's answer waits for that. The
  // call's strings live only while this runs.
  std::function<void(const CommandCall&, CommandReply)> run_later = nullptr;
};

// "Command NAME not found".
std::string command_not_found(std::string_view name);

// Decodes the command's string arguments in table order. The first missing or ill-typed
// member ends the decoding with the bridge's argument text.
Result<std::vector<std::string>> decode_string_args(const Command& command, const Json& args);

// Event names: letters, digits, '-', '/', ':' and '_' only, and not empty.
bool is_valid_event_name(std::string_view name);

// Addresses open_external accepts: an http(s), mailto or tel address.
bool is_openable_address(std::string_view address);

// The envelope sent back to the page: {"ok":true,"value":V} or {"ok":false,"error":"text"}.
std::string encode_answer(const CommandAnswer& answer);

// What a toolkit host provides the pages beyond the commands, told to each page once, before its
// own scripts run (bridge_script), as `hostBridge.features` {drawsOrb, needsCollectorNudge,
// announces}.
struct HostFeatures {
  // The host draws the bubble's orb over the page (show_orb): the page leaves its canvas empty.
  bool draws_orb = false;
  // The webview keeps a dictation's capture pipelines until the page's collector runs: the page
  // nudges the collector after each dictation.
  bool needs_collector_nudge = false;
  // The host says a page's words through the desktop's accessibility layer (announce), since
  // screen readers may not follow the live regions of a window that never has the focus.
  bool announces = false;
};

// What the bridge needs from the toolkit host that carries it. Every member but run_on_main is
// called on the main thread only.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // What this host provides the pages; fixed for its life.
  virtual HostFeatures features() const { return {}; }
  // The labels of the windows that exist now, hidden or not.
  virtual std::vector<std::string> window_labels() = 0;
  // Runs `script` in the page of the window, without waiting for it; no window, nothing runs.
  virtual void evaluate_script(std::string_view window, const std::string& script) = 0;
  // Sets the inner size of the window in logical pixels.
  virtual void set_window_size(std::string_view window, double width, double height) = 0;
  // Shows or hides the orb the host draws over the top-left corner of the window's page, and
  // answers whether it draws one there (the page learns that from features(), not from this).
  virtual bool show_orb(std::string_view /*window*/, bool /*shown*/) { return false; }
  // Has the desktop's screen reader say `text` for the window, once: politely, or at once when
  // `urgent` (a failure). Only where features().announces.
  virtual void announce(std::string_view /*window*/, std::string_view /*text*/, bool /*urgent*/) {}
  // A press on a drag region of the window's page: 1 click starts a native move, 2 clicks
  // maximise or restore a resizable window.
  virtual void drag_window(std::string_view window, int clicks) = 0;
  // Opens an address with the system's default handler; fails with the system's text.
  virtual Status open_external(const std::string& address) = 0;
  // Any thread: runs `fn` at once on the main thread, else posts it to the main loop and keeps
  // the host (and so the bridge) alive until it has run. Fails when the loop has ended.
  virtual Status run_on_main(std::function<void()> fn) = 0;
};

class Bridge {
 public:
  // Receives the answer envelope for one page message, on the main thread, exactly once.
  using Reply = std::function<void(const std::string& envelope)>;
  using Listener = std::function<void(const Json& payload)>;

  // `commands` is the whole table the pages can invoke (host_commands: the host's own rows and
  // the page services). With `dev_console`, pages' console lines go to standard error.
  Bridge(BridgeHost& host, std::vector<Command> commands, bool dev_console = false);
  // Waits for the tasks in flight on the pool: destroy it only when no request waits for the
  // main thread.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // One message from the page in `window`, on the main thread. `source` is the page's address:
  // a page outside the page origin is refused. `reply` is called before this returns for
  // main-thread work, later (posted to the main thread) for work done on the pool, and when it
  // comes for a row that answers later.
  void handle_message(std::string_view window, std::string_view source, std::string_view message,
                      Reply reply);

  // Subscribes a host listener to an event. Events emitted by a page run their listeners on the
  // pool, those emitted through emit() on the main thread.
  void listen(std::string event, Listener listener);
  // Any thread: emits an event with a JSON payload to every page and every host listener, on the
  // main thread. Fails for an invalid name, a payload that is not JSON, or an ended loop.
  Status emit(std::string_view event, std::string_view payload_json);

  // The first row of a command name, or nullptr.
  const Command* find_command(std::string_view name) const;

 private:
  // The answer now, or nullopt when it comes later: from the pool, or from a row that answers
  // later.
  std::optional<CommandAnswer> dispatch(std::string_view window, const Json& message, Reply& reply);
  std::optional<CommandAnswer> invoke(std::string_view window, const Json& message, Reply& reply);
  // A main-thread row that answers later: nullopt once its handler has the reply.
  std::optional<CommandAnswer> start_later(const Command& command, std::string_view window,
                                           const Json& args, Reply& reply);
  std::optional<CommandAnswer> emit_from_page(const Json& message, Reply& reply);
  void answer_later(Reply reply, const CommandAnswer& answer);
  void deliver_event(const std::string& event, const std::string& payload_json);
  // A copy of the host listeners of an event, taken under the lock so they can run outside it.
  std::vector<Listener> listeners_for(const std::string& event);

  BridgeHost& host_;
  std::vector<Command> commands_;
  bool dev_console_;
  std::mutex listeners_mutex_;
  std::multimap<std::string, Listener, std::less<>> listeners_;
  // Last: joined first, while everything its tasks use still exists.
  WorkerPool pool_{4};
};

}  // namespace dorvex
