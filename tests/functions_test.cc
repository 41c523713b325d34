// One function at a time end to end, with the real objdump: the listing is objdump's for that
// function, with its blocks, for any job count; a name that matches nothing is told.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Compiles a small C or C++ source into prog.o and checks what srcmix writes when asked for single
// functions with --function. Tbuilt makes the object in its own directory, objdump_of collects the
// listings objdump gives for the same functions, and expect_functions runs srcmix and compares,
// using listing_of to strip the source blocks first. A test must look at ok before using the
// object. The last test covers the failing path, where a name has no match.
const char* const c_source =
    "static int table[64];\n"
    "int sum(const int* p, int n)\n{\n  int s = 0;\n  for (int i = 0; i < n; ++i)\n"
    "    s += p[i] * table[i & 63];\n  return s;\n}\n"
    "int twice(int x)\n{\n  return sum(&x, 1) * 2;\n}\n";

// Two overloads of f share a plain name, so only the parameter list, or the mangled name, tells
// them apart; a listing that also held the long one would differ from the expected text.
const char* const cpp_source =
    "#include <vector>\nnamespace ns {\n"
    "template <class T> T total(const std::vector<T>& v)\n{\n  T s{};\n  for (const T& x : v)\n"
    "    s += x;\n  return s;\n}\n"
    "int f(const std::vector<int>& v) { return total(v) + 1; }\n"
    "long f(const std::vector<long>& v) { return total(v) + 2; }\n}\n";

struct Tbuilt {
  Tdir dir;
  bool ok = false;
  Tbuilt(const char* compiler, const char* name, const char* source) {
    if (!on_path(compiler) || !on_path("objdump")) return;
    write_file(dir.file(name), source);
    ok = run_program({compiler, "-O2", "-g", "-c", name, "-o", "prog.o"}, dir.path, {}).status == 0;
    // srcmix reports a source newer than its object on stderr, and expect_functions wants no
    // output at all.
    set_changed(dir.file("prog.o"), std::time(nullptr));  // not older than the system's headers
  }
};

// The listing lines of an annotated listing, its blocks checked against their sources.
std::vector<std::string> listing_of(const std::string& annotated, int& blocks) {
  std::vector<std::string> listing;
  blocks = 0;
  check_blocks(split_lines(annotated), listing, blocks);
  return listing;
}

// objdump's own listing of each function, one run after another.
std::string objdump_of(const Tbuilt& b, const std::vector<std::string>& names, bool demangle) {
  std::string text;
  // The texts are joined in the order of names, each with the heading objdump prints per run, so
  // two functions give two headings.
  for (const std::string& name : names) {
    std::vector<std::string> argv{"objdump", "-drl"};
    if (demangle) argv.emplace_back("-C");
    argv.insert(argv.end(), {"--disassemble=" + name, "--", "prog.o"});
    const Tchild c = run_program(argv, b.dir.path, {});
    EXPECT_EQ(c.status, 0) << c.err;
    text += c.out;
  }
  return text;
}

void expect_functions(const Tbuilt& b, const std::vector<std::string>& asked,
                      const std::vector<std::string>& as_objdump, bool demangle) {
  // The added line feed matches the one that ends a whole annotated listing.
  const std::vector<std::string> expected = split_lines(objdump_of(b, as_objdump, demangle) + "\n");
  // For a name it doesn't find, objdump prints little more than a heading, so a short text here
  // means there is nothing worth comparing.
  ASSERT_GT(expected.size(), 10u);
  std::string first;
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> args{"-j", jobs, "-o", "f.lst"};
    if (demangle) args.emplace_back("-C");
    for (const std::string& a : asked) args.insert(args.end(), {"--function", a});
    args.emplace_back("prog.o");
    const Tchild c = run_srcmix_in(b.dir, args);
    ASSERT_TRUE(c.exited);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out + c.err, "");
    const std::string annotated = read_file(b.dir.file("f.lst"));
    int blocks = 0;
    EXPECT_TRUE(listing_of(annotated, blocks) == expected) << annotated;
    EXPECT_GT(blocks, 0);
    if (first.empty()) first = annotated;
    // The first pass only compares the text with itself; the second holds the output of four jobs
    // to that of one, source blocks included.
    EXPECT_EQ(annotated, first);
  }
  EXPECT_TRUE(dir_entries(b.dir.file("tmp")).empty());
}

TEST(Functions, AFunctionOfACObject) {
  const Tbuilt b("gcc", "prog.c", c_source);
  if (!b.ok) GTEST_SKIP() << "no gcc or objdump";
  expect_functions(b, {"sum"}, {"sum"}, false);
  // The source defines sum before twice, so this shows that the listing follows the order asked.
  expect_functions(b, {"twice", "sum"}, {"twice", "sum"}, false);
}

// A demangled name or a mangled one, with -C or without: objdump is given the form it compares.
TEST(Functions, FunctionsOfACppObjectByEitherName) {
  const Tbuilt b("g++", "prog.cc", cpp_source);
  if (!b.ok) GTEST_SKIP() << "no g++ or objdump";
  const std::string f_int = "_ZN2ns1fERKSt6vectorIiSaIiEE";
  const std::string f_int_shown = "ns::f(std::vector<int, std::allocator<int> > const&)";
  expect_functions(b, {f_int}, {f_int}, false);
  expect_functions(b, {f_int_shown}, {f_int}, false);
  expect_functions(b, {f_int}, {f_int_shown}, true);
  expect_functions(b, {f_int_shown}, {f_int_shown}, true);
}

TEST(Functions, ANameThatMatchesNothingIsTold) {
  const Tbuilt b("gcc", "prog.c", c_source);
  if (!b.ok) GTEST_SKIP() << "no gcc or objdump";
  write_file(b.dir.file("prog.d"), "old");
  // One good name doesn't save the run: with 'sun' unmatched it exits with 1 and prog.d still
  // holds "old".
  const Tchild c = run_srcmix_in(b.dir, {"--function", "sun", "--function", "twice", "prog.o"});
  ASSERT_TRUE(c.exited);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "srcmix: no function 'sun' in 'prog.o'; the closest: 'sum', 'twice'\n");
  EXPECT_EQ(read_file(b.dir.file("prog.d")), "old");
  EXPECT_TRUE(dir_entries(b.dir.file("tmp")).empty());
}

}  // namespace
