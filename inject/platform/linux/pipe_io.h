#pragma once
// Another program's pipe, written or read as far as it goes without blocking: the main loop
// waits for the rest (a watch on the descriptor) instead of the user.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dorvex::inject {

enum class PipeState { finished, would_block, broken };

// Writes what the pipe takes of `data` from `offset` on, and moves `offset` past it.
PipeState write_available(int fd, const std::string& data, std::size_t& offset);
// Appends what the pipe holds to `bytes`; finished at its end.
PipeState read_available(int fd, std::string& bytes);
// Writes all of `data`, waiting as long as the reader makes it (a descriptor of our own making,
// or a child of ours, never another program's on the main loop); false when it broke first.
bool write_all(int fd, std::string_view data);
// The bytes read as text, if they are UTF-8.
std::optional<std::string> utf8_text(std::string bytes);

}  // namespace dorvex::inject
