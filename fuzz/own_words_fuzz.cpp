// The own-words replacement over any table and any text: the text, then pairs, each
// "said\1written", all separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "text/own_words.h"

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    if (length == 0 || i + length > s.size()) return false;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t nul = input.find('\0', from);
    parts.push_back(input.substr(from, nul == std::string_view::npos ? input.npos : nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  const std::string_view text = parts[0];
  std::vector<dorvex::text::OwnWord> words, silenced;
  bool writtens_valid = true;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::size_t split = parts[k].find('\1');
    dorvex::text::OwnWord word{
        std::string(parts[k].substr(0, split)),
        split == std::string_view::npos ? std::string() : std::string(parts[k].substr(split + 1))};
    if (!dorvex::text::own_word_refusal(word)) writtens_valid &= valid_utf8(word.written);
    silenced.push_back({word.said, ""});
    words.push_back(std::move(word));
  }

  const dorvex::text::OwnWords table(words);
  const std::string out = table.apply(text);
  // Nothing usable: the text as it came.
  if (table.empty()) FUZZ_CHECK(out == text);
  // Valid text with valid replacements stays valid: a match never splits a character.
  if (valid_utf8(text) && writtens_valid) FUZZ_CHECK(valid_utf8(out));
  // Writing nothing in place of what is said only ever takes text away.
  FUZZ_CHECK(dorvex::text::OwnWords(silenced).apply(text).size() <= text.size());
  return 0;
}
