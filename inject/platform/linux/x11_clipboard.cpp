/*
 * Plays both sides of one X selection: it asks another owner for its text, and it serves a text of
 * its own to whoever requests it. Events for both reach a single handler registered on the shared
 * connection. A read goes from the conversion request to the owner's notification, through further
 * pieces if the owner sends them, and ends in a main-loop source that calls the reader back.
 * Serving writes the answer into the requestor's property and then notifies it, while long texts
 * become transfers that advance each time the requestor deletes that property. A placement counter
 * ties each transfer to the text it was started for.
 */
#include "inject/platform/linux/x11_clipboard.h"

#include "inject/platform/linux/selection_rules.h"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace dorvex::inject {
namespace {

using Clock = std::chrono::steady_clock;

// Transfers that a requestor abandoned (it went away mid-way) are dropped after this.
constexpr std::chrono::seconds kTransferIdleLimit{5};

// `ok` tells a failed request from a property that was read but is empty or absent.
struct Property {
  Atom type = None;
  std::string bytes;
  bool ok = false;
};

// Reads the whole property and deletes it in the same request. The length is counted in 4-byte
// units, hence the division; the server deletes only when nothing is left unread. The deletion
// also serves as the signal that lets an owner send its next piece.
Property take_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Property out;
  if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success) {
    return out;
  }
  out.ok = true;
  out.type = type;
  if (data != nullptr) {
    // Other formats keep their type but give no bytes. That is enough for an INCR reply, where
    // only the type is looked at.
    if (format == 8) out.bytes.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return out;
}

// Characters the target charset lacks become "?", so "€5" turns into "?5" in Latin-1. Input that
// cannot be converted at all gives nullopt.
std::optional<std::string> convert(const std::string& bytes, const char* to, const char* from) {
  gsize written = 0;
  gchar* converted = g_convert_with_fallback(bytes.data(), static_cast<gssize>(bytes.size()), to,
                                             from, "?", nullptr, &written, nullptr);
  if (converted == nullptr) return std::nullopt;
  std::string out(converted, written);
  g_free(converted);
  return out;
}

}  // namespace

X11Clipboard::X11Clipboard(X11Connection* connection, const char* selection)
    : connection_(connection) {
  // open() reports false in this case. Reading and placing use the connection without a test, so
  // they must follow a successful open().
  if (connection_ == nullptr) return;
  clipboard_ = connection_->atom(selection);
  utf8_ = connection_->atom("UTF8_STRING");
  plain_utf8_ = connection_->atom("text/plain;charset=utf-8");
  text_target_ = connection_->atom("TEXT");
  targets_ = connection_->atom("TARGETS");
  timestamp_ = connection_->atom("TIMESTAMP");
  incr_ = connection_->atom("INCR");
  // The name includes the selection, for example DORVEX_PRIMARY, so that two clipboards on the
  // same window do not take each other's replies.
  property_ = connection_->atom(("DORVEX_" + std::string(selection)).c_str());
  secret_hint_ = connection_->atom(kSecretHint);
  manager_ = connection_->atom("CLIPBOARD_MANAGER");
  save_targets_ = connection_->atom("SAVE_TARGETS");
  // The handler captures `this`, so the object must outlive the connection's delivery of events.
  connection_->add_event_handler([this](XEvent& event) { handle(event); });
}

void X11Clipboard::read_text(std::function<void(std::optional<std::string>)> done) {
  // A new read replaces an unfinished one, whose `done` is then never called.
  cancel_read();
  Display* display = connection_->display();
  const Window owner = XGetSelectionOwner(display, clipboard_);
  // This and the next two early returns call `done` before read_text itself returns, so callers
  // must be ready for both an immediate and a later answer.
  if (owner == None) return done(std::nullopt);
  // We cannot wait on ourselves to answer; we know our own text.
  if (owner == connection_->window()) return done(owned_ ? std::optional(text_) : std::nullopt);

  // A round trip to the server only; the owner is never waited for here.
  const std::optional<Time> time = connection_->server_time();
  if (!time) return done(std::nullopt);
  // Clears any leftover from an earlier read, so that a later take_property does not mistake it
  // for this answer.
  XDeleteProperty(display, connection_->window(), property_);
  XConvertSelection(display, clipboard_, utf8_, property_, connection_->window(), *time);
  XFlush(display);
  // The time is kept to recognise the reply: handle() ignores a notification that carries another
  // one, such as a late answer to a cancelled read.
  reading_ = Read{*time, std::move(done), false, None, {}};
}

