// Line engine: the lines objdump's show_line prints before each instruction, from bfd's
// answers, with objdump's memory of the last function, line and discriminator printed.
#include "lines/engine.h"

#include <fcntl.h>
#include <gelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "io/cpus.h"
#include "lines/demangle.h"
#include "lines/listing_line.h"
#include "lines/nearest_line.h"
#include "lines/object_file.h"

namespace {

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Whether n bytes from s hold a control character, eight at a time: a byte below 0x20 sets
// its top bit in x - 0x20.. while clear in x, and a byte 0x7f is a zero byte of x ^ 0x7f...
bool has_control(const char* s, size_t n) {
  constexpr uint64_t ones = 0x0101010101010101, tops = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    const uint64_t del = x ^ (0x7f * ones);
    if ((((x - 0x20 * ones) & ~x) | ((del - ones) & ~del)) & tops) return true;
  }
  for (; i < n; ++i) {
    if (is_control(s[i])) return true;
  }
  return false;
}

// objdump's sanitize_string: a control character as '^' and the character 0x40 above it.
void append_sanitized(std::string& out, const char* s) {
  if (s == nullptr) return;
  const size_t n = std::strlen(s);
  // Names and paths almost never hold one: then the whole is one copy.
  if (!has_control(s, n)) {
    out.append(s, n);
    return;
  }
  for (;;) {
    const char* run = s;
    while (!is_control(*s)) ++s;
    out.append(run, s);
    if (*s == '\0') return;
    out += '^';
    out += static_cast<char>(*s + 0x40);
    ++s;
  }
}

void append_number(std::string& out, uint32_t n) {
  char digits[10];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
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
  m.object = Tobject_file::open(path, threads, why);
  if (!m.object) return false;
  std::vector<Tdwarf_unit> units;
  std::optional<Tcheck_table_reader> reader;
  if (check != nullptr) reader.emplace(*m.object);
  if (!read_units(*m.object, threads, units, why, reader ? &*reader : nullptr)) return false;
  if (reader) *check = reader->finish(units);
  for (const Tdwarf_unit& u : units) {
    if (u.ties && !ties_told) {
      why = engine_tie_refusal;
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
        ok = open_archive_member(member, threads, members.size() <= ties_foretold_members,
                                 members.back(), why);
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
  // The function printed last: names stay where the object's sections hold them while the
  // engine lives, so the pointer keeps the text.
  const char* prev_function_ = nullptr;
  uint32_t prev_line_ = ~uint32_t{0};
  uint32_t prev_discriminator_ = 0;
  // Names met before, by where they are held: the same text twice is demangled twice, alike.
  std::unordered_map<const char*, std::optional<std::string>> demangled_;
  std::vector<Tcall_site> sites_;
  Tcheck_table check_;
  // The inlined-by lines printed last, and what they followed from: consecutive
  // instructions of one inlined call print the same ones.
  const Tmember* chain_member_ = nullptr;
  Tchain_key chain_key_;
  std::string chain_lines_;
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
  prev_function_ = nullptr;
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
      function != nullptr &&
      (prev_function_ == nullptr ||
       (prev_function_ != function && std::strcmp(prev_function_, function) != 0));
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
    append_number(out, p.line);
    if (p.discriminator > 0) {
      out += " (discriminator ";
      append_number(out, p.discriminator);
      out += ')';
    }
    out += '\n';
  }
  if (options_.inlines) {
    const Tchain_key key = current_->lines->chain_key();
    if (chain_member_ != current_ || !(key == chain_key_)) {
      chain_member_ = current_;
      chain_key_ = key;
      chain_lines_.clear();
      current_->lines->call_sites(sites_);
      for (const Tcall_site& c : sites_) {
        chain_lines_ += "inlined by ";
        append_sanitized(chain_lines_, c.file);
        chain_lines_ += ':';
        append_number(chain_lines_, c.line);
        chain_lines_ += " (";
        append_sanitized(chain_lines_, c.function);  // raw, even with -C
        chain_lines_ += ")\n";
      }
    }
    out += chain_lines_;
  }
  if (new_function) prev_function_ = function;
  if (p.line > 0 && p.line != prev_line_) prev_line_ = p.line;
  prev_discriminator_ = p.discriminator;
}

// The cores the process may run on, as taskset, cpusets and CPU quotas leave them;
// hardware_concurrency counts the machine's.
unsigned default_threads() { return cpus_to_use(most_reading_threads); }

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
