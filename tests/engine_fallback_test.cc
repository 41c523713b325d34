// The choice of line engine end to end: wherever the engine cannot be used, objdump's -drl
// makes the listing as before, the same .d comes of it, and SRCMIX_ENGINE=dwarf says why.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run/engine_choice.h"
#include "tests/dwarf_mutations.h"
#include "tests/test_util.h"

namespace {

const char* const prog_c =
    "int total;\n"
    "int add(int a, int b)\n"
    "{\n"
    "  int s = a + b;\n"
    "  for (int i = 0; i < b; ++i)\n"
    "    total ^= i * a;\n"
    "  return s;\n"
    "}\n";

struct EngineChoiceEndToEnd : ::testing::Test {
  Tdir dir;
  void SetUp() override {
    if (!on_path("gcc") || !on_path("objcopy") || !on_path("objdump")) GTEST_SKIP();
    write_file(dir.file("prog.c"), prog_c);
    const std::vector<std::vector<std::string>> builds = {
        {"gcc", "-g", "-O1", "-c", "prog.c", "-o", "prog.o"},
        {"gcc", "-O1", "-c", "prog.c", "-o", "bare.o"},
        {"objcopy", "-O", "pe-x86-64", "prog.o", "prog.pe"},
    };
    for (const auto& argv : builds) ASSERT_EQ(run_program(argv, dir.path, {}).status, 0);
    // The real objdump, but for the version it says it is.
    install_objdump_script(dir,
                           "echo \"$*\" >> \"$d/runs\"\n"
                           "case \"$1\" in --version) cat \"$d/version\"; exit ;; esac\n"
                           "exec /usr/bin/objdump \"$@\"\n");
    set_version("GNU objdump (GNU Binutils for Debian) 2.40");
  }
  void set_version(const std::string& line) { write_file(dir.file("bin/version"), line + "\n"); }
  // The .d, the standard error and objdump's runs of srcmix on input.
  struct Tresult {
    int status;
    std::string d, err, runs;
  };
  Tresult run(const std::string& input, const std::vector<std::string>& env) {
    std::filesystem::remove(dir.file("bin/runs"));
    const Tchild c = run_srcmix_in(dir, {input}, env);
    EXPECT_TRUE(c.exited);
    EXPECT_EQ(c.out, "");
    const std::string out = dir.file(input.substr(0, input.rfind('.')) + ".d");
    Tresult r{c.status, read_file(out), c.err, read_file(dir.file("bin/runs"))};
    std::filesystem::remove(out);
    EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
    return r;
  }
};

TEST_F(EngineChoiceEndToEnd, WhereTheEngineCannotBeUsedObjdumpAddsTheLines) {
  const struct {
    const char* name;
    const char* input;
    const char* version;
    const char* options;
    std::string why;              // what SRCMIX_ENGINE=dwarf is told
    bool engine_decides = false;  // the engine itself may refuse it or list it as objdump does
  } cases[] = {
      {"another version", "prog.o", "GNU objdump (GNU Binutils) 2.41", "",
       "objdump --version says 'GNU objdump (GNU Binutils) 2.41', not GNU objdump 2.40"},
      {"no ELF", "prog.pe", nullptr, "", "the input is no x86-64 or AArch64 ELF object"},
      {"a display option not verified", "prog.o", nullptr, "-w --demangle=gnu-v3 --inlines",
       "the display option '--demangle=gnu-v3' is not verified with it"},
      {"no DWARF", "bare.o", nullptr, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_version(c.version != nullptr ? c.version : "GNU objdump (GNU Binutils for Debian) 2.40");
    std::vector<std::string> env;
    if (*c.options != '\0') env.push_back(std::string("SRCMIX_OBJDUMP_OPTIONS=") + c.options);
    std::vector<std::string> objdump_env = env, dwarf_env = env;
    objdump_env.push_back("SRCMIX_ENGINE=objdump");
    dwarf_env.push_back("SRCMIX_ENGINE=dwarf");
    const Tresult objdump = run(c.input, objdump_env);
    ASSERT_EQ(objdump.status, 0) << objdump.err;
    EXPECT_EQ(objdump.runs.find("--version"), std::string::npos);
    for (const auto* e : {&env, &dwarf_env}) {
      const Tresult r = run(c.input, *e);
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.d == objdump.d);
      if (e == &env || !c.engine_decides) {
        EXPECT_NE(r.runs.find("-drl"), std::string::npos) << r.runs;
      }
      const std::string said = r.err.substr(0, r.err.size() - objdump.err.size());
      EXPECT_EQ(r.err.substr(said.size()), objdump.err);
      if (e == &env) {
        EXPECT_EQ(said, "");
      } else if (c.engine_decides) {
        if (said.empty()) continue;
        EXPECT_EQ(said.rfind("srcmix: not using the line engine: ", 0), 0u) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
      } else {
        EXPECT_EQ(said, "srcmix: not using the line engine: " + c.why + "\n");
      }
    }
  }
}

TEST_F(EngineChoiceEndToEnd, ASettingOfAnotherValueIsSaidAndIgnored) {
  const Tresult objdump = run("prog.o", {"SRCMIX_ENGINE=objdump"});
  const Tresult r = run("prog.o", {"SRCMIX_ENGINE=lines"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "srcmix: ignoring SRCMIX_ENGINE='lines': not objdump or dwarf\n");
  EXPECT_TRUE(r.d == objdump.d);
}

// With the engine built: the .d is objdump's own for every number of jobs and the options the
// engine reproduces, from -dr parts alone; one case an input, each with its own time.
class EngineRunOfInput : public testing::TestWithParam<const char*> {};

TEST_P(EngineRunOfInput, TheListingIsOneObjdumpRunsForEveryNumberOfJobs) {
  if (!built_engine()) GTEST_SKIP() << "this build has no line engine";
  if (!on_path("gcc") || !on_path("g++") || !on_path("ar")) GTEST_SKIP() << "no toolchain";
  const std::string input = GetParam();
  Tdir dir;
  std::string c, cc;
  for (int i = 0; i < 800; ++i) {
    const std::string n = std::to_string(i);
    c += "static inline int in" + n + "(int a) { return a * " + n + " + (a >> 2); }\nint c" + n +
         "(int *p, int n) { int s = 0; for (int k = 0; k < n; ++k) s += in" + n +
         "(p[k]); return s; }\n";
    cc += "namespace w { template <class T> T t" + n + "(T a, T *p) { for (int k = 0; k < " + n +
          "; ++k) a = a * p[k] + (a >> 3); return a; } }\nlong u" + n +
          "(long a, long *p, int *q) { return w::t" + n + "(a, p) + w::t" + n + "(int(a), q); }\n";
  }
  write_file(dir.file("c.c"), c);
  write_file(dir.file("cc.cc"), cc);
  std::vector<std::vector<std::string>> steps;
  if (input != "cc.o") steps.push_back({"gcc", "-O2", "-g", "-c", "c.c"});
  if (input != "c.o") steps.push_back({"g++", "-O2", "-g", "-ffunction-sections", "-c", "cc.cc"});
  if (input == "lib.a") steps.push_back({"ar", "rc", "lib.a", "c.o", "cc.o"});
  for (const std::vector<std::string>& argv : steps) {
    ASSERT_EQ(run_program(argv, dir.path, {}).status, 0);
  }
  install_objdump_script(dir, "echo \"$*\" >> \"$d/runs\"\nexec /usr/bin/objdump \"$@\"\n");
  for (const char* options :
       {"", "-C --inlines", "-w -M intel --insn-width=4", "--no-show-raw-insn -C"}) {
    const std::string out = dir.file(input.substr(0, input.find('.')) + ".d");
    const std::string set_options = std::string("SRCMIX_OBJDUMP_OPTIONS=") + options;
    ASSERT_EQ(run_srcmix_in(dir, {input}, {set_options, "SRCMIX_ENGINE=objdump"}).status, 0);
    const std::string objdumps = read_file(out);
    for (const char* jobs : {"1", "2", "4", "8"}) {
      SCOPED_TRACE(input + " '" + options + "' " + jobs + " jobs");
      std::filesystem::remove(dir.file("bin/runs"));
      const Tchild r = run_srcmix_in(
          dir, {input}, {set_options, std::string("SRCMIX_JOBS=") + jobs, "SRCMIX_ENGINE=dwarf"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(read_file(out) == objdumps);
      const std::string runs = read_file(dir.file("bin/runs"));
      EXPECT_EQ(runs.find("-drl"), std::string::npos) << runs;
      EXPECT_NE(runs.find("-dr"), std::string::npos) << runs;
      EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, EngineRunOfInput, testing::Values("c.o", "cc.o", "lib.a"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           const std::string name = info.param;
                           return name == "c.o"    ? std::string("CObject")
                                  : name == "cc.o" ? std::string("CppObject")
                                                   : std::string("Archive");
                         });

// From an archive's third member on, bfd's choice between equal functions follows its heap: the
// plan's reading of the members tells the engine's refusal before any part starts, and objdump's
// -drl lists the archive at once, no -dr objdump beside an opening that would refuse. With one
// job the plan reads no members, and the engine's own opening refuses: the same .d either way.
TEST(EngineRun, AnArchiveTiedFromItsThirdMemberRunsObjdumpsLinesAtOnce) {
  if (!built_engine()) GTEST_SKIP() << "this build has no line engine";
  if (!on_path("gcc") || !on_path("ar")) GTEST_SKIP() << "no toolchain";
  Tdir dir;
  // g only wraps h: where both are inlined, their ranges are one, a tie.
  std::string tied;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    tied += "static inline int h" + n + "(int a) { return a * " + n + " + (a >> 3); }\n" +
            "static inline int g" + n + "(int a) { return h" + n + "(a); }\nint f" + n +
            "(int *p, int n) { int s = 0; for (int k = 0; k < n; ++k) s += g" + n +
            "(p[k]); return s; }\n";
  }
  for (const std::string name : {"one", "two", "three"}) {
    const std::string first = "int " + name + "_first(int a) { return a + 1; }\n";
    write_file(dir.file(name + ".c"), first + (name == "three" ? tied : ""));
    ASSERT_EQ(run_program({"gcc", "-O2", "-g", "-c", name + ".c"}, dir.path, {}).status, 0);
  }
  ASSERT_EQ(run_program({"ar", "rc", "lib.a", "one.o", "two.o", "three.o"}, dir.path, {}).status,
            0);
  install_objdump_script(dir, "echo \"$*\" >> \"$d/runs\"\nexec /usr/bin/objdump \"$@\"\n");
  const Tchild objdump = run_srcmix_in(dir, {"lib.a"}, {"SRCMIX_ENGINE=objdump"});
  ASSERT_EQ(objdump.status, 0) << objdump.err;
  const std::string objdumps = read_file(dir.file("lib.d"));
  for (const char* jobs : {"SRCMIX_JOBS=4", "SRCMIX_JOBS=1"}) {
    SCOPED_TRACE(jobs);
    std::filesystem::remove(dir.file("bin/runs"));
    const Tchild r = run_srcmix_in(dir, {"lib.a"}, {jobs, "SRCMIX_ENGINE=dwarf"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("srcmix: not using the line engine: ") +
                         std::string(engine_tie_refusal) + "\n" + objdump.err);
    EXPECT_TRUE(read_file(dir.file("lib.d")) == objdumps);
    const std::string runs = read_file(dir.file("bin/runs"));
    EXPECT_NE(runs.find("-drl -- lib.a"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("-dr -- lib.a") == std::string::npos, std::string(jobs) != "SRCMIX_JOBS=1")
        << runs;
    EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
  }
}

// The engine opens beside the -dr objdumps. Where its opening refuses (hostile DWARF), they are
// ended and objdump's -drl makes the listing: the same .d, status and messages as with
// SRCMIX_ENGINE=objdump, the reason said once, and what objdump says on its standard error said
// once, by the run whose listing is used, for one run and for parts.
TEST(EngineOpening, ARefusalBesideThePartsGivesObjdumpsRun) {
  const struct {
    const char* name;
    bool (*make)(const Tdir&);
    bool refused;
  } cases[] = {
      {"the join as linked", nullptr, false},
      {"a variable's abbreviation given children", flip_variable_children, true},
      {"entries nested 40,000 deep", nest_deep, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tdir dir;
    if (!build_join(dir)) GTEST_SKIP() << "no gcc, ld or objdump";
    if (c.make != nullptr) {
      ASSERT_TRUE(c.make(dir)) << "no place to change";
    }
    install_objdump_script(dir,
                           "echo \"$*\" >> \"$d/runs\"\n"
                           "case \"$1\" in --version) exec /usr/bin/objdump \"$@\" ;; esac\n"
                           "echo 'objdump: a word on its standard error' >&2\n"
                           "exec /usr/bin/objdump \"$@\"\n");
    const auto run = [&](const std::vector<std::string>& env) {
      std::filesystem::remove(dir.file("bin/runs"));
      Tspawned child(srcmix_argv({"j.o"}), dir.path, srcmix_env(dir, env));
      Tchild r = child.wait(20);
      EXPECT_TRUE(r.exited && !r.timed_out);
      r.out = read_file(dir.file("j.d"));  // the .d in place of the empty standard output
      std::filesystem::remove(dir.file("j.d"));
      EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
      return r;
    };
    for (const char* jobs : {"SRCMIX_JOBS=1", "SRCMIX_JOBS=4"}) {
      SCOPED_TRACE(jobs);
      const Tchild objdump = run({jobs, "SRCMIX_ENGINE=objdump"});
      ASSERT_EQ(objdump.status, 0) << objdump.err;
      EXPECT_EQ(objdump.err.find("srcmix: not using"), std::string::npos);
      for (const char* engine : {"SRCMIX_ENGINE=", "SRCMIX_ENGINE=dwarf"}) {
        SCOPED_TRACE(engine);
        const Tchild r = run({jobs, engine});
        EXPECT_EQ(r.status, objdump.status);
        EXPECT_TRUE(r.out == objdump.out);
        const std::string runs = read_file(dir.file("bin/runs"));
        EXPECT_EQ(runs.find("-drl") != std::string::npos, c.refused) << runs;
        const bool told = c.refused && std::string(engine) == "SRCMIX_ENGINE=dwarf";
        const std::string said = r.err.substr(0, r.err.size() - objdump.err.size());
        EXPECT_EQ(r.err.substr(said.size()), objdump.err);
        if (!told) {
          EXPECT_EQ(said, "");
        } else {
          EXPECT_TRUE(said.starts_with("srcmix: not using the line engine: ") &&
                      said.find('\n') == said.size() - 1)
              << said;
        }
      }
    }
  }
}

// A reader of the standard output that goes while the engine opens or waits for objdump ends the
// run at once, as it does without the engine: no word, the status of SIGPIPE, the objdumps
// ended and no temporary listing left.
TEST(EngineRun, AReaderThatGoesEndsTheRunAtOnce) {
  if (!built_engine()) GTEST_SKIP() << "this build has no line engine";
  const Tdir dir;
  if (!build_join(dir) || !on_path("bash")) GTEST_SKIP() << "no gcc, ld, objdump or bash";
  install_objdump_script(dir,
                         "case \"$1\" in --version) exec /usr/bin/objdump \"$@\" ;; esac\n"
                         "/usr/bin/objdump \"$@\"\n"
                         "echo $$ >> \"$d/pids\"; sleep 20; touch \"$d/finished\"\n");
  for (const char* jobs : {"SRCMIX_JOBS=1", "SRCMIX_JOBS=4"}) {
    // At once, or once the engine waits for objdump.
    for (const char* reader : {"true", "sleep 0.5"}) {
      SCOPED_TRACE(std::string(jobs) + ", " + reader);
      std::filesystem::remove(dir.file("bin/pids"));
      const Tchild c = run_program(
          {"bash", "-c", std::string("\"$0\" -o - j.o | ") + reader + "; exit ${PIPESTATUS[0]}",
           SRCMIX_BIN},
          dir.path, srcmix_env(dir, {jobs}));
      EXPECT_EQ(c.status, 128 + SIGPIPE);
      EXPECT_EQ(c.err, "");
      EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
      EXPECT_FALSE(file_exists(dir.file("bin/finished")));
      for (const std::string& pid : split_lines(read_file(dir.file("bin/pids")))) {
        if (pid.empty()) continue;
        EXPECT_TRUE(process_gone(std::stoi(pid)));
      }
    }
  }
}

// The line check's table, read with the engine's DWARF where its rows cannot differ and by the
// check itself where they could (ld -r dropped a group's code), corrects the same blocks and
// says the same as with objdump's lines.
TEST(EngineRun, TheLineCheckSaysTheSameWithTheEnginesTable) {
  if (!built_engine()) GTEST_SKIP() << "this build has no line engine";
  if (!on_path("g++") || !on_path("ld")) GTEST_SKIP() << "no toolchain";
  Tdir dir;
  write_file(dir.file("h.h"),
             "#include <algorithm>\n#include <vector>\n"
             "template <class T> T biggest(std::vector<T> v) {\n"
             "  std::sort(v.begin(), v.end());\n  return v.back();\n}\n");
  write_file(dir.file("m.cc"),
             "#include \"h.h\"\nint main(int argc, char**) {\n"
             "  std::vector<int> v{argc, 3, 1};\n  return biggest(v);\n}\n");
  const std::string twice = "inline __attribute__((noinline)) int twice(int x) { return x + x; }\n";
  write_file(dir.file("a.cc"), twice + "int a(int v) { return twice(v) + 1; }\n");
  write_file(dir.file("b.cc"), twice + "int b(int v) { return twice(v) * 3; }\n");
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"g++", "-O2", "-gdwarf-5", "-c", "m.cc"},
           {"g++", "-O0", "-g", "-c", "a.cc"},
           {"g++", "-O2", "-g", "-c", "b.cc"},
           {"ld", "-r", "m.o", "a.o", "b.o", "-o", "dropped.o"}}) {
    ASSERT_EQ(run_program(argv, dir.path, {}).status, 0);
  }
  for (const char* input : {"m.o", "dropped.o"}) {
    const std::string out = dir.file(std::string(input, std::strchr(input, '.')) + ".d");
    const Tchild objdump = run_srcmix_in(dir, {input}, {"SRCMIX_ENGINE=objdump"});
    ASSERT_EQ(objdump.status, 0) << objdump.err;
    EXPECT_NE(objdump.err.find("blocks show the line table's file"), std::string::npos);
    const std::string objdumps = read_file(out);
    for (const char* jobs : {"SRCMIX_JOBS=1", "SRCMIX_JOBS=4"}) {
      SCOPED_TRACE(std::string(input) + " " + jobs);
      const Tchild engine = run_srcmix_in(dir, {input}, {"SRCMIX_ENGINE=dwarf", jobs});
      EXPECT_EQ(engine.status, 0);
      EXPECT_EQ(engine.err, objdump.err);
      EXPECT_TRUE(read_file(out) == objdumps);
    }
  }
}

}  // namespace
