// srcmix in parts on real objects: archives split by members, no more objdumps at once than jobs
// or make's tokens allow, and plans that cannot start or cannot be exact give way to one run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "io/fd.h"
#include "tests/test_util.h"

namespace {

// ThreadSanitizer reserves terabytes of address space at start, and AddressSanitizer's runtime
// does not load under a tight limit: srcmix would fail before it ran.
// Their runtimes also read /proc (LeakSanitizer, to find the threads), which a mount namespace
// can hide.
#if defined(SRCMIX_TSAN) || defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_can_be_limited = false;
constexpr bool runs_without_proc = false;
#else
constexpr bool address_space_can_be_limited = true;
constexpr bool runs_without_proc = true;
#endif

// Objects that several tests read, compiled once: 1200 small functions at -O2; 600 after an
// assembly function whose .size spans them; 3000 at -O0 (some 380 kB of code, eight parts for
// eight jobs).
const Tcompiled& loops_object() {
  return compiled_once("big.c", c_loops("f", 1200), {"gcc", "-O2", "-g", "-c", "big.c"});
}
const Tcompiled& spanning_object() {
  return compiled_once(
      "spanning.c",
      "__asm__(\".text\\n.globl fast_entry\\n.type fast_entry,@function\\n"
      "fast_entry:\\n\\tmovl $1, %eax\\n\\tret\\n.size fast_entry, 0x40000\\n\");\n" +
          c_loops("g", 600),
      {"gcc", "-O2", "-g", "-c", "spanning.c"});
}
const Tcompiled& eight_parts_object() {
  return compiled_once("many.c", c_table_functions(3000), {"gcc", "-O0", "-g", "-c", "many.c"});
}

// A stand-in objdump that runs the real one after a pause, noting in bin/events when each run
// starts and ends, so that a test can count how many ran at once.
void install_counting_objdump(const Tdir& dir) {
  install_objdump_script(dir,
                         "echo \"+ $*\" >> \"$d/events\"\n"
                         "sleep 0.2\n"
                         "/usr/bin/objdump \"$@\"; status=$?\n"
                         "echo \"- $*\" >> \"$d/events\"\n"
                         "exit $status\n");
}

// How many objdumps ran at once at most, and how many ran in all; with parts_only, only those
// of an ELF object's parts, which name their sections.
std::pair<int, int> most_at_once(const Tdir& dir, bool parts_only = false) {
  int running = 0, most = 0, runs = 0;
  for (const std::string& e : split_lines(read_file(dir.file("bin/events")))) {
    if (e.empty() || (parts_only && e.find(" -j ") == std::string::npos)) continue;
    running += e[0] == '+' ? 1 : -1;
    runs += e[0] == '+' ? 1 : 0;
    most = std::max(most, running);
  }
  return {most, runs};
}

struct Parts : ::testing::Test {
  Tdir dir;
  void SetUp() override {
    if (!on_path("gcc") || !on_path("ar") || !on_path("objdump")) GTEST_SKIP() << "no toolchain";
  }
  void TearDown() override {
    if (!file_exists(dir.file("tmp"))) return;  // skipped before srcmix ran
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty()) << "a temporary file was left behind";
  }
  // An archive of eight objects of some 9 kB of code each.
  void build_archive() {
    std::vector<std::string> ar{"ar", "rcs", "lib.a"};
    for (int i = 0; i < 8; ++i) {
      const std::string m = "m" + std::to_string(i);
      write_file(dir.file(m + ".c"), c_loops("f" + std::to_string(i) + "_", 180));
      ASSERT_EQ(run_program({"gcc", "-O2", "-g", "-c", m + ".c"}, dir.path, {}).status, 0);
      ar.push_back(m + ".o");
    }
    ASSERT_EQ(run_program(ar, dir.path, {}).status, 0);
  }
  // Copies these files of a shared object's directory into the test's.
  void copy_from(const Tcompiled& c, const std::vector<std::string>& names) {
    for (const std::string& name : names) write_file(dir.file(name), read_file(c.dir.file(name)));
  }
  // The .d of srcmix on input with these settings, after checking that it ran cleanly.
  // These are the parts of objdump's own -drl: its plans, its hazards, the run started while
  // planning; the line engine's -dr parts are another plan.
  static std::vector<std::string> drl(std::vector<std::string> env) {
    env.push_back("SRCMIX_ENGINE=objdump");
    return env;
  }
  std::string run(const std::string& input, const std::vector<std::string>& env) {
    std::filesystem::remove(dir.file("bin/events"));
    const Tchild c = run_srcmix_in(dir, {input}, drl(env));
    EXPECT_TRUE(c.exited);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    return read_file(dir.file(out_name(input)));
  }
  static std::string out_name(const std::string& input) {
    return input.substr(0, input.rfind('.')) + ".d";
  }
};

