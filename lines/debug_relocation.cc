// Debug relocation: the entries checked, then applied at once where they keep apart.
#include "lines/debug_relocation.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "io/parallel.h"

namespace {

constexpr unsigned r_x86_64_none = 0, r_x86_64_64 = 1, r_x86_64_32 = 10;

bool is_debug_section(const char* name) {
  return name != nullptr && std::strncmp(name, ".debug", 6) == 0;
}

// What the entries' values come from: the symbols, and the sections as bfd places them.
struct Trelocation_context {
  const Elf64_Sym* symbols;
  size_t symbol_count;
  const std::vector<Tobject_section>* sections;
};

// One relocation entry's value and width: the symbol's address (its section's, placed as bfd
// places it, plus its value) and the addend, in 8 bytes or 4 (0 for R_X86_64_NONE). False where
// the entry is of any other kind (another type, a symbol not defined in a section, a value that
// does not fit, an entry outside the section).
bool value_of(const Trelocation_context& c, const Elf64_Rela& r, size_t target_size,
              uint64_t& value, size_t& size) {
  const unsigned type = ELF64_R_TYPE(r.r_info);
  const size_t sym = ELF64_R_SYM(r.r_info);
  size = type == r_x86_64_64 ? 8 : 4;
  if (type == r_x86_64_none) return (size = 0), true;
  if ((type != r_x86_64_64 && type != r_x86_64_32) || sym == 0 || sym >= c.symbol_count) {
    return false;
  }
  const Elf64_Sym& s = c.symbols[sym];
  if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE || s.st_shndx >= c.sections->size())
    return false;
  value = (*c.sections)[s.st_shndx].vma + s.st_value + static_cast<uint64_t>(r.r_addend);
  if (size == 4 && value > 0xffffffff) return false;
  return r.r_offset <= target_size && size <= target_size - r.r_offset;
}

constexpr size_t entries_a_slice = size_t{1} << 15;

const Elf64_Rela* entries_of(const Trelocation_slice& s) {
  return static_cast<const Elf64_Rela*>(s.rela->d_buf);
}

void check_slice(const Trelocation_context& c, Trelocation_slice& s) {
  const Elf64_Rela* entries = entries_of(s);
  uint64_t value = 0;
  size_t size = 0;
  s.ordered = true;
  for (size_t i = s.first; i < s.last; ++i) {
    if (!value_of(c, entries[i], s.target->d_size, value, size)) return;
    if (size == 0) continue;
    if (!s.writes) s.low = entries[i].r_offset;
    if (s.writes && entries[i].r_offset < s.high) s.ordered = false;
    s.high = entries[i].r_offset + size;
    s.writes = true;
  }
  s.valid = true;
}

void apply_slice(const Trelocation_context& c, const Trelocation_slice& s) {
  const Elf64_Rela* entries = entries_of(s);
  auto* bytes = static_cast<uint8_t*>(s.target->d_buf);
  uint64_t value = 0;
  size_t size = 0;
  for (size_t i = s.first; i < s.last; ++i) {
    if (!value_of(c, entries[i], s.target->d_size, value, size)) continue;
    if (size != 0) std::memcpy(bytes + entries[i].r_offset, &value, size);  // little-endian
  }
}

// Each relocation section's entries in slices of at most entries_a_slice.
std::vector<Trelocation_slice> slices_of(const std::vector<std::pair<Elf_Data*, Elf_Data*>>& work) {
  std::vector<Trelocation_slice> slices;
  for (const auto& [rela, target] : work) {
    const size_t count = rela->d_size / sizeof(Elf64_Rela);
    for (size_t first = 0; first < count; first += entries_a_slice) {
      slices.push_back({rela, target, first, std::min(count, first + entries_a_slice)});
    }
  }
  return slices;
}

bool share_bytes(const Elf_Data* a, const Elf_Data* b) {
  const auto* a_start = static_cast<const uint8_t*>(a->d_buf);
  const auto* b_start = static_cast<const uint8_t*>(b->d_buf);
  return a_start < b_start + b->d_size && b_start < a_start + a->d_size;
}

