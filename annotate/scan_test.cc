// Listing scan: which lines are references, and what the tables hold afterwards.
#include "annotate/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "io/line_reader.h"
#include "tests/test_util.h"

namespace {

// Scans a listing in which "@" stands for a private directory holding a.c and b.c.
struct ScanTest : ::testing::Test {
  Tdir dir;
  Ttables t;
  std::string diagnostics;

  void SetUp() override {
    write_file(dir.file("a.c"), "int a;\n");
    write_file(dir.file("b.c"), "int b;\n");
  }
  void scan(const std::string& listing) {
    auto f = input_of(replace_all(listing, "@", dir.path));
    std::vector<char> buf(line_limit + 1);
    diagnostics = capture_stderr([&] { scan_listing(t, f.get(), buf.data()); });
    EXPECT_TRUE(f->eof());
  }
  // Scans into tables of the test's own, for a style of its own.
  void scan_into(Ttables& tables, const std::string& listing) const {
    auto f = input_of(replace_all(listing, "@", dir.path));
    std::vector<char> buf(line_limit + 1);
    scan_listing(tables, f.get(), buf.data());
  }
  std::string at(const std::string& text) const { return replace_all(text, "@", dir.path); }
  // The references recorded: listing line, file, source line and back mark of each.
  void expect_refs(const std::vector<Tref>& expected) const {
    ASSERT_EQ(t.n_refs(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.refs[i].lst_line, expected[i].lst_line);
      EXPECT_EQ(t.refs[i].file_id, expected[i].file_id);
      EXPECT_EQ(t.refs[i].src_line, expected[i].src_line);
      EXPECT_EQ(t.refs[i].back, expected[i].back);
    }
  }
};

TEST_F(ScanTest, PassesOverEveryShapeThatIsNoReference) {
  write_file(dir.file("x.o"), "object");
  scan(
      "\n"
      "@/x.o:     file format elf64-x86-64\n"
      " @/a.c:1\n"
      "\t@/a.c:1\n"
      "@/a.c 1\n"
      "0000000000001139 <main>:\n"
      "main():\n"
      "Disassembly of section .text:\n"
      "\xc3\xa9@/missing.c:4\n"
      "   0:\t55                   \tpush   %rbp\n");
  EXPECT_EQ(t.n_files(), 0u);
  EXPECT_EQ(t.n_refs(), 0u);
  EXPECT_EQ(diagnostics, "");
}

TEST_F(ScanTest, RecordsReferencesWithTheirListingLines) {
  scan("main():\n@/a.c:12\n   0:\tnop\n@/b.c: 7 (discriminator 3)\n@/a.c:3\n");
  ASSERT_EQ(t.n_files(), 2u);
  EXPECT_EQ(t.files[0].name, at("@/a.c"));
  EXPECT_EQ(t.files[1].name, at("@/b.c"));
  expect_refs({{2, 1, 12, false}, {4, 2, 7, true}, {5, 1, 3, true}});
  EXPECT_EQ(t.files[0].first_src_line, 3u);
  EXPECT_EQ(t.files[1].first_src_line, 7u);
  EXPECT_EQ(t.files[0].fi->stream().tell(), 0);  // the scan never reads a source
}

TEST_F(ScanTest, BackIsGlobalAndEqualLinesGoBack) {
  scan("@/a.c:10\n@/a.c:20\n@/b.c:5\n@/b.c:21\n@/b.c:21\n@/a.c:30\n@/a.c:12\n@/a.c:18\n");
  std::vector<bool> back;
  for (const Tref& r : t.refs) back.push_back(r.back);
  EXPECT_EQ(back, (std::vector<bool>{false, false, true, false, true, false, true, true}));
  EXPECT_EQ(t.files[0].first_src_line, 10u);
  EXPECT_EQ(t.files[1].first_src_line, 5u);
}

TEST_F(ScanTest, SmallestLineOfAFile) {
  scan("@/a.c:30\n@/a.c:12\n@/a.c:18\n");
  EXPECT_EQ(t.files[0].first_src_line, 12u);
}

TEST_F(ScanTest, LineZeroCountsAsLineOneForTheMinimum) {
  scan("@/a.c:5\n@/a.c:0\n@/a.c:30\n@/b.c:0\n");
  EXPECT_EQ(t.files[0].first_src_line, 1u);
  EXPECT_EQ(t.files[1].first_src_line, 1u);
  EXPECT_TRUE(t.refs[1].back);
  EXPECT_EQ(t.refs[1].src_line, 0u);
}

TEST_F(ScanTest, SplitsAtTheLastColon) {
  std::filesystem::create_directories(dir.file("C:"));
  write_file(dir.file("C:/x.c"), "x\n");
  scan("@/C:/x.c:12\n");
  ASSERT_EQ(t.n_files(), 1u);
  EXPECT_EQ(t.files[0].name, at("@/C:/x.c"));
  EXPECT_EQ(t.refs[0].src_line, 12u);
}

TEST_F(ScanTest, UnreadableNumbersAreReportedAndTheFileStays) {
  scan("@/a.c:\n@/a.c:abc\n@/b.c:-\n");
  EXPECT_EQ(t.n_refs(), 0u);
  EXPECT_EQ(t.n_files(), 2u);
  EXPECT_EQ(t.files[0].first_src_line, 0u);
  const char* format =
      "%03u: 'get line number': invalid format: expected a decimal line number "
      "after the last colon: \"%s\"\n";
  std::string expected;
  const char* lines[] = {"@/a.c:", "@/a.c:abc", "@/b.c:-"};
  for (unsigned i = 0; i < 3; ++i) {
    char line[512];
    std::snprintf(line, sizeof line, format, i + 1, at(lines[i]).c_str());
    expected += line;
  }
  EXPECT_EQ(diagnostics, expected);
}

TEST_F(ScanTest, TwoTextsForOneFileAreTwoEntries) {
  scan("@/a.c:1\n@/./a.c:2\n@//a.c:3\n@/a.c:4\n");
  EXPECT_EQ(t.n_files(), 3u);
  EXPECT_EQ(t.refs[3].file_id, 1);
  EXPECT_NE(t.files[0].fi, t.files[1].fi);
}

// Only what may name a source counts as missing: no label, nor the names compilers give code of
// no file, which objdump prints after the compile directory.
TEST_F(ScanTest, OnlySourceLikePathsCountAsMissing) {
  scan("@/gone.c:3\n@/<artificial>:12\n<built-in>:1\nmain:3\ngone.h:2\n@/gone.c:4\n");
  EXPECT_EQ(t.missing.count, 2u);
  EXPECT_EQ(t.missing.names, (std::vector<std::string>{at("@/gone.c"), "gone.h"}));
  EXPECT_EQ(t.n_refs(), 0u);
}

TEST_F(ScanTest, LooksOnlyAtTheFirstLimitCharacters) {
  // The colon past the limit is dropped with the rest of the line.
  scan("@/a.c:1" + std::string(line_limit, ' ') + ":9\n");
  ASSERT_EQ(t.n_refs(), 1u);
  EXPECT_EQ(t.refs[0].src_line, 1u);
}

// With --inlines each call site of inlined code is a reference too, in order with the others.
TEST_F(ScanTest, InlinedByLinesReferToTheirCallSites) {
  write_file(dir.file("we ir:d (x).c"), "w\n");
  scan(
      "f():\n@/a.c:5\ninlined by @/b.c:12 (_Z1gv)\n"
      "inlined by @/we ir:d (x).c:7 (ns::f(int (*)(int)) const)\n"
      "inlined by @/missing.c:3 (h)\ninlined by @/a.c:2 (ns::{lambda()#1}::operator()() const)\n"
      "inlined by @/b.c (g)\ninlined by @/none.c:4\n");
  ASSERT_EQ(t.n_files(), 3u);
  EXPECT_EQ(t.files[2].name, at("@/we ir:d (x).c"));
  expect_refs({{2, 1, 5, false}, {3, 2, 12, false}, {4, 3, 7, true}, {6, 1, 2, true}});
  EXPECT_EQ(t.files[0].first_src_line, 2u);
  // The missing source is the call site's path, never the line's text.
  EXPECT_EQ(t.missing.count, 1u);
  EXPECT_EQ(t.missing.names, std::vector<std::string>{at("@/missing.c")});
  EXPECT_EQ(diagnostics, "");
}

// For compact blocks, a function symbol's line marks the next reference, however many lines
// and unopened paths lie between them; objdump's function lines and section titles do not.
TEST_F(ScanTest, TheReferenceAfterAFunctionSymbolIsMarked) {
  t.style.compact = true;
  scan(
      "0000000000000000 <main>:\n@/a.c:1\nmain():\n@/a.c:2\nns::f(int) const:\n@/a.c:3\n"
      "@/a.c:4\nDisassembly of section .text.x:\n\n0000000000000010 <ns::g()>:\n@/a.c:5\n"
      "_Z1gv():\n   0:\tnop\n0000000000000020 <h>:\n@/missing.c:9\n@/a.c:6\n"
      "inlined by @/a.c:7 (g)\nh():\ninlined by @/b.c:8 (g)\n");
  std::vector<bool> after;
  for (const Tref& r : t.refs) after.push_back(r.after_function);
  EXPECT_EQ(after, (std::vector<bool>{true, false, false, false, true, true, false, false}));
}

// In compact mode a call site named again since the last place line gets no block, a function
// line between them or not; a place line or a function symbol's line lets it have one again.
TEST_F(ScanTest, ARepeatedCallSiteTakesNoCompactBlock) {
  const char* listing =
      "0000000000000000 <f>:\n@/a.c:1\ninlined by @/a.c:7 (g)\ninlined by @/b.c:8 (h)\n"
      "   0:\tnop\ninlined by @/a.c:7 (g)\nh():\n   1:\tnop\ninlined by @/b.c:8 (h)\n"
      "inlined by @/a.c:6 (g)\n@/a.c:2\ninlined by @/a.c:7 (g)\n"
      "0000000000000010 <k>:\ninlined by @/a.c:7 (g)\n";
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    Ttables fresh;
    fresh.style.compact = compact;
    scan_into(fresh, listing);
    std::vector<uint64_t> lines;
    for (const Tref& r : fresh.refs) lines.push_back(r.lst_line);
    const std::vector<uint64_t> expected =
        compact ? std::vector<uint64_t>{2, 3, 4, 10, 11, 12, 14}
                : std::vector<uint64_t>{2, 3, 4, 6, 9, 10, 11, 12, 14};
    EXPECT_EQ(lines, expected);
  }
}

