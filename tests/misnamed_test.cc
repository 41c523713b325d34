// The line check end to end: a real object's listing with the files objdump 2.40 would misname,
// fed through a stand-in objdump, so the fault shows whatever binutils the machine has.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixture_sources.h"
#include "tests/test_util.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// prog.o built with DWARF 4 tables, which every objdump reads rightly, and its real listing.
struct Misnamed : ::testing::Test {
  Tdir dir;
  std::string listing;
  void SetUp() override {
    if (!on_path("gcc") || !on_path("objdump")) GTEST_SKIP() << "no gcc or objdump";
    write_fixture_sources(dir);
    const Tchild cc =
        run_program({"gcc", "-O0", "-gdwarf-4", "-c", "prog.c", "-o", "prog.o"}, dir.path, {});
    ASSERT_EQ(cc.status, 0) << cc.err;
    listing = run_program({"objdump", "-drl", "--", "prog.o"}, dir.path, {}).out;
    ASSERT_GE(count_of(listing, "\n" + dir.file("twice.h:")), 2u) << listing;
  }
  // srcmix on prog.o with objdump printing this listing; the blocks checked against the file
  // each header names, and the listing kept.
  Tchild run(const std::string& shown, const std::vector<std::string>& env, int& renamed) {
    install_fake_objdump(dir, shown);
    const Tchild c = run_srcmix_in(dir, {"prog.o"}, env);
    EXPECT_EQ(c.status, 0) << c.err;
    std::vector<std::string> kept;
    int blocks = 0;
    check_blocks(split_lines(read_file(dir.file("prog.d"))), kept, blocks, nullptr, &renamed);
    EXPECT_EQ(kept, split_lines(shown + "\n"));
    EXPECT_GT(blocks, 0);
    return c;
  }
};

TEST_F(Misnamed, BlocksShowTheLineTablesFile) {
  const std::string h = dir.file("twice.h");
  const std::string c = dir.file("prog.c");
  const std::string misnamed = replace_all(listing, "\n" + h + ":", "\n" + c + ":");
  const size_t n = count_of(listing, "\n" + h + ":");
  const std::string notice = "srcmix: " + std::to_string(n) +
                             " blocks show the line table's file where objdump names another, "
                             "such as 'twice.h:2' for 'prog.c:2'; compile with -gdwarf-4, or "
                             "SRCMIX_LINE_CHECK=0\n";
  const struct {
    const char* name;
    std::string shown;
    std::vector<std::string> env;
    size_t renamed;
    std::string err;
  } cases[] = {
      {"objdump's own listing", listing, {}, 0, ""},
      {"the header's lines named as the including file's", misnamed, {}, n, notice},
      {"the check off", misnamed, {"SRCMIX_LINE_CHECK=0"}, 0, ""},
      {"a setting neither 0 nor 1, ignored",
       misnamed,
       {"SRCMIX_LINE_CHECK=no"},
       n,
       "srcmix: ignoring SRCMIX_LINE_CHECK='no': not 0 or 1\n" + notice},
      {"another line of the other file",
       replace_all(listing, "\n" + h + ":3\n", "\n" + c + ":4\n"),
       {},
       0,
       ""},
      // A call site is not the line of the instruction after it: the table's row is no check.
      {"a call site of the same line in another file",
       replace_all(listing, "\n" + h + ":2\n", "\n" + h + ":2\ninlined by " + c + ":2 (add)\n"),
       {},
       0,
       ""},
      {"the same file spelt otherwise",
       replace_all(listing, "\n" + c + ":", "\n" + dir.path + "/./prog.c:"),
       {},
       0,
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int renamed = 0;
    const Tchild r = run(k.shown, k.env, renamed);
    EXPECT_EQ(static_cast<size_t>(renamed), k.renamed);
    EXPECT_EQ(r.err, k.err);
  }
}

// Where the line table's file does not open, the block is left out, as for any missing source.
TEST_F(Misnamed, TheLineTablesFileMissing) {
  std::filesystem::remove(dir.file("twice.h"));
  const std::string h = dir.file("twice.h");
  int renamed = 0;
  const Tchild r =
      run(replace_all(listing, "\n" + h + ":", "\n" + dir.file("prog.c:")), {}, renamed);
  EXPECT_EQ(renamed, 0);
  EXPECT_EQ(r.err, "srcmix: 1 source file named in the listing was not found: '" + h +
                       "'; SRCMIX_PREFIX_MAP=" + dir.path + "=DIR maps it\n");
}

// Each member of an archive is checked against its own line table, so its blocks are those of
// the member alone (the back marks aside, which count over the whole listing). gcc's DWARF 5
// with a header's inline functions gives objdump 2.40 the files to misname.
TEST(MisnamedInArchive, EachMemberAsAlone) {
  if (!on_path("g++") || !on_path("objdump") || !on_path("ar")) GTEST_SKIP() << "no g++ or ar";
  Tdir dir;
  const char* const unit =
      "#include \"NAME.h\"\nint NAMEs;\n\nint NAME_add(int a, int b)\n{\n"
      "  int s = a + b;\n  NAMEs += NAME_twice(s);\n  return s;\n}\n";
  for (const std::string name : {"x", "y"}) {
    write_file(dir.file(name + ".h"), replace_all(twice_h, "twice", name + "_twice"));
    write_file(dir.file(name + ".cc"), replace_all(unit, "NAME", name));
    const Tchild cc = run_program({"g++", "-O0", "-gdwarf-5", "-c", name + ".cc"}, dir.path, {});
    ASSERT_EQ(cc.status, 0) << cc.err;
  }
  ASSERT_EQ(run_program({"ar", "rcs", "two.a", "x.o", "y.o"}, dir.path, {}).status, 0);
  const auto listing_of = [&](const std::string& input) {
    std::filesystem::remove(dir.file("out.d"));
    const Tchild c = run_srcmix_in(dir, {input}, {"SRCMIX_OUTPUT=out.d", "SRCMIX_JOBS=1"});
    EXPECT_EQ(c.status, 0) << c.err;
    return replace_all(read_file(dir.file("out.d")), "\n#; <<[ ", "\n#;   [ ");
  };
  std::string alone = "In archive two.a:\n" + listing_of("x.o");
  alone.pop_back();  // the line feed that ends the whole annotated listing
  alone += listing_of("y.o");
  EXPECT_EQ(listing_of("two.a"), alone);
  EXPECT_NE(alone.find(dir.file("x.h")), std::string::npos);
  EXPECT_NE(alone.find(dir.file("y.h")), std::string::npos);
}

}  // namespace
