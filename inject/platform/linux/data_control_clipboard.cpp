/*
 * Serves two Wayland selections, clipboard and primary, from one data-control device, with all
 * transfers going through non-blocking pipes. Events enter through static C callbacks and update
 * the device's tables: offers announced by others, sources of ours, and the current owner per
 * selection. Reading asks the current offer to fill a pipe; placing registers a source that later
 * answers each request with a writer of its own. GLib watches drive both directions while the main
 * loop runs, and pump() stands in for them when it doesn't. The per-selection objects only forward
 * to the device, which must outlive them.
 */
#include "inject/platform/linux/data_control_clipboard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "inject/platform/linux/pipe_io.h"
#include "inject/platform/linux/selection_rules.h"

namespace dorvex::inject {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The protocol's listeners are C callbacks with a data pointer: they reach the device here.
struct DataControlListeners {
  // An offer is announced before its types and before a selection event names it, so the entry and
  // its listener are set up here; otherwise the type events that follow would find no place to go.
  // The callbacks are noexcept because an exception must not unwind through the C library's
  // frames.
  static void data_offer(void* data, zwlr_data_control_device_v1*,
                         zwlr_data_control_offer_v1* offer) noexcept {
    auto& d = *static_cast<DataControlDevice*>(data);
    d.offers_[offer].offer = offer;
    zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, &d);
  }
  static void selection(void* data, zwlr_data_control_device_v1*,
                        zwlr_data_control_offer_v1* offer) noexcept {
    static_cast<DataControlDevice*>(data)->selection_changed(0, offer);
  }
  static void primary_selection(void* data, zwlr_data_control_device_v1*,
                                zwlr_data_control_offer_v1* offer) noexcept {
    static_cast<DataControlDevice*>(data)->selection_changed(1, offer);
  }
  // Clearing the pointer makes ready() false and keeps the destructor from destroying the device a
  // second time.
  static void finished(void* data, zwlr_data_control_device_v1*) noexcept {
    auto& d = *static_cast<DataControlDevice*>(data);
    zwlr_data_control_device_v1_destroy(d.device_);
    d.device_ = nullptr;
  }
  static void offer_type(void* data, zwlr_data_control_offer_v1* offer,
                         const char* mime_type) noexcept {
    auto& d = *static_cast<DataControlDevice*>(data);
    if (auto found = d.offers_.find(offer); found != d.offers_.end())
      found->second.mime_types.emplace_back(mime_type);
  }
  static void send(void* data, zwlr_data_control_source_v1* source, const char* mime_type,
                   int fd) noexcept {
    static_cast<DataControlDevice*>(data)->source_send(source, mime_type, fd);
  }
  static void cancelled(void* data, zwlr_data_control_source_v1* source) noexcept {
    static_cast<DataControlDevice*>(data)->source_cancelled(source);
  }
  static gboolean writable(gint, GIOCondition, gpointer data) noexcept {
    auto* writer = static_cast<DataControlDevice::Writer*>(data);
    writer->device->write_some(*writer);
    return G_SOURCE_CONTINUE;  // write_some removes the watch when done
  }
  static gboolean readable(gint, GIOCondition, gpointer data) noexcept {
    auto* reader = static_cast<DataControlDevice::Reader*>(data);
    reader->device->read_some(reader->which);
    return G_SOURCE_CONTINUE;  // read_some removes the watch when done
  }

  // The initialisers are positional and must keep the protocol's event order, in which
  // primary_selection comes after finished. The library keeps the pointer it is given, so the
  // tables have static storage.
  static constexpr zwlr_data_control_device_v1_listener device_listener{
      data_offer, selection, finished, primary_selection};
  static constexpr zwlr_data_control_offer_v1_listener offer_listener{offer_type};
  static constexpr zwlr_data_control_source_v1_listener source_listener{send, cancelled};
};

