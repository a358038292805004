// The library stubs against the real libraries: the symbol reader, the checks that decide whether
// a stub may stand in for the installed speech engine or the GL driver's compiler, where the stubs
// are found, and the environment handed to programs other than WebKit's.
#include "host/platform/linux/library_stubs.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using dorvex::read_dynamic_symbols;

namespace {

// The file a library this test links was loaded from.
std::string loaded_path(const char* soname) {
  // RTLD_NOLOAD only asks about a library that is already in the process, so looking never loads
  // one and a missing library gives an empty path. A handle that is found still adds a reference,
  // which the dlclose below gives back.
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return {};
  link_map* map = nullptr;
  const bool found = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map;
  // The link map belongs to the loader, so the name is copied into a string before the handle is
  // closed.
  std::string path = found ? map->l_name : "";
  dlclose(handle);
  return path;
}

const char* const kEngine[] = {"libflite.so.1",
                               "libflite_usenglish.so.1",
                               "libflite_cmulex.so.1",
                               "libflite_cmu_grapheme_lang.so.1",
                               "libflite_cmu_grapheme_lex.so.1",
                               "libflite_cmu_indic_lang.so.1",
                               "libflite_cmu_indic_lex.so.1",
                               "libflite_cmu_time_awb.so.1",
                               "libflite_cmu_us_awb.so.1",
                               "libflite_cmu_us_kal.so.1",
                               "libflite_cmu_us_kal16.so.1",
                               "libflite_cmu_us_rms.so.1",
                               "libflite_cmu_us_slt.so.1"};

// Keeps one entry for each name, in order: a library that is not loaded leaves an empty string
// instead of dropping out, which is what lets the first test notice it.
std::vector<std::string> engine_paths() {
  std::vector<std::string> out;
  for (const char* name : kEngine) out.push_back(loaded_path(name));
  return out;
}

// Compares whole names, so a symbol that merely starts with the wanted text does not count.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A temporary folder that lives as long as the object. When it could not be made the path is
// empty, so each test asserts on path() before it writes: joined to an empty path, a file name
// would land in the working directory.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string, and the same string then
    // holds the real name.
    std::string pattern = (fs::temp_directory_path() / "dorvex-speech-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened gives an empty vector, not an error; the caller has to check the
// size.
std::vector<char> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, const std::vector<char>& bytes) {
  // The stream is a temporary, flushed and closed at the end of this statement, so the file is
  // complete before a caller reads it back. A failed write goes unreported.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(LibraryStubs, TheInstalledWebKitLinksTheEngine) {
  // Everything below reads the libraries this test was linked with, as the client is.
  for (const auto& path : engine_paths()) EXPECT_FALSE(path.empty());
  EXPECT_FALSE(loaded_path("libwebkit2gtk-4.1.so.0").empty());
}

TEST(LibraryStubs, ReadsWhatALibraryDefinesAndNeeds) {
  const auto engine = read_dynamic_symbols(loaded_path("libflite.so.1"));
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE(contains(engine.value().defined, "flite_init"));
  EXPECT_TRUE(contains(engine.value().defined, "delete_wave"));
  EXPECT_FALSE(contains(engine.value().needed, "flite_init"));

  // The same symbol is looked up from both sides: flite_init is defined by the engine and needed
  // by WebKit, and must not show up in the opposite list of either.
  const auto webkit = read_dynamic_symbols(loaded_path("libwebkit2gtk-4.1.so.0"));
  ASSERT_TRUE(webkit) << webkit.error();
  EXPECT_TRUE(contains(webkit.value().needed, "flite_init"));
  EXPECT_FALSE(contains(webkit.value().defined, "flite_init"));
  EXPECT_TRUE(contains(webkit.value().defined, "webkit_web_view_new"));
  EXPECT_FALSE(contains(webkit.value().needed, "_ITM_registerTMCloneTable"))
      << "a weak reference is no need";
  EXPECT_TRUE(contains(webkit.value().libraries, "libflite_cmu_us_slt.so.1"));
  EXPECT_TRUE(contains(webkit.value().libraries, "libjavascriptcoregtk-4.1.so.0"));
  EXPECT_FALSE(contains(engine.value().libraries, "libflite.so.1")) << "not itself";
}

TEST(LibraryStubs, ReadingAnythingButASoundLibraryFailsWithItsReason) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<char> library = bytes_of(loaded_path("libflite.so.1"));
  // The header copied next must lie wholly inside the bytes; this also stops the test when the
  // library was not found and nothing was read.
  ASSERT_GT(library.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, library.data(), sizeof header);

