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
  if (waiting_) timing_.cancel(waiting_->task);
  if (pending_) timing_.cancel(pending_->task);
  if (reading_ != nullptr) {
    if (read_limit_ != 0) timing_.cancel(read_limit_);
    reading_->cancel_read();
    reading_->close();
  }
}

bool PasteSequence::open_clipboard(Clipboard& clipboard) {
  for (int attempt = 1;; ++attempt) {
    if (clipboard.open()) return true;
    if (attempt == kOpenAttempts) return false;
    timing_.sleep(kOpenRetryPause);
  }
}

void PasteSequence::read_saved_text(Clipboard& clipboard, TextThen then) {
  if (!open_clipboard(clipboard)) return then(std::nullopt);
  read_open_text(clipboard, [&clipboard, then = std::move(then)](std::optional<std::string> text) {
    clipboard.close();
    then(std::move(text));
  });
}

// The clipboard is open and stays so until `then` runs, which closes it.

void PasteSequence::read_open_text(Clipboard& clipboard, TextThen then) {
  // The owner answers in its own time; the main loop goes on meanwhile.
  reading_ = &clipboard;
  const std::uint64_t read = ++reads_;
  clipboard.read_text([this, &clipboard, then](std::optional<std::string> text) {
    if (reading_ != &clipboard) return;
    reading_ = nullptr;
    if (read_limit_ != 0) timing_.cancel(std::exchange(read_limit_, 0));
    then(std::move(text));
  });
  // Still waiting (and not on a later read that an answer at once has started)?
  if (reading_ == &clipboard && reads_ == read) {
    read_limit_ = timing_.schedule(kReadLimit, [this, &clipboard, then] {
      read_limit_ = 0;
      reading_ = nullptr;
      clipboard.cancel_read();
      then(std::nullopt);
    });
  }
}

// While an earlier paste's restore is pending, the clipboard holds that paste's text, not the
// user's: keep the text the earlier call saved so the user's own clipboard is what comes back.
// If someone has copied something since, that is the user's clipboard now; a clipboard manager
// that took the clipboard over with a copy of our text has not.
void PasteSequence::text_to_restore(Clipboard& clipboard, std::optional<Saved> pending,
                                    std::function<void(std::string)> then) {
  if (pending && clipboard.holds_placed_text()) return then(pending->saved);
  read_saved_text(clipboard, [pending = std::move(pending),
                              then = std::move(then)](std::optional<std::string> current) {
    if (pending && current == pending->placed) return then(pending->saved);
    then(std::move(current).value_or(std::string()));
  });
}

Status PasteSequence::copy(const std::string& text) {
  if (busy_ || reading_ != nullptr || waiting_ || pending_ || !calls_.empty())
    return fail(std::string(kCopyWhilePastingText));
  if (!open_clipboard()) return fail(std::string(kClipboardHeldText));
  const bool placed = clipboard_.place_text(text);
  clipboard_.close();
  if (!placed) return fail(std::string(kClipboardPlaceText));
  return {};
}

void PasteSequence::run(const std::string& text, PasteChord chord, Done done, Delivery how) {
  calls_.push_back({text, chord, std::move(done), how});
  start_next();
}

Status PasteSequence::place_to_stay(const std::string& text) {
  if (pending_) {
    // The copy is what the user keeps: the earlier paste's restore would take it away.
    timing_.cancel(pending_->task);
    PendingRestore earlier = std::move(*pending_);
    pending_.reset();
    if (earlier.primary_saved)
      restore_selection(*primary_, earlier.placed, *earlier.primary_saved,
                        [this] { start_next(); });
  }
  if (!open_clipboard()) return fail(std::string(kClipboardHeldText));
  const bool placed = clipboard_.place_text(text);
  clipboard_.close();
  if (!placed) return fail(std::string(kClipboardPlaceText));
  return {};
}

