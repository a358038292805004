#include "inject/platform/linux/portal_clipboard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "inject/platform/linux/pipe_io.h"
#include "inject/platform/linux/selection_rules.h"

namespace dorvex::inject {
namespace {

// The clipboard through the Clipboard portal on the remote-input session: the desktop asks us for
// our text (SelectionTransfer) and hands us another owner's through a pipe (SelectionRead).
class PortalClipboard final : public Clipboard {
 public:
  explicit PortalClipboard(RemoteSession& session) : session_(session) {
    for (const char* signal : {"SelectionOwnerChanged", "SelectionTransfer"}) {
      session_.portal().subscribe(kClipboardPortal, signal,
                                  [alive = std::weak_ptr<PortalClipboard*>(alive_)](
                                      const char* name, GVariant* parameters) {
                                    if (auto self = alive.lock(); self && *self)
                                      (*self)->on_signal(name, parameters);
                                  });
    }
  }
  ~PortalClipboard() override {
    *alive_ = nullptr;
    if (owner_timer_ != 0) g_source_remove(owner_timer_);
    cancel_read();
    for (auto& writer : writers_) finish_writer(*writer, false);
  }

  bool open() override { return session_.clipboard_enabled(); }
  void close() override {}

  void read_text(std::function<void(std::optional<std::string>)> done) override {
    cancel_read();
    // Our own text needs no pipe (and the desktop would ask us for it on the main loop).
    if (owned_) return done(owned_->text);
    std::optional<std::string> type = std::string(kTextTypes[0]);
    if (offered_known_) {
      type = best_text_type(offered_);
      if (!type) return done(std::nullopt);
    }
    read_done_ = std::move(done);
    const std::uint64_t read = ++reads_;
    call("SelectionRead", g_variant_new("(os)", session_.handle().c_str(), type->c_str()),
         [this, alive = std::weak_ptr<PortalClipboard*>(alive_), read](
             GVariant* reply, GUnixFDList* fds, const std::string&) {
           const int fd = portal::reply_fd(reply, fds);
           auto self = alive.lock();
           if (!self || !*self || reads_ != read || !read_done_) {
             if (fd >= 0) ::close(fd);
             return;
           }
           if (fd < 0) return finish_read(std::nullopt);
           reader_fd_ = fd;
           fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
           reader_watch_ = g_unix_fd_add(
               fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
               [](gint, GIOCondition, gpointer data) noexcept -> gboolean {
                 static_cast<PortalClipboard*>(data)->read_some();
                 return G_SOURCE_CONTINUE;
               },
               this);
         });
  }

  void cancel_read() override {
    ++reads_;
    read_done_ = nullptr;
    if (reader_watch_ != 0) g_source_remove(std::exchange(reader_watch_, 0));
    if (reader_fd_ >= 0) ::close(std::exchange(reader_fd_, -1));
    read_bytes_.clear();
  }

  bool place_text(const std::string& text) override { return place(text, false); }
  bool place_transient_text(const std::string& text) override { return place(text, true); }
  bool holds_placed_text() override { return owned_.has_value(); }
  // Only an application's read counts: GNOME's own clipboard manager reads every new selection at
  // once, usually long before the target has seen the chord, but on a busy machine only after
  // the chord's first key. And a restore while our text is still being written would make the
  // desktop fail that transfer.
  bool placed_text_read() override { return writes_ == 0 && (!owned_ || owned_->read); }

 private:
  struct Owned {
    std::string text;
    bool transient = false;
    bool read = false;
    std::uint64_t placement = 0;
    std::uint64_t keys_before = 0;  // the session's answered keys when it was placed
    int text_transfers = 0;         // of the text, asked for so far
  };
  struct Writer {  // an answer to the desktop being written into its pipe
    PortalClipboard* clipboard;
    std::uint32_t serial;
    int fd = -1;
    std::string data;
    std::size_t offset = 0;
    guint watch = 0;
    std::uint64_t read_of = 0;  // the placement whose text an application reads; 0: none
  };

  bool place(const std::string& text, bool transient) {
    if (!session_.clipboard_enabled()) return false;
    const std::uint64_t placement = ++placements_;
    owned_ = Owned{text, transient, false, placement, session_.keys_answered()};
    awaiting_owner_ = true;
    if (owner_timer_ != 0) g_source_remove(std::exchange(owner_timer_, 0));
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string& t : offered_types(transient))
      g_variant_builder_add(&types, "s", t.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_builder_end(&types));
    call("SetSelection", g_variant_new("(oa{sv})", session_.handle().c_str(), &options),
         [alive = std::weak_ptr<PortalClipboard*>(alive_), placement](GVariant*, GUnixFDList*,
                                                                      const std::string& error) {
           auto self = alive.lock();
           if (!self || !*self || (*self)->placements_ != placement) return;
           if (!error.empty()) {
             (*self)->owned_.reset();
             (*self)->awaiting_owner_ = false;
           } else if ((*self)->awaiting_owner_ && (*self)->owner_timer_ == 0) {
             (*self)->await_owner();
           }
         });
    return true;
  }

