#pragma once
// WebKitGTK links the flite speech engine and five of its voices. Loading them relocates their
// voice tables, about 5 MB in each of the client's three processes (the client, its web process
// and its network process), for speech synthesis that no page of ours uses. The client ships a
// stub of the engine and, at start, runs itself again with the stub's folder first on the library
// path, which WebKit's processes inherit; only when the stub defines every symbol that the loaded
// libraries take from the engine, so a WebKitGTK that wants more keeps the real engine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvex {

// The stub's folder has this name wherever it is, which is how a library path entry is known
// to be it.
inline constexpr std::string_view kSpeechStubFolder = "dorvex-speech-stub";

struct DynamicSymbols {
  std::vector<std::string> defined;    // global or weak, with a definition in the file
  std::vector<std::string> needed;     // global and undefined: loading fails without them
  std::vector<std::string> libraries;  // the libraries it needs, by the names it asks for
};

// The dynamic symbol table of a 64-bit little-endian ELF file.
Result<DynamicSymbols> read_dynamic_symbols(const std::string& path);

// Ok when every symbol that the `importers` need from the `engine` libraries is defined by the
// `stub` library; else the failure names the missing symbols. Only importers that need an engine
// library by name are read: the engine's symbols reach the others only by accident.
Status stub_covers(const std::string& stub, const std::vector<std::string>& engine,
                   const std::vector<std::string>& importers);

// The stub's folder beside the executable in `exe_dir`: `<exe_dir>/dorvex-speech-stub` in a
// build tree, `<exe_dir>/../lib/dorvex/dorvex-speech-stub` once installed; nullopt if neither
// holds the stub.
std::optional<std::string> find_speech_stub(const std::string& exe_dir);

// A library path (LD_LIBRARY_PATH's value, or null) without the stub's folder, for programs
// other than WebKit's; nullopt when nothing is left.
std::optional<std::string> library_path_without_stub(const char* value);

// Call first in main, before any thread starts. Runs the executable again with the stub first on
// the library path, and returns only when it does not: when this process is already that run,
// when there is no stub or no engine, or (with the reason) when the stub does not cover the
// engine or the new run cannot start.
Status run_with_speech_stub(char** argv);

}  // namespace dorvex
