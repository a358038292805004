/*
 * Replaces spoken phrases in a text with their written forms, whole words only, ignoring case and
 * the length of white space. Table and text are both cut into folded units by the same code, so
 * they compare equal unit by unit. The constructor puts the accepted phrases into a trie; apply()
 * walks the text against it and copies everything between matches byte for byte from the original.
 * The refusal functions tell the user why a pair cannot be used, and the constructor drops pairs
 * by the same test.
 */
#include "text/own_words.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace dorvex::text {
namespace {

// Lies above the last code point, 0x10FFFF, so it cannot equal a decoded character. Phrases with
// bad bytes are refused, so no trie edge carries it and bad bytes in a text pass through
// unreplaced.
constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// The code point at `i`, moving `i` past it; kNotUtf8 (one byte consumed) where the bytes are not
// well-formed UTF-8.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  // The smallest code point that needs this many bytes. It refuses overlong forms: C1 81 decodes
  // to 0x41, below 0x80, so it is not read as "A".
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    ++i;
    return kNotUtf8;
  }
  if (i + length > s.size()) {
    ++i;
    return kNotUtf8;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is given up, so the byte that broke the sequence is read again and may
      // start a valid character.
      ++i;
      return kNotUtf8;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kNotUtf8;
  }
  i += length;
  return c;
}

// Expects a valid code point. "П", 0x41F, takes two bytes: 0xC0 | 0x10 is D0 and 0x80 | 0x1F is
// 9F.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Covers basic Latin, Latin-1 and the Cyrillic letters from 0x0400; 0xD7 is the multiplication
// sign amid the Latin-1 capitals.
bool is_upper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0x0400 && c <= 0x042F) ||
         (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7);
}

bool is_lower(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 0x0430 && c <= 0x045F) ||
         (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7);
}

char32_t to_upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;
  // These letters sit 0x50 above their capitals, not 0x20: "ё" 0x451 becomes "Ё" 0x401.
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;
  if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return c - 0x20;
  return c;
}

// One form for every case of a letter, "ё" and "Ё" read as "е", and every run of white space as
// one space.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return (c >= '\t' && c <= '\r') ? U' ' : c;
  // Has to come before the 0x0400 range below, which would turn "Ё" into "ё" instead of "е".
  if (c == 0x0401 || c == 0x0451) return 0x0435;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return c + 0x20;
  if (is_space(c)) return U' ';
  return c;
}

// Letters and digits of any script; punctuation, symbols, spaces and pictographs are not.
bool is_word(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == kNotUtf8 || c < 0xC0 || c == 0xD7 || c == 0xF7 || c == 0xFFFD) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  if (c >= 0xFE30 && c <= 0xFE4F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c >= 0x1F000) return false;  // pictographs and emoji
  return !is_space(c);
}

bool is_hyphen(char32_t c) { return c == '-' || c == 0x2010 || c == 0x2011; }

// Matching compares folded, while begin leads back to the original bytes, so the text outside a
// match is never rebuilt from folded characters. The word flag is also set on a hyphen joining two
// word characters.
struct Unit {
  char32_t folded;
  std::uint32_t begin;  // the unit's first byte; it ends where the next unit begins
  bool word;
  bool upper;
};

// The text as units of matching: one per code point, one per run of white space. A hyphen inside
// a word ("кто-то") is part of it, so "то" does not match there.
std::vector<Unit> units_of(std::string_view s, bool* valid = nullptr) {
  std::vector<Unit> units;
  units.reserve(s.size());
  if (valid) *valid = true;
  for (std::size_t i = 0; i < s.size();) {
    const auto begin = static_cast<std::uint32_t>(i);
    const char32_t c = decode(s, i);
    if (c == kNotUtf8 && valid) *valid = false;
    const char32_t folded = c == kNotUtf8 ? kNotUtf8 : fold(c);
    // The run keeps the offset of its first space. Dropping the later ones makes all their bytes
    // part of that unit, since a unit ends where the next begins.
    if (folded == U' ' && !units.empty() && units.back().folded == U' ') continue;
    units.push_back({folded, begin, is_word(c), is_upper(c)});
  }
  // The first and last units are left out, so a hyphen at either end of the text never counts as
  // part of a word.
  for (std::size_t k = 1; k + 1 < units.size(); ++k) {
    if (is_hyphen(units[k].folded) && units[k - 1].word && units[k + 1].word) units[k].word = true;
  }
  return units;
}

// Counts characters rather than bytes, a malformed byte as one, and goes on to the end even after
// finding one.
std::size_t code_points(std::string_view s, bool& valid) {
  std::size_t count = 0;
  valid = true;
  for (std::size_t i = 0; i < s.size(); ++count) {
    if (decode(s, i) == kNotUtf8) valid = false;
  }
  return count;
}

// What is said, as the matching reads it: no white space at either end.
std::vector<Unit> said_units(std::string_view said) {
  std::vector<Unit> units = units_of(said);
  while (!units.empty() && units.back().folded == U' ') units.pop_back();
  std::size_t lead = 0;
  while (lead < units.size() && units[lead].folded == U' ') ++lead;
  units.erase(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(lead));
  return units;
}

// Changes the first letter only and copies the rest from the byte after it: "замена" becomes
// "Замена". Text starting with anything but a known lower-case letter comes back as it was.
std::string capitalised(const std::string& written) {
  std::size_t i = 0;
  if (written.empty()) return written;
  const char32_t first = decode(written, i);
  if (!is_lower(first)) return written;
  std::string out;
  encode(to_upper(first), out);
  out.append(written, i);
  return out;
}

}  // namespace

