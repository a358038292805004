#include "host/platform/linux/speech_stub.h"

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
#include <unordered_set>

#include "host/platform/linux/env_override.h"

namespace dorvex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStubFile = "libflite.so.1";

bool is_engine_library(std::string_view file_name) { return file_name.starts_with("libflite"); }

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
// symbols and their names.
struct DynamicTables {
  std::vector<Elf64_Sym> symbols;
  std::string names;
  std::vector<std::string> libraries;

  // A name in the table, cut at its end or at the table's.
  std::optional<std::string_view> name_at(uint64_t offset) const {
    if (offset >= names.size()) return std::nullopt;
    const char* begin = names.data() + offset;
    return std::string_view(begin, strnlen(begin, names.size() - offset));
  }
};

using SymbolsWanted = bool (*)(const std::vector<std::string>& libraries);

bool always(const std::vector<std::string>&) { return true; }

Result<DynamicTables> read_tables(int fd, const std::string& path, SymbolsWanted with_symbols) {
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
  }
  return tables;
}

Result<DynamicTables> read_tables(const std::string& path, SymbolsWanted with_symbols = always) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  auto tables = read_tables(fd, path, with_symbols);
  close(fd);
  return tables;
}

// Calls `take(name, defined)` for each global or weak symbol that has a definition in the file
// or that the file cannot load without (a weak reference left unbound is no failure).
template <typename Take>
Status each_symbol(const DynamicTables& tables, const std::string& path, Take take) {
  for (const Elf64_Sym& symbol : tables.symbols) {
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    if ((binding != STB_GLOBAL && binding != STB_WEAK) || symbol.st_name == 0) continue;
    const auto name = tables.name_at(symbol.st_name);
    if (!name) return fail(path + ": a symbol name out of bounds");
    if (symbol.st_shndx != SHN_UNDEF)
      take(*name, true);
    else if (binding == STB_GLOBAL)
      take(*name, false);
  }
  return {};
}

// Looks strings up by their view, without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

bool is_stub_folder(std::string_view entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
  const size_t slash = entry.rfind('/');
  return entry.substr(slash == std::string_view::npos ? 0 : slash + 1) == kSpeechStubFolder;
}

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
        (is_engine_library(base) ? out->engine : out->others).push_back(path);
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
                            [&out](std::string_view name, bool defined) {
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
  NameSet wanted;
  auto needs_engine = [](const std::vector<std::string>& libraries) {
    return std::any_of(libraries.begin(), libraries.end(), is_engine_library);
  };
  for (const auto& importer : importers) {
    auto tables = read_tables(importer, needs_engine);
    if (!tables) return fail(tables.error());
    if (auto ok = each_symbol(tables.value(), importer,
                              [&wanted](std::string_view name, bool defined) {
                                if (!defined) wanted.emplace(name);
                              });
        !ok)
      return ok;
  }
  auto stub_symbols = read_dynamic_symbols(stub);
  if (!stub_symbols) return fail(stub_symbols.error());
  const NameSet provided(stub_symbols.value().defined.begin(), stub_symbols.value().defined.end());

  std::set<std::string, std::less<>> missing;
  for (const auto& library : engine) {
    auto tables = read_tables(library);
    if (!tables) return fail(tables.error());
    if (auto ok = each_symbol(tables.value(), library,
                              [&](std::string_view name, bool defined) {
                                if (defined && wanted.find(name) != wanted.end() &&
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

std::optional<std::string> find_speech_stub(const std::string& exe_dir) {
  const fs::path dir(exe_dir);
  for (const fs::path& candidate :
       {dir / kSpeechStubFolder, dir / ".." / "lib" / "dorvex" / kSpeechStubFolder}) {
    std::error_code error;
    if (!fs::is_regular_file(candidate / kStubFile, error)) continue;
    const fs::path resolved = fs::canonical(candidate, error);
    if (!error) return resolved.string();
  }
  return std::nullopt;
}

std::optional<std::string> library_path_without_stub(const char* value) {
  if (!value) return std::nullopt;
  // Only the stub's entries go: an empty one (the working folder) is the user's to keep.
  std::vector<std::string_view> kept;
  std::string_view rest(value);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!is_stub_folder(entry)) kept.push_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (kept.empty() || (kept.size() == 1 && kept.front().empty())) return std::nullopt;
  std::string joined(kept.front());
  for (size_t i = 1; i < kept.size(); ++i) (joined += ':') += kept[i];
  return joined;
}

Status run_with_speech_stub(char** argv) {
  const char* current = std::getenv("LD_LIBRARY_PATH");
  const std::string_view path = current ? current : "";
  if (is_stub_folder(path.substr(0, path.find(':')))) return {};  // this is the new run

  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the executable: " + error.message());
  const auto stub = find_speech_stub(exe.parent_path().string());
  if (!stub) return {};
  // The library path separates its entries with colons, and knows no quoting.
  if (stub->find(':') != std::string::npos) return fail(*stub + ": a colon in the folder's path");
  const LoadedObjects loaded = loaded_objects();
  if (loaded.engine.empty()) return {};
  if (auto covered =
          stub_covers(*stub + "/" + std::string(kStubFile), loaded.engine, loaded.others);
      !covered)
    return covered;

  const std::string with_stub = path.empty() ? *stub : *stub + ":" + std::string(path);
  const EnvOverride library_path("LD_LIBRARY_PATH", with_stub);
  // Without the stub first the new run would check and start again, for good.
  const char* set = std::getenv("LD_LIBRARY_PATH");
  if (!set || with_stub != set) return fail("cannot set the library path");
  // By its path, not /proc/self/exe, so that the process keeps its name.
  execv(exe.c_str(), argv);
  return fail(std::string("cannot start again: ") + std::strerror(errno));
}

}  // namespace dorvex