// Covers both stages of a read, waiting for the owner and waiting for delivery. The destructor
// relies on it too, since the pending source holds a pointer to this object.
void X11Clipboard::cancel_read() {
  reading_.reset();
  answer_.reset();
  if (read_answer_ != 0) g_source_remove(std::exchange(read_answer_, 0));
}

void X11Clipboard::read_answered(const XSelectionEvent& event) {
  // A property of None is the owner's refusal to convert.
  if (event.property == None) return finish_read(std::nullopt, None);
  Property reply = take_property(connection_->display(), connection_->window(), property_);
  if (!reply.ok) return finish_read(std::nullopt, None);
  // Deleting the INCR property (take_property did) asks the owner for the first piece.
  if (reply.type == incr_) {
    reading_->incremental = true;
    return;
  }
  finish_read(std::move(reply.bytes), reply.type);
}

// Collects one piece of an incremental reply; an empty piece marks the end. Pieces of 100, 100 and
// 30 bytes followed by an empty one give 230 bytes. Taking a piece deletes the property, which
// asks for the next.
void X11Clipboard::read_piece_arrived() {
  Property piece = take_property(connection_->display(), connection_->window(), property_);
  if (!piece.ok) return finish_read(std::nullopt, None);
  if (piece.bytes.empty()) return finish_read(std::move(reading_->bytes), reading_->type);
  // The type comes from the pieces, because the first reply only carried the INCR type and says
  // nothing about the text's encoding.
  reading_->type = piece.type;
  reading_->bytes += piece.bytes;
}

void X11Clipboard::finish_read(std::optional<std::string> bytes, Atom type) {
  std::optional<std::string> text;
  if (bytes) {
    text = selection_text(type, *bytes, atoms());
  }

  // Handed over from the main loop itself: the event that finished the read may have come in
  // while someone inside the paste sequence asked the clipboard something.
  answer_ = Answer{std::move(reading_->done), std::move(text)};
  reading_.reset();
  read_answer_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        auto* self = static_cast<X11Clipboard*>(data);
        // Cleared first so that deliver_answer does not remove the source that is running; the
        // return value removes it.
        self->read_answer_ = 0;
        self->deliver_answer();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void X11Clipboard::deliver_answer() {
  // When complete_read delivers early, the scheduled source must go, or it would run later with no
  // answer to hand over.
  if (read_answer_ != 0) g_source_remove(std::exchange(read_answer_, 0));
  // Requires answer_ to be set. It is moved out and cleared before the call, so `done` may start
  // another read straight away.
  Answer answer = std::move(*answer_);
  answer_.reset();
  answer.done(std::move(answer.text));
}

void X11Clipboard::complete_read(Millis limit) {
  if (connection_ == nullptr) return;
  // The wait ends as soon as finish_read clears reading_. The text then sits in answer_ and is
  // delivered below without the main loop.
  if (reading_) connection_->dispatch_until([this] { return !reading_; }, Clock::now() + limit);
  if (reading_) {
    // Moved out before the reset, which would destroy the callback along with the read.
    auto done = std::move(reading_->done);
    reading_.reset();
    return done(std::nullopt);
  }
  if (answer_) deliver_answer();
}

bool X11Clipboard::place_text(const std::string& text) {
  Display* display = connection_->display();
  const std::optional<Time> time = connection_->server_time();
  if (!time) return false;
  XSetSelectionOwner(display, clipboard_, connection_->window(), *time);
  // XSetSelectionOwner reports no result, so only asking the server shows whether we became the
  // owner. On failure the previous text and flags stay as they were.
  if (XGetSelectionOwner(display, clipboard_) != connection_->window()) return false;
  text_ = text;
  owned_since_ = *time;
  owned_ = true;
  transient_ = false;
  read_ = false;
  // Transfers of the previous text carry on with their own copy, but their older number keeps them
  // from marking the new text as read.
  ++placement_;
  return true;
}

bool X11Clipboard::place_transient_text(const std::string& text) {
  if (!place_text(text)) return false;
  // No event is dispatched between the placement and this line, so no requestor is served the text
  // without the hint.
  transient_ = true;
  return true;
}

bool X11Clipboard::hand_over_to_manager(Millis limit) {
  if (connection_ == nullptr) return false;
  Display* display = connection_->display();
  // Handles a queued SelectionClear first, so that owned_ is current for the test below.
  connection_->dispatch_pending();
  if (!owned_ || XGetSelectionOwner(display, clipboard_) != connection_->window()) return false;
  if (XGetSelectionOwner(display, manager_) == None) return false;
  const std::optional<Time> time = connection_->server_time();
  if (!time) return false;
  // SAVE_TARGETS takes its list of targets from the property named in the request, so the list has
  // to be written before the conversion is asked for.
  const Atom wanted[] = {utf8_, plain_utf8_, text_target_, XA_STRING};
  XChangeProperty(display, connection_->window(), property_, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(wanted),
                  static_cast<int>(std::size(wanted)));
  XConvertSelection(display, manager_, save_targets_, property_, connection_->window(), *time);
  // The manager asks us for the targets and the text meanwhile: wait_for serves them.
  const auto done = connection_->wait_for(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == connection_->window() &&
               e.xselection.selection == manager_;
      },
      Clock::now() + limit);
  XDeleteProperty(display, connection_->window(), property_);
  // No event means the limit passed; an event whose property is None means the manager refused.
  return done && done->xselection.property != None;
}