// The back mark within functions marks a line below one of the same file since the last
// function symbol's line, and a line named again is none; by default, a line not above every
// line before.
TEST_F(ScanTest, TheBackMarkWithinAFunction) {
  const char* listing =
      "0000000000000000 <f>:\n@/a.c:5\n@/b.c:2\n@/a.c:6\n@/a.c:3\n"
      "0000000000000010 <g>:\n@/a.c:4\n@/b.c:1\n@/a.c:4\n@/a.c:2\n";
  for (const bool in_function : {false, true}) {
    SCOPED_TRACE(in_function);
    Ttables fresh;
    fresh.style.back_in_function = in_function;
    scan_into(fresh, listing);
    std::vector<bool> back;
    for (const Tref& r : fresh.refs) back.push_back(r.back);
    const std::vector<bool> expected =
        in_function ? std::vector<bool>{false, false, false, true, false, false, false, true}
                    : std::vector<bool>{false, true, false, true, true, true, true, true};
    EXPECT_EQ(back, expected);
  }
}

// Sources newer than the object: one notice line, naming the one file or the count and the
// first; verbose names each after it.
TEST_F(ScanTest, NewerSourcesGetOneLine) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    Ttables fresh;
    fresh.object_changed = timespec{written_at - 100, 0};
    fresh.object_name = "prog.o";
    fresh.verbose = verbose;
    std::string notices;
    auto f = input_of(at("@/a.c:1\n@/b.c:1\n@/a.c:1\n"));
    std::vector<char> buf(line_limit + 1);
    scan_listing(fresh, f.get(), buf.data(), &notices);
    EXPECT_EQ(notices,
              "srcmix: 2 source files are newer than 'prog.o', such as '" + at("@/a.c") +
                  "'; their lines may not match the code\n" +
                  (verbose ? "srcmix:   '" + at("@/a.c") + "'\nsrcmix:   '" + at("@/b.c") + "'\n"
                           : std::string()));
  }
}

TEST(ReadLineNumber, ReadsAsTheUnsignedConversionDoes) {
  const struct {
    const char* text;
    bool ok;
    uint32_t n;
  } cases[] = {
      {"12", true, 12},
      {" 12", true, 12},
      {"12 (discriminator 3)", true, 12},
      {"\t+7x", true, 7},
      {"4294967295", true, 4294967295u},
      {"4294967296", true, 0},
      {"99999999999", true, 1215752191u},
      {"-5", true, 4294967291u},
      {"999999999999999999999999", true, 4294967295u},
      {"", false, 0},
      {" ", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {"- 5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t n = 0;
    EXPECT_EQ(read_line_number(c.text, n), c.ok);
    if (c.ok) {
      EXPECT_EQ(n, c.n);
    }
  }
}

}  // namespace
