// Line engine: the lines objdump's show_line prints before each instruction, from bfd's
// answers, with objdump's memory of the last function, line and discriminator printed.
#include "lines/engine.h"

#include <fcntl.h>
#include <gelf.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "lines/demangle.h"
#include "lines/listing_line.h"
#include "lines/nearest_line.h"
#include "lines/object_file.h"

namespace {

// objdump's sanitize_string: a control character as '^' and the character 0x40 above it.
void append_sanitized(std::string& out, const char* s) {
  if (s == nullptr) return;
  for (;;) {
    const char* run = s;
    while (static_cast<unsigned char>(*s) >= 0x20 && *s != 0x7f) ++s;
    out.append(run, s);
    if (*s == '\0') return;
    out += '^';
    out += static_cast<char>(*s + 0x40);
    ++s;
  }
}

// One object of the listing: the whole file, or an archive member.
struct Tmember {
  std::unique_ptr<Tobject_file> object;
  std::unique_ptr<Tnearest_line> lines;
};

// ties_told: bfd's choice between two equally good functions can be foretold. It follows the
// heap's order of bfd's records, the order they were made in while memory is fresh. objdump
// frees each archive member two members on, so from the third member on it is not.
// check, when given, is filled with the line check's table.
bool open_member(const std::string& path, unsigned threads, bool ties_told, Tmember& m,
                 std::string& why, Tcheck_table* check = nullptr) {
  m.object = Tobject_file::open(path, why);
  if (!m.object) return false;
  std::vector<Tdwarf_unit> units;
  std::optional<Tcheck_table_reader> reader;
  if (check != nullptr) reader.emplace(*m.object);
  if (!read_units(*m.object, threads, units, why, reader ? &*reader : nullptr)) return false;
  if (reader) *check = reader->finish(units);
  for (const Tdwarf_unit& u : units) {
    if (u.ties && !ties_told) {
      why = "an archive member where bfd chooses between equal functions by its memory layout";
      return false;
    }
  }
  m.lines = std::make_unique<Tnearest_line>(*m.object, std::move(units));
  return true;
}

// An archive member's bytes in a file of their own, for libdwfl, which opens files by name.
bool open_archive_member(Elf* member, unsigned threads, bool ties_told, Tmember& m,
                         std::string& why) {
  size_t size = 0;
  const char* bytes = elf_rawfile(member, &size);
  if (bytes == nullptr) return (why = "an archive member cannot be read"), false;
  const int fd = memfd_create("srcmix-member", MFD_CLOEXEC);
  if (fd < 0) return (why = "no memory file for an archive member"), false;
  bool written = true;
  for (size_t at = 0; at < size && written;) {
    const ssize_t n = ::write(fd, bytes + at, size - at);
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  bool ok = false;
  try {
    ok = written && open_member("/proc/self/fd/" + std::to_string(fd), threads, ties_told, m, why);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!written) why = "an archive member cannot be copied";
  ::close(fd);
  return ok;
}

// The archive's members in order, each an object objdump lists under a heading of its own.
bool open_archive(int fd, Elf* archive, unsigned threads, std::vector<Tmember>& members,
                  std::string& why) {
  Elf* member = nullptr;
  while ((member = elf_begin(fd, ELF_C_READ_MMAP, archive)) != nullptr) {
    Elf_Arhdr* header = elf_getarhdr(member);
    const bool special =
        header == nullptr || header->ar_name == nullptr || std::strcmp(header->ar_name, "/") == 0 ||
        std::strcmp(header->ar_name, "//") == 0 || std::strcmp(header->ar_name, "/SYM64/") == 0;
    bool ok = true;
    if (!special) {
      if (elf_kind(member) != ELF_K_ELF) {
        why = "an archive member that is not an ELF object";
        ok = false;
      } else {
        members.emplace_back();
        ok = open_archive_member(member, threads, members.size() <= 2, members.back(), why);
      }
    }
    elf_next(member);
    elf_end(member);
    if (!ok) return false;
  }
  return true;
}

class Tdwarf_engine final : public Tline_engine {
 public:
  Tdwarf_engine(const Tengine_options& options, std::vector<Tmember> members, Tcheck_table check)
      : options_(options), members_(std::move(members)), check_(std::move(check)) {}
  void add_line(std::string_view line, std::string& out) override;
  Tcheck_table take_check_table() override { return std::exchange(check_, {}); }

 private:
  void start_object();
  void enter_section(std::string_view name);
  void show_line(uint64_t address, std::string& out);
  const std::optional<std::string>& demangled(const char* name);

  Tengine_options options_;
  std::vector<Tmember> members_;
  size_t objects_seen_ = 0;
  Tmember* current_ = nullptr;
  int64_t section_ = -1;  // the header index of the section being listed
  // objdump's memory of what it printed last, started again for each object.
  std::string prev_function_;
  bool has_prev_function_ = false;
  uint32_t prev_line_ = ~uint32_t{0};
  uint32_t prev_discriminator_ = 0;
  std::unordered_map<std::string, std::optional<std::string>> demangled_;  // names met before
  std::vector<Tcall_site> sites_;
  Tcheck_table check_;
};

const std::optional<std::string>& Tdwarf_engine::demangled(const char* name) {
  auto it = demangled_.find(name);
  if (it == demangled_.end()) it = demangled_.emplace(name, bfd_demangle(name)).first;
  return it->second;
}

void Tdwarf_engine::add_line(std::string_view line, std::string& out) {
  const Tlisting_line l = classify(line, options_.raw_bytes);
  if (l.kind == Tlisting_kind::object) start_object();
  if (l.kind == Tlisting_kind::section) enter_section(l.name);
  if (l.kind == Tlisting_kind::instruction) show_line(l.address, out);
  out.append(line);
  out += '\n';
}

// objdump's disassemble_data starts each object with nothing printed before.
void Tdwarf_engine::start_object() {
  current_ = objects_seen_ < members_.size() ? &members_[objects_seen_] : nullptr;
  ++objects_seen_;
  section_ = -1;
  has_prev_function_ = false;
  prev_function_.clear();
  prev_line_ = ~uint32_t{0};
  prev_discriminator_ = 0;
}

// objdump lists sections in header order: the next one of this name after the last.
void Tdwarf_engine::enter_section(std::string_view name) {
  if (current_ == nullptr) return;
  const std::vector<Tobject_section>& sections = current_->object->sections();
  for (size_t pass = 0; pass < 2; ++pass) {
    const size_t from = pass == 0 ? static_cast<size_t>(section_ + 1) : 0;
    for (size_t i = from; i < sections.size(); ++i) {
      if (sections[i].name == name) {
        section_ = static_cast<int64_t>(i);
        return;
      }
    }
  }
  section_ = -1;
}

// objdump's show_line with -l (and --inlines): the function line when the name changes, the
// place line when the line or discriminator does, the inlined-by chain.
void Tdwarf_engine::show_line(uint64_t address, std::string& out) {
  if (current_ == nullptr || section_ < 0) return;
  const Tobject_section& s = current_->object->sections()[section_];
  if (address < s.addr) return;
  const auto index = static_cast<uint32_t>(section_);
  const Tplace p = current_->lines->find(index, address - s.addr);
  if (!p.found) return;
  const char* file = p.file != nullptr && *p.file != '\0' ? p.file : nullptr;
  const char* function = p.function != nullptr && *p.function != '\0' ? p.function : nullptr;
  const bool new_function =
      function != nullptr && (!has_prev_function_ || prev_function_ != function);
  if (new_function) {
    const std::optional<std::string>* d = options_.demangle ? &demangled(function) : nullptr;
    const bool shown = d != nullptr && d->has_value();
    append_sanitized(out, shown ? (*d)->c_str() : function);
    out += shown ? ":\n" : "():\n";
    prev_line_ = ~uint32_t{0};
  }
  if (p.line > 0 && (p.line != prev_line_ || p.discriminator != prev_discriminator_)) {
    // No place line where only the file changes: objdump 2.40 compares line and discriminator.
    append_sanitized(out, file != nullptr ? file : "???");
    out += ':';
    out += std::to_string(p.line);
    if (p.discriminator > 0) out += " (discriminator " + std::to_string(p.discriminator) + ")";
    out += '\n';
  }
  if (options_.inlines) {
    current_->lines->call_sites(sites_);
    for (const Tcall_site& c : sites_) {
      out += "inlined by ";
      append_sanitized(out, c.file);
      out += ':';
      out += std::to_string(c.line);
      out += " (";
      append_sanitized(out, c.function);  // raw, even with -C
      out += ")\n";
    }
  }
  if (new_function) {
    prev_function_ = function;
    has_prev_function_ = true;
  }
  if (p.line > 0 && p.line != prev_line_) prev_line_ = p.line;
  prev_discriminator_ = p.discriminator;
}

// The cores the process may run on, as taskset and cpusets leave them; hardware_concurrency
// counts the machine's.
unsigned default_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(static_cast<unsigned>(n), 1u, most_reading_threads);
}

}  // namespace

std::unique_ptr<Tline_engine> Tline_engine::open(const std::string& path,
                                                 const Tengine_options& options, std::string& why) {
  elf_version(EV_CURRENT);
  const unsigned threads = options.threads != 0 ? options.threads : default_threads();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (why = "the object cannot be opened"), nullptr;
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  std::vector<Tmember> members;
  Tcheck_table check;
  bool ok = elf != nullptr;
  if (!ok) why = "not an ELF object or archive";
  try {
    if (ok && elf_kind(elf) == ELF_K_AR) {
      ok = open_archive(fd, elf, threads, members, why);
    } else if (ok) {
      members.emplace_back();
      ok = open_member(path, threads, true, members.back(), why,
                       options.check_table ? &check : nullptr);
    }
  } catch (...) {  // out of memory: the caller may go on without the engine
    if (elf != nullptr) elf_end(elf);
    ::close(fd);
    throw;
  }
  if (elf != nullptr) elf_end(elf);
  ::close(fd);
  if (!ok) return nullptr;
  return std::make_unique<Tdwarf_engine>(options, std::move(members), std::move(check));
}
