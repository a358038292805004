// Selection requests another X client may send while we own the clipboard: any selection,
// target, property, owner window and time, against any ownership; and the text of another
// owner's answer in any type and bytes.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "inject/platform/linux/selection_answer.h"

namespace {

using namespace dorvex::inject;

// Few values, so that the fuzzer hits the equalities that matter.
constexpr Atom kAtoms[] = {None, XA_ATOM, XA_INTEGER, XA_STRING, 100, 101,
                           102,  103,     104,        105,       106, 107};
constexpr SelectionAtoms kNames{
    /*clipboard=*/100,  /*utf8=*/101,    /*plain_utf8=*/102,
    /*text=*/103,       /*targets=*/104, /*timestamp=*/105,
    /*secret_hint=*/107};

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  Atom atom() { return kAtoms[next() % std::size(kAtoms)]; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  XSelectionRequestEvent request{};
  request.type = SelectionRequest;
  request.owner = in.next() % 3;
  request.requestor = 7;
  request.selection = in.atom();
  request.target = in.atom();
  request.property = in.atom();
  request.time = in.next() % 4;
  SelectionOwnership ownership;
  ownership.owned = in.next() % 2 == 1;
  ownership.window = 1;
  ownership.since = in.next() % 4;
  ownership.transient = in.next() % 2 == 1;

  const SelectionAnswer answer = answer_selection_request(request, kNames, ownership);
  using Kind = SelectionAnswer::Kind;
  const bool ours = ownership.owned && request.selection == kNames.clipboard &&
                    request.owner == ownership.window &&
                    (request.time == CurrentTime || request.time >= ownership.since);
  if (!ours) FUZZ_CHECK(answer.kind == Kind::refuse);
  if (answer.kind != Kind::refuse) {
    // Never written to no property, nor to one the requestor did not name.
    FUZZ_CHECK(answer.property != None);
    FUZZ_CHECK(answer.property == (request.property != None ? request.property : request.target));
  }
  switch (answer.kind) {
    case Kind::refuse: break;
    case Kind::targets:
      FUZZ_CHECK(request.target == kNames.targets && answer.type == XA_ATOM);
      break;
    case Kind::secret_hint:
      FUZZ_CHECK(request.target == kNames.secret_hint && ownership.transient);
      FUZZ_CHECK(answer.type == kNames.secret_hint);
      break;
    case Kind::timestamp:
      FUZZ_CHECK(request.target == kNames.timestamp && answer.type == XA_INTEGER);
      break;
    case Kind::text_utf8:
      FUZZ_CHECK(answer.type == kNames.utf8 || answer.type == kNames.plain_utf8);
      FUZZ_CHECK(request.target == kNames.utf8 || request.target == kNames.plain_utf8 ||
                 request.target == kNames.text);
      break;
    case Kind::text_latin1:
      FUZZ_CHECK(request.target == XA_STRING && answer.type == XA_STRING);
      break;
  }

  // The rest: another owner's answer, which must come out as valid UTF-8 or as nothing.
  const Atom type = in.atom();
  const std::string bytes(reinterpret_cast<const char*>(in.data), in.size);
  const std::optional<std::string> text = selection_text(type, bytes, kNames);
  if (text) {
    FUZZ_CHECK(g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr));
    FUZZ_CHECK(type == kNames.utf8 || type == kNames.plain_utf8 || type == XA_STRING);
    if (type != XA_STRING) FUZZ_CHECK(*text == bytes);
  }
  return 0;
}