bool DataControlClipboard::open() { return device_.ready(); }
// Requests are only buffered until a flush. Call this after open() has returned true: the seat may
// be null otherwise.
void DataControlClipboard::close() { device_.seat_->flush(); }
void DataControlClipboard::read_text(std::function<void(std::optional<std::string>)> done) {
  device_.read(which_, std::move(done));
}
void DataControlClipboard::cancel_read() { device_.cancel_read(which_); }
bool DataControlClipboard::place_text(const std::string& text) {
  return device_.place(which_, text, false);
}
bool DataControlClipboard::place_transient_text(const std::string& text) {
  return device_.place(which_, text, true);
}
bool DataControlClipboard::holds_placed_text() { return device_.holds(which_); }
bool DataControlClipboard::placed_text_read() { return device_.was_read(which_); }
void DataControlClipboard::complete_read(Millis limit) { device_.complete_read(which_, limit); }

// The readers get their back pointers before the early return, so every device is consistent even
// when it isn't ready. The listener has to be attached before the round trip, or the first offers
// and selections would arrive unheard.
DataControlDevice::DataControlDevice(WaylandSeat* seat) : seat_(seat) {
  for (int i = 0; i < 2; ++i) {
    reading_[i].device = this;
    reading_[i].which = i;
  }
  if (seat_ == nullptr || seat_->data_control() == nullptr) return;
  device_ = zwlr_data_control_manager_v1_get_data_device(seat_->data_control(), seat_->seat());
  zwlr_data_control_device_v1_add_listener(device_, &DataControlListeners::device_listener, this);
  // The current selections arrive with the first round trip.
  seat_->roundtrip();
}

// Watches go before the objects they point to, and a read under way ends without its callback
// being called. The last flush sends the destroy requests out.
DataControlDevice::~DataControlDevice() {
  for (int i = 0; i < 2; ++i) cancel_read(static_cast<DataControlClipboard::Which>(i));
  for (auto& writer : writers_) {
    if (writer->watch != 0) g_source_remove(writer->watch);
    ::close(writer->fd);
  }
  for (auto& [offer, unused] : offers_) zwlr_data_control_offer_v1_destroy(offer);
  for (auto& source : sources_) zwlr_data_control_source_v1_destroy(source->source);
  if (device_ != nullptr) zwlr_data_control_device_v1_destroy(device_);
  if (seat_ != nullptr) seat_->flush();
}

bool DataControlDevice::has_primary() const {
  return device_ != nullptr && seat_->data_control_version() >= 2;
}

void DataControlDevice::selection_changed(int which, zwlr_data_control_offer_v1* offer) {
  zwlr_data_control_offer_v1* old = selection_[which];
  selection_[which] = offer;
  // The replaced offer is dropped only if the other selection doesn't still refer to it. A null
  // new offer means the selection is now empty, and the old one is dropped just the same.
  if (old != nullptr && old != offer && old != selection_[1 - which]) forget_offer(old);
}

void DataControlDevice::forget_offer(zwlr_data_control_offer_v1* offer) {
  offers_.erase(offer);
  zwlr_data_control_offer_v1_destroy(offer);
}

bool DataControlDevice::place(DataControlClipboard::Which which, const std::string& text,
                              bool transient) {
  const int i = index(which);
  if (device_ == nullptr || (i == 1 && !has_primary())) return false;
  auto source = std::make_unique<Source>();
  source->source = zwlr_data_control_manager_v1_create_data_source(seat_->data_control());
  source->text = text;
  source->transient = transient;
  zwlr_data_control_source_v1_add_listener(source->source, &DataControlListeners::source_listener,
                                           this);
  // All types must be announced before the source is set as a selection; the protocol rejects
  // later additions.
  for (const std::string& type : offered_types(transient))
    zwlr_data_control_source_v1_offer(source->source, type.c_str());
  if (i == 0)
    zwlr_data_control_device_v1_set_selection(device_, source->source);
  else
    zwlr_data_control_device_v1_set_primary_selection(device_, source->source);
  // The previous source stays in sources_ until its cancellation arrives. Placing "A" and then "B"
  // leaves both in the list with owned_[i] at B. The raw pointer survives growth of the vector
  // because each source is allocated separately.
  owned_[i] = source.get();
  sources_.push_back(std::move(source));
  return seat_->flush();
}

