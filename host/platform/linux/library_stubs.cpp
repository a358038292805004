#include "host/platform/linux/library_stubs.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "host/platform/linux/env_override.h"

namespace dorvex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpeechStubFile = "libflite.so.1";

bool is_speech_engine(std::string_view file_name) { return file_name.starts_with("libflite"); }

// Mesa's choices that the compiler stub depends on: its renderer that compiles nothing, with the
// vertex stage interpreted too. A user who set any of these keeps the real compiler.
constexpr std::string_view kGlDriverChoice = "GALLIUM_DRIVER";
constexpr std::string_view kGlDrawCompiler = "DRAW_USE_LLVM";
constexpr std::string_view kGlDriversPath = "LIBGL_DRIVERS_PATH";

// Reads exactly `size` bytes at `offset`, or says why not.
Status read_at(int fd, void* into, size_t size, off_t offset, const std::string& path) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = pread(fd, at, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail(path + ": the file ends early");
    at += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return {};
}

// A file's dynamic tables: the libraries it needs, and when `with_symbols` says so of those, its
// symbols, their names and the libraries its versioned needs come from.
struct DynamicTables {
  std::vector<Elf64_Sym> symbols;
  std::string names;
  std::vector<std::string> libraries;
  std::vector<Elf64_Half> versions;  // one per symbol, or none when the file has no versions
  std::unordered_map<Elf64_Half, std::string> version_files;  // needed version → its library

  // A name in the table, cut at its end or at the table's.
  std::optional<std::string_view> name_at(uint64_t offset) const {
    if (offset >= names.size()) return std::nullopt;
    const char* begin = names.data() + offset;
    return std::string_view(begin, strnlen(begin, names.size() - offset));
  }
};

// The versions the file's undefined symbols need, and which library each comes from: what the
// linker bound each symbol to. Files without versions leave both empty.
Status read_versions(int fd, const std::string& path, const std::vector<Elf64_Shdr>& sections,
                     DynamicTables& tables) {
  const auto versym = std::find_if(sections.begin(), sections.end(),
                                   [](const Elf64_Shdr& s) { return s.sh_type == SHT_GNU_versym; });
  const auto verneed = std::find_if(sections.begin(), sections.end(), [](const Elf64_Shdr& s) {
    return s.sh_type == SHT_GNU_verneed;
  });
  if (versym == sections.end() || verneed == sections.end()) return {};
  if (versym->sh_size != tables.symbols.size() * sizeof(Elf64_Half) ||
      verneed->sh_size > (1u << 20))
    return fail(path + ": malformed symbol versions");
  tables.versions.resize(tables.symbols.size());
  if (auto ok = read_at(fd, tables.versions.data(), versym->sh_size,
                        static_cast<off_t>(versym->sh_offset), path);
      !ok)
    return ok;
  std::vector<char> needs(verneed->sh_size);
  if (auto ok =
          read_at(fd, needs.data(), needs.size(), static_cast<off_t>(verneed->sh_offset), path);
      !ok)
    return ok;
  // Each entry names a library and chains its versions; every offset is checked against the
  // section before it is read.
  auto at = [&](uint64_t offset, size_t size) { return offset <= needs.size() - size; };
  uint64_t entry = 0;
  for (int count = 0; at(entry, sizeof(Elf64_Verneed)) && count < 4096; ++count) {
    Elf64_Verneed need;
    std::memcpy(&need, needs.data() + entry, sizeof need);
    const auto file = tables.name_at(need.vn_file);
    if (!file) return fail(path + ": malformed symbol versions");
    uint64_t aux = entry + need.vn_aux;
    for (unsigned i = 0; i < need.vn_cnt; ++i) {
      if (!at(aux, sizeof(Elf64_Vernaux))) return fail(path + ": malformed symbol versions");
      Elf64_Vernaux version;
      std::memcpy(&version, needs.data() + aux, sizeof version);
      tables.version_files.emplace(version.vna_other, *file);
      aux += version.vna_next;
    }
    if (need.vn_next == 0) break;
    entry += need.vn_next;
  }
  return {};
}

using SymbolsWanted = std::function<bool(const std::vector<std::string>& libraries)>;

bool always(const std::vector<std::string>&) { return true; }

