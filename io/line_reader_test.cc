// Line reader: limits, carriage returns, line ends, skip form and absent arguments.
#include "io/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Every line a caller gets that reads for as long as the stream has not ended.
std::vector<std::string> all_lines(const std::string& bytes, unsigned limit = line_limit) {
  auto f = input_of(bytes);
  std::vector<char> buf(limit + 1, 'x');
  std::vector<std::string> lines;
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
  EXPECT_EQ(all_lines(exact + "\nnext"), (Lines{exact, "next"}));
  EXPECT_EQ(all_lines(longer + "\nnext"), (Lines{std::string(line_limit, 'a'), "next"}));
  // Carriage returns do not count against the limit.
  EXPECT_EQ(all_lines(std::string(5, '\r') + "abcd\n", 4), (Lines{"abcd", ""}));
  EXPECT_EQ(all_lines("abcdef\nxy", 3), (Lines{"abc", "xy"}));
}

// The skip form, and a buffer with the limit 0, consume the line with its line feed and store
// nothing; on a last line without one, they stop at the end.
TEST(ReadLine, SkipAndLimitZeroConsumeTheLineAndStoreNothing) {
  auto f = input_of("first line\nsecond");
  char buf[4] = "zzz";
  read_line(buf, 0, f.get());
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(f->tell(), 11);
  EXPECT_FALSE(f->eof());
  read_line(nullptr, 0, f.get());
  EXPECT_TRUE(f->eof());
}

TEST(ReadLine, StoresZeroBytesLikeLetters) {
  auto f = input_of(std::string("ab\0cd\nz", 7));
  char buf[line_limit + 1];
  read_line(buf, line_limit, f.get());
  EXPECT_EQ(std::string(buf, 5), std::string("ab\0cd", 5));
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(f->tell(), 6);
}

TEST(ReadLine, WithoutBufferOrStreamReadsNothing) {
  auto f = input_of("abc\n");
  read_line(nullptr, 5, f.get());
  EXPECT_EQ(f->tell(), 0);
  char buf[8] = "keep";
  read_line(buf, 5, nullptr);
  EXPECT_STREQ(buf, "keep");
}

TEST(ReadLine, AReadErrorEndsTheLineAndTheLoop) {
  Tdir dir;
  // A directory opens for reading but every read fails without reaching an end.
  auto f = open_input(dir.path.c_str());
  ASSERT_NE(f, nullptr);
  char buf[line_limit + 1];
  int reads = 0;
  while (!stream_ended(f.get()) && reads < 10) {
    read_line(buf, line_limit, f.get());
    ++reads;
  }
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(f->error());
  EXPECT_STREQ(buf, "");
}

TEST(ReadLine, LinesAcrossBufferRefills) {
  // A buffer of 3 bytes makes every line span refills, CRs and line feeds included.
  Tdir dir;
  write_file(dir.file("f"), "abcdefg\r\nhi\rj\n\nlast");
  auto f = open_input(dir.file("f").c_str(), 3);
  char buf[line_limit + 1];
  std::vector<std::string> lines;
  while (!stream_ended(f.get())) {
    read_line(buf, 5, f.get());
    lines.emplace_back(buf);
  }
  EXPECT_EQ(lines, (Lines{"abcde", "hij", "", "last"}));
}

TEST(ReadLineText, ViewsAndStartsSeeWhatAStringReaderOfReadLineSees) {
  const std::string long_line(line_limit + 7, 'q');
  const std::string streams[] = {
      "ab\ncd\n",
      "a\rb\r\n\n",
      std::string("x\0y\nz\0", 7),
      long_line + "\nend",
      std::string(line_limit, 'e') + "\n",
      "",
      "\n\n",
      "no line feed",
      "0123456789abcdef0123456789abcdef\r\n0123456789abcdef0123456789abcdef\n"};
  for (const std::string& bytes : streams) {
    for (size_t buffer : {size_t{1}, size_t{3}, size_t{17}, Tinput::default_buffer}) {
      SCOPED_TRACE(bytes.substr(0, 40) + " / buffer " + std::to_string(buffer));
      Tdir dir;
      write_file(dir.file("f"), bytes);
      auto copied = open_input(dir.file("f").c_str(), buffer);
      auto viewed = open_input(dir.file("f").c_str(), buffer);
      auto started = open_input(dir.file("f").c_str(), buffer);
      char buf[line_limit + 1];
      char view_buf[line_limit + 1];
      char start_buf[line_limit + 1];
      while (!stream_ended(copied.get())) {
        started->seek(copied->tell());
        read_line(buf, line_limit, copied.get());
        EXPECT_EQ(read_line_text(view_buf, line_limit, viewed.get()), std::string_view(buf));
        EXPECT_EQ(viewed->tell(), copied->tell());
        EXPECT_EQ(viewed->eof(), copied->eof());
        EXPECT_EQ(read_line_start(start_buf, line_limit, started.get()), std::string_view(buf));
      }
    }
  }
}

TEST(FirstLineSpecial, FindsTheFirstLineFeedCarriageReturnOrZeroByte) {
  std::string text(100, 'a');
  EXPECT_EQ(first_line_special(text.data(), text.size()), 100u);
  for (size_t at : {0, 1, 15, 16, 17, 31, 32, 63, 99}) {
    for (char special : {'\n', '\r', '\0'}) {
      std::string t = text;
      t[at] = special;
      t[99] = '\n';
      EXPECT_EQ(first_line_special(t.data(), t.size()), at) << at << " " << int(special);
    }
  }
}

// The search passes over every other byte, control bytes and tabs included, in every part of
// its blocks and in the short tail after the last of them.
TEST(FirstLineSpecial, PassesOverEveryOtherByte) {
  for (int b = 1; b < 256; ++b) {
    if (b == '\n' || b == '\r') continue;
    const std::string text(150, static_cast<char>(b));
    EXPECT_EQ(first_line_special(text.data(), text.size()), text.size()) << b;
    for (size_t at : {0, 15, 48, 63, 64, 79, 127, 128, 143, 149}) {
      std::string t = text;
      t[at] = at % 2 == 0 ? '\n' : '\0';
      EXPECT_EQ(first_line_special(t.data(), t.size()), at) << b << " " << at;
    }
  }
}

TEST(Input, SeeksInsideAndOutsideTheBuffer) {
  Tdir dir;
  write_file(dir.file("f"), "0123456789\n");
  auto f = open_input(dir.file("f").c_str(), 4);
  char buf[line_limit + 1];
  const struct {
    off_t to;
    const char* line;
  } seeks[] = {{7, "789"}, {2, "23456789"}, {3, "3456789"}, {11, ""}, {40, ""}, {0, "0123456789"}};
  for (const auto& s : seeks) {
    SCOPED_TRACE(s.to);
    ASSERT_TRUE(f->seek(s.to));
    EXPECT_EQ(f->tell(), s.to);
    read_line(buf, line_limit, f.get());
    EXPECT_STREQ(buf, s.line);
  }
  EXPECT_FALSE(f->seek(-1));
  EXPECT_EQ(f->tell(), 11);
}

}  // namespace
