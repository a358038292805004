// The own-words replacement as one table: matching whole words and phrases, case and "ё", the
// longest phrase, punctuation and capitals, literal text; then the limits a table is held to.
#include "text/own_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvex::text {
namespace {

// The pairs are chosen to collide, so adding or reordering one can change other cases. "мой" is
// also the start of "мой адрес"; "ёлка" writes "ель" and "дорвекс" writes "Dorvex", both of which
// are said by later pairs; "ok" and "OK" are the same once case is ignored, so their order decides
// that "окей" is used.
const std::vector<OwnWord> kTable = {
    {"дорвекс", "Dorvex"},
    {"мой адрес", "me@example.ru"},
    {"мой", "МОЙ"},
    {"ёлка", "ель"},
    {"гит хаб", "GitHub"},
    {"новая строка", "\n"},
    {"e-mail", "почта"},
    {"то", "ТО"},
    {"c++", "C++"},
    {"a.b*", "regex"},
    {"ель", "не сюда"},
    {"Dorvex", "повтор"},
    {"ok", "окей"},
    {"OK", "второй не берётся"},
    {"наш сайт", "dorvex.ru"},
};

// A capital at the start of a match raises only the first letter written: "OK" gives "Окей", not
// "ОКЕЙ". Word edges depend on the phrase's own last character: "c++" is replaced inside "c++11"
// because it ends in "+", while "дорвекс2" stays whole because a digit follows a letter.
TEST(OwnWords, ReplacesAsTheUserMeansIt) {
  const struct {
    const char* text;
    const char* expected;
    const char* why;
  } cases[] = {
      {"", "", "nothing"},
      {"дорвекс", "Dorvex", "a whole text"},
      {"про дорвекс, и всё", "про Dorvex, и всё", "punctuation next to it stays"},
      {"(дорвекс)!", "(Dorvex)!", "inside brackets"},
      {"дорвексы и endорвекс", "дорвексы и endорвекс", "never part of a word"},
      {"ДОРВЕКС и ДорВекс", "Dorvex и Dorvex", "any case"},
      {"Ёлка и елка", "Ель и ель", "ё is е, in the text; the capital is carried"},
      {"мой адрес: вот", "me@example.ru: вот", "the longest phrase wins"},
      {"Мой адрес", "Me@example.ru", "a capital starts what is written"},
      {"мой дом", "МОЙ дом", "the shorter one where the longer does not fit"},
      {"мой  \n адрес", "me@example.ru", "any white space between the words of a phrase"},
      {"мой адресат", "МОЙ адресат", "the phrase must end with the word"},
      {"гит хаб", "GitHub", "a phrase"},
      {"раз новая строка два", "раз \n два", "a line break written"},
      {"e-mail и E-Mail", "почта и Почта", "a hyphen inside what is said"},
      {"кто-то то", "кто-то ТО", "a hyphenated word is one word"},
      {"пиши на c++ и c++11", "пиши на C++ и C++11",
       "ends in punctuation: a word may follow "
       "only where the phrase ends in one"},
      {"a.b* и aXbb", "regex и aXbb", "matched literally, never as a pattern"},
      {"ёлка", "ель", "what is written is not matched again (ель → не сюда)"},
      {"дорвекс dorvex", "Dorvex повтор", "nor is a replacement's result (Dorvex → повтор)"},
      {"ok OK", "окей Окей", "of two alike, the first"},
      {"Наш сайт.", "Dorvex.ru.", "capital carried onto a small letter"},
      {"bad \xff дорвекс \xc3", "bad \xff Dorvex \xc3", "bytes that are not UTF-8 stay"},
      {"дорвекс😀дорвекс", "Dorvex😀Dorvex", "a pictograph is no letter"},
      {"дорвекс2", "дорвекс2", "a digit is part of the word"},
  };
  // One table serves all the cases, so a result must not depend on the texts applied before it.
  const OwnWords table(kTable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(table.apply(c.text), c.expected) << c.text;
  }
  // With no pairs the text comes back unchanged, here through the one-call function.
  EXPECT_EQ(apply_own_words({}, "мой адрес"), "мой адрес");
}

TEST(OwnWords, LimitsAndUnusablePairs) {
  const std::string said_limit(kSaidLimit * 2, '\xd0');  // not UTF-8 at all
  std::string long_said;
  // The bound is inclusive, so this makes 101 letters, one over the limit; the loop below stops at
  // exactly 100. Each "ж" takes two bytes, so accepting the 200 bytes of max_said shows that
  // characters are counted.
  for (std::size_t k = 0; k <= kSaidLimit; ++k) long_said += "ж";
  std::string max_said;
  for (std::size_t k = 0; k < kSaidLimit; ++k) max_said += "ж";
  const struct {
    OwnWord word;
    bool usable;
  } cases[] = {
      {{max_said, std::string(kWrittenLimit, 'x')}, true},
      {{long_said, "x"}, false},
      {{"x", std::string(kWrittenLimit + 1, 'x')}, false},
      {{"  \n ", "x"}, false},
      {{"", "x"}, false},
      {{"filler", ""}, true},
      {{said_limit, "x"}, false},
      {{"x", "\xff"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word.said.substr(0, 20) + " → " + c.word.written.substr(0, 20));
    EXPECT_EQ(!own_word_refusal(c.word).has_value(), c.usable);
  }
  // A refused pair is left out of a table; the rest still works.
  const OwnWords table({{long_said, "x"}, {"filler", ""}});
  // An empty replacement deletes only the word. The spaces on both sides stay, which leaves two in
  // a row.
  EXPECT_EQ(table.apply("a filler word"), "a  word");

  // A thousand identical pairs pass: repeats are no reason to refuse a table, and the limit itself
  // is allowed. One more pair tips it over.
  std::vector<OwnWord> many(kOwnWordsLimit, {"слово", "word"});
  EXPECT_FALSE(own_words_refusal(many));
  many.push_back({"ещё", "more"});
  EXPECT_TRUE(own_words_refusal(many));
  auto second = own_words_refusal({{"a", "b"}, {"", "c"}});
  // Stops the test here if nothing was refused, since the next line dereferences the optional.
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("2"), std::string::npos) << *second;
}

}  // namespace
}  // namespace dorvex::text
