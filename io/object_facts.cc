// Object facts: the bitcode magic, then the ELF header and section headers through libelf.
#include "io/object_facts.h"

#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace {

// Bare bitcode starts "BC\xC0\xDE"; the wrapper Apple's tools write starts 0x0B17C0DE.
bool is_bitcode(int fd) {
  // Zeroed and read by pread, which leaves the descriptor's offset alone; a file shorter than four
  // bytes is no bitcode.
  unsigned char magic[4] = {};
  if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) return false;
  static constexpr unsigned char bare[4] = {'B', 'C', 0xC0, 0xDE};
  // The wrapper's magic is stored little-endian: 0x0B17C0DE lies in the file as DE C0 17 0B.
  static constexpr unsigned char wrapper[4] = {0xDE, 0xC0, 0x17, 0x0B};
  return std::memcmp(magic, bare, 4) == 0 || std::memcmp(magic, wrapper, 4) == 0;
}

// Facts are only ever set here, so a header that cannot be read ends the walk and keeps those
// already found.
void read_sections(Elf* elf, Tobject_facts& facts) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return;
    const char* text = elf_strptr(elf, names, shdr.sh_name);
    const std::string_view name = text != nullptr ? text : "";
    // SHT_NOBITS sections have a size but no bytes in the file, as .text has in a separate debug
    // file.
    if ((shdr.sh_flags & SHF_EXECINSTR) != 0 && shdr.sh_type != SHT_NOBITS && shdr.sh_size != 0) {
      facts.code = true;
    }
    if (name.starts_with(".gnu.lto_")) facts.gcc_lto = true;
    if (name == ".debug_line" || name == ".zdebug_line") facts.line_table = true;
    // A dynamic symbol table has type SHT_DYNSYM and does not count.
    if (shdr.sh_type == SHT_SYMTAB) facts.symbols = true;
  }
}

void read_elf_facts(int fd, Tobject_facts& facts) {
  // libelf wants its version agreed before elf_begin.
  if (elf_version(EV_CURRENT) == EV_NONE) return;
  // Read, not mapped: a file cut short meanwhile must not raise SIGBUS.
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  if (elf == nullptr) return;
  GElf_Ehdr ehdr;
  if (elf_kind(elf) == ELF_K_ELF && gelf_getehdr(elf, &ehdr) != nullptr) {
    facts.elf = true;
    facts.machine = ehdr.e_machine;
    facts.wide = ehdr.e_ident[EI_CLASS] == ELFCLASS64;
    facts.big_endian = ehdr.e_ident[EI_DATA] == ELFDATA2MSB;
    read_sections(elf, facts);
  }
  elf_end(elf);
}

}  // namespace

Tobject_facts read_object_facts(int fd) {
  Tobject_facts facts;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    facts.bitcode = is_bitcode(fd);
    // Bitcode leaves every ELF fact at its default.
    if (!facts.bitcode) read_elf_facts(fd, facts);
  }
  return facts;
}

Tobject_facts read_object_facts(const char* path) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the file's type is checked
  // afterwards, on the descriptor.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  const Tobject_facts facts = read_object_facts(fd);
  ::close(fd);
  return facts;
}