// Both are asked from the main loop's timers, over and over: a turn's share of the events keeps
// them current without answering another client's flood in one go.
bool X11Clipboard::holds_placed_text() {
  if (connection_ == nullptr) return false;
  connection_->dispatch_pending(X11Connection::kEventsPerTurn);
  return owned_ && XGetSelectionOwner(connection_->display(), clipboard_) == connection_->window();
}

bool X11Clipboard::placed_text_read() {
  // Without a connection no read can ever be seen, so the answer is true and a caller polling for
  // it does not keep waiting.
  if (connection_ == nullptr) return true;
  connection_->dispatch_pending(X11Connection::kEventsPerTurn);
  return read_;
}

void X11Clipboard::handle(XEvent& event) {
  switch (event.type) {
    case SelectionRequest:
      // Each selection we own has its own X11Clipboard on this window: one answer per request.
      if (event.xselectionrequest.selection == clipboard_) serve(event.xselectionrequest);
      break;
    case SelectionClear:
      if (event.xselectionclear.window == connection_->window() &&
          event.xselectionclear.selection == clipboard_) {
        owned_ = false;
      }
      break;
    case SelectionNotify:
      // `incremental` is tested so that a repeated notification cannot restart a read that is
      // already collecting pieces.
      if (reading_ && !reading_->incremental &&
          event.xselection.requestor == connection_->window() &&
          event.xselection.selection == clipboard_ && event.xselection.time == reading_->time) {
        read_answered(event.xselection);
      }
      break;
    case PropertyNotify:
      // A deletion concerns texts we serve, on the requestor's window; a new value concerns a text
      // we read, on our own. Our own deletions in take_property arrive here too and normally match
      // no transfer.
      if (event.xproperty.state == PropertyDelete) {
        continue_transfer(event.xproperty);
      } else if (reading_ && reading_->incremental &&
                 event.xproperty.window == connection_->window() &&
                 event.xproperty.atom == property_) {
        read_piece_arrived();
      }
      break;
    default: break;
  }
  // The sweep runs after each event rather than on a timer, so an abandoned transfer stays until
  // the first event that comes 5 seconds or more after its last step.
  const auto now = Clock::now();
  const auto dropped = std::erase_if(transfers_, [&](const Transfer& t) {
    if (now - t.last_step < kTransferIdleLimit) return false;
    XSelectInput(connection_->display(), t.requestor, NoEventMask);
    return true;
  });
  // The requestor may be gone; its error must not be taken for a later request's.
  if (dropped > 0) connection_->sync_errors();
}

SelectionAtoms X11Clipboard::atoms() const {
  return {clipboard_, utf8_, plain_utf8_, text_target_, targets_, timestamp_, secret_hint_};
}

// Answers one request in a fixed order: decide, write the property, then notify. The requestor
// reads the property once it is notified, so the notification has to come last.
void X11Clipboard::serve(const XSelectionRequestEvent& request) {
  const SelectionAnswer decided = answer_selection_request(
      request, atoms(), {owned_, connection_->window(), owned_since_, transient_});
  const Atom property = decided.property;
  connection_->sync_errors();  // only errors of this answer count below
  const bool answered = decided.kind != SelectionAnswer::Kind::refuse && answer(request, decided);

  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  // None tells the requestor that it was refused.
  reply.property = answered ? property : None;
  reply.time = request.time;
  XSendEvent(connection_->display(), request.requestor, False, NoEventMask,
             reinterpret_cast<XEvent*>(&reply));
  // A requestor that went away meanwhile only costs an X error, which the connection absorbs.
  const bool delivered = connection_->sync_errors() == 0;
  // Asking for the targets, the timestamp or the hint does not count as reading the text.
  const bool text_target = decided.kind == SelectionAnswer::Kind::text_utf8 ||
                           decided.kind == SelectionAnswer::Kind::text_latin1;
  // A transfer started by answer() just now is found here. Its text has not been delivered yet, so
  // continue_transfer sets read_ when the last piece is gone.
  const bool in_pieces = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == request.requestor && t.property == property;
  });
  if (answered && delivered && text_target && !in_pieces) read_ = true;
  if (!delivered) {
    // An error means the window is gone, so all its transfers are dropped, not just the one for
    // this request.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == request.requestor; });
  }
}

