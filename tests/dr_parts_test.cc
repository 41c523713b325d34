// objdump -dr in parts, with the real objdump: the parts, cut at function symbols without
// regard to bfd's lookups, join into the bytes of one objdump -dr run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "io/fd.h"
#include "proc/pool.h"
#include "run/parts.h"
#include "tests/test_util.h"

namespace {

// C functions in one .text, C++ ones of their own sections, and assembly whose functions end in
// runs of zeros that objdump shows as "...", at and across the cuts; and a C object of 11 KB of
// code, as small as -dr parts go.
struct Tdr_objects {
  Tdir dir;
  std::vector<std::string> names;
  Tdr_objects() {
    if (!on_path("gcc") || !on_path("g++") || !on_path("ar") || !on_path("objdump")) return;
    std::string c, cc, s = ".text\n";
    for (int i = 0; i < 1500; ++i) {
      const std::string n = std::to_string(i);
      c += "int c" + n + "(int *p, int n) { int s = 0; for (int k = 0; k < n; ++k) s += p[k] * " +
           n + "; return s; }\n";
      if (i < 600) {
        cc += "namespace w { template <class T> T t" + n + "(T a, T *p) { for (int k = 0; k < " +
              n + "; ++k) a = a * p[k] + (a >> 3); return a; } }\nlong u" + n +
              "(long a, long *p, int *q) { return w::t" + n + "(a, p) + w::t" + n +
              "(int(a), q); }\n";
      }
      s += ".globl a" + n + "\n.type a" + n + ",@function\na" + n + ":\n mov $" + n +
           ",%eax\n add %ebx,%eax\n imul $7,%eax,%ecx\n ret\n" +
           (i % 3 == 0 ? " .zero " + std::to_string(16 + i % 40) + "\n" : "") +
           (i % 7 == 0 ? " .byte 1\n .zero 20\n" : "");
    }
    write_file(dir.file("c.c"), c);
    write_file(dir.file("small.c"), c.substr(0, c.find("int c150(")));
    write_file(dir.file("cc.cc"), cc);
    write_file(dir.file("s.s"), s);
    const std::vector<std::vector<std::string>> builds = {
        {"gcc", "-O0", "-g", "-c", "c.c", "-o", "c.o"},
        {"g++", "-O2", "-g", "-ffunction-sections", "-c", "cc.cc", "-o", "cc.o"},
        {"gcc", "-c", "s.s", "-o", "s.o"},
        {"gcc", "-O0", "-g", "-c", "small.c", "-o", "small.o"},
        {"ar", "rc", "lib.a", "c.o", "cc.o", "s.o"},
    };
    for (const auto& argv : builds) {
      if (run_program(argv, dir.path, {}).status != 0) return;
    }
    names = {"c.o", "cc.o", "s.o", "lib.a", "small.o"};
  }
};

const Tdr_objects& dr_objects() {
  static const Tdr_objects made;
  return made;
}

// The listing of input from objdump -dr in the parts of a plan for this many jobs.
std::string listing_in_parts(const Tdir& tmp, const std::string& input, unsigned jobs,
                             const std::vector<std::string>& options, size_t& parts) {
  const Tfd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  Tplan plan = plan_parts(read_layout(fd.get(), jobs, std::nullopt, Tline_lookups::none), input,
                          options, nullptr, Tline_lookups::none);
  parts = plan.parts.size();
  for (const Tpart& p : plan.parts) {
    EXPECT_TRUE(p.words.front() == "-a" || p.words.front() == "-dr") << p.words.front();
  }
  Tpool_setup setup{"objdump", input, tmp.path};
  setup.options = options;
  setup.lines = false;
  setup.most_at_once = plan.most_at_once;
  setup.members = &plan.members;
  setup.archive_fd = plan.archive.get();
  Tpool disassembly(setup, plan.parts);
  std::string text;
  char buf[65536];
  for (ssize_t got;
       (got = disassembly.read_at(buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<size_t>(got));
  }
  EXPECT_EQ(disassembly.finish(), Tpool::Toutcome::complete);
  EXPECT_TRUE(disassembly.remove_listings().empty());
  return text;
}

TEST(DrParts, JoinIntoOneObjdumpRunsListing) {
  if (dr_objects().names.empty()) GTEST_SKIP() << "no toolchain";
  const Tdir& dir = dr_objects().dir;
  const std::vector<std::vector<std::string>> option_sets = {{}, {"-C", "--inlines"}};
  for (const std::string& name : dr_objects().names) {
    unsigned in_parts = 0;  // job counts whose plan had parts
    for (const auto& options : option_sets) {
      std::vector<std::string> argv{"objdump", "-dr"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), {"--", dir.file(name)});
      const Tchild whole = run_program(argv, dir.path, {});
      ASSERT_EQ(whole.status, 0) << whole.err;
      if (name == "s.o") {
        EXPECT_NE(whole.out.find("\t...\n"), std::string::npos);
      }
      for (const unsigned jobs : {2u, 3u, 8u, 15u}) {
        SCOPED_TRACE(name + " " + std::to_string(options.size()) + " options, " +
                     std::to_string(jobs) + " jobs");
        Tdir tmp;
        size_t parts = 0;
        const std::string joined = listing_in_parts(tmp, dir.file(name), jobs, options, parts);
        in_parts += parts >= 2 ? 1 : 0;
        EXPECT_TRUE(joined == whole.out) << joined.size() << " bytes against " << whole.out.size();
        EXPECT_TRUE(leftovers(tmp.path).empty());
      }
    }
    EXPECT_GE(in_parts, 6u) << name;
  }
}

// objdump -dr reads neither the DWARF nor its relocations: where memory holds one objdump that
// reads them all, it holds several that do not.
TEST(DrParts, MoreFitIntoMemoryThanWithTheirDwarf) {
  if (dr_objects().names.empty() || !on_path("objcopy")) GTEST_SKIP() << "no toolchain";
  const Tdir& dir = dr_objects().dir;
  Tdir tmp;
  write_file(tmp.file("dwarf.bin"), std::string(size_t{24} << 20, 'd'));
  const std::string object = tmp.file("c.o");
  ASSERT_EQ(run_program({"objcopy", "--add-section", ".debug_pad=" + tmp.file("dwarf.bin"),
                         dir.file("c.o"), object},
                        tmp.path, {})
                .status,
            0);
  const Tfd fd(::open(object.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  // Room for two objdumps holding the whole object, at three times its size and 32 MiB each.
  const uint64_t memory = 2 * (3 * static_cast<uint64_t>(st.st_size) + (uint64_t{32} << 20));
  EXPECT_EQ(read_layout(fd.get(), 15, memory, Tline_lookups::objdump).most_at_once, 1u);
  EXPECT_GE(read_layout(fd.get(), 15, memory, Tline_lookups::none).most_at_once, 3u);
}

}  // namespace
