// Object debug information: libdwfl's offline reporting, which relocates a relocatable object.
#include "io/object_dwarf.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <algorithm>
#include <new>

namespace {

// libdw's own handler ends the process at once, leaving temporary files and make's tokens
// behind: the failure goes out the way of any other instead. GNU's noreturn, which clang counts
// in the type of libdw's handler pointer.
[[gnu::noreturn]] void throw_out_of_memory() { throw std::bad_alloc(); }

char* debuginfo_path = nullptr;  // libdwfl's default places: beside the file, /usr/lib/debug

const Dwfl_Callbacks offline_callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                          dwfl_offline_section_address, &debuginfo_path};

ptrdiff_t modules(Dwfl* dwfl) {
  ptrdiff_t n = 0;
  dwfl_getmodules(
      dwfl,
      [](Dwfl_Module*, void**, const char*, Dwarf_Addr, void* count) {
        ++*static_cast<ptrdiff_t*>(count);
        return static_cast<int>(DWARF_CB_OK);
      },
      &n, 0);
  return n;
}

}  // namespace

std::unique_ptr<Tobject_dwarf> Tobject_dwarf::open(const std::string& path) {
  std::unique_ptr<Tobject_dwarf> object(new Tobject_dwarf);
  object->dwfl_ = dwfl_begin(&offline_callbacks);
  if (object->dwfl_ == nullptr) return nullptr;
  Dwfl_Module* module = dwfl_report_offline(object->dwfl_, "", path.c_str(), -1);
  if (module == nullptr || dwfl_report_end(object->dwfl_, nullptr, nullptr) != 0) return nullptr;
  // An archive reports each member as a module of its own: not one object.
  if (modules(object->dwfl_) != 1) return nullptr;
  Dwarf_Addr bias = 0;
  object->dwarf_ = dwfl_module_getdwarf(module, &bias);
  if (object->dwarf_ == nullptr) return nullptr;
  dwarf_new_oom_handler(object->dwarf_, throw_out_of_memory);
  object->bias_ = bias;
  GElf_Addr elf_bias = 0;
  Elf* elf = dwfl_module_getelf(module, &elf_bias);
  if (elf == nullptr || !object->lay_out(elf, elf_bias)) return nullptr;
  return object;
}

Tobject_dwarf::~Tobject_dwarf() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
}

// The sections that hold bytes in memory, where libdwfl put them (a relocatable object's sections
// all start at 0 in the file; libdwfl gives each a place of its own and relocates the DWARF so).
// objdump prints a relocatable object's addresses from 0 in each section, as its file has them.
bool Tobject_dwarf::lay_out(Elf* elf, uint64_t elf_bias) {
  GElf_Ehdr ehdr;
  size_t names = 0;
  if (gelf_getehdr(elf, &ehdr) == nullptr || elf_getshdrstrndx(elf, &names) != 0) return false;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return false;
    // Sections without bytes (.bss, .tbss) hold no code and may share addresses with others.
    if ((shdr.sh_flags & SHF_ALLOC) == 0 || shdr.sh_type == SHT_NOBITS || shdr.sh_size == 0) {
      continue;
    }
    const char* name = elf_strptr(elf, names, shdr.sh_name);
    placed_.push_back({static_cast<uint32_t>(elf_ndxscn(scn)), name != nullptr ? name : "",
                       shdr.sh_addr + elf_bias - bias_, shdr.sh_size,
                       ehdr.e_type == ET_REL ? 0 : shdr.sh_addr,
                       (shdr.sh_flags & SHF_EXECINSTR) != 0});
  }
  std::sort(placed_.begin(), placed_.end(),
            [](const Tdwarf_section& a, const Tdwarf_section& b) { return a.address < b.address; });
  for (size_t i = 0; i < placed_.size(); ++i) by_index_.emplace(placed_[i].index, i);
  return true;
}

std::optional<uint64_t> Tobject_dwarf::address_of(Tsection_offset place) const {
  const auto it = by_index_.find(place.section);
  if (it == by_index_.end() || place.offset > placed_[it->second].size) return std::nullopt;
  return placed_[it->second].address + place.offset;
}

std::optional<Tsection_offset> Tobject_dwarf::place_of(uint64_t address) const {
  auto after = std::upper_bound(placed_.begin(), placed_.end(), address,
                                [](uint64_t a, const Tdwarf_section& p) { return a < p.address; });
  if (after == placed_.begin()) return std::nullopt;
  const Tdwarf_section& p = *(after - 1);
  if (address - p.address >= p.size) return std::nullopt;
  return Tsection_offset{p.index, address - p.address};
}