// Writes the reply into the requestor's property, or only the start of a transfer for a long text.
// False makes serve() send a refusal.
bool X11Clipboard::answer(const XSelectionRequestEvent& request, const SelectionAnswer& decided) {
  Display* display = connection_->display();
  const Atom property = decided.property;
  switch (decided.kind) {
    case SelectionAnswer::Kind::refuse: return false;
    case SelectionAnswer::Kind::targets: {
      // secret_hint_ has to stay last: the count is 7 for a transient text and 6 otherwise, which
      // cuts the hint off.
      const Atom targets[] = {targets_,     timestamp_, utf8_,       plain_utf8_,
                              text_target_, XA_STRING,  secret_hint_};
      // Clipboard managers that see the hint keep the text out of their history.
      const int count = static_cast<int>(std::size(targets)) - (transient_ ? 0 : 1);
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), count);
      return true;
    }
    case SelectionAnswer::Kind::secret_hint: {
      XChangeProperty(display, request.requestor, property, secret_hint_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(kSecretHintValue),
                      static_cast<int>(sizeof kSecretHintValue - 1));
      return true;
    }
    case SelectionAnswer::Kind::timestamp: {
      // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the value
      // needs a variable of that type.
      const long time = static_cast<long>(owned_since_);
      XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    case SelectionAnswer::Kind::text_utf8:
    case SelectionAnswer::Kind::text_latin1: break;
  }

  const std::size_t text_bytes = text_.size();  // Latin-1 is never longer than UTF-8
  // Checked before the text is copied or converted, so a refused request costs neither. With the
  // limits at 4 and 16, a requestor's fifth transfer at once is refused, as is the seventeenth
  // overall. Texts of up to one chunk are not limited.
  if (text_bytes > kChunkBytes &&
      (transfers_.size() >= kTransfersInAll ||
       static_cast<std::size_t>(
           std::count_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
             return t.requestor == request.requestor;
           })) >= kTransfersPerRequestor)) {
    return false;
  }
  std::string data = decided.kind == SelectionAnswer::Kind::text_utf8
                         ? text_
                         : convert(text_, "ISO-8859-1", "UTF-8").value_or(std::string());
  if (data.size() > kChunkBytes) {
    // The requestor deletes the property to ask for each next piece.
    XSelectInput(display, request.requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    // Property events were selected before this write; the other way round, a quick requestor's
    // deletion could be missed and the transfer would stall.
    XChangeProperty(display, request.requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    // The transfer takes its own data, so placing a new text meanwhile does not change what this
    // requestor receives.
    transfers_.push_back(
        {request.requestor, property, decided.type, std::move(data), 0, placement_, Clock::now()});
    return true;
  }
  XChangeProperty(display, request.requestor, property, decided.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  return true;
}

void X11Clipboard::continue_transfer(const XPropertyEvent& event) {
  const auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (it == transfers_.end()) return;
  Display* display = connection_->display();
  // A text of two and a half chunks goes out as a full piece, another full one, a half and then an
  // empty one. The offset never passes the end, so the unsigned subtraction cannot wrap.
  const std::size_t size = std::min(kChunkBytes, it->data.size() - it->offset);
  XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                  static_cast<int>(size));
  it->offset += size;
  // Restarts the idle limit, so a slow requestor keeps its transfer as long as it goes on asking.
  it->last_step = Clock::now();
  // The empty piece after the last one ends the transfer.
  if (size == 0) {
    XSelectInput(display, it->requestor, NoEventMask);
    // If placement 3 was being sent when placement 4 was made, the end of the old transfer leaves
    // read_ alone.
    if (connection_->sync_errors() == 0 && it->placement == placement_) read_ = true;
    transfers_.erase(it);
  } else if (connection_->sync_errors() != 0) {
    transfers_.erase(it);
  }
}

}  // namespace dorvex::inject