  // Each damaged row starts from a fresh copy of the sound library, so its one change is the only
  // reason for the reader to refuse it.
  auto patched = [&](auto change) {
    std::vector<char> copy = library;
    change(copy);
    return copy;
  };
  // The dynamic symbol table's header, to give it a size no file holds.
  auto dynsym_size_at = [&](const std::vector<char>& bytes) -> size_t {
    // Walks the section headers and answers the file offset of the size field, not the size
    // itself. With e_shoff 1000 and the table at index 3, the header is at 1000 + 3 * 64 = 1192
    // and its sh_size 32 bytes further, at 1224. Zero can mean "none", since the ELF header
    // occupies that offset.
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      Elf64_Shdr section;
      const size_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
      std::memcpy(&section, bytes.data() + at, sizeof section);
      if (section.sh_type == SHT_DYNSYM) return at + offsetof(Elf64_Shdr, sh_size);
    }
    return 0;
  };
  // Without a table the huge-table row would write over the start of the ELF header and test a
  // different failure.
  ASSERT_NE(dynsym_size_at(library), 0u);

  // The rows get further into the reader one by one: 6 bytes are shorter than the 64-byte header,
  // 128 bytes are long enough but lack the magic, and 200 bytes hold a good header whose tables
  // lie past the end.
  const struct {
    const char* name;
    std::vector<char> bytes;
    const char* reason;
  } rows[] = {
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "ends early"},
      {"words", std::vector<char>(128, 'x'), "not an ELF file"},
      {"head-only", std::vector<char>(library.begin(), library.begin() + 200), "ends early"},
      {"32-bit", patched([](std::vector<char>& b) { b[EI_CLASS] = ELFCLASS32; }),
       "not a 64-bit little-endian ELF file"},
      {"huge-table", patched([&](std::vector<char>& b) {
         // 2^40 bytes is far more than the file holds. The type is 64 bits wide to fill sh_size
         // exactly.
         const uint64_t huge = uint64_t{1} << 40;
         std::memcpy(b.data() + dynsym_size_at(b), &huge, sizeof huge);
       }),
       "malformed dynamic symbol table"},
  };
  for (const auto& row : rows) {
    const fs::path file = dir.path() / row.name;
    write(file, row.bytes);
    const auto read = read_dynamic_symbols(file.string());
    ASSERT_FALSE(read) << row.name;
    EXPECT_NE(read.error().find(row.reason), std::string::npos) << row.name << ": " << read.error();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(read.error().rfind(file.string(), 0), 0u) << "the failure names the file";
  }
  const auto missing = read_dynamic_symbols((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// The guard a WebKitGTK update meets: the stub must define all that WebKit takes from the engine,
// or the client keeps the real one.
TEST(LibraryStubs, CoversTheInstalledEngineAndNamesWhatAStubLacks) {
  const std::vector<std::string> importers = {loaded_path("libwebkit2gtk-4.1.so.0"),
                                              loaded_path("libgtk-3.so.0")};
  const auto covered = dorvex::stub_covers(DORVEX_SPEECH_STUB, engine_paths(), importers);
  EXPECT_TRUE(covered) << covered.error();

  const auto lacking = dorvex::stub_covers(DORVEX_SPEECH_STUB_LACKING, engine_paths(), importers);
  ASSERT_FALSE(lacking);
  // The whole message is compared, so the lacking stub must miss exactly this one symbol.
  EXPECT_EQ(lacking.error(), "the stub lacks delete_wave");

  const auto unreadable =
      dorvex::stub_covers("/nonexistent/libflite.so.1", engine_paths(), importers);
  EXPECT_FALSE(unreadable);
}

#ifdef DORVEX_GL_COMPILER_STUB
// Mesa's driver is read from its file: the client does not load it.
TEST(LibraryStubs, TheGlCompilerStubCoversTheInstalledDriverAndNoOtherCompiler) {
  const auto covered = dorvex::gl_compiler_stub_covers(DORVEX_GL_COMPILER_STUB, DORVEX_GL_DRIVER);
  EXPECT_TRUE(covered) << covered.error();

  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The speech stub is copied under the compiler's own file name. That gets it past the check of
  // what the driver links, so it is the missing symbols that refuse it.
  const fs::path compiler = fs::path(DORVEX_GL_COMPILER_STUB).filename();
  fs::copy_file(DORVEX_SPEECH_STUB, dir.path() / compiler);
  const auto lacking =
      dorvex::gl_compiler_stub_covers((dir.path() / compiler).string(), DORVEX_GL_DRIVER);
  ASSERT_FALSE(lacking);
  EXPECT_TRUE(lacking.error().starts_with("the stub lacks ")) << lacking.error();
  // The space in front makes the match begin at a whole name; the prefix ends in a space too, so
  // the first name listed would also match.
  EXPECT_NE(lacking.error().find(" LLVMIsMultithreaded"), std::string::npos) << lacking.error();

  // A driver built against another compiler version keeps its own.
  fs::copy_file(DORVEX_GL_COMPILER_STUB, dir.path() / "libLLVM-99.so.1");
  // Here the symbols are right and only the file name differs, so the name alone must be enough to
  // refuse.
  const auto other =
      dorvex::gl_compiler_stub_covers((dir.path() / "libLLVM-99.so.1").string(), DORVEX_GL_DRIVER);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), std::string(DORVEX_GL_DRIVER) + " does not link libLLVM-99.so.1");
}
#endif

