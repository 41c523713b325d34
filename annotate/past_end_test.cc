// Past the end: line counts found by the writer's lookups, and one notice per file.
#include "annotate/past_end.h"

#include <gtest/gtest.h>

#include "annotate/passes.h"
#include "io/output.h"
#include "tests/test_util.h"

namespace {

// Ends every line with a line feed, the last one too, so the file has exactly n lines: 2 gives
// "L1\nL2\n", and 0 gives an empty text.
std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "L" + std::to_string(i) + "\n";
  return text;
}

TEST(PastEnd, OneNoticePerFileWithItsCountAndLines) {
  const struct {
    const char* name;
    std::string source;
    std::string refs;  // "@" stands for the source's path
    // "@" stands for the path here too; an empty list expects no notice at all.
    std::vector<std::string> notices;
  } cases[] = {
      {"past a final line feed",
       "one\ntwo\n",
       "@:2\n@:3\n@:9\n",
       {"srcmix: 2 references name lines past the end of '@', which has 2 lines"}},
      {"a last line without one",
       "one\ntwo",
       "@:2\n@:3\n",
       {"srcmix: 1 reference names a line past the end of '@', which has 2 lines"}},
      {"one line",
       "x\n",
       "@:2\n",
       {"srcmix: 1 reference names a line past the end of '@', which has 1 line"}},
      {"an empty file",
       "",
       "@:1\n@:0\n",
       {"srcmix: 1 reference names a line past the end of '@', which has 0 lines"}},
      {"primed past the end",
       numbered_lines(9),
       "@:20\n",
       {"srcmix: 1 reference names a line past the end of '@', which has 9 lines"}},
      {"the window reaches the end", numbered_lines(9), "@:5\n@:9\n", {}},
      {"the end never met", numbered_lines(30), "@:5\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory and tables of its own for each case keep references and line counts from
    // carrying over into the next.
    Tdir dir;
    const std::string path = dir.file("s.c");
    write_file(path, c.source);
    std::unique_ptr<Tbytes> listing = bytes_of(replace_all(c.refs, "@", path));
    auto out = create_output(dir.file("out").c_str());
    Ttables t;
    Tpasses passes(t);
    capture_stderr([&] {
      // The scan has to come first, as it records the references whose lines the writer then looks
      // up.
      EXPECT_EQ(passes.scan(*listing), 0);
      EXPECT_EQ(passes.write(*listing, *out), 0);
    });
    std::vector<std::string> expected;
    for (const std::string& n : c.notices) expected.push_back(replace_all(n, "@", path));
    // Asked only after the write, since the line counts come from the writer's lookups.
    EXPECT_EQ(past_end_notices(t), expected);
  }
}

// Several files past their ends: one line with the counts and the first file; verbose names
// each file on a line of its own.
TEST(PastEnd, SeveralFilesGiveOneLineAndVerboseNamesEach) {
  Tdir dir;
  write_file(dir.file("a.c"), "one\ntwo\n");
  write_file(dir.file("b.c"), "one\n");
  // a.c comes first and again last, so its two references must be gathered across the one to b.c:
  // three references, two files.
  const std::string refs =
      dir.file("a.c") + ":5\n" + dir.file("b.c") + ":3\n" + dir.file("a.c") + ":9\n";
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    std::unique_ptr<Tbytes> listing = bytes_of(refs);
    auto out = create_output(dir.file("out").c_str());
    Ttables t;
    t.verbose = verbose;
    Tpasses passes(t);
    capture_stderr([&] {
      EXPECT_EQ(passes.scan(*listing), 0);
      EXPECT_EQ(passes.write(*listing, *out), 0);
    });
    // This line is expected in both rounds; verbose adds to it and does not replace it.
    std::vector<std::string> expected{
        "srcmix: 3 references name lines past the ends of 2 files, "
        "such as '" +
        dir.file("a.c") + "', which has 2 lines"};
    // The files follow in the order the listing first names them, each with its own count and its
    // own singular or plural wording.
    if (verbose) {
      expected.push_back("srcmix:   2 references name lines past the end of '" + dir.file("a.c") +
                         "', which has 2 lines");
      expected.push_back("srcmix:   1 reference names a line past the end of '" + dir.file("b.c") +
                         "', which has 1 line");
    }
    EXPECT_EQ(past_end_notices(t), expected);
  }
}

}  // namespace
