#pragma once
// The user's own words: phrases the service writes wrongly every time, each with what to write in
// its place. Matched literally, never as a pattern: whole words and phrases, in any case of
// Cyrillic and Latin, "ё" as "е", the longest phrase at a place winning. What has been written is
// never looked at again. The same function serves the paste, the history and the preview.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvex::text {

struct OwnWord {
  std::string said;     // what the service writes
  std::string written;  // what to write instead; may hold line breaks, may be empty
  bool operator==(const OwnWord&) const = default;
};

// Limits of the table, in characters (code points). More would be a table of documents, not words.
inline constexpr std::size_t kOwnWordsLimit = 1000;
inline constexpr std::size_t kSaidLimit = 100;
inline constexpr std::size_t kWrittenLimit = 2000;

// Why a pair cannot be used, as a line for the user; nullopt when it can.
std::optional<std::string> own_word_refusal(const OwnWord& word);
// The same for a whole table: its size, then the first pair refused (named by its place, from 1).
std::optional<std::string> own_words_refusal(const std::vector<OwnWord>& words);

// A table made ready for matching. Pairs that own_word_refusal refuses are left out; of two
// pairs that say the same, the first is used.
class OwnWords {
 public:
  explicit OwnWords(const std::vector<OwnWord>& words);
  ~OwnWords();
  OwnWords(const OwnWords&) = delete;
  OwnWords& operator=(const OwnWords&) = delete;

  bool empty() const { return replacements_.empty(); }
  // `text` with every match replaced. Bytes that are not UTF-8 are kept as they are and never
  // match.
  std::string apply(std::string_view text) const;

 private:
  struct Trie;
  std::unique_ptr<Trie> trie_;
  std::vector<std::string> replacements_;
};

// For one call; a caller that applies a table often keeps an OwnWords.
std::string apply_own_words(const std::vector<OwnWord>& words, std::string_view text);

}  // namespace dorvex::text
