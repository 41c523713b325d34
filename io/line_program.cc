// Line programs as bytes: the header read up to the opcodes, then each opcode passed over.
#include "io/line_program.h"

#include <dwarf.h>
#include <gelf.h>

#include <cstring>
#include <iterator>

namespace {

// Reads little-endian values and LEB128 numbers, failing past the end.
struct Treader {
  std::string_view bytes;
  size_t at = 0;
  bool failed = false;

  // Too few bytes left set failed, move to the end and give 0. The failure sticks, so callers can
  // read several fields and test it once.
  uint64_t fixed(size_t size) {
    if (bytes.size() - at < size) {
      failed = true;
      at = bytes.size();
      return 0;
    }
    uint64_t value = 0;
    // A field wider than 8 bytes (a hostile address size) keeps its low 8.
    for (size_t i = 0; i < size && i < 8; ++i) {
      value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    at += size;
    return value;
  }
  // Each byte adds seven bits, lowest first, and one below 0x80 is the last: 0x81 0x02 gives 1 +
  // (2 << 7) = 257. Bits past the 64th are dropped, but their bytes are still consumed, so the
  // position stays right.
  uint64_t leb() {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at >= bytes.size()) {
        failed = true;
        return value;
      }
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      if (shift < 64) value |= uint64_t{byte & 0x7fu} << shift;
      if (byte < 0x80) return value;
    }
  }
  void string() {
    const size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos) {
      failed = true;
      at = bytes.size();
      return;
    }
    at = end + 1;
  }
};

// The entries the standard gives opcodes 1 to 12 in the header's table of operand counts.
constexpr unsigned char standard_lengths[] = {0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

// Reads the operands the opcode calls for, then requires that they stop where the length says. The
// length counts the opcode byte: with 8-byte addresses, DW_LNE_set_address must give 9.
bool extended_opcode_framed(Treader& r, uint8_t address_size) {
  const uint64_t length = r.leb();
  // A length of 0 leaves no room for the opcode; the upper bound keeps the sum below from
  // overflowing.
  if (r.failed || length == 0 || length > r.bytes.size() - r.at) return false;
  const size_t end = r.at + length;
  switch (r.fixed(1)) {
    case DW_LNE_end_sequence:
      break;
    case DW_LNE_set_address:
      r.fixed(address_size);
      break;
    case DW_LNE_define_file:
      r.string();
      r.leb();
      r.leb();
      r.leb();
      break;
    case DW_LNE_set_discriminator:
      r.leb();
      break;
    default:
      return false;  // bfd knows no other that gcc or clang writes
  }
  return !r.failed && r.at == end;
}

// Entry 0 of lengths belongs to opcode 1, so opcode must not be 0.
bool standard_opcode_framed(Treader& r, unsigned opcode, std::string_view lengths) {
  const auto given = static_cast<unsigned char>(lengths[opcode - 1]);
  // From opcode 13 on, only the header's table tells how many LEB128 operands to pass over.
  if (opcode >= std::size(standard_lengths)) {
    for (unsigned i = 0; i < given; ++i) r.leb();
    return !r.failed;
  }
  if (given != standard_lengths[opcode]) return false;
  // Its one operand is two plain bytes, not a LEB128 number.
  if (opcode == DW_LNS_fixed_advance_pc) {
    r.fixed(2);
  } else if (given == 1) {
    r.leb();
  }
  return !r.failed;
}

}  // namespace

// The view points into data held by the ELF handle, so it must not be used after that handle is
// closed.
std::string_view debug_line_bytes(Dwarf* dwarf) {
  Elf* elf = dwarf_getelf(dwarf);
  size_t names = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) return {};
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char* name = elf_strptr(elf, names, shdr.sh_name);
    if (name == nullptr || std::strcmp(name, ".debug_line") != 0) continue;
    const Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return {};
    return {static_cast<const char*>(data->d_buf), data->d_size};
  }
  return {};
}

// Checks the header first, then steps from opcode to opcode without running the program; the first
// one that does not fit ends the check.
bool line_program_framed(std::string_view section, uint64_t offset, uint8_t address_size) {
  if (offset >= section.size()) return false;
  Treader r{section, static_cast<size_t>(offset)};
  uint64_t length = r.fixed(4);
  size_t offset_size = 4;
  // This value marks the 64-bit format: the real length follows in 8 bytes, and header_length is 8
  // bytes wide too.
  if (length == 0xffffffff) {
    length = r.fixed(8);
    offset_size = 8;
  }
  if (r.failed || length > section.size() - r.at) return false;
  const size_t end = r.at + length;
  // Positions still count from the section's start, but reads now fail at this program's end
  // instead of running into the next one.
  r.bytes = section.substr(0, end);
  const uint64_t version = r.fixed(2);
  if (version < 2 || version > 5) return false;
  if (version >= 5) {
    // Version 5 states the address size itself, which replaces the caller's.
    address_size = static_cast<uint8_t>(r.fixed(1));
    if (r.fixed(1) != 0) return false;  // a segment selector, which bfd refuses
  }
  const uint64_t header_length = r.fixed(offset_size);
  if (r.failed || header_length > end - r.at) return false;
  // header_length counts from just after its own field, so this is where the opcodes begin.
  const size_t program = r.at + header_length;
  r.fixed(1);  // minimum_instruction_length: the rows show what it does
  if (version >= 4 && r.fixed(1) != 1) return false;  // operations per instruction
  r.fixed(2);                                         // default_is_stmt, line_base
  const uint64_t line_range = r.fixed(1);
  const uint64_t opcode_base = r.fixed(1);
  if (r.failed || line_range == 0 || opcode_base == 0 || opcode_base - 1 > program - r.at) {
    return false;
  }
  const std::string_view lengths = section.substr(r.at, opcode_base - 1);
  // Jumps over the directory and file tables, which are not checked.
  r.at = program;
  while (r.at < end) {
    const auto opcode = static_cast<unsigned>(r.fixed(1));
    // This test comes before the standard ones because opcode_base may be low: with a base of 10,
    // opcode 10 is special and has no operands.
    if (opcode >= opcode_base) continue;  // a special opcode, which reads nothing
    const bool framed = opcode == 0 ? extended_opcode_framed(r, address_size)
                                    : standard_opcode_framed(r, opcode, lengths);
    if (!framed) return false;
  }
  return !r.failed && r.at == end;
}
