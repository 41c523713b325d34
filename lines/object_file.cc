// Object file: libelf for the headers and symbols, libdwfl for DWARF relocated at bfd's layout.
#include "lines/object_file.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "lines/debug_relocation.h"

namespace {

// libdw expects its out-of-memory handler not to return, so the failure leaves as a C++ exception
// through the libdw call that ran out.
[[gnu::noreturn]] void throw_out_of_memory() { throw std::bad_alloc(); }

}  // namespace

// Null passes through untouched, so a caller can wrap the opening call itself and still test the
// result for failure.
Dwarf* throwing_on_oom(Dwarf* dwarf) {
  if (dwarf != nullptr) dwarf_new_oom_handler(dwarf, throw_out_of_memory);
  return dwarf;
}

namespace {

constexpr unsigned stt_relc = 8, stt_srelc = 9;  // bfd's complex relocation symbols

// bfd's bfd_log2: the least power of two not below x.
unsigned log2_up(uint64_t x) {
  // The result is the exponent, not the power: 0 and 1 give 0, 16 gives 4, 24 gives 5. Stopping at
  // 63 keeps the shift within 64 bits.
  unsigned n = 0;
  while (n < 63 && (uint64_t{1} << n) < x) ++n;
  return n;
}

// bfd's place_sections: a relocatable object's allocated sections one after the other from
// address 0, each at its alignment, in header order (.bss and the like included).
void place_sections(std::vector<Tobject_section>& sections, const std::vector<uint64_t>& aligns) {
  uint64_t next = 0;
  for (Tobject_section& s : sections) {
    // A section that is not allocated takes no room in the layout and keeps the vma read from its
    // header.
    if (!s.alloc) continue;
    const uint64_t align = uint64_t{1} << log2_up(aligns[s.index]);
    // Rounds up to the alignment; the mask works because align is a power of two, and a header
    // alignment of 0 has become 1. With next at 0x15 and align 8, 0x1c is masked to 0x18.
    next = (next + align - 1) & ~(align - 1);
    s.vma = next;
    next += s.size;
  }
}

// libdwfl asks where a relocatable object's section lies: where bfd puts it.
int bfd_section_address(Dwfl_Module*, void** userdata, const char*, Dwarf_Addr, const char*,
                        GElf_Word index, const GElf_Shdr*, Dwarf_Addr* addr) {
  // The slot holds the address of the object's sections_, put there by open_dwarf; their vma
  // values come from place_sections, which has to run first.
  const auto* sections = static_cast<const std::vector<Tobject_section>*>(*userdata);
  if (index >= sections->size()) return -1;
  *addr = (*sections)[index].vma;
  return 0;
}

// The DWARF is the file's own: no search for debug files elsewhere.
int no_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                 char**) {
  return -1;
}

// The session keeps a pointer to this table, so it has static storage and outlives every Dwfl.
const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, no_debuginfo, bfd_section_address,
                                  nullptr};

// bfd's maybe_function_sym for x86-64 (the generic ELF one) and aarch64: the size a symbol may
// have as a function, 1 for none given, 0 where it cannot be one.
uint64_t function_size(const GElf_Sym& sym, const char* name, bool aarch64) {
  const unsigned type = GELF_ST_TYPE(sym.st_info);
  const bool local = GELF_ST_BIND(sym.st_info) == STB_LOCAL;
  const bool hidden = GELF_ST_VISIBILITY(sym.st_other) == STV_HIDDEN;
  if (type == STT_SECTION || type == STT_FILE || type == STT_OBJECT || type == STT_COMMON ||
      type == STT_TLS || type == stt_relc || type == stt_srelc) {
    return 0;
  }
  // Symbols the annobin plugin makes: hidden, local, no type, no size.
  if (sym.st_size == 0 && local && type == STT_NOTYPE && hidden) return 0;
  if (aarch64) {
    // Narrower than the test above: an indirect function (STT_GNU_IFUNC) passes on x86-64 but is
    // refused here.
    if (type != STT_NOTYPE && type != STT_FUNC) return 0;
    // Mapping and tag symbols ($x, $d, $m, ...) are not functions.
    if (local && name[0] == '$' && std::strchr("xdmfp", name[1]) != nullptr && name[1] != 0 &&
        (name[2] == 0 || name[2] == '.')) {
      // "$x" and "$d.12" end here, while "$data" goes on. The test of name[1] against 0 is needed
      // because strchr also finds the terminator; it stops a bare "$" before name[2] is read past
      // its end.
      return 0;
    }
  }
  // Since 0 means "not a function", a symbol without a size is given 1.
  return sym.st_size != 0 ? sym.st_size : 1;
}

}  // namespace

