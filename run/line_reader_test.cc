// Line reader: limits, carriage returns, line ends, skip form and absent arguments.
#include "run/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Every line a caller gets that reads for as long as the stream has not ended.
std::vector<std::string> all_lines(const std::string& bytes, unsigned limit = line_limit) {
  Tstream_ptr f = stream_of(bytes);
  // One more than limit for the terminator. The 'x' filling keeps a leftover zero from passing for
  // the terminator read_line must write.
  std::vector<char> buf(limit + 1, 'x');
  std::vector<std::string> lines;
  // The end shows only once a read runs into it. After "ab\ncd\n" a third read is needed, which
  // yields the last "", while in "ab\ncd" the read of "cd" already meets the end.
  while (!stream_ended(f.get())) {
    read_line(buf.data(), limit, f.get());
    lines.emplace_back(buf.data());
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(ReadLine, SplitsStreamsAsTheLoopsSeeThem) {
  const struct {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"ab\ncd\n", {"ab", "cd", ""}},
      {"ab\ncd", {"ab", "cd"}},
      {"", {""}},
      {"\n", {"", ""}},
      {"a\r\nb\r\n", {"a", "b", ""}},
      {"a\rb\r\r\n", {"ab", ""}},
      {"\r\r\r\nx", {"", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(all_lines(c.bytes), c.lines);
  }
}

TEST(ReadLine, KeepsTheFirstLimitCharactersAndDropsTheRest) {
  const std::string exact(line_limit, 'e');
  const std::string longer = std::string(line_limit, 'a') + "TAIL";
  // A line of exactly the limit loses nothing, and its line feed is still consumed, so no empty
  // line appears before "next".
  EXPECT_EQ(all_lines(exact + "\nnext"), (Lines{exact, "next"}));
  EXPECT_EQ(all_lines(longer + "\nnext"), (Lines{std::string(line_limit, 'a'), "next"}));
  // Carriage returns do not count against the limit.
  EXPECT_EQ(all_lines(std::string(5, '\r') + "abcd\n", 4), (Lines{"abcd", ""}));
  // "def" is dropped but consumed; otherwise it would come back as a line of its own.
  EXPECT_EQ(all_lines("abcdef\nxy", 3), (Lines{"abc", "xy"}));
}

TEST(ReadLine, LimitZeroConsumesTheLineAndStoresNothing) {
  Tstream_ptr f = stream_of("first line\nsecond");
  char buf[4] = "zzz";
  // Even with limit 0 a buffer gets its terminator, so it needs room for one character.
  read_line(buf, 0, f.get());
  EXPECT_STREQ(buf, "");
  read_line(nullptr, 0, f.get());  // the skip form
  // "second" has no line feed, so skipping it runs into the end.
  EXPECT_TRUE(std::feof(f.get()));
}

TEST(ReadLine, SkipStopsAfterTheLineFeed) {
  Tstream_ptr f = stream_of("skip me\nkeep\n");
  read_line(nullptr, 0, f.get());
  // Seven characters and the line feed.
  EXPECT_EQ(std::ftell(f.get()), 8);
  EXPECT_FALSE(std::feof(f.get()));
}

TEST(ReadLine, StoresZeroBytesLikeLetters) {
  // The length is given because a string built from the bare literal would stop at the zero byte.
  Tstream_ptr f = stream_of(std::string("ab\0cd\nz", 7));
  char buf[line_limit + 1];
  read_line(buf, line_limit, f.get());
  // Compared by length, since as a C string the line ends at "ab", though all five bytes are
  // stored.
  EXPECT_EQ(std::string(buf, 5), std::string("ab\0cd", 5));
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(std::ftell(f.get()), 6);
}

TEST(ReadLine, WithoutBufferOrStreamReadsNothing) {
  Tstream_ptr f = stream_of("abc\n");
  // A limit above 0 without a buffer is refused before anything is read, unlike the skip form, so
  // the position stays 0.
  read_line(nullptr, 5, f.get());
  EXPECT_EQ(std::ftell(f.get()), 0);
  char buf[8] = "keep";
  read_line(buf, 5, nullptr);
  // With no stream not even a terminator is written.
  EXPECT_STREQ(buf, "keep");
}

TEST(ReadLine, AReadErrorEndsTheLineAndTheLoop) {
  Tdir dir;
  // A directory opens for reading but every read fails without reaching an end.
  std::FILE* f = std::fopen(dir.path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[line_limit + 1];
  int reads = 0;
  // The bound on reads makes a loop that misses the error fail on the count below instead of
  // hanging.
  while (!stream_ended(f) && reads < 10) {
    read_line(buf, line_limit, f);
    ++reads;
  }
  std::fclose(f);
  EXPECT_EQ(reads, 1);
  // The failed read still terminates the buffer, which was uninitialized before.
  EXPECT_STREQ(buf, "");
}

}  // namespace
