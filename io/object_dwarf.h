// Object debug information: an object's DWARF read through elfutils, a relocatable object's
// relocations applied and its sections laid out apart, so that an address names one place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct Dwfl;
struct Dwfl_Module;
struct Dwarf;
struct Elf;

// Where a DWARF address lies in the object: the section's header index and the offset in it.
struct Tsection_offset {
  uint32_t section = 0;
  uint64_t offset = 0;
  bool operator==(const Tsection_offset&) const = default;
};

// Where address lies among sections sorted by address that do not overlap, each with an
// address, a size and a header index; nullopt outside them.
template <class Tsection>
std::optional<Tsection_offset> place_among(const std::vector<Tsection>& by_address,
                                           uint64_t address) {
  auto after = std::upper_bound(by_address.begin(), by_address.end(), address,
                                [](uint64_t a, const Tsection& s) { return a < s.address; });
  if (after == by_address.begin()) return std::nullopt;
  const Tsection& s = *(after - 1);
  if (address - s.address >= s.size) return std::nullopt;
  return Tsection_offset{s.index, address - s.address};
}

// A section that holds bytes in memory, where elfutils lays it out.
struct Tdwarf_section {
  uint32_t index;  // section header index
  std::string name;
  uint64_t address;  // its DWARF address, the bias taken off
  uint64_t size;
  uint64_t listing_start;  // the address objdump prints for its first byte
  bool code;               // executable
};

class Tobject_dwarf;

// One member of an archive and its debug information.
struct Tmember_dwarf {
  std::string name;                      // as objdump prints it in the member's header
  std::unique_ptr<Tobject_dwarf> dwarf;  // nullptr: none that elfutils can read
};

// One object's debug information, found as the tools find it: in the file, or through its
// build ID or debug link. Not for use by two threads at once: libdw is not. When libdw runs out
// of memory, the call into it throws std::bad_alloc, and the handle is fit only to be destroyed.
class Tobject_dwarf {
 public:
  // nullptr when path holds no ELF object with DWARF that elfutils can read.
  static std::unique_ptr<Tobject_dwarf> open(const std::string& path);
  // The same for the file open at fd, read whole into memory; name is the file's path, where a
  // separate debug file is looked for.
  static std::unique_ptr<Tobject_dwarf> open(int fd, const std::string& name);
  // Each ELF member of the archive open at fd, in the archive's order; empty for anything else.
  static std::vector<Tmember_dwarf> open_members(int fd, const std::string& name);
  ~Tobject_dwarf();
  Tobject_dwarf(const Tobject_dwarf&) = delete;
  Tobject_dwarf& operator=(const Tobject_dwarf&) = delete;

  Dwarf* dwarf() const { return dwarf_; }
  // Added to a DWARF address to give the address elfutils lays the object out at.
  // The DWARF address of offset in section; nullopt for a section that takes no memory.
  std::optional<uint64_t> address_of(Tsection_offset place) const;
  // The section and offset of a DWARF address; nullopt outside every section.
  std::optional<Tsection_offset> place_of(uint64_t address) const;
  // The sections that hold bytes in memory, by address.
  const std::vector<Tdwarf_section>& sections() const { return placed_; }

  struct Tsession;  // the bytes and libdwfl's handle, shared by an archive's members

 private:
  explicit Tobject_dwarf(std::shared_ptr<Tsession> session) : session_(std::move(session)) {}
  static std::unique_ptr<Tobject_dwarf> of_module(std::shared_ptr<Tsession> session,
                                                  Dwfl_Module* module);
  bool lay_out(Elf* elf, uint64_t elf_bias);

  std::shared_ptr<Tsession> session_;
  Dwarf* dwarf_ = nullptr;
  uint64_t bias_ = 0;
  std::vector<Tdwarf_section> placed_;             // by address
  std::unordered_map<uint32_t, size_t> by_index_;  // section header index to placed_
};
