// Object debug information: libdwfl's offline reporting, which relocates a relocatable object.
#include "io/object_dwarf.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "io/fd.h"
#include "io/input_object.h"

namespace {

// libdw's own handler ends the process at once, leaving temporary files and make's tokens
// behind: the failure goes out the way of any other instead. GNU's noreturn, which clang counts
// in the type of libdw's handler pointer.
[[gnu::noreturn]] void throw_out_of_memory() { throw std::bad_alloc(); }

char* debuginfo_path = nullptr;  // libdwfl's default places: beside the file, /usr/lib/debug

const Dwfl_Callbacks offline_callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                          dwfl_offline_section_address, &debuginfo_path};

// The modules reported, by their start: libdwfl lays an archive's members out one after
// another in the archive's order.
std::vector<std::pair<Dwarf_Addr, Dwfl_Module*>> modules(Dwfl* dwfl) {
  std::vector<std::pair<Dwarf_Addr, Dwfl_Module*>> found;
  dwfl_getmodules(
      dwfl,
      [](Dwfl_Module* module, void**, const char*, Dwarf_Addr start, void* all) {
        static_cast<std::vector<std::pair<Dwarf_Addr, Dwfl_Module*>>*>(all)->emplace_back(start,
                                                                                          module);
        return static_cast<int>(DWARF_CB_OK);
      },
      &found, 0);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// One libdwfl session over the file's bytes, read into memory: libdwfl relocates a relocatable
// object's sections in its bytes, and a file that changes meanwhile cannot raise SIGBUS.
struct Tobject_dwarf::Tsession {
  std::vector<char> bytes;
  Dwfl* dwfl = nullptr;
  ~Tsession() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

namespace {

// The input reported offline under name (where a separate debug file is looked for): an object
// is one module, an archive one a member.
std::shared_ptr<Tobject_dwarf::Tsession> report(int fd, const std::string& name) {
  auto session = std::make_shared<Tobject_dwarf::Tsession>();
  if (!read_whole_file(fd, session->bytes)) return nullptr;
  session->dwfl = dwfl_begin(&offline_callbacks);
  if (session->dwfl == nullptr ||
      dwfl_report_offline_memory(session->dwfl, "", name.c_str(), session->bytes.data(),
                                 session->bytes.size()) == nullptr ||
      dwfl_report_end(session->dwfl, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return session;
}

bool is_archive(const std::vector<char>& bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "!<arch>\n", 8) == 0;
}

}  // namespace

std::unique_ptr<Tobject_dwarf> Tobject_dwarf::open(const std::string& path) {
  const Tfd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd ? open(fd.get(), path) : nullptr;
}

std::unique_ptr<Tobject_dwarf> Tobject_dwarf::open(int fd, const std::string& name) {
  const std::shared_ptr<Tsession> session = report(fd, name);
  if (!session) return nullptr;
  // An archive reports each member as a module of its own: not one object.
  const auto found = modules(session->dwfl);
  if (found.size() != 1) return nullptr;
  return of_module(session, found.front().second);
}

std::vector<Tmember_dwarf> Tobject_dwarf::open_members(int fd, const std::string& name) {
  std::vector<Tmember_dwarf> members;
  const std::shared_ptr<Tsession> session = report(fd, name);
  if (!session || !is_archive(session->bytes)) return members;
  for (const auto& [start, module] : modules(session->dwfl)) {
    const char* member =
        dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    members.push_back({member != nullptr ? member : "", of_module(session, module)});
  }
  return members;
}

std::unique_ptr<Tobject_dwarf> Tobject_dwarf::of_module(std::shared_ptr<Tsession> session,
                                                        Dwfl_Module* module) {
  std::unique_ptr<Tobject_dwarf> object(new Tobject_dwarf(std::move(session)));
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

Tobject_dwarf::~Tobject_dwarf() = default;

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
  return place_among(placed_, address);
}