TEST_F(Parts, AnArchiveRunsAsGroupsOfItsMembers) {
  build_archive();
  const std::string one_run = run("lib.a", {"SRCMIX_JOBS=1"});
  ASSERT_EQ(one_run.rfind("In archive lib.a:\n\nm0.o:     file format", 0), 0u);
  install_counting_objdump(dir);
  EXPECT_TRUE(run("lib.a", {"SRCMIX_JOBS=3"}) == one_run);
  const auto [most, runs] = most_at_once(dir);
  EXPECT_EQ(runs, 4);  // the archive's first line, then three groups
  EXPECT_LE(most, 3);
  // A group that fails gives way to one run of the whole archive, and the other groups end at
  // once with what their wrapper scripts started, objdump run without exec.
  install_objdump_script(
      dir,
      "case \"$*\" in *srcmix.*)\n"
      "  mkdir \"$d/failed\" 2>/dev/null && { sleep 0.5; exit 1; }\n"
      "  sh -c 'echo $$ >> \"$0/inner\"; exec sleep 60' \"$d\" > /dev/null 2>&1\n"
      "  exit 1 ;;\n"
      "esac\n"
      "exec /usr/bin/objdump \"$@\"\n");
  EXPECT_TRUE(run("lib.a", {"SRCMIX_JOBS=3"}) == one_run);
  const std::vector<std::string> inner = split_lines(read_file(dir.file("bin/inner")));
  ASSERT_GE(inner.size(), 2u);  // at least one, and the empty one after the last line feed
  for (const std::string& pid : inner) {
    if (pid.empty()) continue;
    EXPECT_TRUE(process_gone(std::stoi(pid))) << pid;
  }
}

// C++ members built on std::unordered_map, std::map and std::string: their inline wrappers share
// ranges with what they wrap, and bfd picks between such functions by where malloc put their
// records. Over five copies of this object (objdump 2.40, g++ 12), one run prints two function
// lines otherwise than the same members listed in groups; four copies show nothing.
std::string hash_map_users(int functions) {
  std::string text =
      "#include <map>\n#include <string>\n#include <unordered_map>\n#include <vector>\n"
      "namespace {\nint local(std::unordered_map<long, std::string>& m, long k) {\n"
      "  return static_cast<int>(m[k].size());\n}\n}\n";
  for (int j = 0; j < functions; ++j) {
    const std::string n = std::to_string(j);
    text += "int u" + n +
            "(std::unordered_map<long, std::string>& m, const std::vector<std::string>& v) {\n"
            "  for (const auto& s : v) m.emplace(static_cast<long>(s.size()) * " +
            std::to_string(j + 1) + ", s + \"" + n +
            "\");\n"
            "  std::map<std::string, int> o;\n"
            "  for (auto& [k, s] : m) o[s] += static_cast<int>(k);\n"
            "  return local(m, " +
            n + ") + static_cast<int>(o.size());\n}\n";
  }
  return text;
}