TEST(LibraryStubs, FindsItsFolderInABuildTreeOrAnInstallation) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path build = dir.path() / "build", bin = dir.path() / "usr" / "bin";
  const fs::path installed = dir.path() / "usr" / "lib" / "dorvex";
  fs::create_directories(build / "dorvex-speech-stub");
  fs::create_directories(bin);
  fs::create_directories(installed / "dorvex-speech-stub");
  fs::create_directories(installed / "dorvex-gl-compiler-stub");
  auto find = [](const fs::path& exe_dir, std::string_view folder, std::string_view file) {
    return dorvex::find_stub(exe_dir.string(), folder, file);
  };

  // These two lookups must come before the writes below: the folders exist by now, but are still
  // empty.
  EXPECT_EQ(find(build, "dorvex-speech-stub", "libflite.so.1"), std::nullopt)
      << "a folder without the stub";
  EXPECT_EQ(find(bin, "dorvex-speech-stub", "libflite.so.1"), std::nullopt);
  // One byte is enough, as the search goes by folder and file name and not by content.
  write(build / "dorvex-speech-stub" / "libflite.so.1", {'x'});
  write(installed / "dorvex-speech-stub" / "libflite.so.1", {'x'});
  write(installed / "dorvex-gl-compiler-stub" / "libLLVM-15.so.1", {'x'});
  EXPECT_EQ(find(build, "dorvex-speech-stub", "libflite.so.1"),
            fs::canonical(build / "dorvex-speech-stub").string());
  // From usr/bin the stub is found in usr/lib/dorvex. The expected path is canonical because the
  // temporary folder may itself be reached through a symlink.
  EXPECT_EQ(find(bin, "dorvex-speech-stub", "libflite.so.1"),
            fs::canonical(installed / "dorvex-speech-stub").string())
      << "an absolute path without the ..";
  EXPECT_EQ(find(bin, "dorvex-gl-compiler-stub", "libLLVM-15.so.1"),
            fs::canonical(installed / "dorvex-gl-compiler-stub").string());
  EXPECT_EQ(find(bin, "dorvex-gl-compiler-stub", "libLLVM-16.so.1"), std::nullopt)
      << "a stub for another library";
}

TEST(LibraryStubs, OtherProgramsGetTheUsersEnvironment) {
  using dorvex::EnvChange;
  // A change without a value removes the variable; one with a value replaces it.
  const EnvChange no_path{"LD_LIBRARY_PATH", std::nullopt};
  const EnvChange no_driver{"GALLIUM_DRIVER", std::nullopt}, no_draw{"DRAW_USE_LLVM", std::nullopt};
  auto path = [](std::string value) { return EnvChange{"LD_LIBRARY_PATH", std::move(value)}; };
  // Entries are matched by their last folder name. In the fourth row the first of three entries is
  // dropped despite its trailing slash, leaving "/home/u/lib:/opt/v", while
  // "my-dorvex-speech-stub" is another name and stays. When nothing is left the variable is
  // removed, not set to an empty string.
  const struct {
    const char* value;
    std::vector<EnvChange> changes;
  } rows[] = {
      {nullptr, {no_path}},
      {"/opt/d/dorvex-speech-stub", {no_path}},
      {"/opt/d/dorvex-speech-stub:/home/u/lib", {path("/home/u/lib")}},
      {"/opt/d/dorvex-speech-stub/:/home/u/lib:/opt/v", {path("/home/u/lib:/opt/v")}},
      {"/home/u/lib::/opt/v", {path("/home/u/lib::/opt/v")}},  // the user's empty entry stays
      {"/opt/my-dorvex-speech-stub:/home/u/lib", {path("/opt/my-dorvex-speech-stub:/home/u/lib")}},
      // The GL stub came with Mesa's choices, which are the client's: the user had set none.
      {"/opt/d/dorvex-speech-stub:/opt/d/dorvex-gl-compiler-stub", {no_path, no_driver, no_draw}},
      {"/opt/d/dorvex-gl-compiler-stub:/home/u/lib", {path("/home/u/lib"), no_driver, no_draw}},
  };
  // The vectors are compared in order: the library path comes first, then the two driver
  // variables.
  for (const auto& row : rows)
    EXPECT_EQ(dorvex::environment_for_other_programs(row.value), row.changes)
        << (row.value ? row.value : "(unset)");
}
