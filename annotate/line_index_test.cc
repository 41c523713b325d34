// Line-offset index: priming, lookups inside and past the index, and the three failures.
#include "annotate/line_index.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_util.h"

namespace {

// A table with one file of these bytes whose smallest referenced line is m.
struct Tone_file {
  Ttables t;
  Tfile* f;
  Tone_file(const std::string& bytes, uint32_t m) {
    f = &add_file(t, "src.c", source_of(t.sources, bytes));
    // Priming reads this as the smallest reference and overwrites it with the first indexed line.
    f->first_src_line = m;
  }
  // Returns what priming wrote to stderr, empty when it had nothing to report.
  std::string prime() {
    return capture_stderr([&] { prime_line_pos(t); });
  }
};

std::string numbered_lines(int n, const char* end = "\n") {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + end;
  return text;
}

// Offset of the start of line n (from 1) in text, lines ended by '\n'.
off_t start_of(const std::string& text, int n) {
  // Each step lands just past a '\n', so n may be at most one past the last line, which gives
  // text.size().
  size_t at = 0;
  for (int i = 1; i < n; ++i) at = text.find('\n', at) + 1;
  return static_cast<off_t>(at);
}

// The first line is m - 3 but not below 1: 4 gives 1 and 5 gives 2. For 14 it is 11, the empty
// line at the end of the ten-line text, which still counts as found.
TEST(PrimeLinePos, StartsThreeLinesAboveTheSmallestReference) {
  const std::string text = numbered_lines(10);
  const struct {
    uint32_t m, first;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {9, 6}, {13, 10}, {14, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m);
    Tone_file one(text, c.m);
    EXPECT_EQ(one.prime(), "");
    EXPECT_EQ(one.f->first_src_line, c.first);
    ASSERT_EQ(one.f->n_line_pos(), 1u);
    EXPECT_EQ(one.f->line_pos[0], start_of(text, static_cast<int>(c.first)));
    // Nothing beyond the first indexed line was read.
    EXPECT_EQ(one.f->fi->stream().tell(), one.f->line_pos[0]);
  }
}

TEST(PrimeLinePos, CountsCarriageReturnsAsBytes) {
  Tone_file one(numbered_lines(6, "\r\n"), 6);
  one.prime();
  EXPECT_EQ(one.f->line_pos[0], 16);  // after "line 1\r\nline 2\r\n"
}

TEST(PrimeLinePos, AFileTooShortForItsFirstLine) {
  const std::string text = numbered_lines(10);
  Tone_file fifteen(text, 15);
  EXPECT_EQ(fifteen.prime(), "");
  EXPECT_EQ(fifteen.f->first_src_line, 12u);
  EXPECT_EQ(fifteen.f->line_pos[0], static_cast<off_t>(text.size()));
  Tone_file sixteen(text, 16);
  EXPECT_EQ(sixteen.prime(), "file name \"src.c\": has no line number 13\n");
  EXPECT_EQ(sixteen.f->line_pos[0], static_cast<off_t>(text.size()));
}

TEST(PrimeLinePos, SkipsFilesWithoutReferencesAndNeedsAStream) {
  // A smallest reference of 0 means none, so priming passes the file over and its index stays
  // empty.
  Tone_file none("a\nb\n", 0);
  none.prime();
  EXPECT_EQ(none.f->n_line_pos(), 0u);
  expect_failure([&] { find_line_pos(*none.f, 1); }, "find_line_pos: \"line_pos\" is empty");
  Ttables t;
  // With a reference set, the null source is reached and throws.
  add_file(t, "gone.c", nullptr).first_src_line = 2;
  expect_failure([&] { prime_line_pos(t); }, "zptr it->fi");
}

TEST(FindLinePos, ExtendsTheIndexOnlyAsFarAsAsked) {
  const std::string text = numbered_lines(10);
  Tone_file one(text, 5);
  one.prime();
  EXPECT_EQ(find_line_pos(*one.f, 2), start_of(text, 2));
  EXPECT_EQ(one.f->n_line_pos(), 1u);
  EXPECT_EQ(find_line_pos(*one.f, 6), start_of(text, 6));
  EXPECT_EQ(one.f->n_line_pos(), 5u);
  // Going back down is answered from the entries, which the unchanged count below confirms.
  for (int n = 6; n >= 2; --n)
    EXPECT_EQ(find_line_pos(*one.f, static_cast<uint32_t>(n)), start_of(text, n));
  EXPECT_EQ(one.f->n_line_pos(), 5u);
  expect_failure([&] { find_line_pos(*one.f, 1); }, "find_line_pos: \"first_src_line\" overflow");
}

TEST(FindLinePos, DescendingLookupsGiveTheAscendingOffsets) {
  const std::string text = numbered_lines(20, "\r\n");
  Tone_file up(text, 1), down(text, 1);
  up.prime();
  down.prime();
  std::vector<off_t> ascending, descending;
  for (uint32_t n = 1; n <= 21; ++n) ascending.push_back(find_line_pos(*up.f, n));
  for (uint32_t n = 21; n >= 1; --n)
    descending.insert(descending.begin(), find_line_pos(*down.f, n));
  EXPECT_EQ(ascending, descending);
  EXPECT_EQ(ascending[20], static_cast<off_t>(text.size()));
}

TEST(FindLinePos, PastTheLastLine) {
  const std::string ended = numbered_lines(4);
  const std::string open = ended.substr(0, ended.size() - 1);
  Tone_file with_lf(ended, 1), without_lf(open, 1);
  with_lf.prime();
  without_lf.prime();
  EXPECT_EQ(find_line_pos(*with_lf.f, 5), static_cast<off_t>(ended.size()));
  EXPECT_EQ(find_line_pos(*with_lf.f, 6), -1);
  EXPECT_EQ(find_line_pos(*without_lf.f, 4), start_of(open, 4));
  EXPECT_EQ(find_line_pos(*without_lf.f, 5), -1);
}

TEST(FindLinePos, AMissLeavesItsEntriesUsable) {
  const std::string text = numbered_lines(3);
  Tone_file one(text, 1);
  one.prime();
  // The lookup reads until the end is met, keeps the entries gained on the way and sets
  // index_ends, so another miss would read nothing.
  EXPECT_EQ(find_line_pos(*one.f, 9), -1);
  EXPECT_EQ(one.f->n_line_pos(), 4u);  // lines 1 to 4, line 4 at the end of the file
  EXPECT_EQ(find_line_pos(*one.f, 3), start_of(text, 3));
  EXPECT_EQ(find_line_pos(*one.f, 4), static_cast<off_t>(text.size()));
}

// The first line is 4294967295 - 3 = 4294967292, whose entry holds the end of the file, three
// lines of 7 bytes or 21. Lookups add to that line number in 64 bits, so the largest one still
// compares as past the index.
TEST(FindLinePos, LinesAtTheTopOfTheRangeDoNotWrap) {
  Tone_file one(numbered_lines(3), 4294967295u);
  EXPECT_EQ(one.prime(), "file name \"src.c\": has no line number 4294967292\n");
  EXPECT_EQ(find_line_pos(*one.f, 4294967292u), 21);
  EXPECT_EQ(find_line_pos(*one.f, 4294967295u), -1);
}

}  // namespace