void PasteSequence::start_next() {
  // A restore still reading the clipboard goes first: the call must save what it puts back.
  if (busy_ || reading_ != nullptr || ending_ || calls_.empty()) return;
  busy_ = true;
  // A paste still waiting for the keys goes first: its text is on the clipboard now.
  if (waiting_) send_waiting_chord();

  if (!calls_.front().how.paste) {
    const Call call = std::move(calls_.front());
    calls_.pop_front();
    const Status status = place_to_stay(call.text);
    busy_ = false;
    if (call.done) call.done(status);
    start_next();
    return;
  }

  const bool use_primary = calls_.front().chord == PasteChord::shift_insert && primary_ != nullptr;
  auto finish = [this](std::string saved, std::optional<std::string> primary_saved) {
    const Call call = std::move(calls_.front());
    calls_.pop_front();
    const Status status = place_and_paste(call, std::move(saved), std::move(primary_saved));
    busy_ = false;
    if (call.done) call.done(status);
    start_next();
  };
  // Nothing goes back: what the clipboard held need not be read.
  if (!calls_.front().how.restore)
    return finish(std::string(), use_primary ? std::optional<std::string>("") : std::nullopt);
  std::optional<Saved> pending, primary_pending;
  if (pending_) {
    pending = Saved{pending_->saved, pending_->placed};
    if (pending_->primary_saved)
      primary_pending = Saved{*pending_->primary_saved, pending_->placed};
  }
  text_to_restore(clipboard_, std::move(pending),
                  [this, use_primary, finish, primary_pending](std::string saved) {
                    if (!use_primary) return finish(std::move(saved), std::nullopt);
                    text_to_restore(*primary_, primary_pending,
                                    [finish, saved](std::string primary_saved) {
                                      finish(saved, std::move(primary_saved));
                                    });
                  });
}

Status PasteSequence::place_and_paste(const Call& call, std::string saved,
                                      std::optional<std::string> primary_saved) {
  const std::string& text = call.text;
  const bool use_primary = primary_saved.has_value();
  PreparedPaste paste{std::move(saved), text, std::move(primary_saved), call.chord,
                      call.how.restore};

  if (!open_clipboard()) return fail(std::string(kClipboardHeldText));
  const bool placed = clipboard_.place_transient_text(text);
  clipboard_.close();
  if (!placed) return fail(std::string(kClipboardPlaceText));
  if (use_primary) {
    if (!open_clipboard(*primary_)) return fail(std::string(kClipboardHeldText));
    const bool primary_placed = primary_->place_transient_text(text);
    primary_->close();
    if (!primary_placed) return fail(std::string(kClipboardPlaceText));
  }

  if (pending_) {
    timing_.cancel(pending_->task);
    PendingRestore earlier = std::move(*pending_);
    pending_.reset();
    // This paste leaves the primary selection alone: the earlier one's goes back now.
    if (earlier.primary_saved && !use_primary) {
      restore_selection(*primary_, earlier.placed, *earlier.primary_saved,
                        [this] { start_next(); });
    }
  }

  // Ctrl+V with a Win key still held is Ctrl+Win+V to the target (and to the hotkey a new
  // chord), so the chord waits for the keys, on the main loop; the settling pause is part of
  // that wait.
  if (hotkey_ != nullptr && hotkey_->keys_held()) {
    waiting_ = WaitingChord{std::move(paste), timing_.now(), 0};
    waiting_->task = timing_.schedule(kKeysPoll, [this] { keys_check(); });
    return {};
  }
  timing_.sleep(kSettle);
  return paste_and_schedule_restore(std::move(paste));
}

Status PasteSequence::paste_and_schedule_restore(PreparedPaste paste) {
  if (Status sent = send_paste_chord(paste.chord); !sent) return sent;
  if (!paste.restore) return {};
  pending_ = PendingRestore{std::move(paste.saved), std::move(paste.placed),
                            std::move(paste.primary_saved), timing_.now(), 0};
  pending_->task = timing_.schedule(kRestoreDelay, [this] { restore_due(); });
  return {};
}

void PasteSequence::keys_check() {
  const auto waited = timing_.now() - waiting_->placed_at;
  if (hotkey_->keys_held() && waited < kKeysUpLimit) {
    const Millis left = std::chrono::ceil<Millis>(kKeysUpLimit - waited);
    waiting_->task = timing_.schedule(std::min(kKeysPoll, left), [this] { keys_check(); });
    return;
  }
  if (waited < kSettle) {
    waiting_->task =
        timing_.schedule(std::chrono::ceil<Millis>(kSettle - waited), [this] { keys_check(); });
    return;
  }
  // Past the limit the keys are no longer part of letting go of the chord: a paste with them
  // held beats a text that never arrives.
  PreparedPaste paste = std::move(waiting_->paste);
  waiting_.reset();
  (void)paste_and_schedule_restore(std::move(paste));
}

void PasteSequence::send_waiting_chord() {
  timing_.cancel(waiting_->task);
  const auto waited = timing_.now() - waiting_->placed_at;
  if (waited < kSettle) timing_.sleep(std::chrono::ceil<Millis>(kSettle - waited));
  PreparedPaste paste = std::move(waiting_->paste);
  waiting_.reset();
  (void)paste_and_schedule_restore(std::move(paste));
}

