// Key events for a facility that answers later: one in flight at a time, in order, and no key
// left down after a refusal or a chord given up. The fake facility keeps each answer until the
// case gives it, as a desktop portal answers from its own threads.
#include "inject/sequential_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvex::inject {
namespace {

struct Facility {
  std::vector<std::string> sent;  // "C+" for C down, "C-" for C up, in the order sent
  std::vector<SequentialKeys::Answer> waiting;

  SequentialKeys::SendOne sender() {
    return [this](std::uint32_t key, bool down, SequentialKeys::Answer answer) {
      sent.push_back(std::string(1, static_cast<char>(key)) + (down ? "+" : "-"));
      waiting.push_back(std::move(answer));
    };
  }
  // Answers the oldest open call.
  void answer(bool ok) {
    ASSERT_FALSE(waiting.empty());
    auto next = std::move(waiting.front());
    waiting.erase(waiting.begin());
    next(ok);
  }
  std::string log() const {
    std::string out;
    for (const auto& s : sent) out += (out.empty() ? "" : " ") + s;
    return out;
  }
};

void chord(SequentialKeys& keys) {
  for (auto [key, down] : {std::pair{'C', true}, {'v', true}, {'v', false}, {'C', false}})
    EXPECT_TRUE(keys.push(static_cast<std::uint32_t>(key), down));
}

TEST(SequentialKeys, SendsEachEventOnlyAfterThePreviousOneWasAnswered) {
  Facility facility;
  SequentialKeys keys(facility.sender());
  chord(keys);
  std::vector<std::string> seen;
  while (!facility.waiting.empty()) {
    EXPECT_EQ(facility.waiting.size(), 1u) << facility.log();
    seen.push_back(facility.log());
    facility.answer(true);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"C+", "C+ v+", "C+ v+ v-", "C+ v+ v- C-"}));
  EXPECT_TRUE(keys.idle());
  EXPECT_TRUE(keys.held().empty());
}

TEST(SequentialKeys, ARefusalDropsTheRestAndReleasesEveryKeyPressed) {
  const struct {
    const char* name;
    int accepted_before;  // events of Ctrl↓ v↓ v↑ Ctrl↑ answered yes before one is refused
    std::string sent;
  } cases[] = {
      // Each release goes out once, whatever the facility answers to it.
      {"Ctrl refused", 0, "C+ C-"},
      {"v down refused", 1, "C+ v+ v- C-"},
      {"v up refused", 2, "C+ v+ v- v- C-"},
      {"Ctrl up refused", 3, "C+ v+ v- C- C-"},
  };
  for (const auto& c : cases) {
    Facility facility;
    SequentialKeys keys(facility.sender());
    chord(keys);
    for (int i = 0; i < c.accepted_before; ++i) facility.answer(true);
    facility.answer(false);
    // Letting go is tried key by key, whatever the answers: a refused release is not retried.
    EXPECT_FALSE(keys.push('x', true)) << c.name << ": a new chord while letting go";
    while (!facility.waiting.empty()) facility.answer(false);
    EXPECT_EQ(facility.log(), c.sent) << c.name;
    EXPECT_TRUE(keys.idle()) << c.name;
    EXPECT_TRUE(keys.held().empty()) << c.name;
    // Then the next chord goes out whole.
    chord(keys);
    while (!facility.waiting.empty()) facility.answer(true);
    EXPECT_EQ(facility.log(), c.sent + " C+ v+ v- C-") << c.name;
  }
}

TEST(SequentialKeys, AChordGivenUpReleasesWhatItPressedAfterTheCallInFlight) {
  Facility facility;
  SequentialKeys keys(facility.sender());
  chord(keys);
  facility.answer(true);  // Ctrl is down; v's press is in flight
  keys.abandon();
  EXPECT_EQ(keys.held(), (std::vector<std::uint32_t>{'C', 'v'}));
  while (!facility.waiting.empty()) facility.answer(true);
  EXPECT_EQ(facility.log(), "C+ v+ v- C-");
  EXPECT_TRUE(keys.held().empty());
}

TEST(SequentialKeys, AnAnswerAfterTheSenderIsGoneIsDropped) {
  Facility facility;
  {
    SequentialKeys keys(facility.sender());
    chord(keys);
  }
  facility.answer(true);
  EXPECT_EQ(facility.log(), "C+");
}

}  // namespace
}  // namespace dorvex::inject
