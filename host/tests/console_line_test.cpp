/*
 * Checks that `without_stream_token` replaces the value after `token=` with an ellipsis and leaves
 * the rest of a console line unchanged.
 */
#include "host/console_line.h"

#include <gtest/gtest.h>

namespace dorvex {
namespace {

TEST(ConsoleLine, StreamTokensNeverReachTheLog) {
  // An ampersand, white space or a double quote ends the value. A single quote does not, so in the
  // first case the address's closing quote disappears with the token.
  const struct {
    const char* line;
    const char* written;
  } cases[] = {
      {"[Dorvex] Mic error: SyntaxError: The URL "
       "'ws://127.0.0.1:8765/ws/transcribe?token=ab%2B/c.d' "
       "is invalid.",
       "[Dorvex] Mic error: SyntaxError: The URL 'ws://127.0.0.1:8765/ws/transcribe?token=… is "
       "invalid."},
      {"wss://api.example/ws/transcribe?token=eyJ.a-b_c~!*()&x=1 next",
       "wss://api.example/ws/transcribe?token=…&x=1 next"},
      {"a?token=one and b?token=two\tend", "a?token=… and b?token=…\tend"},
      {"\"url\":\"wss://h/ws?token=secret\"}", "\"url\":\"wss://h/ws?token=…\"}"},
      {"empty ?token= stays empty", "empty ?token= stays empty"},
      {"[Dorvex] hotkey-pressed", "[Dorvex] hotkey-pressed"},
      {"ends with token=", "ends with token="},
  };
  for (const auto& c : cases) EXPECT_EQ(without_stream_token(c.line), c.written) << c.line;
}

}  // namespace
}  // namespace dorvex