Result<DynamicTables> read_tables(int fd, const std::string& path,
                                  const SymbolsWanted& with_symbols) {
  Elf64_Ehdr header;
  if (auto ok = read_at(fd, &header, sizeof header, 0, path); !ok) return fail(ok.error());
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return fail(path + ": not an ELF file");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail(path + ": not a 64-bit little-endian ELF file");
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0)
    return fail(path + ": no section table");

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (auto ok = read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr),
                        static_cast<off_t>(header.e_shoff), path);
      !ok)
    return fail(ok.error());
  auto section_of_type = [&](uint32_t type) {
    return std::find_if(sections.begin(), sections.end(),
                        [type](const Elf64_Shdr& s) { return s.sh_type == type; });
  };
  const auto dynsym = section_of_type(SHT_DYNSYM);
  if (dynsym == sections.end()) return fail(path + ": no dynamic symbol table");
  if (dynsym->sh_entsize != sizeof(Elf64_Sym) || dynsym->sh_link >= sections.size())
    return fail(path + ": a malformed dynamic symbol table");
  const Elf64_Shdr& strtab = sections[dynsym->sh_link];
  const auto dynamic = section_of_type(SHT_DYNAMIC);
  // Each table is read whole: a damaged size must not ask for more than the file holds.
  const off_t file_size = lseek(fd, 0, SEEK_END);
  auto fits = [&](const Elf64_Shdr& section) {
    return file_size >= 0 && section.sh_size <= static_cast<uint64_t>(file_size);
  };
  if (!fits(*dynsym) || !fits(strtab) || (dynamic != sections.end() && !fits(*dynamic)))
    return fail(path + ": a malformed dynamic symbol table");

  DynamicTables tables;
  if (dynamic != sections.end()) {
    std::vector<Elf64_Dyn> entries(dynamic->sh_size / sizeof(Elf64_Dyn));
    if (auto ok = read_at(fd, entries.data(), entries.size() * sizeof(Elf64_Dyn),
                          static_cast<off_t>(dynamic->sh_offset), path);
        !ok)
      return fail(ok.error());
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED) continue;
      // Each name alone: most files are read only for these, and their name tables are large.
      if (entry.d_un.d_val >= strtab.sh_size) return fail(path + ": a library name out of bounds");
      char name[256];
      const size_t room = std::min<uint64_t>(sizeof name, strtab.sh_size - entry.d_un.d_val);
      const ssize_t got =
          pread(fd, name, room, static_cast<off_t>(strtab.sh_offset + entry.d_un.d_val));
      if (got <= 0) return fail(path + ": the file ends early");
      tables.libraries.emplace_back(name, strnlen(name, static_cast<size_t>(got)));
    }
  }
  if (with_symbols(tables.libraries)) {
    tables.names.resize(strtab.sh_size);
    if (auto ok = read_at(fd, tables.names.data(), tables.names.size(),
                          static_cast<off_t>(strtab.sh_offset), path);
        !ok)
      return fail(ok.error());
    tables.symbols.resize(dynsym->sh_size / sizeof(Elf64_Sym));
    if (auto ok = read_at(fd, tables.symbols.data(), tables.symbols.size() * sizeof(Elf64_Sym),
                          static_cast<off_t>(dynsym->sh_offset), path);
        !ok)
      return fail(ok.error());
    if (auto ok = read_versions(fd, path, sections, tables); !ok) return fail(ok.error());
  }
  return tables;
}

Result<DynamicTables> read_tables(const std::string& path,
                                  const SymbolsWanted& with_symbols = always) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  auto tables = read_tables(fd, path, with_symbols);
  close(fd);
  return tables;
}

// Calls `take(name, defined, from)` for each global or weak symbol that has a definition in the
// file or that the file cannot load without (a weak reference left unbound is no failure); `from`
// is the library a needed symbol's version comes from, or empty.
template <typename Take>
Status each_symbol(const DynamicTables& tables, const std::string& path, Take take) {
  for (size_t i = 0; i < tables.symbols.size(); ++i) {
    const Elf64_Sym& symbol = tables.symbols[i];
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    if ((binding != STB_GLOBAL && binding != STB_WEAK) || symbol.st_name == 0) continue;
    const auto name = tables.name_at(symbol.st_name);
    if (!name) return fail(path + ": a symbol name out of bounds");
    if (symbol.st_shndx != SHN_UNDEF) {
      take(*name, true, std::string_view());
    } else if (binding == STB_GLOBAL) {
      std::string_view from;
      if (!tables.versions.empty()) {
        const auto file = tables.version_files.find(tables.versions[i] & 0x7fff);
        if (file != tables.version_files.end()) from = file->second;
      }
      take(*name, false, from);
    }
  }
  return {};
}

// Looks strings up by their view, without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

