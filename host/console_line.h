#pragma once
// What the development console forwarding writes for a page's console line.
#include <string>
#include <string_view>

namespace dorvex {

// `text` with the value of every `token=` parameter replaced by "…": the transcription stream
// carries the access token in its address, and an error naming that address must not put the
// token into a log.
std::string without_stream_token(std::string_view text);

}  // namespace dorvex
