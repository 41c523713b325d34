// srcmix on objects whose DWARF bfd would read otherwise than the plan expects, or that libdw
// cannot read within its memory: one run, the same listing for every number of jobs, and a
// failure that leaves nothing behind.
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/fd.h"
#include "tests/dwarf_asm.h"
#include "tests/test_util.h"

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

// Where a named section's bytes stand in the file.
struct Tplace {
  uint64_t offset = 0, size = 0;
};

std::optional<Tplace> section_place(const std::string& path, const char* name) {
  elf_version(EV_CURRENT);
  const Tfd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Elf* elf = elf_begin(fd.get(), ELF_C_READ, nullptr);
  size_t names = 0;
  std::optional<Tplace> place;
  if (elf != nullptr && elf_getshdrstrndx(elf, &names) == 0) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr shdr;
      const char* n = gelf_getshdr(scn, &shdr) ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
      if (n != nullptr && std::strcmp(n, name) == 0) {
        place = Tplace{shdr.sh_offset, shdr.sh_size};
        break;
      }
    }
  }
  elf_end(elf);
  return place;
}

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
std::optional<uint64_t> variable_children_flag(const std::string& bytes, const Tplace& abbrev) {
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
std::optional<uint64_t> unit_high_pc(const std::string& path, const Tplace& info) {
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

bool nest_deep(const Tdir& dir) {
  Tdwarf_asm unit;
  unit.functions = 40;
  unit.function_bytes = 1024;
  unit.depth = 40000;
  return assemble_dwarf(unit, dir.path, "j.o");
}

// A stand-in objdump that records each command and runs the real one.
void install_recording_objdump(const Tdir& dir) {
  install_objdump_script(dir, "echo \"$*\" >> \"$d/runs\"\nexec /usr/bin/objdump \"$@\"\n");
}

Tchild run_jobs(const Tdir& dir, const char* jobs) {
  std::filesystem::remove(dir.file("j.d"));
  std::filesystem::remove(dir.file("bin/runs"));
  Tspawned child(srcmix_argv({"j.o"}), dir.path, srcmix_env(dir, {jobs}));
  Tchild c = child.wait(20);
  EXPECT_FALSE(c.timed_out) << "srcmix hung";
  return c;
}

TEST(DwarfAsBfdReadsIt, OtherwiseOneRunAndTheSameListingForEveryNumberOfJobs) {
  const struct {
    const char* name;
    std::function<bool(const Tdir&)> make;
    bool parts;  // whether the plan may cut it
  } cases[] = {
      {"the join as linked", [](const Tdir&) { return true; }, true},
      {"a variable's abbreviation given children", flip_variable_children, false},
      {"a line table's minimum_instruction_length of 3", scale_instruction_length, false},
      {"a DW_LNE_set_address longer than its address", lengthen_set_address, false},
      {"a unit's DW_AT_high_pc of 8 GiB", stretch_high_pc, false},
      {"entries nested 40,000 deep", nest_deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tdir dir;
    if (!build_join(dir)) GTEST_SKIP() << "no gcc, ld or objdump";
    ASSERT_TRUE(c.make(dir)) << "no place to change";
    install_recording_objdump(dir);
    const Tchild one = run_jobs(dir, "SRCMIX_JOBS=1");
    ASSERT_TRUE(one.exited && one.status == 0) << one.err;
    const std::string one_run = read_file(dir.file("j.d"));
    const Tchild four = run_jobs(dir, "SRCMIX_JOBS=4");
    ASSERT_TRUE(four.exited && four.status == 0) << four.err;
    EXPECT_EQ(read_file(dir.file("j.d")), one_run);
    const bool cut = read_file(dir.file("bin/runs")).find(" -j ") != std::string::npos;
    EXPECT_EQ(cut, c.parts);
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
  }
}

// A line table that libdw cannot read (its version changed to 99): the check does not run, and
// the run says so once.
TEST(LineCheckUnread, IsSaidOnOneLine) {
  const Tdir dir;
  if (!on_path("gcc")) GTEST_SKIP() << "no gcc";
  write_file(dir.file("x.c"), "int f(int a) { return a + 1; }\n");
  ASSERT_EQ(run_program({"gcc", "-g", "-c", "x.c", "-o", "x.o"}, dir.path, {}).status, 0);
  const auto line = section_place(dir.file("x.o"), ".debug_line");
  ASSERT_TRUE(line);
  std::string bytes = read_file(dir.file("x.o"));
  bytes[line->offset + 4] = 99;
  bytes[line->offset + 5] = 0;
  write_file(dir.file("x.o"), bytes);
  install_fake_objdump(dir,
                       "\nx.o:     file format elf64-x86-64\n\n\nDisassembly of section .text:\n"
                       "\n0000000000000000 <f>:\nf():\n" +
                           dir.file("x.c") + ":1\n   0:\t90                   \tnop\n");
  const Tchild c = run_srcmix_in(dir, {"x.o"});
  EXPECT_TRUE(c.exited && c.status == 0);
  const std::string prefix = "srcmix: the line check did not run: libdw cannot read a line table (";
  const std::string suffix = "); blocks show the files objdump names\n";
  EXPECT_TRUE(c.err.starts_with(prefix) && c.err.ends_with(suffix) &&
              c.err.find('\n') == c.err.size() - 1)
      << c.err;
  EXPECT_NE(read_file(dir.file("x.d")).find("#;  0; int f(int a)"), std::string::npos);
}

// libdw out of memory while srcmix reads a line table of two million rows, under a range of
// bounds on the address space: every run ends by srcmix's own way out, with lines of its own,
// make's tokens back and nothing left behind.
TEST(DwarfMemory, LibdwOutOfMemoryLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
#endif
  const Tdir dir;
  Tdwarf_asm unit;
  unit.functions = 40;
  unit.function_bytes = 1024;
  unit.rows = 2000000;
  if (!assemble_dwarf(unit, dir.path, "big.o")) GTEST_SKIP() << "no assembler";
  install_fake_objdump(dir,
                       "\nbig.o:     file format elf64-x86-64\n\n\nDisassembly of section .text:\n"
                       "\n0000000000000000 <f0>:\n   0:\t90                   \tnop\n");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // inherited by srcmix, as make hands its jobserver on
  const Tfd reading(ends[0]), writing(ends[1]);
  ::fcntl(reading.get(), F_SETFL, O_NONBLOCK);
  const std::string makeflags =
      "MAKEFLAGS= -j4 --jobserver-auth=" + std::to_string(ends[0]) + "," + std::to_string(ends[1]);
  bool ran_out = false;
  // One job reads the line table for the line check only; four read it for the plan first.
  for (const auto& [jobs, kib] : {std::pair{"SRCMIX_JOBS=1", 160000},
                                  {"SRCMIX_JOBS=1", 300000},
                                  {"SRCMIX_JOBS=4", 160000},
                                  {"SRCMIX_JOBS=4", 300000}}) {
    SCOPED_TRACE(std::string(jobs) + " under ulimit -v " + std::to_string(kib));
    ASSERT_EQ(::write(writing.get(), "+++", 3), 3);
    Tspawned child(
        {"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" big.o", SRCMIX_BIN},
        dir.path, srcmix_env(dir, {jobs, makeflags}));
    const Tchild c = child.wait(60);
    ASSERT_TRUE(c.exited) << "signal " << c.status;
    EXPECT_TRUE(c.status == 0 || c.status == 1) << c.err;
    for (const std::string& line : split_lines(c.err)) {
      EXPECT_TRUE(line.empty() || line.starts_with("srcmix: ") || line.starts_with("error: "))
          << line;
    }
    ran_out = ran_out || c.err.find("srcmix: out of memory") != std::string::npos;
    char tokens[8];
    EXPECT_EQ(::read(reading.get(), tokens, sizeof tokens), 3) << "make's tokens not all back";
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
    std::vector<std::string> expected{"big.o", "big.o.s", "bin", "tmp"};
    if (c.status == 0) expected.insert(expected.begin() + 1, "big.d");
    std::vector<std::string> entries = dir_entries(dir.path);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, expected);
    std::filesystem::remove(dir.file("big.d"));
  }
  EXPECT_TRUE(ran_out) << "no bound made libdw run out of memory";
}

}  // namespace