void DataControlDevice::source_send(zwlr_data_control_source_v1* source, const char* mime_type,
                                    int fd) {
  const auto found = std::find_if(sources_.begin(), sources_.end(),
                                  [source](const auto& s) { return s->source == source; });
  // On each early exit the descriptor is ours to close; left open, the requestor would wait for an
  // end that never comes.
  if (found == sources_.end()) {
    ::close(fd);
    return;
  }
  Source& s = **found;
  std::optional<std::string> data = selection_data(mime_type, s.text, s.transient);
  if (!data) {
    ::close(fd);
    return;
  }
  // Asking for the secret hint fetches no text, so it doesn't count as a read.
  if (std::string_view(mime_type) != kSecretHint) s.read = true;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The writer owns its own copy of the data, so a transfer can finish even after its source has
  // been cancelled and freed.
  auto writer = std::make_unique<Writer>(Writer{this, fd, std::move(*data)});
  Writer* w = writer.get();
  writers_.push_back(std::move(writer));
  write_some(*w);
}

// Tries to write at once and adds a watch only when the pipe is full, at most one per writer. Any
// other result, done or failed, closes the pipe and destroys the writer, so callers must not touch
// it afterwards.
void DataControlDevice::write_some(Writer& writer) {
  if (write_available(writer.fd, writer.data, writer.offset) == PipeState::would_block) {
    // The reader is slow: the rest goes when the pipe has room.
    if (writer.watch == 0)
      writer.watch = g_unix_fd_add(writer.fd, G_IO_OUT, DataControlListeners::writable, &writer);
    return;
  }
  if (writer.watch != 0) g_source_remove(writer.watch);
  ::close(writer.fd);
  std::erase_if(writers_, [&writer](const auto& w) { return w.get() == &writer; });
}

void DataControlDevice::source_cancelled(zwlr_data_control_source_v1* source) {
  const auto found = std::find_if(sources_.begin(), sources_.end(),
                                  [source](const auto& s) { return s->source == source; });
  if (found == sources_.end()) return;
  // Cleared before the source is freed, so owned_ never dangles. For a source already replaced
  // nothing matches, and the newer one stays the owner.
  for (Source*& owned : owned_) {
    if (owned == found->get()) owned = nullptr;
  }
  zwlr_data_control_source_v1_destroy(source);
  sources_.erase(found);
}

bool DataControlDevice::holds(DataControlClipboard::Which which) {
  // A cancellation may be on its way: the round trip brings it.
  if (device_ != nullptr) seat_->roundtrip();
  return owned_[index(which)] != nullptr;
}

// Makes no round trip, so it knows only of events already dispatched. With nothing owned it
// answers true: no read of our text can still be waited for.
bool DataControlDevice::was_read(DataControlClipboard::Which which) {
  const Source* owned = owned_[index(which)];
  return owned == nullptr || owned->read;
}

std::optional<std::string> DataControlDevice::owned_text(DataControlClipboard::Which which) {
  if (!holds(which)) return std::nullopt;
  return owned_[index(which)]->text;
}

