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
#include <set>

namespace dorvex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStubFile = "libflite.so.1";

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

Result<DynamicSymbols> read_symbols(int fd, const std::string& path) {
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
  const auto dynsym = std::find_if(sections.begin(), sections.end(),
                                   [](const Elf64_Shdr& s) { return s.sh_type == SHT_DYNSYM; });
  if (dynsym == sections.end()) return fail(path + ": no dynamic symbol table");
  if (dynsym->sh_entsize != sizeof(Elf64_Sym) || dynsym->sh_link >= sections.size())
    return fail(path + ": a malformed dynamic symbol table");
  const Elf64_Shdr& strtab = sections[dynsym->sh_link];
  // Both tables are read whole: a damaged size must not ask for more than the file holds.
  const auto file_size = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
  if (dynsym->sh_size > file_size || strtab.sh_size > file_size)
    return fail(path + ": a malformed dynamic symbol table");

  std::vector<Elf64_Sym> symbols(dynsym->sh_size / sizeof(Elf64_Sym));
  std::string names(strtab.sh_size, '\0');
  if (auto ok = read_at(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym),
                        static_cast<off_t>(dynsym->sh_offset), path);
      !ok)
    return fail(ok.error());
  if (auto ok = read_at(fd, names.data(), names.size(), static_cast<off_t>(strtab.sh_offset), path);
      !ok)
    return fail(ok.error());

  DynamicSymbols out;
  for (const Elf64_Sym& symbol : symbols) {
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    if ((binding != STB_GLOBAL && binding != STB_WEAK) || symbol.st_name == 0) continue;
    if (symbol.st_name >= names.size()) return fail(path + ": a symbol name out of bounds");
    const char* begin = names.data() + symbol.st_name;
    std::string name(begin, strnlen(begin, names.size() - symbol.st_name));
    if (symbol.st_shndx != SHN_UNDEF)
      out.defined.push_back(std::move(name));
    else if (binding == STB_GLOBAL)  // a weak reference left unbound is no failure
      out.needed.push_back(std::move(name));
  }
  return out;
}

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
        (base.starts_with("libflite") ? out->engine : out->others).push_back(path);
        return 0;
      },
      &loaded);
  return loaded;
}

}  // namespace

Result<DynamicSymbols> read_dynamic_symbols(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  auto symbols = read_symbols(fd, path);
  close(fd);
  return symbols;
}

Status stub_covers(const std::string& stub, const std::vector<std::string>& engine,
                   const std::vector<std::string>& importers) {
  auto stub_symbols = read_dynamic_symbols(stub);
  if (!stub_symbols) return fail(stub_symbols.error());
  const std::set<std::string> provided(stub_symbols.value().defined.begin(),
                                       stub_symbols.value().defined.end());
  std::set<std::string> from_engine;
  for (const auto& library : engine) {
    auto symbols = read_dynamic_symbols(library);
    if (!symbols) return fail(symbols.error());
    from_engine.insert(symbols.value().defined.begin(), symbols.value().defined.end());
  }
  std::set<std::string> missing;
  for (const auto& importer : importers) {
    auto symbols = read_dynamic_symbols(importer);
    if (!symbols) return fail(symbols.error());
    for (const auto& name : symbols.value().needed)
      if (from_engine.contains(name) && !provided.contains(name)) missing.insert(name);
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

  const std::string earlier(path);
  const std::string with_stub = earlier.empty() ? *stub : *stub + ":" + earlier;
  if (setenv("LD_LIBRARY_PATH", with_stub.c_str(), 1) != 0)
    return fail(std::string("cannot set the library path: ") + std::strerror(errno));
  // By its path, not /proc/self/exe, so that the process keeps its name.
  execv(exe.c_str(), argv);
  const int exec_error = errno;
  if (current)
    setenv("LD_LIBRARY_PATH", earlier.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");
  return fail(std::string("cannot start again: ") + std::strerror(exec_error));
}

}  // namespace dorvex