TEST_F(Parts, AnArchiveWhoseNamesRestOnMallocRunsOnce) {
  const Tcompiled& users =
      compiled_once("users.cc", hash_map_users(12), {"g++", "-O2", "-g", "-c", "users.cc"});
  if (!users.built) GTEST_SKIP() << "no g++";
  std::vector<std::string> ar{"ar", "rcs", "lib.a"};
  for (int i = 1; i <= 5; ++i) {
    const std::string m = "k" + std::to_string(i) + ".o";
    write_file(dir.file(m), read_file(users.object));
    ar.push_back(m);
  }
  ASSERT_EQ(run_program(ar, dir.path, {}).status, 0);
  // Its references to headers name users.cc (objdump's misnamed file), whose lines run out:
  // srcmix says so, the same for every number of jobs.
  const auto annotated = [&](const char* jobs) {
    std::filesystem::remove(dir.file("bin/events"));
    const Tchild c = run_srcmix_in(dir, {"lib.a"}, {jobs, "SRCMIX_ENGINE=objdump"});
    EXPECT_EQ(c.status, 0) << c.err;
    return read_file(dir.file("lib.d"));
  };
  const std::string one_run = annotated("SRCMIX_JOBS=1");
  std::string listing;  // what is left without the blocks
  for (const std::string& line : split_lines(one_run)) {
    if (line.rfind("#; ", 0) != 0) listing += line + "\n";
  }
  const std::string objdump = run_program({"objdump", "-drl", "lib.a"}, dir.path, {}).out;
  EXPECT_TRUE(listing.substr(0, objdump.size()) == objdump);
  EXPECT_EQ(listing.find_first_not_of('\n', objdump.size()), std::string::npos);
  install_counting_objdump(dir);
  for (const char* jobs : {"SRCMIX_JOBS=4", "SRCMIX_JOBS=8"}) {
    SCOPED_TRACE(jobs);
    EXPECT_TRUE(annotated(jobs) == one_run);
    EXPECT_EQ(most_at_once(dir).second, 1);
  }
}

// One free token: two objdumps at once, also where srcmix cannot reopen the jobserver's end
// through /proc (a mount namespace without it). No free token: one run, never parts that wait
// for tokens one after another.
TEST_F(Parts, NoMoreObjdumpsThanMakesTokensAllow) {
  build_archive();
  const std::string one_run = run("lib.a", {"SRCMIX_JOBS=1"});
  install_counting_objdump(dir);
  const bool may_unshare = runs_without_proc && ::geteuid() == 0 && on_path("unshare") &&
                           run_program({"unshare", "-m", "true"}, dir.path, {}).status == 0;
  const struct {
    const char* name;
    std::string tokens;
    bool without_proc;
  } cases[] = {
      {"one token", "+", false}, {"one token, no /proc", "+", true}, {"no token", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.without_proc && !may_unshare) {
      std::printf("skipped '%s': no mount namespace here, or a runtime that needs /proc\n", c.name);
      continue;
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // inherited by srcmix, as make hands its jobserver on
    const Tfd reading(ends[0]), writing(ends[1]);
    const auto size = static_cast<ssize_t>(c.tokens.size());
    ASSERT_EQ(::write(writing.get(), c.tokens.data(), c.tokens.size()), size);
    const std::string makeflags = "MAKEFLAGS= -j2 --jobserver-auth=" + std::to_string(ends[0]) +
                                  "," + std::to_string(ends[1]);
    std::filesystem::remove(dir.file("lib.d"));
    std::filesystem::remove(dir.file("bin/events"));
    std::vector<std::string> argv = srcmix_argv({"lib.a"});
    if (c.without_proc) {
      argv.insert(argv.begin(),
                  {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""});
    }
    Tspawned child(argv, dir.path,
                   srcmix_env(dir, {"SRCMIX_JOBS=8", "SRCMIX_ENGINE=objdump", makeflags}));
    const Tchild r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir.file("lib.d")) == one_run);
    const auto [most, runs] = most_at_once(dir);
    if (c.tokens.empty()) {
      EXPECT_EQ(runs, 1);
    } else {
      EXPECT_GE(runs, 3);
      EXPECT_LE(most, 2);
    }
    ::fcntl(reading.get(), F_SETFL, O_NONBLOCK);
    char tokens[8];
    EXPECT_EQ(::read(reading.get(), tokens, sizeof tokens), size == 0 ? -1 : size);  // back
  }
}