  // A signal of our session (the portal session has checked that).
  void on_signal(const char* signal, GVariant* parameters) {
    if (std::strcmp(signal, "SelectionTransfer") == 0) {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osu)"))) return;
      const gchar* mime = nullptr;
      std::uint32_t serial = 0;
      g_variant_get(parameters, "(&o&su)", nullptr, &mime, &serial);
      transfer(mime, serial);
      return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})"))) return;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o@a{sv})", nullptr, &options);
    owner_changed(options);
    g_variant_unref(options);
  }

  // Every call on the clipboard portal has the same limit; answers after the session are dropped.
  void call(const char* method, GVariant* params, portal::Reply done) {
    session_.portal().call(kClipboardPortal, method, params, std::move(done), kPortalAnswerLimit);
  }

  // A desktop that never says the selection is ours is taken at its word after this.
  static constexpr Millis kOwnerLimit{1000};

  void await_owner() {
    owner_timer_ = g_timeout_add(
        static_cast<guint>(kOwnerLimit.count()),
        [](gpointer data) noexcept -> gboolean {
          auto& self = *static_cast<PortalClipboard*>(data);
          self.owner_timer_ = 0;
          self.awaiting_owner_ = false;
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void owner_changed(GVariant* options) {
    gboolean ours = FALSE;
    g_variant_lookup(options, "session_is_owner", "b", &ours);
    if (!ours) owned_.reset();
    if (ours) {
      awaiting_owner_ = false;
      if (owner_timer_ != 0) g_source_remove(std::exchange(owner_timer_, 0));
    }
    offered_.clear();
    offered_known_ = false;
    if (GVariant* types = g_variant_lookup_value(options, "mime_types", G_VARIANT_TYPE("as"))) {
      offered_known_ = true;
      GVariantIter iter;
      g_variant_iter_init(&iter, types);
      for (const gchar* t = nullptr; g_variant_iter_next(&iter, "&s", &t);)
        offered_.emplace_back(t);
      g_variant_unref(types);
    }
  }

  void transfer(const char* mime, std::uint32_t serial) {
    // Asked for before the desktop took our new selection: a transfer of the one being replaced,
    // which the desktop has cancelled. Answering it anyway ended xdg-desktop-portal 1.20.
    if (awaiting_owner_) return;
    if (!owned_) return write_done(serial, false);
    std::optional<std::string> data = selection_data(mime, owned_->text, owned_->transient);
    if (!data) return write_done(serial, false);
    std::uint64_t read_of = 0;
    // The text asked for once the chord's keys are being taken, and not the first time: the first
    // is the desktop's own clipboard manager, which reads every new selection (where none does,
    // the restore waits for its grace instead). What is left is the application the paste went
    // to.
    if (std::string_view(mime) != kSecretHint && owned_->text_transfers++ > 0 &&
        session_.keys_answered() > owned_->keys_before)
      read_of = owned_->placement;
    ++writes_;
    call("SelectionWrite", g_variant_new("(ou)", session_.handle().c_str(), serial),
         [this, alive = std::weak_ptr<PortalClipboard*>(alive_), serial, read_of,
          data = std::move(*data)](GVariant* reply, GUnixFDList* fds, const std::string&) {
           const int fd = portal::reply_fd(reply, fds);
           auto self = alive.lock();
           if (!self || !*self) {
             if (fd >= 0) ::close(fd);
             return;
           }
           if (fd < 0) {
             --writes_;
             return write_done(serial, false);
           }
           fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
           auto writer = std::make_unique<Writer>(Writer{this, serial, fd, data, 0, 0, read_of});
           Writer* w = writer.get();
           writers_.push_back(std::move(writer));
           write_some(*w);
         });
  }

  void write_some(Writer& writer) {
    if (write_available(writer.fd, writer.data, writer.offset) == PipeState::would_block) {
      // A slow reader: the rest goes when the pipe has room.
      if (writer.watch == 0)
        writer.watch = g_unix_fd_add(
            writer.fd, G_IO_OUT,
            [](gint, GIOCondition, gpointer data) noexcept -> gboolean {
              auto& w = *static_cast<Writer*>(data);
              w.clipboard->write_some(w);
              return G_SOURCE_CONTINUE;
            },
            &writer);
      return;
    }
    finish_writer(writer, writer.offset == writer.data.size());
    std::erase_if(writers_, [&writer](const auto& w) { return w.get() == &writer; });
  }

  void finish_writer(Writer& writer, bool complete) {
    if (writer.watch != 0) g_source_remove(std::exchange(writer.watch, 0));
    if (writer.fd >= 0) ::close(std::exchange(writer.fd, -1));
    --writes_;
    if (complete && writer.read_of != 0 && owned_ && owned_->placement == writer.read_of)
      owned_->read = true;
    write_done(writer.serial, complete);
  }

  void write_done(std::uint32_t serial, bool success) {
    call("SelectionWriteDone", g_variant_new("(oub)", session_.handle().c_str(), serial, success),
         nullptr);
  }

  void read_some() {
    if (read_available(reader_fd_, read_bytes_) == PipeState::would_block) return;
    finish_read(utf8_text(std::move(read_bytes_)));
  }

  void finish_read(std::optional<std::string> text) {
    auto done = std::move(read_done_);
    cancel_read();
    if (done) done(std::move(text));
  }

  RemoteSession& session_;
  std::shared_ptr<PortalClipboard*> alive_ = std::make_shared<PortalClipboard*>(this);
  std::optional<Owned> owned_;
  std::uint64_t placements_ = 0;
  // The mime types of the clipboard's current owner, once the desktop has said.
  std::vector<std::string> offered_;
  bool offered_known_ = false;
  std::vector<std::unique_ptr<Writer>> writers_;
  int writes_ = 0;               // transfers asked for and not yet written whole or given up
  bool awaiting_owner_ = false;  // a selection set, and the desktop has not yet said it is ours
  guint owner_timer_ = 0;
  std::function<void(std::optional<std::string>)> read_done_;
  std::uint64_t reads_ = 0;
  int reader_fd_ = -1;
  guint reader_watch_ = 0;
  std::string read_bytes_;
};

}  // namespace

std::unique_ptr<Clipboard> make_portal_clipboard(RemoteSession& session) {
  return std::make_unique<PortalClipboard>(session);
}

}  // namespace dorvex::inject