// Returns the message to show, or nothing when the pair can be used. Encoding is checked first; a
// phrase of white space alone counts as empty. The limits count every character, including spaces
// that matching would trim.
std::optional<std::string> own_word_refusal(const OwnWord& word) {
  bool said_valid = true, written_valid = true;
  const std::size_t said = code_points(word.said, said_valid);
  const std::size_t written = code_points(word.written, written_valid);
  if (!said_valid || !written_valid) return "Текст не в кодировке UTF-8";
  if (said_units(word.said).empty()) return "Не указано, что сказано";
  if (said > kSaidLimit) return "Сказанное длиннее " + std::to_string(kSaidLimit) + " знаков";
  if (written > kWrittenLimit)
    return "Написанное длиннее " + std::to_string(kWrittenLimit) + " знаков";
  return std::nullopt;
}

std::optional<std::string> own_words_refusal(const std::vector<OwnWord>& words) {
  if (words.size() > kOwnWordsLimit) return "Своих слов больше " + std::to_string(kOwnWordsLimit);
  for (std::size_t k = 0; k < words.size(); ++k) {
    // Stops at the first bad row and numbers it from 1, as a user counts.
    if (auto why = own_word_refusal(words[k]))
      return "Строка " + std::to_string(k + 1) + ": " + *why;
  }
  return std::nullopt;
}

// The folded phrases, one edge per code point; a node that ends a phrase names its replacement.
struct OwnWords::Trie {
  struct Node {
    std::int32_t replacement = -1;
    bool needs_end = false;  // the phrase ends in a letter or digit: the word must end there too
  };
  // Node 0 is the root, where every phrase starts.
  std::vector<Node> nodes{Node{}};
  std::unordered_map<std::uint64_t, std::uint32_t> edges;

  static std::uint64_t key(std::uint32_t node, char32_t c) {
    // The node fills the high 32 bits and the character the low 32, so no two pairs share a key:
    // node 2 with "a" gives 0x200000061.
    return (static_cast<std::uint64_t>(node) << 32) | c;
  }
  std::optional<std::uint32_t> next(std::uint32_t node, char32_t c) const {
    auto it = edges.find(key(node, c));
    if (it == edges.end()) return std::nullopt;
    return it->second;
  }
};

OwnWords::OwnWords(const std::vector<OwnWord>& words) : trie_(std::make_unique<Trie>()) {
  for (const OwnWord& word : words) {
    // A refused pair is skipped without spoiling the others. This also ensures said is not empty,
    // which said.back() below relies on.
    if (own_word_refusal(word)) continue;
    const std::vector<Unit> said = said_units(word.said);
    std::uint32_t node = 0;
    for (const Unit& unit : said) {
      // The value offered is the index the new node will get; if the edge exists already, the
      // offer is ignored and the existing node is followed.
      auto [it, added] = trie_->edges.try_emplace(Trie::key(node, unit.folded),
                                                  static_cast<std::uint32_t>(trie_->nodes.size()));
      if (added) trie_->nodes.emplace_back();
      node = it->second;
    }
    // Taken only after the loop, because adding nodes can move the vector's storage.
    Trie::Node& end = trie_->nodes[node];
    // Alike means alike after folding, so "Ёлка" and "елка" are the same phrase.
    if (end.replacement >= 0) continue;  // the first of two alike wins
    end.replacement = static_cast<std::int32_t>(replacements_.size());
    end.needs_end = said.back().word;
    replacements_.push_back(word.written);
  }
}

// Defined here because deleting the trie needs the full definition of Trie.
OwnWords::~OwnWords() = default;

std::string OwnWords::apply(std::string_view text) const {
  if (empty()) return std::string(text);
  const std::vector<Unit> units = units_of(text);
  const auto end_of = [&](std::size_t k) {
    return k + 1 < units.size() ? units[k + 1].begin : text.size();
  };
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // bytes of `text` already handled
  for (std::size_t p = 0; p < units.size();) {
    // Inside a word nothing starts: whole words only.
    if (p > 0 && units[p].word && units[p - 1].word) {
      ++p;
      continue;
    }
    std::int32_t found = -1;
    std::size_t last = 0;
    std::uint32_t node = 0;
    // Goes on past a match to look for a longer one. With "нью" and "нью йорк" in the table, "Нью
    // Йорк" first finds the shorter, then the longer replaces it. If the longer path breaks off,
    // the last match found stands.
    for (std::size_t q = p; q < units.size(); ++q) {
      auto next = trie_->next(node, units[q].folded);
      if (!next) break;
      node = *next;
      const Trie::Node& here = trie_->nodes[node];
      // A phrase ending in a letter or digit counts only if the word ends there too: "кот" is not
      // found in "которые", nor "кто" in "кто-то".
      if (here.replacement >= 0 && !(here.needs_end && q + 1 < units.size() && units[q + 1].word)) {
        found = here.replacement;
        last = q;
      }
    }
    if (found < 0) {
      ++p;
      continue;
    }
    out.append(text.substr(copied, units[p].begin - copied));
    const std::string& written = replacements_[static_cast<std::size_t>(found)];
    // The capital follows the text, not the table: a match starting with a capital gives a
    // replacement starting with one.
    out += units[p].upper ? capitalised(written) : written;
    copied = end_of(last);
    // Continues after the matched units, so a replacement is never searched for further phrases.
    p = last + 1;
  }
  // Adds what follows the last match, or the whole text if nothing matched.
  out.append(text.substr(copied));
  return out;
}

// Builds the trie anew on each call; for repeated use with one table, keep an OwnWords and call
// apply() on it.
std::string apply_own_words(const std::vector<OwnWord>& words, std::string_view text) {
  if (words.empty()) return std::string(text);
  return OwnWords(words).apply(text);
}

}  // namespace dorvex::text