// Eighteen C++ objects joined with ld -r, each with code of its own and a copy of one template:
// the copy kept is described by every unit, more than bfd's range table holds in one bucket.
// The part of the object's tail after .text first reads a prefix of .text, where bfd comes to
// read every unit, as one run has by then; its listing is one run's, and none takes over.
TEST_F(Parts, AJoinedObjectOfCrowdedTemplatesRunsInParts) {
  if (!on_path("g++") || !on_path("ld")) GTEST_SKIP() << "no g++ or ld";
  std::vector<std::string> ld{"ld", "-r", "-o", "joined.o"};
  for (int i = 0; i < 18; ++i) {
    const std::string n = std::to_string(i);
    write_file(dir.file("u" + n + ".cc"),
               "template <class T> T twice(T x) { return x + x; }\n"
               "template int twice<int>(int);\n"
               "extern \"C\" {\n" +
                   c_loops("u" + n + "_", 40) + "}\n");
    ASSERT_EQ(run_program({"g++", "-O2", "-g", "-c", "u" + n + ".cc"}, dir.path, {}).status, 0);
    ld.push_back("u" + n + ".o");
  }
  ASSERT_EQ(run_program(ld, dir.path, {}).status, 0);
  const std::string one_run = run("joined.o", {"SRCMIX_JOBS=1"});
  install_counting_objdump(dir);
  EXPECT_TRUE(run("joined.o", {"SRCMIX_JOBS=4"}) == one_run);
  const std::string events = read_file(dir.file("bin/events"));
  EXPECT_NE(events.find("-j .text -j .text._Z5twiceIiET_S0_"), std::string::npos) << events;
  // No whole run followed the parts; one may have started while the plan was made.
  EXPECT_EQ(events.find("+ -drl -- joined.o", events.find(" -j ")), std::string::npos) << events;
}

// Limits on descriptors that leave no room for every part of eight: fewer at once, each part
// still run; or, with room for fewer than two, one run; and the same listing either way.
TEST_F(Parts, LimitsGiveWayToFewerPartsOrOneRun) {
  if (!eight_parts_object().built) GTEST_SKIP() << "no gcc";
  copy_from(eight_parts_object(), {"many.c", "many.o"});
  const std::string one_run = run("many.o", {"SRCMIX_JOBS=1"});
  install_counting_objdump(dir);
  EXPECT_TRUE(run("many.o", {"SRCMIX_JOBS=8"}) == one_run);
  const auto [unbound, parts] = most_at_once(dir, true);
  ASSERT_GE(parts, 6);
  ASSERT_EQ(unbound, parts) << "without a limit every part runs at once";
  const struct {
    const char* limit;
    bool every_part;  // fewer at once, none given up; else one run takes over
  } cases[] = {{"ulimit -n 24", true}, {"ulimit -n 15", false}};  // the input's fd held throughout
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::filesystem::remove(dir.file("many.d"));
    std::filesystem::remove(dir.file("bin/events"));
    const std::string script = std::string(c.limit) + "; exec \"$0\" \"$@\"";
    Tspawned child({"sh", "-c", script, SRCMIX_BIN, "many.o"}, dir.path,
                   srcmix_env(dir, drl({"SRCMIX_JOBS=8"})));
    const Tchild r = child.wait(120);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir.file("many.d")) == one_run);
    const auto [most, started] = most_at_once(dir, true);
    EXPECT_LT(most, parts);
    const std::string events = read_file(dir.file("bin/events"));
    const bool one_run_after_parts =
        events.find("+ -drl -- many.o", events.find(" -j ")) != std::string::npos;
    EXPECT_EQ(started == parts && !one_run_after_parts, c.every_part) << events;
    EXPECT_EQ(one_run_after_parts, !c.every_part) << events;
  }
}

// Too little memory for the run, wherever it runs out (a thread that cannot start, a drain's or
// the plan's allocation): one error, each temporary file removed once, never std::terminate,
// and the old output as it was.
TEST_F(Parts, TooLittleMemoryEndsTheRunCleanly) {
  if (!address_space_can_be_limited) GTEST_SKIP() << "the sanitizer's runtime needs more";
  copy_from(loops_object(), {"big.c", "big.o"});
  for (int limit = 16000; limit <= 30000; limit += 1000) {
    SCOPED_TRACE("ulimit -v " + std::to_string(limit));
    write_file(dir.file("big.d"), "the last good listing\n");
    const std::string script = "ulimit -v " + std::to_string(limit) + "; exec \"$0\" \"$@\"";
    Tspawned child({"sh", "-c", script, SRCMIX_BIN, "big.o"}, dir.path,
                   srcmix_env(dir, {"SRCMIX_JOBS=4"}));
    const Tchild r = child.wait();
    EXPECT_TRUE(r.exited) << "ended by signal " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err.find("error removing"), std::string::npos) << r.err;
    if (r.status != 0) {
      EXPECT_EQ(read_file(dir.file("big.d")), "the last good listing\n");
    }
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
  }
}

