/*
 * Decides the reply to an X selection request and decodes the text received from another owner,
 * without touching the X connection. The reply starts as a refusal and becomes something else only
 * when the ownership checks pass and the target is known, so unknown targets are refused by
 * default.
 */
#include "inject/platform/linux/selection_answer.h"

#include <glib.h>

namespace dorvex::inject {

SelectionAnswer answer_selection_request(const XSelectionRequestEvent& request,
                                         const SelectionAtoms& atoms,
                                         const SelectionOwnership& ownership) {
  using Kind = SelectionAnswer::Kind;
  SelectionAnswer out;
  out.property = request.property != None ? request.property : request.target;
  if (!ownership.owned || request.selection != atoms.clipboard ||
      request.owner != ownership.window || out.property == None) {
    // The kind is still refuse here even though property may be set, so callers must look at the
    // kind first.
    return out;
  }
  // A request made before we took the clipboard is for its previous owner.
  if (request.time != CurrentTime && request.time < ownership.since) return out;

  if (request.target == atoms.targets) {
    out.kind = Kind::targets;
    out.type = XA_ATOM;
  } else if (request.target == atoms.secret_hint) {
    if (ownership.transient) {
      out.kind = Kind::secret_hint;
      out.type = atoms.secret_hint;
    }
  } else if (request.target == atoms.timestamp) {
    out.kind = Kind::timestamp;
    out.type = XA_INTEGER;
  } else if (request.target == atoms.utf8 || request.target == atoms.plain_utf8) {
    // The type repeats the name the requestor used, while TEXT below leaves the encoding to the
    // owner and is labelled UTF8_STRING.
    out.kind = Kind::text_utf8;
    out.type = request.target;
  } else if (request.target == atoms.text) {
    out.kind = Kind::text_utf8;
    out.type = atoms.utf8;
  } else if (request.target == XA_STRING) {
    out.kind = Kind::text_latin1;
    out.type = XA_STRING;
  }
  return out;
}

std::optional<std::string> selection_text(Atom type, const std::string& bytes,
                                          const SelectionAtoms& atoms) {
  std::optional<std::string> text;
  if (type == atoms.utf8 || type == atoms.plain_utf8) {
    text = bytes;
  } else if (type == XA_STRING) {
    gsize written = 0;
    gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                 "ISO-8859-1", nullptr, &written, nullptr);
    if (converted == nullptr) return std::nullopt;
    // Built from the converted length, not up to the first NUL.
    text.emplace(converted, written);
    g_free(converted);
  }
  // With an explicit length GLib also rejects NUL bytes, so a text containing one gives nullopt.
  if (text && !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace dorvex::inject