std::string_view folder_name(std::string_view entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
  const size_t slash = entry.rfind('/');
  return entry.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

bool is_stub_folder(std::string_view entry) {
  const std::string_view name = folder_name(entry);
  return name == kSpeechStubFolder || name == kGlCompilerStubFolder;
}

// The library path's entries, an empty one (the working folder) included.
std::vector<std::string_view> path_entries(std::string_view path) {
  std::vector<std::string_view> entries;
  while (true) {
    const size_t colon = path.find(':');
    entries.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    path.remove_prefix(colon + 1);
  }
}

bool is_set(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

struct LoadedObjects {
  std::vector<std::string> engine;
  std::vector<std::string> others;
};

LoadedObjects loaded_objects() {
  LoadedObjects loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string path = info->dlpi_name ? info->dlpi_name : "";
        // The executable has no name here, and the vDSO is no file: neither links the engine.
        if (path.find('/') == std::string::npos) return 0;
        auto* out = static_cast<LoadedObjects*>(data);
        const std::string base = fs::path(path).filename().string();
        (is_speech_engine(base) ? out->engine : out->others).push_back(path);
        return 0;
      },
      &loaded);
  return loaded;
}

}  // namespace

Result<DynamicSymbols> read_dynamic_symbols(const std::string& path) {
  auto tables = read_tables(path);
  if (!tables) return fail(tables.error());
  DynamicSymbols out;
  out.libraries = std::move(tables.value().libraries);
  if (auto ok = each_symbol(tables.value(), path,
                            [&out](std::string_view name, bool defined, std::string_view) {
                              (defined ? out.defined : out.needed).emplace_back(name);
                            });
      !ok)
    return fail(ok.error());
  return out;
}

Status stub_covers(const std::string& stub, const std::vector<std::string>& engine,
                   const std::vector<std::string>& importers) {
  // Only the libraries that list an engine library among their needs are read whole: on a start
  // this reads WebKit's symbols, not the hundred other libraries' (45 ms down to a few).
  NameSet engine_names;
  for (const auto& library : engine) engine_names.emplace(fs::path(library).filename().string());
  auto needs_engine = [&engine_names](const std::vector<std::string>& libraries) {
    return std::any_of(libraries.begin(), libraries.end(), [&](const std::string& library) {
      return engine_names.find(library) != engine_names.end();
    });
  };
  // An importer whose versions name an engine library says itself which needs the engine meets:
  // the linker gave every symbol it took from a versioned library that library's version. Other
  // needs may come from the engine or not, which only the engine's own table tells; reading it
  // is what a large engine costs (LLVM's table is 4 MB), so only those needs send there.
  NameSet from_engine, maybe_from_engine;
  for (const auto& importer : importers) {
    auto tables = read_tables(importer, needs_engine);
    if (!tables) return fail(tables.error());
    const auto& files = tables.value().version_files;
    const bool versioned = std::any_of(files.begin(), files.end(), [&](const auto& file) {
      return engine_names.find(file.second) != engine_names.end();
    });
    if (auto ok = each_symbol(tables.value(), importer,
                              [&](std::string_view name, bool defined, std::string_view from) {
                                if (defined) return;
                                if (!versioned)
                                  maybe_from_engine.emplace(name);
                                else if (engine_names.find(from) != engine_names.end())
                                  from_engine.emplace(name);
                              });
        !ok)
      return ok;
  }
  auto stub_symbols = read_dynamic_symbols(stub);
  if (!stub_symbols) return fail(stub_symbols.error());
  const NameSet provided(stub_symbols.value().defined.begin(), stub_symbols.value().defined.end());

  std::set<std::string, std::less<>> missing;
  for (const auto& name : from_engine)
    if (provided.find(name) == provided.end()) missing.emplace(name);
  for (const auto& library : engine) {
    if (maybe_from_engine.empty()) break;
    auto tables = read_tables(library);
    if (!tables) return fail(tables.error());
    if (auto ok = each_symbol(tables.value(), library,
                              [&](std::string_view name, bool defined, std::string_view) {
                                if (defined &&
                                    maybe_from_engine.find(name) != maybe_from_engine.end() &&
                                    provided.find(name) == provided.end())
                                  missing.emplace(name);
                              });
        !ok)
      return ok;
  }
  if (missing.empty()) return {};
  std::string text = "the stub lacks";
  for (const auto& name : missing) text += " " + name;
  return fail(text);
}

Status gl_compiler_stub_covers(const std::string& stub, const std::string& driver) {
  const std::string compiler = fs::path(stub).filename().string();
  auto tables = read_tables(driver, [](const std::vector<std::string>&) { return false; });
  if (!tables) return fail(tables.error());
  const auto& needs = tables.value().libraries;
  // Another compiler version is no library the stub stands in for.
  if (std::find(needs.begin(), needs.end(), compiler) == needs.end())
    return fail(driver + " does not link " + compiler);
  const fs::path real = fs::path(driver).parent_path().parent_path() / compiler;
  return stub_covers(stub, {real.string()}, {driver});
}

