// Parts: the shard plan of an ELF object, read with its DWARF, or an archive's member groups.
#include "run/parts.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "io/object_dwarf.h"
#include "lines/engine.h"
#include "proc/jobs.h"
#include "shard/archive_ties.h"
#include "shard/elf.h"
#include "shard/hazards.h"
#include "shard/plan.h"

extern char** environ;

namespace {

// Less code than this in a part, and its objdump's start-up costs more than the part saves.
constexpr uint64_t smallest_part = uint64_t{16} << 10;
// The same for a -dr part, which reads no DWARF: its start-up is a few milliseconds, each KiB
// of code some 0.6 ms.
constexpr uint64_t smallest_dr_part = uint64_t{4} << 10;

uint64_t smallest_part_for(Tline_lookups lookups) {
  return lookups == Tline_lookups::objdump ? smallest_part : smallest_dr_part;
}

uint64_t code_bytes(const Telf& elf) {
  uint64_t bytes = 0;
  for (const Telf_section& s : elf.sections) bytes += is_code(s) ? s.size : 0;
  return bytes;
}

// Whether the object carries DWARF of its own, which makes the plan take long to read.
bool has_debug_info(const Telf& elf) {
  return std::any_of(elf.sections.begin(), elf.sections.end(), [](const Telf_section& s) {
    return s.name == ".debug_info" || s.name == ".zdebug_info";
  });
}

bool is_debug_info(const Telf_section& s) {
  for (const std::string_view prefix : {".debug_", ".zdebug_", ".rela.debug_", ".rel.debug_"}) {
    if (s.name.starts_with(prefix)) return s.type != SHT_NOBITS;
  }
  return false;
}

// The bytes of the object an objdump holds at its peak: without lookups it reads neither the
// DWARF nor its relocations, most of a -g object (3.3 MB are left of a 111 MB `ld -r` join,
// whose -dr takes 7 MiB, its -drl 298).
uint64_t bytes_held(const Telf& elf, uint64_t file_size, Tline_lookups lookups) {
  if (lookups == Tline_lookups::objdump) return file_size;
  uint64_t debug = 0;
  for (const Telf_section& s : elf.sections) debug += is_debug_info(s) ? s.size : 0;
  return debug < file_size ? file_size - debug : 0;
}

// The most jobs whose objdumps fit into memory, each holding the debug information of
// `object_bytes` of the input.
unsigned jobs_for_memory(unsigned jobs, uint64_t object_bytes, std::optional<uint64_t> memory) {
  return std::min(jobs, jobs_that_fit(object_bytes, memory));
}

Tinput_layout object_layout(int fd, unsigned jobs, std::optional<uint64_t> memory,
                            Tline_lookups lookups) {
  Tinput_layout layout;
  layout.fd = fd;
  layout.jobs = jobs;
  layout.memory = memory;
  std::optional<Telf> elf = read_elf(fd);
  struct stat st {};
  if (!elf || ::fstat(fd, &st) != 0) return layout;
  // Not a part's worth of code in two: no plan, and no DWARF to read for one.
  if (code_bytes(*elf) / 2 < smallest_part_for(lookups)) return layout;
  const uint64_t held = bytes_held(*elf, static_cast<uint64_t>(st.st_size), lookups);
  layout.most_at_once = jobs_for_memory(jobs, held, memory);
  if (layout.most_at_once < 2) return layout;
  layout.plan_reads_dwarf = has_debug_info(*elf);
  layout.elf = std::move(elf);
  return layout;
}

Tplan object_parts(const Tinput_layout& layout, const std::string& input,
                   const std::vector<std::string>& options, const Tobject_dwarf* dwarf,
                   Tline_lookups lookups) {
  Tplan plan;
  plan.most_at_once = layout.most_at_once;
  if (!layout.elf) return plan;
  const bool lookups_by_objdump = lookups == Tline_lookups::objdump;
  // DWARF that libdw cannot read, bfd may read otherwise: only one run is sure. Without lookups,
  // bfd's history cannot make a part print what one run would not.
  if (lookups_by_objdump && layout.plan_reads_dwarf && dwarf == nullptr) return plan;
  const Thazards hazards = lookups_by_objdump ? find_hazards(*layout.elf, dwarf) : Thazards{};
  for (const Tshard& s :
       plan_shards(*layout.elf, hazards, plan.most_at_once, smallest_part_for(lookups), lookups)) {
    plan.parts.push_back({objdump_words(s, input, options, lookups), s.cut, std::nullopt});
  }
  return plan;
}

// The archive's own first line from `objdump -a`, which reads only the members' headers and
// needs no display options; then each group of members copied out into an archive of its own.
Tplan archive_parts(const std::string& input, int fd, std::vector<Tarchive_member> members,
                    unsigned jobs, std::optional<uint64_t> memory,
                    const std::vector<std::string>& options, Tline_lookups lookups,
                    std::optional<bool> alike) {
  Tplan plan;
  uint64_t largest = 0;
  for (const Tarchive_member& m : members) largest = std::max(largest, m.size);
  plan.most_at_once = jobs_for_memory(jobs, largest, memory);
  const auto groups =
      group_members(members, std::min(plan.most_at_once, most_jobs - 1), smallest_part);
  // Where malloc's history can change a member's function names, only one run lists them so.
  if (groups.empty()) return plan;
  if (!alike) {
    alike = members_name_alike_anywhere(fd, input, members, std::min(jobs, most_reading_threads));
  }
  if (!*alike) return plan;
  plan.archive = Tfd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!plan.archive) return plan;
  Tcut title;
  title.kind = Tcut::first_line;
  plan.parts.push_back({{"-a", "--", input}, title, std::nullopt});
  Tcut members_only;
  members_only.kind = Tcut::after_first_line;
  for (const auto& group : groups) {
    // The copy's name takes the input's place when the part starts.
    std::vector<std::string> words{lookups == Tline_lookups::objdump ? "-drl" : "-dr"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"--", input});
    plan.parts.push_back({std::move(words), members_only, group});
  }
  plan.members = std::move(members);
  return plan;
}