// Whether a target's bytes are those of another target, of the entries or of the symbols, as
// where a hostile object's section headers lay sections over each other in the file: a write
// there would change what later entries say, or race with another thread's.
bool targets_overlap(const std::vector<std::pair<Elf_Data*, Elf_Data*>>& work,
                     const Elf_Data* symtab) {
  for (size_t i = 0; i < work.size(); ++i) {
    const Elf_Data* target = work[i].second;
    if (share_bytes(target, symtab)) return true;
    for (size_t j = 0; j < work.size(); ++j) {
      if (share_bytes(target, work[j].first)) return true;
      if (j != i && work[j].second != target && share_bytes(target, work[j].second)) return true;
    }
  }
  return false;
}

}  // namespace

bool slices_apart(const std::vector<Trelocation_slice>& slices) {
  std::vector<const Elf_Data*> targets;
  uint64_t written_to = 0;  // where the bytes that the section's slices so far write end
  for (size_t i = 0; i < slices.size(); ++i) {
    const Trelocation_slice& s = slices[i];
    if (!s.ordered) return false;
    if (i == 0 || slices[i - 1].rela != s.rela) {
      if (std::find(targets.begin(), targets.end(), s.target) != targets.end()) return false;
      targets.push_back(s.target);
      written_to = 0;
    }
    if (!s.writes) continue;
    if (s.low < written_to) return false;
    written_to = s.high;
  }
  return true;
}

bool relocate_debug_sections(Elf* elf, const std::vector<Tobject_section>& sections,
                             unsigned threads) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return false;
  std::vector<std::pair<Elf_Data*, Elf_Data*>> work;  // a relocation section and its target
  Elf_Data* symtab = nullptr;
  size_t symtab_index = 0;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return false;
    if (shdr.sh_type == SHT_SYMTAB_SHNDX) return false;
    // Compressed DWARF: libdwfl uncompresses it before it relocates.
    if ((shdr.sh_flags & SHF_COMPRESSED) != 0 &&
        is_debug_section(elf_strptr(elf, names, shdr.sh_name)))
      return false;
    if (shdr.sh_type != SHT_RELA && shdr.sh_type != SHT_REL) continue;
    Elf_Scn* target = elf_getscn(elf, shdr.sh_info);
    GElf_Shdr tshdr;
    if (target == nullptr || gelf_getshdr(target, &tshdr) == nullptr) return false;
    if (!is_debug_section(elf_strptr(elf, names, tshdr.sh_name))) continue;
    if (shdr.sh_type == SHT_REL) return false;
    if (symtab != nullptr && shdr.sh_link != symtab_index) return false;
    symtab_index = shdr.sh_link;
    symtab = elf_getdata(elf_getscn(elf, shdr.sh_link), nullptr);
    Elf_Data* rela = elf_getdata(scn, nullptr);
    Elf_Data* bytes = elf_getdata(target, nullptr);
    if (symtab == nullptr || rela == nullptr || bytes == nullptr || bytes->d_buf == nullptr ||
        rela->d_type != ELF_T_RELA || bytes->d_type != ELF_T_BYTE) {
      return false;
    }
    work.emplace_back(rela, bytes);
  }
  if (work.empty()) return true;
  if (symtab->d_type != ELF_T_SYM || targets_overlap(work, symtab)) return false;
  const Trelocation_context context{static_cast<const Elf64_Sym*>(symtab->d_buf),
                                    symtab->d_size / sizeof(Elf64_Sym), &sections};
  std::vector<Trelocation_slice> slices = slices_of(work);
  for_each_task(slices.size(), threads, [&](size_t i) { check_slice(context, slices[i]); });
  for (const Trelocation_slice& s : slices) {
    if (!s.valid) return false;
  }
  if (slices_apart(slices)) {
    for_each_task(slices.size(), threads, [&](size_t i) { apply_slice(context, slices[i]); });
  } else {
    for (const Trelocation_slice& s : slices) apply_slice(context, s);
  }
  return true;
}