// The order matters: read_headers sets the machine, the file type and the section layout, which
// open_dwarf and read_symbols both use. On failure why is set and the unique_ptr's destructor
// releases whatever was opened so far.
std::unique_ptr<Tobject_file> Tobject_file::open(const std::string& path, unsigned threads,
                                                 std::string& why) {
  elf_version(EV_CURRENT);
  std::unique_ptr<Tobject_file> o(new Tobject_file);
  o->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (o->fd_ < 0) return (why = "the object cannot be opened"), nullptr;
  o->elf_ = elf_begin(o->fd_, ELF_C_READ_MMAP, nullptr);
  if (o->elf_ == nullptr || elf_kind(o->elf_) != ELF_K_ELF)
    return (why = "not an ELF object"), nullptr;
  if (!o->read_headers(why) || !o->open_dwarf(path, threads, why)) return nullptr;
  if (!o->read_symbols()) return (why = "the object has no symbol table"), nullptr;
  return o;
}

// dwarf_ is ended here just when open_relocated made it; otherwise it belongs to the Dwfl session
// and goes with dwfl_end. A Dwarf is ended before the Elf it reads, and the descriptor is closed
// last.
Tobject_file::~Tobject_file() {
  if (relocated_ != nullptr) {
    dwarf_end(dwarf_);
    elf_end(relocated_);
  }
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
  if (elf_ != nullptr) elf_end(elf_);
  if (fd_ >= 0) ::close(fd_);
}

bool Tobject_file::read_headers(std::string& why) {
  GElf_Ehdr ehdr;
  size_t names = 0;
  if (gelf_getehdr(elf_, &ehdr) == nullptr || elf_getshdrstrndx(elf_, &names) != 0) {
    return (why = "the ELF headers cannot be read"), false;
  }
  if (ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_ident[EI_DATA] != ELFDATA2LSB ||
      (ehdr.e_machine != EM_X86_64 && ehdr.e_machine != EM_AARCH64)) {
    return (why = "a machine the engine was not verified on"), false;
  }
  aarch64_ = ehdr.e_machine == EM_AARCH64;
  relocatable_ = ehdr.e_type == ET_REL;
  size_t count = 0;
  if (elf_getshdrnum(elf_, &count) != 0) return (why = "the ELF headers cannot be read"), false;
  // Sized by the header count so that a section's header index is its subscript. Entry 0 keeps its
  // defaults, as elf_nextscn starts after the null section.
  sections_.resize(count);
  std::vector<uint64_t> aligns(count, 0);
  int debug_info = 0;
  for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return (why = "the ELF headers cannot be read"), false;
    const char* name = elf_strptr(elf_, names, shdr.sh_name);
    Tobject_section& s = sections_[elf_ndxscn(scn)];
    // The header's address goes in twice, as addr and as vma; place_sections later replaces vma in
    // a relocatable object.
    s = {static_cast<uint32_t>(elf_ndxscn(scn)),
         name != nullptr ? name : "",
         shdr.sh_addr,
         shdr.sh_size,
         shdr.sh_addr,
         (shdr.sh_flags & SHF_ALLOC) != 0,
         shdr.sh_type != SHT_NOBITS,
         (shdr.sh_flags & SHF_EXECINSTR) != 0};
    aligns[s.index] = shdr.sh_addralign;
    const uint64_t align = shdr.sh_addralign;
    // The flag drops for an allocated section whose alignment is not a power of two (24 & 23 is
    // 16, not 0) or exceeds 0x10000. Alignment 0 passes.
    if (s.alloc && ((align & (align - 1)) != 0 || align > 0x10000)) aligned_alike_ = false;
    if (s.name == ".debug_info" || s.name.rfind(".gnu.linkonce.wi", 0) == 0) ++debug_info;
    if (s.name == ".gnu_debugaltlink") return (why = "DWARF shared with another file"), false;
    if (s.name == ".stab" || s.name == ".debug_types") {
      return (why = "debug information the engine does not read (stabs or type units)"), false;
    }
    if (s.name == ".debug" || s.name.rfind(".zdebug", 0) == 0) {
      return (why = "debug information the engine does not read"), false;
    }
  }
  if (debug_info == 0) return (why = "no DWARF in the object itself"), false;
  if (debug_info > 1) return (why = "several .debug_info sections"), false;
  // Waits until the loop has read every header, since each address depends on the sizes and
  // alignments of the allocated sections before it.
  if (relocatable_) place_sections(sections_, aligns);
  return true;
}