// Each command's words and the environment must fit into what exec takes; the kernel's bound
// counts every string and pointer (a part of thousands of long section names may not fit).
bool commands_fit(const std::vector<Tpart>& parts) {
  size_t environment = 0;
  for (char** e = environ; *e != nullptr; ++e)
    environment += std::char_traits<char>::length(*e) + 9;
  const long most = ::sysconf(_SC_ARG_MAX);
  const size_t room = most > 0 ? static_cast<size_t>(most) / 2 : size_t{64} << 10;
  return std::all_of(parts.begin(), parts.end(), [&](const Tpart& p) {
    size_t bytes = environment + 4096;  // objdump's own path, and room to spare
    for (const std::string& w : p.words) bytes += w.size() + 9;
    return bytes <= room;
  });
}

}  // namespace

Tinput_layout read_layout(int fd, unsigned jobs, std::optional<uint64_t> memory,
                          Tline_lookups lookups) {
  if (jobs < 2) return {};
  if (std::optional<std::vector<Tarchive_member>> members = read_archive(fd)) {
    Tinput_layout layout;
    layout.fd = fd;
    layout.jobs = jobs;
    layout.memory = memory;
    layout.members = std::move(members);
    return layout;
  }
  return object_layout(fd, jobs, memory, lookups);
}

Tplan plan_parts(Tinput_layout layout, const std::string& input,
                 const std::vector<std::string>& options, const Tobject_dwarf* dwarf,
                 Tline_lookups lookups) {
  Tplan plan = layout.members
                   ? archive_parts(input, layout.fd, std::move(*layout.members), layout.jobs,
                                   layout.memory, options, lookups, layout.members_alike)
                   : object_parts(layout, input, options, dwarf, lookups);
  if (plan.parts.size() > most_jobs || !commands_fit(plan.parts)) plan = Tplan{};
  return plan;
}