Status PasteSequence::send_paste_chord(PasteChord chord) {
  InputSynthesiser synth(keys_);
  if (chord == PasteChord::shift_insert) {
    if (!synth.press(Key::shift())) return fail(keys_.refusal_text());
    if (!synth.click(Key::insert())) return fail(keys_.refusal_text());
    if (!synth.release(Key::shift())) return fail(keys_.refusal_text());
    return {};
  }
  if (!synth.press(Key::control())) return fail(keys_.refusal_text());
  if (chord == PasteChord::ctrl_shift_v && !synth.press(Key::shift()))
    return fail(keys_.refusal_text());
  const std::optional<std::uint32_t> v_key = keys_.key_for(U'v');
  if (!v_key) return fail(std::string(kInvalidInputText));
  const std::optional<std::uint32_t> scan = keys_.scan_code(*v_key);
  if (!scan) return fail(std::string(kKeyMappingText));
  if (!synth.click(Key::scanned(*scan, *v_key))) return fail(keys_.refusal_text());
  if (chord == PasteChord::ctrl_shift_v && !synth.release(Key::shift()))
    return fail(keys_.refusal_text());
  if (!synth.release(Key::control())) return fail(keys_.refusal_text());
  return {};
}

void PasteSequence::restore_due() {
  PendingRestore& pending = *pending_;
  const auto waited = timing_.now() - pending.chord_sent;
  // A paste under way is reading the clipboard to save what this restore would put back: it
  // takes the restore over once it has placed its text, or lets it run if it cannot.
  if (busy_ || reading_ != nullptr) {
    pending.task = timing_.schedule(kReaderPoll, [this] { restore_due(); });
    return;
  }
  // Keys still on their way have not pasted yet: the wait for the target starts once they arrive.
  if (!keys_.delivered()) {
    pending.chord_sent = timing_.now();
    pending.task = timing_.schedule(kReaderPoll, [this] { restore_due(); });
    return;
  }
  // Restoring before the target has fetched the text would paste the old clipboard instead. With
  // the text on both selections, the target reads either (Shift+Insert pastes the primary in some
  // applications and the clipboard in others).
  const bool read =
      clipboard_.placed_text_read() || (pending.primary_saved && primary_->placed_text_read());
  if (!read && waited < kReaderGrace) {
    const Millis left = std::chrono::ceil<Millis>(kReaderGrace - waited);
    pending.task = timing_.schedule(std::min(kReaderPoll, left), [this] { restore_due(); });
    return;
  }
  const PendingRestore done = std::move(pending);
  pending_.reset();
  restore(done);
}

void PasteSequence::finish_pending_restore() {
  ending_ = true;
  if (waiting_) {
    // The chord was never sent: nobody will read the text, so it goes back at once (unless the
    // user keeps dictated texts on the clipboard).
    timing_.cancel(waiting_->task);
    PreparedPaste paste = std::move(waiting_->paste);
    waiting_.reset();
    if (paste.restore)
      restore(PendingRestore{std::move(paste.saved), std::move(paste.placed),
                             std::move(paste.primary_saved), timing_.now(), 0});
  }
  if (!pending_) return;
  timing_.cancel(pending_->task);
  const PendingRestore done = std::move(*pending_);
  pending_.reset();
  restore(done);
}

void PasteSequence::restore(const PendingRestore& pending) {
  auto after_clipboard = [this, pending] {
    auto next = [this] { start_next(); };
    if (!pending.primary_saved) return next();
    restore_selection(*primary_, pending.placed, *pending.primary_saved, next);
  };
  restore_selection(clipboard_, pending.placed, pending.saved, after_clipboard);
}

void PasteSequence::restore_selection(Clipboard& clipboard, const std::string& placed,
                                      const std::string& saved, std::function<void()> then) {
  if (!open_clipboard(clipboard)) return then();
  // Checked with the clipboard open, so nobody can slip a copy in between; what someone else
  // put there since the paste stays, but a clipboard manager's copy of our text does not.
  if (clipboard.holds_placed_text()) {
    clipboard.place_text(saved);
    clipboard.close();
    return then();
  }
  // Whether it is a manager's copy is known once its owner answers.
  if (reading_ != nullptr) {
    clipboard.close();
    return then();
  }
  read_open_text(clipboard, [&clipboard, placed, saved, then](std::optional<std::string> now) {
    if (now == placed) clipboard.place_text(saved);
    clipboard.close();
    then();
  });
}

}  // namespace dorvex::inject
