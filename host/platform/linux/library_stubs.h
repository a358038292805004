#pragma once
// Libraries that WebKit's processes load for work the client never asks of them, replaced at start
// by small stubs that the client ships, to save their memory. At start the client runs itself
// again with the stubs' folders first on the library path, which WebKit's processes inherit;
// only when a stub defines every symbol its importers take from the real library, so that an
// update that wants more keeps the real one.
// - The speech engine: WebKitGTK links flite and five of its voices. Loading them relocates their
//   voice tables, about 5 MB in each of the client's three processes (the client, its web process
//   and its network process), for speech synthesis that no page of ours uses.
// - The GL driver's shader compiler: without a GPU the web process still needs EGL, and Mesa's
//   driver links LLVM, whose load-time relocations alone are 8 MB, with 17 MB more of pages that
//   nothing else of the client's shares. The web process draws into shared memory on the CPU;
//   with the stub it gets Mesa's softpipe renderer, which compiles nothing, so that LLVM is never
//   called. Used only without a GPU, and only when the user has chosen no GL driver of their own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvex {

// Each stub's folder has its name wherever it is, which is how a library path entry is known to
// be one.
inline constexpr std::string_view kSpeechStubFolder = "dorvex-speech-stub";
inline constexpr std::string_view kGlCompilerStubFolder = "dorvex-gl-compiler-stub";

struct DynamicSymbols {
  std::vector<std::string> defined;    // global or weak, with a definition in the file
  std::vector<std::string> needed;     // global and undefined: loading fails without them
  std::vector<std::string> libraries;  // the libraries it needs, by the names it asks for
};

// The dynamic symbol table of a 64-bit little-endian ELF file.
Result<DynamicSymbols> read_dynamic_symbols(const std::string& path);

// Ok when every symbol that the `importers` need from the `engine` libraries is defined by the
// `stub` library; else the failure names the missing symbols. Only importers that need an engine
// library by name are read: the engine's symbols reach the others only by accident. Where an
// importer's symbol versions name the engine library they come from, those say what it needs;
// the engine's own table is read only for needs without them.
Status stub_covers(const std::string& stub, const std::vector<std::string>& engine,
                   const std::vector<std::string>& importers);

// Ok when the GL compiler stub (a file named as the compiler library it stands in for) covers
// what the GL `driver` takes from that library, which lies in the folder above the driver's.
Status gl_compiler_stub_covers(const std::string& stub, const std::string& driver);

// The stub's folder `folder`, holding `file`, beside the executable in `exe_dir`:
// `<exe_dir>/<folder>` in a build tree, `<exe_dir>/../lib/dorvex/<folder>` once installed;
// nullopt if neither holds the stub.
std::optional<std::string> find_stub(const std::string& exe_dir, std::string_view folder,
                                     std::string_view file);

// A variable to set for another program, or to remove (no value).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

// What programs other than WebKit's (those the client opens) get instead of the client's own
// environment, given its library path (LD_LIBRARY_PATH's value, or null): the user's library path,
// without the stubs' folders, and without the GL driver choice made for the compiler stub.
std::vector<EnvChange> environment_for_other_programs(const char* library_path);

// Call first in main, before any thread starts; `software_rendering` when the machine has no GPU.
// Runs the executable again with the stubs that cover what they stand in for first on the library
// path, and returns only when it does not: when this process is already that run, when there is no
// stub to use, or when the new run cannot start. Returns a line for each stub left unused for a
// reason the user should know.
std::vector<std::string> run_with_library_stubs(char** argv, bool software_rendering);

}  // namespace dorvex
