// Shards of objects compiled here, with a seam at every function, against one objdump run.
#include "proc/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/object_dwarf.h"
#include "shard/elf.h"
#include "shard/hazards.h"
#include "shard/plan.h"
#include "tests/test_util.h"

namespace {

// Inlining, a cold part in .text.unlikely, a static function, main in .text.startup, a
// function of plain assembly without line information, and a dozen functions of some size, so
// that parts pay for their warm-ups.
const std::string prog_c =
    std::string() +
    "__attribute__((cold, noinline)) int slow(int x) { return x * 31 + 7; }\n"
    "static inline int twice(int x) { return x + x; }\n"
    "int total;\n"
    "int add(int a, int b) {\n"
    "  int s = twice(a) + b;\n"
    "  if (__builtin_expect(s > 100000, 0)) s = slow(s) + slow(b);\n"
    "  total += s;\n"
    "  return s;\n"
    "}\n"
    "__asm__(\".text\\n.globl raw\\n.type raw,@function\\nraw: nop\\n nop\\n ret\\n.size "
    "raw,.-raw\");\n"
    "static int scale(int x) { for (int i = 0; i < x; ++i) total ^= i * x; return total; }\n"
    "int use(int x) { return scale(x) + add(x, 2); }\n"
    "int main(int argc, char** argv) { (void)argv; return use(argc) & 1; }\n" +
    [] {
      std::string more;
      for (int i = 0; i < 12; ++i) {
        more += "int g" + std::to_string(i) + "(int x) {\n";
        for (int k = 0; k < 12; ++k) {
          // With i = 3 and k = 2 this gives "if (x > 17) total ^= twice(x * 5) + add(x, 2);". The
          // threshold varies with i and the factor with k, so no two of the 144 statements are
          // alike.
          more += "  if (x > " + std::to_string(k * 7 + i) + ") total ^= twice(x * " +
                  std::to_string(k + 3) + ") + add(x, " + std::to_string(k) + ");\n";
        }
        more += "  return total;\n}\n";
      }
      return more;
    }();

// Six element types each instantiate sum, sorted and what std::sort needs, which gives the object
// template code besides its plain functions.
const char* const templates_cc =
    "#include <vector>\n"
    "#include <algorithm>\n"
    "template <class T> T sum(const std::vector<T>& v) { T s{}; for (T x : v) s += x; return s; }\n"
    "template <class T> void sorted(std::vector<T>& v) { std::sort(v.begin(), v.end()); }\n"
    "int ints(std::vector<int>& v) { sorted(v); return sum(v); }\n"
    "double doubles(std::vector<double>& v) { sorted(v); return sum(v); }\n"
    "long longs(std::vector<long>& v) { sorted(v); return sum(v); }\n"
    "short shorts(std::vector<short>& v) { sorted(v); return sum(v); }\n"
    "float floats(std::vector<float>& v) { sorted(v); return sum(v); }\n"
    "unsigned unsigneds(std::vector<unsigned>& v) { sorted(v); return sum(v); }\n";

// One row of the table: its commands run in order, and object, a name inside the directory, is
// what they leave to be listed.
struct Tbuild {
  const char* name;
  std::vector<std::vector<std::string>> commands;  // "@" stands for the directory
  const char* object;
  bool shards_expected;  // with 16 jobs; false where one run is as good
};

// Rows with several commands depend on their order: ld -r joins the a.o and b.o made just before
// it, and strip rewrites x in place.
const std::vector<Tbuild> builds = {
    {"gcc -O0 -g", {{"gcc", "-O0", "-g", "-c", "@/prog.c", "-o", "@/x.o"}}, "x.o", true},
    {"gcc -O2 -g", {{"gcc", "-O2", "-g", "-c", "@/prog.c", "-o", "@/x.o"}}, "x.o", true},
    {"clang -O2 -g", {{"clang", "-O2", "-g", "-c", "@/prog.c", "-o", "@/x.o"}}, "x.o", true},
    {"g++ -O2 -g, templates", {{"g++", "-O2", "-g", "-c", "@/t.cc", "-o", "@/x.o"}}, "x.o", true},
    {"gcc -O2 -g -ffunction-sections",
     {{"gcc", "-O2", "-g", "-ffunction-sections", "-c", "@/prog.c", "-o", "@/x.o"}},
     "x.o",
     true},
    {"ld -r of two objects",
     {{"gcc", "-O2", "-g", "-c", "@/prog.c", "-o", "@/a.o"},
      {"g++", "-O2", "-g", "-c", "@/t.cc", "-o", "@/b.o"},
      {"ld", "-r", "-o", "@/x.o", "@/a.o", "@/b.o"}},
     "x.o",
     true},
    {"executable", {{"gcc", "-O2", "-g", "@/prog.c", "-o", "@/x"}}, "x", true},
    {"shared object",
     {{"gcc", "-O2", "-g", "-fPIC", "-shared", "@/prog.c", "-o", "@/x.so"}},
     "x.so",
     true},
    {"without -g", {{"gcc", "-O2", "-c", "@/prog.c", "-o", "@/x.o"}}, "x.o", true},
    {"stripped executable: no symbols to cut at",
     {{"gcc", "-O2", "-g", "@/prog.c", "-o", "@/x"}, {"strip", "@/x"}},
     "x",
     false},
};

// Reads the stream to its end. On a pool's listing this also drives the pool, since read_at
// launches the parts still waiting as others end.
std::string all_bytes(Tbytes& bytes) {
  Tinput in(bytes, 4096);
  std::string text;
  for (;;) {
    size_t n = 0;
    const char* p = in.peek(n);
    // A peek that yields no bytes marks the end; consume below is what moves the stream on to
    // fresh bytes.
    if (n == 0) break;
    text.append(p, n);
    in.consume(n);
  }
  return text;
}

// Builds one row in dir; false (with the reason traced) when a compiler is missing.
bool build(const Tdir& dir, const Tbuild& b) {
  // Later commands use the files of earlier ones, so the first that cannot run ends the row. A
  // missing tool only skips it, while a command that fails is a test failure too.
  for (const auto& command : b.commands) {
    if (!on_path(command[0])) return false;
    std::vector<std::string> argv;
    for (const std::string& word : command) argv.push_back(replace_all(word, "@", dir.path));
    const Tchild c = run_program(argv, dir.path, {});
    EXPECT_EQ(c.status, 0) << c.err;
    if (c.status != 0) return false;
  }
  return true;
}

TEST(Disassembly, ShardsGiveTheListingOfOneRun) {
  for (const Tbuild& b : builds) {
    SCOPED_TRACE(b.name);
    Tdir dir;
    write_file(dir.file("prog.c"), prog_c);
    write_file(dir.file("t.cc"), templates_cc);
    if (!build(dir, b)) continue;
    const std::string object = dir.file(b.object);
    const std::string one_run = run_program({"objdump", "-drl", "--", object}, dir.path, {}).out;
    const std::optional<Telf> elf = read_elf(object.c_str());
    // ASSERT leaves the whole test here, because elf is dereferenced below.
    ASSERT_TRUE(elf);
    // What open returns lives only until the end of this statement, so the hazards must not keep
    // the pointer.
    const Thazards hazards = find_hazards(*elf, Tobject_dwarf::open(object).get());
    for (unsigned jobs : {2u, 3u, 8u, 16u}) {
      SCOPED_TRACE(jobs);
      const std::vector<Tshard> plan = plan_shards(*elf, hazards, jobs, 1);
      // Only the widest plan is held to the table; fewer jobs may give shards or none.
      if (jobs == 16) {
        EXPECT_EQ(plan.size() > 1, b.shards_expected);
      }
      // An empty list of parts would make Tpool run the whole object, comparing one run with
      // another.
      if (plan.empty()) continue;
      std::vector<Tpart> parts;
      for (const Tshard& s : plan) parts.push_back({objdump_words(s, object), s.cut, std::nullopt});
      // All at once, and two at a time as a pool that starts the next as one ends.
      for (unsigned at_once : {jobs, 2u}) {
        SCOPED_TRACE(at_once);
        // The setup names no jobserver, so at_once alone bounds the pool. The parts are copied in,
        // which leaves them usable for the second round.
        Tpool d({"objdump", object, dir.path, at_once}, parts);
        const std::string joined = all_bytes(d.listing());
        // A part that fails or writes to standard error, or a seam that does not hold, would give
        // run_once instead.
        EXPECT_EQ(d.finish(), Tpool::Toutcome::complete);
        // Compared as a bool so that a mismatch prints two sizes and not two whole listings.
        EXPECT_TRUE(joined == one_run) << joined.size() << " bytes against " << one_run.size();
        EXPECT_TRUE(d.remove_listings().empty());
      }
    }
  }
}

}  // namespace

// One run whose standard error is held says nothing of it until that is passed on, however
// long it ran before.
TEST(Disassembly, AHeldStandardErrorIsSaidOnlyWhenPassedOn) {
  Tdir dir;
  install_objdump_script(dir, "echo 'objdump: a warning' >&2\necho listed\n");
  for (const bool passed : {false, true}) {
    SCOPED_TRACE(passed);
    // The program's name holds a '/', so PATH is not searched, and x.o need not exist because the
    // script never opens it.
    Tpool_setup setup{dir.file("bin/objdump"), "x.o", dir.path};
    setup.hold_errors = true;
    // Capture has to begin before the pool is made: its constructor already starts the script.
    testing::internal::CaptureStderr();
    // With no parts this is one whole run, for which output on standard error does not give up the
    // listing, so finish still returns complete.
    Tpool d(std::move(setup), {});
    EXPECT_EQ(all_bytes(d.listing()), "listed\n");
    EXPECT_EQ(d.finish(), Tpool::Toutcome::complete);
    if (passed) d.pass_errors();
    // Fetching the text also ends the capture, which lets the next round begin its own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), passed ? "objdump: a warning\n" : "");
    EXPECT_TRUE(d.remove_listings().empty());
  }
}
