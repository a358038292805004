#include "inject/sequence_paste.h"

#include <utility>

#include "inject/paste_sequence.h"

namespace dorvex::inject {
namespace {

class SequencePaste final : public Paste {
 public:
  explicit SequencePaste(PasteParts parts) : parts_(std::move(parts)) {
    sequence_ = std::make_unique<PasteSequence>(*parts_.clipboard, *parts_.keys, *parts_.timing,
                                                parts_.primary.get(), &link_);
  }
  ~SequencePaste() override {
    // The sequence first, cancelling its timers while what they use still exists; the owners
    // last, in the reverse of their order.
    sequence_.reset();
    parts_.keys.reset();
    parts_.primary.reset();
    parts_.clipboard.reset();
    parts_.timing.reset();
    while (!parts_.owners.empty()) parts_.owners.pop_back();
  }

  using Paste::inject_text;
  void inject_text(const std::string& text, Delivery how,
                   std::function<void(Status)> done) override {
    if (!parts_.when_ready) return paste_now(text, how, done);
    // A callback still waiting is dropped with the owner that holds it. What the wait settled (a
    // desktop that refused after all) is looked at again; a copy needs no window to land in.
    parts_.when_ready([this, text, how, done = std::move(done)](std::optional<std::string> why) {
      if (!why && how.paste) why = landing_blocker();
      if (why) return done(fail(*why));
      paste_now(text, how, done);
    });
  }

  void keep_clipboard_at_exit() override {
    sequence_->finish_pending_restore();
    // Where a clipboard manager holds a copy of our text, the restore waits for its answer, which
    // the main loop would have brought; the primary's restore follows the clipboard's.
    parts_.clipboard->complete_read(PasteSequence::kReadLimit);
    if (parts_.primary) parts_.primary->complete_read(PasteSequence::kReadLimit);
    if (parts_.at_exit) parts_.at_exit();
  }

  std::optional<std::string> landing_blocker() override {
    for (const LandingBlocker& blocker : parts_.blockers) {
      if (auto why = blocker()) return why;
    }
    return std::nullopt;
  }

  Status copy_text(const std::string& text) override { return sequence_->copy(text); }

  void get_ready() override {
    if (parts_.get_ready) parts_.get_ready();
  }

  void link_hotkey(HotkeyLink link) override {
    link_ = std::move(link);
    if (parts_.linked) parts_.linked(link_);
  }

 private:
  void paste_now(const std::string& text, Delivery how, const std::function<void(Status)>& done) {
    const PasteChord chord = !how.paste       ? PasteChord::ctrl_v
                             : parts_.chord   ? parts_.chord()
                             : parts_.primary ? PasteChord::shift_insert
                                              : PasteChord::ctrl_v;
    sequence_->run(text, chord, done, how);
  }

  PasteParts parts_;
  HotkeyLink link_;
  std::unique_ptr<PasteSequence> sequence_;
};

}  // namespace

std::unique_ptr<Paste> assemble_paste(PasteParts parts) {
  return std::make_unique<SequencePaste>(std::move(parts));
}

}  // namespace dorvex::inject
