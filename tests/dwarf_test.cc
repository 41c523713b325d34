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
#include "run/engine_choice.h"
#include "tests/dwarf_asm.h"
#include "tests/dwarf_mutations.h"
#include "tests/test_util.h"

namespace {

// A stand-in objdump that records each command and runs the real one.
void install_recording_objdump(const Tdir& dir) {
  install_objdump_script(dir, "echo \"$*\" >> \"$d/runs\"\nexec /usr/bin/objdump \"$@\"\n");
}

Tchild run_jobs(const Tdir& dir, const char* jobs, const char* engine = "SRCMIX_ENGINE=objdump") {
  std::filesystem::remove(dir.file("j.d"));
  std::filesystem::remove(dir.file("bin/runs"));
  Tspawned child(srcmix_argv({"j.o"}), dir.path, srcmix_env(dir, {jobs, engine}));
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
    // The line engine, where it takes the object, gives the same bytes for every number of jobs.
    for (const char* jobs : {"SRCMIX_JOBS=1", "SRCMIX_JOBS=4"}) {
      const Tchild engine = run_jobs(dir, jobs, "SRCMIX_ENGINE=");
      ASSERT_TRUE(engine.exited && engine.status == 0) << engine.err;
      EXPECT_EQ(read_file(dir.file("j.d")), one_run) << jobs;
    }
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

// The line engine out of memory, in libdw or in its own tables, on its reading threads (each
// with its own handle, the line check's table read there too) or while it inserts the lines:
// under each bound on the address space, the .d and the words of a run without one, or srcmix's
// error line with the old .d kept and nothing left behind; never a signal, libdw's own words or
// a line check left undone.
TEST(DwarfMemory, TheLineEngineOutOfMemoryEndsTheRunCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
#endif
  if (!built_engine()) GTEST_SKIP() << "this build has no line engine";
  if (!on_path("objdump")) GTEST_SKIP() << "no objdump";
  const Tdir dir;
  Tdwarf_asm unit;  // a line table big for libdw and the engine alike
  unit.functions = 40;
  unit.function_bytes = 1024;
  unit.rows = 2000000;
  if (!assemble_dwarf(unit, dir.path, "j.o")) GTEST_SKIP() << "no assembler";
  const Tchild unbound = run_srcmix_in(dir, {"j.o"}, {"SRCMIX_ENGINE=dwarf"});
  ASSERT_EQ(unbound.status, 0) << unbound.err;
  const std::string whole = read_file(dir.file("j.d"));
  bool ran_out = false;
  for (const char* jobs : {"SRCMIX_JOBS=1", "SRCMIX_JOBS=4"}) {
    for (int mib = 104; mib <= 320; mib += 8) {
      SCOPED_TRACE(std::string(jobs) + " under ulimit -v of " + std::to_string(mib) + " MiB");
      write_file(dir.file("j.d"), "the last good listing\n");
      Tspawned child({"sh", "-c", "ulimit -v " + std::to_string(mib << 10) + " && exec \"$0\" j.o",
                      SRCMIX_BIN},
                     dir.path, srcmix_env(dir, {jobs, "SRCMIX_ENGINE=dwarf"}));
      const Tchild c = child.wait(60);
      ASSERT_TRUE(c.exited) << "signal " << c.status << "\n" << c.err;
      if (c.status == 0) {
        EXPECT_EQ(c.err, unbound.err);
        EXPECT_TRUE(read_file(dir.file("j.d")) == whole);
      } else {
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(read_file(dir.file("j.d")), "the last good listing\n");
        const std::vector<std::string> lines = split_lines(c.err);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("error: "); }),
                  1)
            << c.err;
        for (const std::string& line : lines) {  // objdump's own words where it ran out
          EXPECT_TRUE(line.empty() || line.starts_with("srcmix: ") || line.starts_with("error: ") ||
                      line.starts_with("objdump: "))
              << line;
        }
        ran_out = ran_out || c.err.find("srcmix: out of memory") != std::string::npos;
      }
      EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
    }
  }
  EXPECT_TRUE(ran_out) << "no bound made the engine run out of memory";
}

}  // namespace
