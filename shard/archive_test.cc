// Archives: members read as ar stored them, groups of similar code, and a subset written out
// that objdump lists as it lists those members in the whole archive.
#include "shard/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "io/fd.h"
#include "shard/archive_ties.h"
#include "tests/test_util.h"

namespace {

const char* const long_name = "a_member_with_a_long_name.o";

// An archive of three objects, one of them under a name longer than ar's header holds.
struct Tlibrary {
  Tdir dir;
  bool built = false;
  Tlibrary() {
    if (!on_path("gcc") || !on_path("ar")) return;
    const std::vector<std::string> objects{"one.o", long_name, "three.o"};
    for (size_t i = 0; i < objects.size(); ++i) {
      const std::string n = std::to_string(i);
      write_file(dir.file("m" + n + ".c"), "int f" + n + "(int x) { return x * " + n +
                                               "; }\nint g" + n + "(int x) { return f" + n +
                                               "(x) + 1; }\n");
      if (run_program({"gcc", "-O2", "-g", "-c", "m" + n + ".c", "-o", objects[i]}, dir.path, {})
              .status != 0)
        return;
    }
    built =
        run_program({"ar", "rcs", "lib.a", "one.o", long_name, "three.o"}, dir.path, {}).status ==
        0;
  }
};

TEST(Archive, MembersAndASubsetListedAsInTheWhole) {
  const Tlibrary lib;
  if (!lib.built) GTEST_SKIP() << "no gcc or ar";
  const auto members = read_archive(lib.dir.file("lib.a").c_str());
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[1].name, long_name);
  for (const Tarchive_member& m : *members) EXPECT_GT(m.code_bytes, 0u);

  const Tfd archive(::open(lib.dir.file("lib.a").c_str(), O_RDONLY | O_CLOEXEC));
  const Tfd out(::open(lib.dir.file("part.a").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(write_members(archive.get(), *members, 1, 3, out.get()));
  const std::string whole = run_program({"objdump", "-drl", "lib.a"}, lib.dir.path, {}).out;
  const std::string part = run_program({"objdump", "-drl", "part.a"}, lib.dir.path, {}).out;
  // The first line names the archive; what follows is the members' listing.
  const std::string from_second = "\n" + std::string(long_name) + ":";
  ASSERT_NE(whole.find(from_second), std::string::npos);
  EXPECT_EQ(part.substr(part.find('\n') + 1), whole.substr(whole.find(from_second)));
}

TEST(Archive, NoneForAnythingButAPlainArchiveOfObjects) {
  const Tlibrary lib;
  if (!lib.built) GTEST_SKIP() << "no gcc or ar";
  write_file(lib.dir.file("notes.txt"), "no object\n");
  const struct {
    const char* name;
    std::vector<std::string> ar;  // the command that makes x.a
  } cases[] = {
      {"a thin archive", {"ar", "rcT", "x.a", "one.o", "three.o"}},
      {"a member that is no object", {"ar", "rc", "x.a", "one.o", "notes.txt"}},
      {"an archive in an archive", {"ar", "rc", "x.a", "one.o", "lib.a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(lib.dir.file("x.a"));
    ASSERT_EQ(run_program(c.ar, lib.dir.path, {}).status, 0);
    EXPECT_FALSE(read_archive(lib.dir.file("x.a").c_str()));
  }
  EXPECT_FALSE(read_archive(lib.dir.file("one.o").c_str()));
  EXPECT_FALSE(read_archive(lib.dir.file("missing.a").c_str()));
}

TEST(Archive, GroupsOfSimilarCode) {
  const auto members_of = [](const std::vector<uint64_t>& code) {
    std::vector<Tarchive_member> members;
    for (uint64_t c : code) members.push_back({"m.o", 0, 0, c});
    return members;
  };
  const struct {
    const char* name;
    std::vector<uint64_t> code;
    unsigned parts;
    std::vector<std::pair<size_t, size_t>> groups;
  } cases[] = {
      {"even", {100, 100, 100, 100}, 2, {{0, 2}, {2, 4}}},
      {"one large member", {10, 300, 10, 10}, 3, {{0, 2}, {2, 3}, {3, 4}}},
      {"more parts than members", {100, 100}, 8, {{0, 1}, {1, 2}}},
      {"too little code", {10, 10, 10}, 4, {}},
      {"one part", {100, 100}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_members(members_of(c.code), c.parts, 50), c.groups);
  }
}

// An inline function whose whole body is another inline function: both get one range at each
// call, the smallest there, and bfd picks between them by where their records lie in memory.
const char* const wrapped_inline =
    "static inline int h(const int* a, int n) {\n"
    "  int s = 0;\n"
    "  for (int i = 0; i < n; ++i) s += a[i] * i;\n"
    "  return s;\n"
    "}\n"
    "static inline int f(const int* a, int n) { return h(a, n); }\n"
    "int g(const int* a, int n, int m) { return f(a, n) * m + f(a + 1, m); }\n";

TEST(ArchiveTies, MembersNameAlikeWithoutSharedSmallestRanges) {
  const Tlibrary lib;
  if (!lib.built) GTEST_SKIP() << "no gcc or ar";
  write_file(lib.dir.file("wrapped.c"), wrapped_inline);
  // x.o is the third member, or the first; a tie from the third on is the line engine's refusal.
  const struct {
    const char* name;
    std::vector<std::string> compile;  // makes x.o in the library's directory, if not empty
    bool x_first;
    bool alike;
    bool tie_from_third;
  } cases[] = {
      {"functions of their own ranges", {}, false, true, false},
      {"a wrapper of one inline function",
       {"gcc", "-O2", "-g", "-c", "wrapped.c"},
       false,
       false,
       true},
      {"the wrapper first", {"gcc", "-O2", "-g", "-c", "wrapped.c"}, true, false, false},
      {"the same without DWARF", {"gcc", "-O2", "-c", "wrapped.c"}, false, true, false},
      // clang's DWARF 5 range lists name their entries by index, which bfd 2.40 does not read:
      // members that may name otherwise, and no tie told
      {"clang's range lists",
       {"clang", "-O2", "-g", "-ffunction-sections", "-c", "m0.c"},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.compile.empty() && !on_path(c.compile.front())) continue;
    std::vector<std::string> ar{"ar", "rcs", "x.a", "one.o", "three.o"};
    std::vector<std::string> compile = c.compile;
    if (!compile.empty()) {
      compile.insert(compile.end(), {"-o", "x.o"});
      ASSERT_EQ(run_program(compile, lib.dir.path, {}).status, 0);
      ar.insert(c.x_first ? ar.begin() + 3 : ar.end(), "x.o");
    }
    std::filesystem::remove(lib.dir.file("x.a"));
    ASSERT_EQ(run_program(ar, lib.dir.path, {}).status, 0);
    const size_t members = ar.size() - 3;
    // Read one member after another, or several at once, smallest first: the same answers.
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(members_name_alike_anywhere(lib.dir.file("x.a"), members, threads), c.alike);
      const Tfd fd(::open(lib.dir.file("x.a").c_str(), O_RDONLY | O_CLOEXEC));
      const std::optional<std::vector<Tarchive_member>> layout = read_archive(fd.get());
      ASSERT_TRUE(layout && layout->size() == members);
      const Tarchive_ties ties =
          read_archive_ties(fd.get(), lib.dir.file("x.a"), *layout, 2, threads);
      EXPECT_EQ(ties.alike_anywhere, c.alike);
      EXPECT_EQ(ties.tie_from, c.tie_from_third);
    }
  }
}

}  // namespace
