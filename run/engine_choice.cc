// Engine choice: the setting, and the checks that keep the engine from runs it would guess in.
#include "run/engine_choice.h"

#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <new>

#include "io/cpus.h"
#include "io/fd.h"
#include "proc/jobs.h"
#include "proc/objdump.h"
#include "shard/archive.h"

namespace {

// The objdump whose output the engine was compared with, line for line.
constexpr std::string_view verified_version = "2.40";

// More than objdump's --version says: the rest is read and dropped.
constexpr size_t most_version_bytes = 4096;

// The ELF header's first bytes: identification, type and machine.
constexpr size_t header_bytes = 20;
constexpr unsigned char elf_class_64 = 2;
constexpr unsigned char elf_little_endian = 1;
constexpr uint16_t machine_x86_64 = 62;
constexpr uint16_t machine_aarch64 = 183;

// Reads exactly n bytes at offset, or fails.
bool read_exactly(int fd, unsigned char* buf, size_t n, off_t at) {
  for (size_t done = 0; done < n;) {
    const ssize_t got = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Whether an ELF header is of a 64-bit little-endian x86-64 or AArch64 object: x32, ILP32 and
// big-endian AArch64 objects were not among those the engine was verified on.
bool verified_machine(const unsigned char* h) {
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return false;
  if (h[4] != elf_class_64 || h[5] != elf_little_endian) return false;
  const uint16_t machine = static_cast<uint16_t>(h[18] | h[19] << 8);
  return machine == machine_x86_64 || machine == machine_aarch64;
}

// The uncompressed size of a section, as its compression header gives it.
uint64_t uncompressed_size(Elf_Scn* scn, const GElf_Shdr& shdr) {
  if ((shdr.sh_flags & SHF_COMPRESSED) == 0) return shdr.sh_size;
  GElf_Chdr chdr;
  return gelf_getchdr(scn, &chdr) != nullptr ? chdr.ch_size : shdr.sh_size;
}

// Headers may claim any size: a sum past the largest stays there.
void add_saturating(uint64_t& total, uint64_t n) {
  total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
}

void add_debug_sizes(Elf* elf, Tdebug_sizes& sizes) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type == SHT_NOBITS) continue;
    const char* text = elf_strptr(elf, names, shdr.sh_name);
    const std::string_view name = text != nullptr ? text : "";
    if (!name.starts_with(".debug_")) continue;
    const uint64_t size = uncompressed_size(scn, shdr);
    add_saturating(sizes.debug, size);
    if (name == ".debug_line") add_saturating(sizes.line, size);
  }
}

bool header_verified(int fd, off_t at) {
  std::array<unsigned char, header_bytes> header{};
  return read_exactly(fd, header.data(), header.size(), at) && verified_machine(header.data());
}

// Reads a child's standard output to its end, keeping its first bytes.
std::string read_all(int fd) {
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    if (text.size() < most_version_bytes) text.append(buf, static_cast<size_t>(got));
  }
}

// Options that change only how an instruction is shown, never which lines -l adds or where: the
// engine's listings with them were compared with objdump's own.
bool shows_instructions_only(std::string_view word) {
  return word == "-w" || word == "--wide" || word.rfind("--insn-width=", 0) == 0 ||
         word.rfind("--disassembler-options=", 0) == 0;
}

// Options whose value is the next word.
bool takes_value(std::string_view word) {
  return word == "-M" || word == "--disassembler-options" || word == "--insn-width";
}

}  // namespace

Tengine_mode engine_from_setting(const char* value, std::string& why) {
  if (value == nullptr || *value == '\0') return default_engine_mode;
  const std::string_view text(value);
  if (text == "objdump") return Tengine_mode::objdump;
  if (text == "dwarf") return Tengine_mode::dwarf;
  why = "ignoring SRCMIX_ENGINE='" + std::string(text) + "': not objdump or dwarf";
  return default_engine_mode;
}

std::string options_refusal(const std::vector<std::string>& options, Tengine_options& asked) {
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& word = options[i];
    if (word == "-C" || word == "--demangle") {
      asked.demangle = true;
    } else if (word == "--inlines") {
      asked.inlines = true;
    } else if (word == "--no-show-raw-insn" || word == "--show-raw-insn") {
      asked.raw_bytes = word == "--show-raw-insn";  // the last one counts, as for objdump
    } else if (takes_value(word)) {
      ++i;
    } else if (!shows_instructions_only(word)) {
      return "the display option '" + word + "' is not verified with it";
    }
  }
  return {};
}

std::string version_refusal(std::string_view first_line) {
  if (first_line.empty()) return "objdump --version said nothing";
  const size_t space = first_line.rfind(' ');
  const std::string_view version =
      space == std::string_view::npos ? first_line : first_line.substr(space + 1);
  if (first_line.rfind("GNU objdump ", 0) == 0 && version == verified_version) return {};
  return "objdump --version says '" + std::string(first_line) + "', not GNU objdump " +
         std::string(verified_version);
}

Tversion_question::Tversion_question(const std::string& program) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  out_ = Tfd(pipe_ends[0]);
  Tfd in(pipe_ends[1]);
  const Tfd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  objdump_ = std::make_unique<Tobjdump>(program, std::vector<std::string>{"--version"}, in.get(),
                                        null.get());
}

