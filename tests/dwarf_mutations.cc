// Hostile DWARF: fields of an ld -r join found through libelf and libdw, and patched.
#include "tests/dwarf_mutations.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "io/fd.h"
#include "tests/dwarf_asm.h"

namespace {

// A unit of n functions with a static table, the variable that a mutation gives children.
std::string unit_source(const std::string& prefix, int n) {
  std::string text = "static int table[64];\n";
  for (int i = 0; i < n; ++i) {
    text += "int " + prefix + std::to_string(i) + "(int a, int b) {\n  int s = 0;\n" +
            "  for (int k = 0; k < a; ++k) s += table[(k + " + std::to_string(i) +
            ") & 63] * b;\n  return s ^ b;\n}\n";
  }
  return text;
}

}  // namespace

std::optional<Tsection_place> section_place(const std::string& path, const char* name) {
  elf_version(EV_CURRENT);
  const Tfd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Elf* elf = elf_begin(fd.get(), ELF_C_READ, nullptr);
  size_t names = 0;
  std::optional<Tsection_place> place;
  if (elf != nullptr && elf_getshdrstrndx(elf, &names) == 0) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr shdr;
      const char* n = gelf_getshdr(scn, &shdr) ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
      if (n != nullptr && std::strcmp(n, name) == 0) {
        place = Tsection_place{shdr.sh_offset, shdr.sh_size};
        break;
      }
    }
  }
  elf_end(elf);
  return place;
}

// Three C units joined with ld -r, some 40 kB of code.
bool build_join(const Tdir& dir) {
  if (!on_path("gcc") || !on_path("ld") || !on_path("objdump")) return false;
  std::vector<std::string> ld{"ld", "-r", "-o", "j.o"};
  for (const char* u : {"a", "b", "c"}) {
    write_file(dir.file(std::string(u) + ".c"), unit_source(u, 150));
    const std::string object = std::string(u) + ".o";
    if (run_program({"gcc", "-O0", "-g", "-c", std::string(u) + ".c", "-o", object}, dir.path, {})
            .status != 0) {
      return false;
    }
    ld.push_back(object);
  }
  return run_program(ld, dir.path, {}).status == 0;
}

namespace {

uint64_t uleb(const std::string& b, size_t& at) {
  uint64_t value = 0;
  for (unsigned shift = 0; at < b.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(b[at++]);
    value |= uint64_t{byte & 0x7fu} << shift;
    if (byte < 0x80) break;
  }
  return value;
}

// The file offset of the "has children" byte of the first DW_TAG_variable abbreviation.
std::optional<uint64_t> variable_children_flag(const std::string& bytes,
                                               const Tsection_place& abbrev) {
  size_t at = abbrev.offset;
  while (at < abbrev.offset + abbrev.size && uleb(bytes, at) != 0) {
    const uint64_t tag = uleb(bytes, at);
    const size_t flag = at++;
    if (tag == 0x34 && bytes[flag] == 0) return flag;
    for (uint64_t name = 1, form = 1; name != 0 || form != 0;) {
      name = uleb(bytes, at);
      form = uleb(bytes, at);
      if (form == 0x21) uleb(bytes, at);  // DW_FORM_implicit_const's value
    }
  }
  return std::nullopt;
}

// The file offset of the first unit's DW_AT_high_pc, when it is an 8-byte constant.
std::optional<uint64_t> unit_high_pc(const std::string& path, const Tsection_place& info) {
  const Tfd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Dwarf* dwarf = dwarf_begin(fd.get(), DWARF_C_READ);
  std::optional<uint64_t> offset;
  Dwarf_Off next = 0;
  size_t header = 0;
  Dwarf_Die cu;
  Dwarf_Attribute attr;
  if (dwarf != nullptr && dwarf_nextcu(dwarf, 0, &next, &header, nullptr, nullptr, nullptr) == 0 &&
      dwarf_offdie(dwarf, header, &cu) != nullptr &&
      dwarf_attr(&cu, DW_AT_high_pc, &attr) != nullptr && dwarf_whatform(&attr) == DW_FORM_data8) {
    // The value's place in the section: its distance from the unit's entry, whose offset is known.
    const auto* entry = static_cast<const unsigned char*>(cu.addr);
    offset = info.offset + dwarf_dieoffset(&cu) + static_cast<uint64_t>(attr.valp - entry);
  }
  if (dwarf != nullptr) dwarf_end(dwarf);
  return offset;
}

// Changes the bytes of j.o as `mutate` says; false when it finds no place to change.
bool patch(const Tdir& dir, const std::function<bool(std::string&)>& mutate) {
  std::string bytes = read_file(dir.file("j.o"));
  if (!mutate(bytes)) return false;
  write_file(dir.file("j.o"), bytes);
  return true;
}

}  // namespace

bool flip_variable_children(const Tdir& dir) {
  const auto abbrev = section_place(dir.file("j.o"), ".debug_abbrev");
  return abbrev && patch(dir, [&](std::string& b) {
           const auto flag = variable_children_flag(b, *abbrev);
           if (flag) b[*flag] = 1;
           return flag.has_value();
         });
}

bool scale_instruction_length(const Tdir& dir) {
  const auto line = section_place(dir.file("j.o"), ".debug_line");
  return line && line->size > 16 && patch(dir, [&](std::string& b) {
           const auto version = static_cast<unsigned char>(b[line->offset + 4]);
           b[line->offset + (version >= 5 ? 12 : 10)] = 3;  // minimum_instruction_length
           return true;
         });
}

// The first DW_LNE_set_address given a length one more than it reads: bfd reads the address
// and goes on from its end, libdw from the length's.
bool lengthen_set_address(const Tdir& dir) {
  const auto line = section_place(dir.file("j.o"), ".debug_line");
  return line && patch(dir, [&](std::string& b) {
           const size_t at = b.find(std::string("\0\x09\x02", 3), line->offset);
           if (at == std::string::npos || at >= line->offset + line->size) return false;
           b[at + 1] = 10;
           return true;
         });
}

bool stretch_high_pc(const Tdir& dir) {
  const auto info = section_place(dir.file("j.o"), ".debug_info");
  const auto at = info ? unit_high_pc(dir.file("j.o"), *info) : std::nullopt;
  return at && patch(dir, [&](std::string& b) {
           const uint64_t eight_gib = uint64_t{8} << 30;
           for (int i = 0; i < 8; ++i) b[*at + i] = static_cast<char>(eight_gib >> (8 * i));
           return true;
         });
}

bool lay_info_over_its_relocations(const Tdir& dir) {
  const auto info = section_place(dir.file("j.o"), ".debug_info");
  const auto rela = section_place(dir.file("j.o"), ".rela.debug_info");
  return info && rela && patch(dir, [&](std::string& b) {
           if (info->size > b.size()) return false;
           const uint64_t over = std::min(rela->offset, b.size() - info->size);
           if (over + info->size <= rela->offset) return false;
           const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(b.data());
           for (size_t i = 0; i < ehdr->e_shnum; ++i) {
             auto* shdr = reinterpret_cast<Elf64_Shdr*>(&b[ehdr->e_shoff + i * sizeof(Elf64_Shdr)]);
             if (shdr->sh_offset != info->offset || shdr->sh_size != info->size) continue;
             shdr->sh_offset = over;
             return true;
           }
           return false;
         });
}

bool nest_deep(const Tdir& dir) {
  Tdwarf_asm unit;
  unit.functions = 40;
  unit.function_bytes = 1024;
  unit.depth = 40000;
  return assemble_dwarf(unit, dir.path, "j.o");
}
