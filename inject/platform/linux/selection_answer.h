#pragma once
// How the clipboard's owner answers one selection request of another X client: with its
// targets, its time stamp, its text in some form, or a refusal. Pure: no connection, so every
// request another client can make is checked (and fuzzed) without a server.
#include "desktop/linux/xlib.h"

#include <cstddef>
#include <optional>
#include <string>

namespace dorvex::inject {

struct SelectionAtoms {
  Atom clipboard, utf8, plain_utf8, text, targets, timestamp, secret_hint;
};

// What we hold: whether we own the selection, with which window, since when, and whether the
// text is only there to be pasted once (offered with the clipboard managers' secret hint).
struct SelectionOwnership {
  bool owned = false;
  Window window = None;
  Time since = CurrentTime;
  bool transient = false;
};

struct SelectionAnswer {
  enum class Kind { refuse, targets, timestamp, secret_hint, text_utf8, text_latin1 };
  Kind kind = Kind::refuse;
  Atom property = None;  // where the answer is written on the requestor's window
  Atom type = None;      // the type a text is written with
};

// Requestors older than the ICCCM leave the property out; the target names it then.
SelectionAnswer answer_selection_request(const XSelectionRequestEvent& request,
                                         const SelectionAtoms& atoms,
                                         const SelectionOwnership& ownership);

// The text of another owner's answer, written with `type`, as UTF-8: nullopt for a type that is
// not text and for bytes that do not decode.
std::optional<std::string> selection_text(Atom type, const std::string& bytes,
                                          const SelectionAtoms& atoms);

// A text longer than this goes in pieces (INCR); each piece is at most this long.
inline constexpr std::size_t kSelectionChunkBytes = 64 * 1024;

}  // namespace dorvex::inject