// A relocatable x86-64 object's DWARF relocated by the engine, in a private copy of the file's
// mapping; false where it leaves that to libdwfl.
bool Tobject_file::open_relocated(unsigned threads) {
  if (!relocatable_ || aarch64_) return false;
  // A second Elf on the same descriptor: with a private mapping, changes to the debug sections
  // reach neither the file nor what elf_ reads.
  Elf* elf = elf_begin(fd_, ELF_C_READ_MMAP_PRIVATE, nullptr);
  if (elf == nullptr) return false;
  Dwarf* dwarf = nullptr;
  if (relocate_debug_sections(elf, sections_, threads)) {
    dwarf = throwing_on_oom(dwarf_begin_elf(elf, DWARF_C_READ, nullptr));
  }
  if (dwarf == nullptr) {
    elf_end(elf);
    return false;
  }
  // The members are set just on success, so after a false return open_dwarf can fall back to
  // libdwfl and the destructor has nothing of this attempt to release.
  relocated_ = elf;
  dwarf_ = dwarf;
  return true;
}

bool Tobject_file::open_dwarf(const std::string& path, unsigned threads, std::string& why) {
  if (open_relocated(threads)) return true;
  dwfl_ = dwfl_begin(&callbacks);
  if (dwfl_ == nullptr) return (why = "libdwfl cannot start"), false;
  // Given -1 for a descriptor, libdwfl opens the path itself, apart from fd_.
  Dwfl_Module* module = dwfl_report_elf(dwfl_, "", path.c_str(), -1, 0, true);
  if (module == nullptr || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
    return (why = "libdwfl cannot read the object"), false;
  }
  // The slot must be filled before the DWARF is asked for, because bfd_section_address reads it
  // while libdwfl relocates. It points at the member sections_, so the object must stay where it
  // is while dwfl_ is in use.
  void** userdata = nullptr;
  dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  *userdata = &sections_;
  Dwarf_Addr bias = 0;
  dwarf_ = throwing_on_oom(dwfl_module_getdwarf(module, &bias));
  if (dwarf_ == nullptr) return (why = "libdw cannot read the object's DWARF"), false;
  // DWARF addresses are compared with section vmas as they stand, so a nonzero bias cannot be
  // accepted.
  if (bias != 0) return (why = "libdwfl lays the object out elsewhere"), false;
  // libdwfl lays a relocatable object out as bfd does; the engine relies on it, so it checks.
  Elf* laid = dwarf_getelf(dwarf_);
  for (Elf_Scn* scn = elf_nextscn(laid, nullptr); scn != nullptr; scn = elf_nextscn(laid, scn)) {
    GElf_Shdr shdr;
    const size_t index = elf_ndxscn(scn);
    if (gelf_getshdr(scn, &shdr) == nullptr || index >= sections_.size()) {
      return (why = "libdwfl lays the object out elsewhere"), false;
    }
    const Tobject_section& s = sections_[index];
    // Empty sections cover no address and unallocated ones have no place in the layout, so a
    // difference in either is ignored.
    if (s.alloc && s.size != 0 && shdr.sh_addr != s.vma) {
      return (why = "libdwfl lays the object out otherwise than bfd"), false;
    }
  }
  return true;
}

