#include "inject/paste_sequence.h"

#include <algorithm>
#include <utility>

namespace dorvex::inject {

InputSynthesiser::~InputSynthesiser() {
  while (!held_.empty()) {
    const KeyEvent up{held_.back(), false, kMarker};
    held_.pop_back();
    keys_.send(std::span(&up, 1));
  }
}

bool InputSynthesiser::press(Key key) {
  const KeyEvent down{key, true, kMarker};
  if (keys_.send(std::span(&down, 1)) != 1) return false;
  held_.push_back(key);
  return true;
}

bool InputSynthesiser::release(Key key) {
  const KeyEvent up{key, false, kMarker};
  if (keys_.send(std::span(&up, 1)) != 1) return false;
  if (auto it = std::find(held_.rbegin(), held_.rend(), key); it != held_.rend()) {
    held_.erase(std::next(it).base());
  }
  return true;
}

bool InputSynthesiser::click(Key key) {
  const KeyEvent both[] = {{key, true, kMarker}, {key, false, kMarker}};
  return keys_.send(both) == std::size(both);
}

PasteSequence::~PasteSequence() {
  if (pending_) timing_.cancel(pending_->task);
  if (reading_) {
    if (read_limit_ != 0) timing_.cancel(read_limit_);
    clipboard_.cancel_read();
    clipboard_.close();
  }
}

bool PasteSequence::open_clipboard() {
  for (int attempt = 1;; ++attempt) {
    if (clipboard_.open()) return true;
    if (attempt == kOpenAttempts) return false;
    timing_.sleep(kOpenRetryPause);
  }
}

void PasteSequence::run(const std::string& text, Done done) {
  calls_.push_back({text, std::move(done)});
  start_next();
}

void PasteSequence::start_next() {
  if (busy_ || calls_.empty()) return;
  busy_ = true;
  // While an earlier paste's restore is pending, the clipboard holds that paste's text, not the
  // user's: keep the text the earlier call saved so the user's own clipboard is what comes back.
  // If someone has copied something since, that is the user's clipboard now.
  if (pending_ && clipboard_.holds_placed_text()) return saved_text_arrived(pending_->saved);
  if (!open_clipboard()) return saved_text_arrived({});

  // The owner answers in its own time; the main loop goes on meanwhile.
  reading_ = true;
  const std::uint64_t read = ++reads_;
  clipboard_.read_text([this](std::optional<std::string> text) {
    if (!reading_) return;
    reading_ = false;
    if (read_limit_ != 0) timing_.cancel(std::exchange(read_limit_, 0));
    clipboard_.close();
    saved_text_arrived(text ? std::move(*text) : std::string());
  });
  // Still waiting (and not on a later call's read that an answer at once has started)?
  if (reading_ && reads_ == read) {
    read_limit_ = timing_.schedule(kReadLimit, [this] {
      read_limit_ = 0;
      reading_ = false;
      clipboard_.cancel_read();
      clipboard_.close();
      saved_text_arrived({});
    });
  }
}

void PasteSequence::saved_text_arrived(std::string saved) {
  Call call = std::move(calls_.front());
  calls_.pop_front();
  const Status status = paste(call.text, std::move(saved));
  busy_ = false;
  if (call.done) call.done(status);
  start_next();
}

Status PasteSequence::paste(const std::string& text, std::string saved) {
  if (!open_clipboard()) return fail(std::string(kClipboardHeldText));
  const bool placed = clipboard_.place_text(text);
  clipboard_.close();
  if (!placed) return fail(std::string(kClipboardPlaceText));

  if (pending_) {
    timing_.cancel(pending_->task);
    pending_.reset();
  }

  timing_.sleep(kSettle);
  if (Status chord = send_paste_chord(); !chord) return chord;

  pending_ = PendingRestore{std::move(saved), timing_.now(), 0};
  pending_->task = timing_.schedule(kRestoreDelay, [this] { restore_due(); });
  return {};
}

Status PasteSequence::send_paste_chord() {
  InputSynthesiser synth(keys_);
  if (!synth.press(Key::control())) return fail(std::string(kInputBlockedText));
  const std::optional<std::uint32_t> v_key = keys_.key_for(U'v');
  if (!v_key) return fail(std::string(kInvalidInputText));
  const std::optional<std::uint32_t> scan = keys_.scan_code(*v_key);
  if (!scan) return fail(std::string(kKeyMappingText));
  if (!synth.click(Key::scanned(*scan, *v_key))) return fail(std::string(kInputBlockedText));
  if (!synth.release(Key::control())) return fail(std::string(kInputBlockedText));
  return {};
}

void PasteSequence::restore_due() {
  PendingRestore& pending = *pending_;
  const auto waited = timing_.now() - pending.chord_sent;
  // Restoring before the target has fetched the text would paste the old clipboard instead.
  if (!clipboard_.placed_text_read() && waited < kReaderGrace) {
    const Millis left = std::chrono::ceil<Millis>(kReaderGrace - waited);
    pending.task = timing_.schedule(std::min(kReaderPoll, left), [this] { restore_due(); });
    return;
  }
  const std::string saved = std::move(pending.saved);
  pending_.reset();

  if (!open_clipboard()) return;
  // Checked with the clipboard open, so nobody can slip a copy in between; what someone else
  // put there since the paste stays.
  if (clipboard_.holds_placed_text()) clipboard_.place_text(saved);
  clipboard_.close();
}

}  // namespace dorvex::inject
