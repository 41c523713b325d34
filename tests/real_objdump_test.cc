// The real objdump on objects that the test compiles with gcc and clang, -g, -O0 and -O2.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const char* const header_h =
    "static inline int twice(int x)\n"
    "{\n"
    "  return x + x;\n"
    "}\n";

const char* const prog_c =
    "#include \"twice.h\"\n"
    "int total;\n"
    "\n"
    "int add(int a, int b)\n"
    "{\n"
    "  int s = a + b;\n"
    "  total += twice(s);\n"
    "  for (int i = 0; i < b; ++i)\n"
    "    total ^= i * a;\n"
    "  return s;\n"
    "}\n"
    "\n"
    "int main(int argc, char** argv)\n"
    "{\n"
    "  (void)argv;\n"
    "  return add(argc, 2 * argc) & 1;\n"
    "}\n";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!text.empty() && text.back() == '\n') lines.emplace_back();
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Checks every block of an annotated listing against the sources, and collects the listing
// lines that remain once the blocks are taken out.
void check_blocks(const std::vector<std::string>& lines, std::vector<std::string>& listing,
                  int& blocks) {
  std::map<std::string, std::vector<std::string>> sources;
  unsigned top = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "#; ")) {
      listing.push_back(lines[i]);
      continue;
    }
    SCOPED_TRACE("block at line " + std::to_string(i + 1));
    ASSERT_EQ(lines[i], "#; ");
    const std::string& head = lines[i + 1];
    const bool back = starts_with(head, "#; <<[ ");
    ASSERT_TRUE(back || starts_with(head, "#;   [ ")) << head;
    const unsigned s = static_cast<unsigned>(std::stoul(head.substr(7)));
    const size_t open = head.find(" (\"");
    const std::string name = head.substr(open + 3, head.size() - open - 5);
    EXPECT_EQ(listing.back().substr(0, name.size() + 1), name + ":");
    EXPECT_EQ(std::stoul(listing.back().substr(name.size() + 1)), s);
    EXPECT_EQ(back, s <= top);
    if (s > top) top = s;
    if (!sources.count(name)) sources[name] = split_lines(read_file(name));
    const std::vector<std::string>& src = sources[name];
    ASSERT_EQ(lines[i + 2], "#; ");
    size_t j = i + 3;
    bool saw_zero = false;
    for (unsigned l = s > 3 ? s - 3 : 1; l <= s + 3 && l <= src.size(); ++l, ++j) {
      const int label = static_cast<int>(l) - static_cast<int>(s);
      if (label == 0) {
        ASSERT_EQ(lines[j], "#; ===");
        EXPECT_EQ(lines[j + 1], "#;  0; " + src[l - 1]);
        EXPECT_EQ(lines[j + 2], "#; ===");
        j += 2;
        saw_zero = true;
        continue;
      }
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "#; %+d; ", label);
      EXPECT_EQ(lines[j], prefix + src[l - 1]);
    }
    EXPECT_TRUE(saw_zero);
    ASSERT_EQ(lines[j], "#; ");
    ++blocks;
    i = j;
  }
}

struct Tcompiler {
  const char* program;
  const char* language;
};

TEST(RealObjdump, EveryReferenceGetsItsSourceLine) {
  if (!on_path("objdump")) GTEST_SKIP() << "no objdump";
  const Tcompiler compilers[] = {{"gcc", "c"}, {"clang", "c"}, {"g++", "c++"}, {"clang++", "c++"}};
  int compiled = 0;
  for (const Tcompiler& cc : compilers) {
    if (!on_path(cc.program)) continue;
    for (const char* opt : {"-O0", "-O2"}) {
      SCOPED_TRACE(std::string(cc.program) + " " + opt);
      Tdir dir;
      write_file(dir.file("twice.h"), header_h);
      write_file(dir.file("prog.c"), prog_c);
      const Tchild build = run_program({cc.program, "-x", cc.language, "-g", opt, "-c",
                                        dir.file("prog.c"), "-o", dir.file("prog.o")},
                                       dir.path, {});
      ASSERT_EQ(build.status, 0) << build.err;
      const Tchild c = run_srcmix_in(dir, {"prog.o"});
      ASSERT_TRUE(c.exited);
      EXPECT_EQ(c.status, 0);
      EXPECT_EQ(c.out + c.err, "");
      const Tchild objdump = run_program({"objdump", "-drl", "--", "prog.o"}, dir.path, {});
      int blocks = 0;
      std::vector<std::string> listing;
      check_blocks(split_lines(read_file(dir.file("prog.d"))), listing, blocks);
      EXPECT_EQ(listing, split_lines(objdump.out + "\n"));
      EXPECT_GE(blocks, 3);
      const std::string annotated = read_file(dir.file("prog.d"));
      EXPECT_NE(annotated.find("#;  0;   int s = a + b;\n"), std::string::npos);
      // With gcc 12's line tables this objdump names the including file for the header's
      // lines, so only clang's objects are sure to reference the header.
      if (std::string(cc.program).rfind("clang", 0) == 0) {
        EXPECT_NE(annotated.find("twice.h\")\n"), std::string::npos);
      }
      EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
      ++compiled;
    }
  }
  if (compiled == 0) GTEST_SKIP() << "no compiler";
}

}  // namespace