// Parts that could only start with more words than exec takes (under a stack limit of 1 MiB,
// which leaves exec 256 KiB), or that would start inside a symbol whose size spans the
// functions after it: one run, with its bytes.
TEST_F(Parts, PlansThatCannotStartOrCannotBeExactRunOnce) {
  const std::string long_name(900, 'x');
  std::string sections;
  for (int k = 0; k < 400; ++k) {
    sections += "int " + long_name + std::to_string(k) + "(int x) { return x * " +
                std::to_string(k) + "; }\n";
  }
  write_file(dir.file("sections.c"), sections);
  ASSERT_TRUE(spanning_object().built);
  copy_from(spanning_object(), {"spanning.c", "spanning.o"});
  const struct {
    const char* name;
    std::vector<std::string> compile;
    const char* object;
  } cases[] = {
      {"a part's -j list past what exec takes",
       {"gcc", "-O2", "-g", "-ffunction-sections", "-c", "sections.c"},
       "sections.o"},
      {"a function symbol whose size spans the functions after it", {}, "spanning.o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.compile.empty()) {
      ASSERT_EQ(run_program(c.compile, dir.path, {}).status, 0);
    }
    const std::string one_run = run(c.object, {"SRCMIX_JOBS=1"});
    install_counting_objdump(dir);
    for (const char* jobs : {"2", "4"}) {
      std::filesystem::remove(dir.file("bin/events"));
      const std::string script = "ulimit -s 1024; exec \"$0\" \"$@\"";
      Tspawned child({"sh", "-c", script, SRCMIX_BIN, c.object}, dir.path,
                     srcmix_env(dir, drl({std::string("SRCMIX_JOBS=") + jobs})));
      const Tchild r = child.wait();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(dir.file(out_name(c.object))) == one_run);
      EXPECT_EQ(most_at_once(dir).second, 1);  // no part was tried
    }
    std::filesystem::remove(dir.file("bin/objdump"));
  }
}

}  // namespace

// One run starts while a plan that reads the DWARF is made. It is the listing when no plan
// comes of it, and what it says on its standard error is said once; when parts replace it, it
// is ended and says nothing.
TEST_F(Parts, TheRunStartedWhilePlanningSpeaksOnlyAsTheListing) {
  ASSERT_TRUE(loops_object().built && spanning_object().built);
  copy_from(loops_object(), {"big.c", "big.o"});
  copy_from(spanning_object(), {"spanning.c", "spanning.o"});
  const struct {
    const char* object;
    const char* err;
    bool in_parts;
  } cases[] = {
      {"big.o", "", true},
      {"spanning.o", "objdump: warning: a whole run\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    std::filesystem::remove(dir.file("bin/objdump"));
    const std::string one_run = run(c.object, {"SRCMIX_JOBS=1"});
    install_objdump_script(
        dir,
        "echo \"$*\" >> \"$d/runs\"\n"
        "case \"$*\" in *' -j '*) ;; *) echo 'objdump: warning: a whole run' >&2 "
        ";; esac\n"
        "exec /usr/bin/objdump \"$@\"\n");
    std::filesystem::remove(dir.file("bin/runs"));
    const Tchild r = run_srcmix_in(dir, {c.object}, drl({"SRCMIX_JOBS=4"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(read_file(dir.file(out_name(c.object))) == one_run);
    const std::vector<std::string> runs = split_lines(read_file(dir.file("bin/runs")));
    const std::string whole = std::string("-drl -- ") + c.object;
    if (!c.in_parts) {
      EXPECT_EQ(runs, std::vector<std::string>({whole, ""}));
      continue;
    }
    // The whole run may be ended before its script has a word logged.
    const size_t first_part = runs.empty() || runs.front() != whole ? 0 : 1;
    ASSERT_GT(runs.size(), first_part + 2);
    for (size_t i = first_part; i + 1 < runs.size(); ++i) {
      EXPECT_NE(runs[i].find(" -j "), std::string::npos) << runs[i];
    }
  }
}
