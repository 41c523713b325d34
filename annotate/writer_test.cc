// Annotated listing writer: exact output for small listings and sources, run through all passes.
#include "annotate/writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "annotate/line_index.h"
#include "annotate/passes.h"
#include "annotate/scan.h"
#include "io/line_reader.h"
#include "tests/test_util.h"

namespace {

// The three passes over a listing in which "@" stands for a directory holding the sources.
struct WriterTest : ::testing::Test {
  Tdir dir;
  std::string diagnostics;
  std::string thrown;

  void source(const std::string& name, const std::string& bytes) {
    write_file(dir.file(name), bytes);
  }
  std::string annotate(const std::string& listing, const Tblock_style& style = {}) {
    Tannotated result = annotate_listing(replace_all(listing, "@", dir.path), nullptr, style);
    diagnostics = result.err;
    thrown = result.thrown;
    return replace_all(result.out, dir.path, "@");
  }
};

std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "L" + std::to_string(i) + "\n";
  return text;
}

// The window part of a block: the lines between the header's separator and the last one.
TEST_F(WriterTest, WindowsAtTheTopOfTheFile) {
  source("s.c", numbered_lines(9));
  const struct {
    unsigned line;
    std::string window;
  } cases[] = {
      {1, "#; ===\n#;  0; L1\n#; ===\n#; +1; L2\n#; +2; L3\n#; +3; L4\n"},
      {2, "#; -1; L1\n#; ===\n#;  0; L2\n#; ===\n#; +1; L3\n#; +2; L4\n#; +3; L5\n"},
      {3, "#; -2; L1\n#; -1; L2\n#; ===\n#;  0; L3\n#; ===\n#; +1; L4\n#; +2; L5\n#; +3; L6\n"},
      {4,
       "#; -3; L1\n#; -2; L2\n#; -1; L3\n#; ===\n#;  0; L4\n#; ===\n#; +1; L5\n#; +2; L6\n"
       "#; +3; L7\n"},
      {5,
       "#; -3; L2\n#; -2; L3\n#; -1; L4\n#; ===\n#;  0; L5\n#; ===\n#; +1; L6\n#; +2; L7\n"
       "#; +3; L8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string ref = "@/s.c:" + std::to_string(c.line);
    const std::string header = "#;   [ 0000" + std::to_string(c.line) + " ] (\"@/s.c\")\n";
    EXPECT_EQ(annotate(ref + "\n"), ref + "\n#; \n" + header + "#; \n" + c.window + "#; \n\n");
  }
}

// Other context, labelled by distance as the default is, cut by both ends of the file.
TEST_F(WriterTest, ContextOnEitherSideAtTheStartAndTheEnd) {
  source("s.c", numbered_lines(12));
  const struct {
    uint32_t context, line;
    std::string window;
  } cases[] = {
      {0, 1, "#; ===\n#;  0; L1\n#; ===\n"},
      {0, 12, "#; ===\n#;  0; L12\n#; ===\n"},
      {1, 1, "#; ===\n#;  0; L1\n#; ===\n#; +1; L2\n"},
      {1, 12, "#; -1; L11\n#; ===\n#;  0; L12\n#; ===\n#; +1; \n"},
      {5, 1, "#; ===\n#;  0; L1\n#; ===\n#; +1; L2\n#; +2; L3\n#; +3; L4\n#; +4; L5\n#; +5; L6\n"},
      {5, 3,
       "#; -2; L1\n#; -1; L2\n#; ===\n#;  0; L3\n#; ===\n#; +1; L4\n#; +2; L5\n#; +3; L6\n"
       "#; +4; L7\n#; +5; L8\n"},
      {5, 12,
       "#; -5; L7\n#; -4; L8\n#; -3; L9\n#; -2; L10\n#; -1; L11\n#; ===\n#;  0; L12\n#; ===\n"
       "#; +1; \n"},
      {10, 11,
       "#; -10; L1\n#; -9; L2\n#; -8; L3\n#; -7; L4\n#; -6; L5\n#; -5; L6\n#; -4; L7\n"
       "#; -3; L8\n#; -2; L9\n#; -1; L10\n#; ===\n#;  0; L11\n#; ===\n#; +1; L12\n#; +2; \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.context) + " around " + std::to_string(c.line));
    const std::string ref = "@/s.c:" + std::to_string(c.line);
    EXPECT_EQ(annotate(ref + "\n", {c.context, false}), block(ref, false, c.window) + "\n");
    EXPECT_EQ(diagnostics, "");
  }
}

// Compact blocks show each source line once per function: the referenced line always, of the
// context only lines no block showed since the last function symbol's line, in any file; a
// block with no such line is its header and its own line, without the rules.
TEST_F(WriterTest, CompactBlocksAfterAFunctionSymbolAndAcrossFunctions) {
  source("a.c", numbered_lines(12));
  source("b.c", "b1\nb2\nb3\n");
  const std::string a5 =
      "#; -3; L2\n#; -2; L3\n#; -1; L4\n#; ===\n#;  0; L5\n#; ===\n#; +1; L6\n#; +2; L7\n"
      "#; +3; L8\n";
  const std::string listing =
      "f():\n@/a.c:5\n@/a.c:6\n@/b.c:2\n@/a.c:5\n0000000000000010 <ns::g(int) const>:\n"
      "   0:\tnop\n@/a.c:5\n"
      "inlined by @/a.c:12 (h)\n@/a.c:10\n";
  EXPECT_EQ(
      annotate(listing, {3, true}),
      "f():\n" + block("@/a.c:5", false, a5) +
          block("@/a.c:6", false, "#; ===\n#;  0; L6\n#; ===\n#; +3; L9\n") +
          block("@/b.c:2", true, "#; -1; b1\n#; ===\n#;  0; b2\n#; ===\n#; +1; b3\n#; +2; \n") +
          "@/a.c:5\n#; <<[ 00005 ] (\"@/a.c\")\n#;  0; L5\n"
          "0000000000000010 <ns::g(int) const>:\n   0:\tnop\n" +
          block("@/a.c:5", true, a5) +
          "inlined by @/a.c:12 (h)\n#; \n#;   [ 00012 ] (\"@/a.c\")\n#; \n"
          "#; -3; L9\n#; -2; L10\n#; -1; L11\n#; ===\n#;  0; L12\n#; ===\n#; +1; \n#; \n"
          "@/a.c:10\n#; <<[ 00010 ] (\"@/a.c\")\n#;  0; L10\n\n");
  EXPECT_EQ(diagnostics, "");
  // Without context every block is its header and its own line.
  EXPECT_EQ(annotate("f():\n@/a.c:5\n@/a.c:1\n", {0, true}),
            "f():\n@/a.c:5\n#;   [ 00005 ] (\"@/a.c\")\n#;  0; L5\n"
            "@/a.c:1\n#; <<[ 00001 ] (\"@/a.c\")\n#;  0; L1\n\n");
}

TEST_F(WriterTest, WindowsPastTheEndOfTheFile) {
  source("lf.c", numbered_lines(9));
  source("open.c", "L1\nL2\nL3\nL4\nL5\nL6\nL7\nL8\nL9");
  const struct {
    std::string listing, window;
  } cases[] = {
      {"@/lf.c:8",
       "#; -3; L5\n#; -2; L6\n#; -1; L7\n#; ===\n#;  0; L8\n#; ===\n#; +1; L9\n#; +2; \n"},
      {"@/open.c:8", "#; -3; L5\n#; -2; L6\n#; -1; L7\n#; ===\n#;  0; L8\n#; ===\n#; +1; L9\n"},
      {"@/lf.c:1\n@/lf.c:12", "#; -3; L9\n#; -2; \n"},
      {"@/lf.c:1\n@/lf.c:13", "#; -3; \n"},
      {"@/lf.c:1\n@/lf.c:14", ""},
      {"@/open.c:1\n@/open.c:12", "#; -3; L9\n"},
      {"@/open.c:1\n@/open.c:13", ""},
      // Primed past the end: the first indexed line sits at the end of the file.
      {"@/lf.c:14", "#; -3; \n"},
      {"@/open.c:13", "#; -3; \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    const std::string out = annotate(c.listing + "\n");
    const size_t from = out.rfind("\")\n#; \n") + 7;
    EXPECT_EQ(out.substr(from), c.window + "#; \n\n");
  }
}

// Windows written again come out the same, each for its own file and line, whatever the header.
TEST_F(WriterTest, RepeatedReferencesRepeatTheirOwnWindows) {
  source("a.c", numbered_lines(9));
  source("b.c", "b1\nb2\nb3\n");
  const std::string a2 = "#; -1; L1\n#; ===\n#;  0; L2\n#; ===\n#; +1; L3\n#; +2; L4\n#; +3; L5\n";
  const std::string a5 =
      "#; -3; L2\n#; -2; L3\n#; -1; L4\n#; ===\n#;  0; L5\n#; ===\n#; +1; L6\n#; +2; L7\n"
      "#; +3; L8\n";
  const std::string b2 = "#; -1; b1\n#; ===\n#;  0; b2\n#; ===\n#; +1; b3\n#; +2; \n";
  EXPECT_EQ(annotate("@/a.c:2\n@/a.c:5\n@/b.c:2\n@/a.c:2\n@/b.c:2\n@/a.c:5\n"),
            block("@/a.c:2", false, a2) + block("@/a.c:5", false, a5) + block("@/b.c:2", true, b2) +
                block("@/a.c:2", true, a2) + block("@/b.c:2", true, b2) +
                block("@/a.c:5", true, a5) + "\n");
}

TEST_F(WriterTest, HeadersPadToFiveDigitsAndKeepLongerNumbers) {
  source("s.c", "x\n");
  const struct {
    const char* ref;
    const char* header;
  } cases[] = {
      {"@/s.c:7", "#;   [ 00007 ] (\"@/s.c\")\n"},
      {"@/s.c:123456", "#;   [ 123456 ] (\"@/s.c\")\n"},
      {"@/s.c:4294967295", "#;   [ 4294967295 ] (\"@/s.c\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const std::string out = annotate(std::string(c.ref) + "\n");
    EXPECT_EQ(out.substr(0, out.find('\n') + 1 + 4 + std::string(c.header).size()),
              std::string(c.ref) + "\n#; \n" + c.header);
    EXPECT_EQ(thrown, "");
  }
}

TEST_F(WriterTest, LongLinesAreCutToTheLimit) {
  const std::string long_text(line_limit + 500, 'w');
  source("s.c", long_text + "\n");
  const std::string long_label = "main" + std::string(line_limit, 'p') + "():";
  EXPECT_EQ(annotate(long_label + "\n@/s.c:1\n"),
            long_label.substr(0, line_limit) + "\n@/s.c:1\n#; \n#;   [ 00001 ] (\"@/s.c\")\n#; \n" +
                "#; ===\n#;  0; " + long_text.substr(0, line_limit) + "\n#; ===\n#; +1; \n#; \n\n");
}

TEST_F(WriterTest, CarriageReturnsAreDroppedFromListingAndSource) {
  source("s.c", "a\r\nb\r\n");
  EXPECT_EQ(annotate("top\r\n@/s.c:2\r\n"),
            "top\n@/s.c:2\n#; \n#;   [ 00002 ] (\"@/s.c\")\n#; \n#; -1; a\n#; ===\n#;  0; b\n"
            "#; ===\n#; +1; \n#; \n\n");
}

TEST_F(WriterTest, ListingsWithoutBlocks) {
  const struct {
    std::string listing, out;
  } cases[] = {
      {"", "\n"},
      {"\n", "\n\n"},
      {"a\nb\n", "a\nb\n\n"},
      {"a\nb", "a\nb\n"},
      {"main():\n@/none.c:3\n  0:\tnop\n", "main():\n@/none.c:3\n  0:\tnop\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(annotate(c.listing), c.out);
  }
}

TEST_F(WriterTest, AListingWithoutFinalLineFeedStillGetsItsBlock) {
  source("s.c", "only\n");
  EXPECT_EQ(annotate("@/s.c:1"),
            "@/s.c:1\n#; \n#;   [ 00001 ] (\"@/s.c\")\n#; \n#; ===\n#;  0; only\n#; ===\n"
            "#; +1; \n#; \n");
}

TEST_F(WriterTest, LineZeroShowsTheFirstThreeLinesWithoutRules) {
  source("s.c", numbered_lines(9));
  const std::string out = annotate("@/s.c:9\n@/s.c:0\n");
  EXPECT_NE(out.find("@/s.c:0\n#; \n#; <<[ 00000 ] (\"@/s.c\")\n#; \n#; +1; L1\n#; +2; L2\n"
                     "#; +3; L3\n#; \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(thrown, "");
}

TEST_F(WriterTest, AFailingLookupCutsTheOutputAfterTheHeader) {
  // No lookup for a scanned reference fails, so the index is bent by hand.
  source("s.c", numbered_lines(9));
  auto in = input_of(replace_all("first\n@/s.c:6\nnever\n", "@", dir.path));
  auto out = create_output(dir.file("out").c_str());
  std::vector<char> buf(line_limit + 1);
  Ttables t;
  scan_listing(t, in.get(), buf.data());
  in->seek(0);
  prime_line_pos(t);
  t.files[0].first_src_line = 4;  // the window would start at line 3
  expect_failure([&] { write_annotated(t, in.get(), *out, buf.data()); },
                 "find_line_pos: \"first_src_line\" overflow");
  out->flush();
  EXPECT_EQ(replace_all(read_file(dir.file("out")), dir.path, "@"),
            "first\n@/s.c:6\n#; \n#;   [ 00006 ] (\"@/s.c\")\n#; \n");
}

// A write that fails (a full disk) ends the writing soon: the rest of a long listing is not read.
TEST_F(WriterTest, AFailedWriteStopsTheListingSoon) {
  source("s.c", numbered_lines(9));
  std::string listing;
  for (int i = 0; i < 200000; ++i) listing += "@/s.c:5\n";
  const std::string bytes = replace_all(listing, "@", dir.path);
  auto in = input_of(bytes);
  auto out = create_output("/dev/full");
  ASSERT_TRUE(out);
  std::vector<char> buf(line_limit + 1);
  Ttables t;
  scan_listing(t, in.get(), buf.data());
  in->seek(0);
  prime_line_pos(t);
  write_annotated(t, in.get(), *out, buf.data());
  EXPECT_LT(in->tell(), static_cast<off_t>(bytes.size() / 4));
  EXPECT_FALSE(out->close());
  EXPECT_EQ(errno, ENOSPC);
}

// The writer behind the scan writes what the two passes write, whatever stretches the scan lets
// it write at a time. Where a block depends on references still to come (a window past the
// end of its file, which the file's smallest reference decides), it waits for the scan's end,
// and the priming then says what it says after the scan.
TEST_F(WriterTest, WritingBehindTheScanGivesTheTwoPassesBytes) {
  source("s.c", numbered_lines(9));
  source("t.c", "one\r\ntwo\n" + std::string(3000, 'x') + "\nfour");
  const std::string long_line(3000, 'L');
  const struct {
    const char* name;
    std::string listing;
    Tblock_style style;
    bool short_file;  // the priming finds s.c too short for its smallest reference's window
  } cases[] = {
      {"forward and back in two files", "f:\n@/s.c:5\n@/t.c:2\nx\n@/s.c:2\n@/s.c:9\n", {}, false},
      {"long lines, CRs, no final line feed",
       long_line + "\n@/t.c:3\r\n@/t.c:4\n@/s.c:1",
       {},
       false},
      {"compact, functions between",
       "0000000000000000 <f>:\n@/s.c:4\n@/s.c:5\n0000000000000010 <g>:\n@/s.c:4\n",
       {3, true, true},
       false},
      {"line zero and a wrapped line", "@/s.c:4294967296\n@/s.c:0\n@/s.c:1\n", {}, false},
      {"past the end, then inside", "@/s.c:20\n@/t.c:1\n@/s.c:3\n", {}, false},
      {"inside, then past the end", "@/s.c:8\n@/s.c:30\n@/t.c:1\n@/s.c:2\n", {}, false},
      {"only past the end, another file after",
       "@/s.c:16\n@/t.c:2\n@/s.c:15\n@/s.c:40\n",
       {},
       true},
      {"just past the end", "@/s.c:13\n", {0, false, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string two_passes = annotate(c.listing, c.style);
    const std::string two_diagnostics = diagnostics;
    EXPECT_EQ(two_diagnostics.find("has no line number") != std::string::npos, c.short_file);
    for (const size_t buffer : {size_t{5}, size_t{64}, Tpasses::default_listing_buffer}) {
      SCOPED_TRACE(buffer);
      auto in = bytes_of(replace_all(c.listing, "@", dir.path));
      Ttables t;
      t.style = c.style;
      Tpasses passes(t, buffer);
      std::unique_ptr<Toutput> out = create_output(dir.file("behind").c_str());
      const std::string err = capture_stderr([&] {
        EXPECT_EQ(passes.scan_writing(*in, *out), 0);
        EXPECT_EQ(passes.finish_writing(), 0);
      });
      ASSERT_TRUE(out->close());
      EXPECT_EQ(replace_all(read_file(dir.file("behind")), dir.path, "@"), two_passes);
      EXPECT_EQ(err, two_diagnostics);
    }
  }
}

}  // namespace