// A new read replaces one under way on the same selection, whose callback is then never called.
// `done` can run before this returns: for our own text, an empty selection, no usable type or a
// failed pipe.
void DataControlDevice::read(DataControlClipboard::Which which,
                             std::function<void(std::optional<std::string>)> done) {
  const int i = index(which);
  // Must come first, since the reader slot with its descriptor and watch is reused below.
  cancel_read(which);
  // Our own text needs no pipe (and the pipe would need the main loop to serve it).
  if (owned_[i] != nullptr && holds(which)) return done(owned_[i]->text);
  const zwlr_data_control_offer_v1* offer = selection_[i];
  const auto found = offers_.find(const_cast<zwlr_data_control_offer_v1*>(offer));
  if (offer == nullptr || found == offers_.end()) return done(std::nullopt);
  const std::optional<std::string> type = best_text_type(found->second.mime_types);
  int fds[2];
  if (!type || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return done(std::nullopt);
  zwlr_data_control_offer_v1_receive(found->first, type->c_str(), fds[1]);
  // The owner learns of the request only once it is flushed. Our copy of the write end is closed
  // next; while it stayed open, the read end would never report the end of the data.
  seat_->flush();
  ::close(fds[1]);
  Reader& reader = reading_[i];
  reader.fd = fds[0];
  reader.bytes.clear();
  reader.done = std::move(done);
  reader.watch = g_unix_fd_add(reader.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
                               DataControlListeners::readable, &reader);
}

void DataControlDevice::read_some(int which) {
  Reader& reader = reading_[which];
  // Until the pipe ends, the bytes simply gather in the reader. Only then is the whole converted,
  // so a character split between two chunks does no harm.
  if (read_available(reader.fd, reader.bytes) == PipeState::would_block) return;
  finish_read(which, utf8_text(std::move(reader.bytes)));
}

void DataControlDevice::finish_read(int which, std::optional<std::string> text) {
  Reader& reader = reading_[which];
  // The callback is moved out and the slot fully reset before it is called, because it may start
  // another read on the same selection. Resetting afterwards would close that new read's
  // descriptor.
  auto done = std::move(reader.done);
  reader.done = nullptr;
  if (reader.watch != 0) g_source_remove(reader.watch);
  reader.watch = 0;
  if (reader.fd >= 0) ::close(reader.fd);
  reader.fd = -1;
  if (done) done(std::move(text));
}

void DataControlDevice::cancel_read(DataControlClipboard::Which which) {
  Reader& reader = reading_[index(which)];
  reader.done = nullptr;
  if (reader.watch != 0) g_source_remove(reader.watch);
  reader.watch = 0;
  if (reader.fd >= 0) ::close(reader.fd);
  reader.fd = -1;
}

void DataControlDevice::pump() {
  for (int i = 0; i < 2; ++i) {
    if (reading_[i].fd >= 0) read_some(i);
  }
  // write_some may finish (and remove) the writer it is given.
  std::vector<Writer*> writers;
  // Iterates over a copy of the pointers, as finishing a writer erases it from writers_. Each call
  // removes at most its own writer, so the remaining pointers stay valid.
  for (auto& w : writers_) writers.push_back(w.get());
  for (Writer* w : writers) write_some(*w);
}

void DataControlDevice::complete_read(DataControlClipboard::Which which, Millis limit) {
  const int i = index(which);
  // A negative descriptor means no read is under way. The wait below ends when finish_read() sets
  // it to -1, which pump() brings about without the main loop.
  if (reading_[i].fd < 0) return;
  seat_->dispatch_until([this, i] { return reading_[i].fd < 0; }, Clock::now() + limit,
                        [this] { pump(); });
  // At the limit the read ends with nullopt, even if part of the text has arrived.
  if (reading_[i].fd >= 0) finish_read(i, std::nullopt);
}

bool DataControlDevice::hand_over(const std::vector<std::string>& keeper, Millis limit) {
  const std::optional<std::string> text = owned_text(DataControlClipboard::Which::clipboard);
  if (!text || keeper.empty()) return false;
  std::vector<char*> argv;
  // The pointers borrow the strings of `keeper`, which outlive the spawn. PATH isn't searched with
  // these flags, so the first entry has to be a path to the program.
  for (const std::string& arg : keeper) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  int input = -1;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                &pid, &input, nullptr, nullptr, nullptr))
    return false;
  g_spawn_close_pid(pid);
  (void)write_all(input, *text);
  ::close(input);
  // The keeper has the text once it owns the clipboard, which cancels our source.
  seat_->dispatch_until([this] { return owned_[0] == nullptr; }, Clock::now() + limit,
                        [this] { pump(); });
  // Checked again because the wait also ends at the limit, when we may still be the owner.
  return owned_[0] == nullptr;
}

}  // namespace dorvex::inject