std::string Tversion_question::answer(int& death) {
  if (!objdump_) return {};
  const std::string text = read_all(out_.get());
  const int status = objdump_->wait();
  const int sig = death_signal(status);
  if (sig == SIGINT || sig == SIGQUIT) death = sig;  // the user's Ctrl-C ends the run
  if (!exited_cleanly(status)) return {};
  return text.substr(0, text.find('\n'));
}

std::string objdump_version(const std::string& program, int& death) {
  return Tversion_question(program).answer(death);
}

std::string input_refusal(const char* input) {
  const Tfd fd(::open(input, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "the input is no file";
  if (const auto members = read_archive(input)) {
    for (const Tarchive_member& m : *members) {
      if (!header_verified(fd.get(), static_cast<off_t>(m.offset))) {
        return "the archive member '" + m.name + "' is no x86-64 or AArch64 ELF object";
      }
    }
    return {};
  }
  return header_verified(fd.get(), 0) ? std::string()
                                      : "the input is no x86-64 or AArch64 ELF object";
}

Tdebug_sizes debug_sizes_of(int fd) {
  Tdebug_sizes sizes;
  if (elf_version(EV_CURRENT) == EV_NONE) return sizes;
  // Read, not mapped: a file cut short meanwhile must not raise SIGBUS.
  Elf* file = elf_begin(fd, ELF_C_READ, nullptr);
  if (file == nullptr) return sizes;
  if (elf_kind(file) == ELF_K_ELF) add_debug_sizes(file, sizes);
  for (Elf* member = nullptr;
       elf_kind(file) == ELF_K_AR && (member = elf_begin(fd, ELF_C_READ, file)) != nullptr;) {
    if (elf_kind(member) == ELF_K_ELF) add_debug_sizes(member, sizes);
    elf_next(member);
    elf_end(member);
  }
  elf_end(file);
  return sizes;
}

std::string memory_refusal(uint64_t peak, std::optional<uint64_t> available) {
  if (engine_fits(peak, available)) return {};
  return "its DWARF would take up to " + std::to_string(peak >> 20) +
         " MiB, more than half of the " + std::to_string(*available >> 20) +
         " MiB of memory available";
}

Tengine_check begin_engine_check(Tengine_mode mode, const std::string& program,
                                 const std::vector<std::string>& options, const char* input,
                                 bool built) {
  Tengine_check check;
  Tengine_choice& choice = check.choice;
  if (mode == Tengine_mode::objdump) return check;
  if (!built) {
    choice.why = "this build of srcmix has none";
    return check;
  }
  choice.why = options_refusal(options, choice.options);
  if (choice.why.empty()) choice.why = input_refusal(input);
  if (choice.why.empty()) check.version = std::make_unique<Tversion_question>(program);
  return check;
}

Tengine_choice finish_engine_check(Tengine_check check, const char* input, unsigned cpus,
                                   std::optional<uint64_t> available) {
  Tengine_choice choice = std::move(check.choice);
  if (!check.version) return choice;
  choice.options.threads = std::min(cpus, most_reading_threads);
  if (choice.why.empty()) {
    const Tfd fd(::open(input, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    choice.peak = engine_peak(debug_sizes_of(fd.get()));
    choice.why = memory_refusal(choice.peak, available);
  }
  // Answered even where the memory refused: a Ctrl-C that reached it must still end the run.
  const std::string first_line = check.version->answer(choice.death);
  if (choice.why.empty()) choice.why = version_refusal(first_line);
  if (choice.death != 0) choice.why = "objdump --version was interrupted";
  choice.to_open = choice.why.empty();
  return choice;
}

Tengine_choice check_engine(Tengine_mode mode, const std::string& program,
                            const std::vector<std::string>& options, const char* input, bool built,
                            unsigned cpus, std::optional<uint64_t> available) {
  return finish_engine_check(begin_engine_check(mode, program, options, input, built), input, cpus,
                             available);
}

std::unique_ptr<Tline_engine> open_or_refuse(const Tengine_opener& open, const std::string& input,
                                             const Tengine_options& options, std::string& why) {
  std::unique_ptr<Tline_engine> engine;
  try {
    engine = open(input, options, why);
  } catch (const std::bad_alloc&) {
    // What it held is given back as the exception leaves it; objdump's -l needs none of it.
    why = "it ran out of memory reading the object's DWARF";
  }
  if (!engine && why.empty()) why = "it cannot read the object's DWARF";
  return engine;
}

Tengine_choice choose_engine(Tengine_mode mode, const std::string& program,
                             const std::vector<std::string>& options, const char* input,
                             const Tengine_opener& open, std::optional<uint64_t> available) {
  Tengine_choice choice = check_engine(mode, program, options, input, static_cast<bool>(open),
                                       cpus_to_use(most_jobs), available);
  if (!choice.to_open) return choice;
  choice.to_open = false;
  choice.engine = open_or_refuse(open, input, choice.options, choice.why);
  return choice;
}

Tengine_opener built_engine() {
  return [](const std::string& path, const Tengine_options& options, std::string& why) {
    return Tline_engine::open(path, options, why);
  };
}