// Loads the first SHT_SYMTAB section and stops there; the dynamic symbol table is not a
// substitute, so an object with nothing else fails.
bool Tobject_file::read_symbols() {
  for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    Elf_Data* xindex = nullptr;
    // Looks for the extended index table linked to this symbol table. Without one xindex stays
    // null, and shndx is not needed unless a symbol says SHN_XINDEX.
    for (Elf_Scn* x = elf_nextscn(elf_, nullptr); x != nullptr; x = elf_nextscn(elf_, x)) {
      GElf_Shdr xs;
      if (gelf_getshdr(x, &xs) != nullptr && xs.sh_type == SHT_SYMTAB_SHNDX &&
          xs.sh_link == elf_ndxscn(scn)) {
        xindex = elf_getdata(x, nullptr);
      }
    }
    if (data == nullptr || shdr.sh_entsize == 0) return false;
    const size_t count = shdr.sh_size / shdr.sh_entsize;
    // Entry 0 is ELF's reserved null symbol.
    for (size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      Elf32_Word shndx = 0;
      if (gelf_getsymshndx(data, xindex, static_cast<int>(i), &sym, &shndx) == nullptr)
        return false;
      const uint32_t section = sym.st_shndx == SHN_XINDEX ? shndx : sym.st_shndx;
      const char* name = elf_strptr(elf_, shdr.sh_link, sym.st_name);
      Tobject_symbol s;
      // The name points into string data held by elf_, so it is valid no longer than this object.
      s.name = name != nullptr ? name : "";
      s.section = section;
      s.file = GELF_ST_TYPE(sym.st_info) == STT_FILE;
      s.local = GELF_ST_BIND(sym.st_info) == STB_LOCAL;
      const bool in_section =
          section != SHN_UNDEF && section < SHN_LORESERVE && section < sections_.size();
      // Values are kept relative to their section: in a linked file, 0x401a2f in a section at
      // 0x401000 becomes 0xa2f. A relocatable object's symbols are offsets already, and undefined,
      // absolute or common symbols keep their raw value.
      s.value = sym.st_value - (in_section && !relocatable_ ? sections_[section].addr : 0);
      s.function_size = in_section ? function_size(sym, s.name, aarch64_) : 0;
      symbols_.push_back(s);
    }
    return true;
  }
  return false;
}

// Searches the Elf behind dwarf_, not elf_, so the bytes are those libdw reads, after relocation.
// They stay owned by libelf and last as long as this object; a missing section or one without data
// gives an empty result.
Tsection_bytes Tobject_file::section(const char* name) const {
  Elf* laid = dwarf_getelf(dwarf_);
  size_t names = 0;
  if (elf_getshdrstrndx(laid, &names) != 0) return {};
  for (Elf_Scn* scn = elf_nextscn(laid, nullptr); scn != nullptr; scn = elf_nextscn(laid, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char* n = elf_strptr(laid, names, shdr.sh_name);
    if (n == nullptr || std::strcmp(n, name) != 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return {};
    return {static_cast<const uint8_t*>(data->d_buf), data->d_size};
  }
  return {};
}

// Gathers where the named section holds 64-bit absolute addresses of allocated sections, from the
// relocations in the file itself. Failures and other relocation types are skipped, so the list may
// be short.
std::vector<uint64_t> Tobject_file::section_addresses(const char* name) const {
  std::vector<uint64_t> at;
  const unsigned absolute64 = aarch64_ ? R_AARCH64_ABS64 : R_X86_64_64;
  size_t names = 0;
  if (elf_getshdrstrndx(elf_, &names) != 0) return at;
  for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
    GElf_Shdr shdr;
    // In a relocation section sh_info is the index of the section it patches and sh_link that of
    // its symbol table.
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_RELA ||
        shdr.sh_info >= sections_.size() || sections_[shdr.sh_info].name != name) {
      continue;
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    Elf_Scn* symtab = elf_getscn(elf_, shdr.sh_link);
    Elf_Data* syms = symtab != nullptr ? elf_getdata(symtab, nullptr) : nullptr;
    if (data == nullptr || syms == nullptr || shdr.sh_entsize == 0) continue;
    for (size_t i = 0; i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Rela rela;
      GElf_Sym sym;
      if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr ||
          GELF_R_TYPE(rela.r_info) != absolute64 ||
          gelf_getsym(syms, static_cast<int>(GELF_R_SYM(rela.r_info)), &sym) == nullptr) {
        continue;
      }
      // Symbols of sections whose index needs the extended table are not counted: fewer
      // addresses known to move only keep the table from being shared.
      if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE &&
          sym.st_shndx < sections_.size() && sections_[sym.st_shndx].alloc) {
        at.push_back(rela.r_offset);
      }
    }
  }
  // Several relocation sections may patch sections of this name, and their entries need not be in
  // order. Duplicates are kept.
  std::sort(at.begin(), at.end());
  return at;
}