std::optional<std::string> find_stub(const std::string& exe_dir, std::string_view folder,
                                     std::string_view file) {
  const fs::path dir(exe_dir);
  for (const fs::path& candidate : {dir / folder, dir / ".." / "lib" / "dorvex" / folder}) {
    std::error_code error;
    if (!fs::is_regular_file(candidate / file, error)) continue;
    const fs::path resolved = fs::canonical(candidate, error);
    if (!error) return resolved.string();
  }
  return std::nullopt;
}

std::vector<EnvChange> environment_for_other_programs(const char* library_path) {
  std::vector<EnvChange> changes;
  // Only the stubs' entries go: an empty one (the working folder) is the user's to keep.
  std::vector<std::string_view> kept;
  bool gl_stub = false;
  for (const std::string_view entry : path_entries(library_path ? library_path : "")) {
    if (!is_stub_folder(entry))
      kept.push_back(entry);
    else if (folder_name(entry) == kGlCompilerStubFolder)
      gl_stub = true;
  }
  if (!library_path || kept.empty() || (kept.size() == 1 && kept.front().empty())) {
    changes.push_back({"LD_LIBRARY_PATH", std::nullopt});
  } else {
    std::string joined(kept.front());
    for (size_t i = 1; i < kept.size(); ++i) (joined += ':') += kept[i];
    changes.push_back({"LD_LIBRARY_PATH", joined});
  }
  // The stub is used only when the user chose none of these, so the values are the client's.
  if (gl_stub) {
    changes.push_back({std::string(kGlDriverChoice), std::nullopt});
    changes.push_back({std::string(kGlDrawCompiler), std::nullopt});
  }
  return changes;
}

std::vector<std::string> run_with_library_stubs(char** argv, bool software_rendering) {
  const char* current = std::getenv("LD_LIBRARY_PATH");
  const std::string_view path = current ? current : "";
  if (is_stub_folder(path_entries(path).front())) return {};  // this is the new run

  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return {"Library stubs not used: cannot find the executable: " + error.message()};
  const std::string exe_dir = exe.parent_path().string();

  std::vector<std::string> lines;
  std::vector<std::string> folders;
  auto use = [&](std::string_view what, const std::string& folder, const Status& covered) {
    // The library path separates its entries with colons, and knows no quoting.
    if (folder.find(':') != std::string::npos)
      lines.push_back(std::string(what) + " not used: " + folder +
                      ": a colon in the folder's path");
    else if (!covered)
      lines.push_back(std::string(what) + " not used: " + covered.error());
    else
      folders.push_back(folder);
  };

  if (const auto stub = find_stub(exe_dir, kSpeechStubFolder, kSpeechStubFile)) {
    const LoadedObjects loaded = loaded_objects();
    if (!loaded.engine.empty())
      use("Speech engine stub", *stub,
          stub_covers(*stub + "/" + std::string(kSpeechStubFile), loaded.engine, loaded.others));
  }
  bool gl_stub = false;
#if defined(DORVEX_GL_DRIVER) && defined(DORVEX_GL_COMPILER)
  if (software_rendering && !is_set(kGlDriverChoice) && !is_set(kGlDrawCompiler) &&
      !is_set(kGlDriversPath) && fs::is_regular_file(DORVEX_GL_DRIVER, error)) {
    if (const auto stub = find_stub(exe_dir, kGlCompilerStubFolder, DORVEX_GL_COMPILER)) {
      const size_t before = folders.size();
      use("GL compiler stub", *stub,
          gl_compiler_stub_covers(*stub + "/" DORVEX_GL_COMPILER, DORVEX_GL_DRIVER));
      gl_stub = folders.size() > before;
    }
  }
#else
  (void)software_rendering;
#endif
  if (folders.empty()) return lines;

  std::string with_stubs;
  for (const auto& folder : folders) (with_stubs += folder) += ':';
  if (path.empty())
    with_stubs.pop_back();
  else
    with_stubs += path;
  const EnvOverride library_path("LD_LIBRARY_PATH", with_stubs);
  // Without a stub first the new run would check and start again, for good.
  const char* set = std::getenv("LD_LIBRARY_PATH");
  if (!set || with_stubs != set) {
    lines.push_back("Library stubs not used: cannot set the library path");
    return lines;
  }
  std::optional<EnvOverride> driver, draw;
  if (gl_stub) {
    driver.emplace(std::string(kGlDriverChoice), "softpipe");
    draw.emplace(std::string(kGlDrawCompiler), "0");
  }
  // By its path, not /proc/self/exe, so that the process keeps its name.
  execv(exe.c_str(), argv);
  lines.push_back(std::string("Library stubs not used: cannot start again: ") +
                  std::strerror(errno));
  return lines;
}

}  // namespace dorvex
