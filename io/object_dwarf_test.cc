// Object debug information: a relocatable object's sections laid out apart, an executable's at
// their own addresses, and no DWARF where there is none.
#include "io/object_dwarf.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "io/fd.h"
#include "tests/test_util.h"

namespace {

const char* const two_sections_c =
    "int hot(int x) { return x * 3; }\n"
    "__attribute__((section(\".text.other\"))) int other(int x) { return x + 7; }\n"
    "int main(int argc, char** argv) { (void)argv; return hot(argc) + other(argc); }\n";

TEST(ObjectDwarf, AddressesNameOnePlace) {
  if (!on_path("gcc")) GTEST_SKIP() << "no gcc";
  Tdir dir;
  write_file(dir.file("x.c"), two_sections_c);
  ASSERT_EQ(run_program({"gcc", "-O2", "-g", "-c", "x.c", "-o", "x.o"}, dir.path, {}).status, 0);
  ASSERT_EQ(run_program({"gcc", "-O2", "-g", "x.c", "-o", "x"}, dir.path, {}).status, 0);
  for (const char* name : {"x.o", "x"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Tobject_dwarf> dwarf = Tobject_dwarf::open(dir.file(name));
    ASSERT_TRUE(dwarf);
    std::vector<uint64_t> starts;  // of the sections that take memory
    for (uint32_t section = 1; section < 64; ++section) {
      const std::optional<uint64_t> at = dwarf->address_of({section, 0});
      if (!at) continue;
      EXPECT_EQ(dwarf->place_of(*at), (Tsection_offset{section, 0}));
      starts.push_back(*at);
    }
    ASSERT_GE(starts.size(), 3u);
    std::sort(starts.begin(), starts.end());
    // A relocatable object's sections all start at 0 in the file; here each has its place.
    EXPECT_EQ(std::adjacent_find(starts.begin(), starts.end()), starts.end());
  }
}

TEST(ObjectDwarf, NoneWithoutDebugInformation) {
  Tdir dir;
  write_file(dir.file("text"), "no object\n");
  EXPECT_FALSE(Tobject_dwarf::open(dir.file("text")));
  EXPECT_FALSE(Tobject_dwarf::open(dir.file("missing")));
  if (!on_path("gcc")) return;
  write_file(dir.file("x.c"), two_sections_c);
  ASSERT_EQ(run_program({"gcc", "-O2", "-c", "x.c", "-o", "x.o"}, dir.path, {}).status, 0);
  EXPECT_FALSE(Tobject_dwarf::open(dir.file("x.o")));
}

// An archive's members come in the archive's order under their own names, each with its own
// DWARF or none; an object is no archive, and an archive is not one object.
TEST(ObjectDwarf, MembersOfAnArchive) {
  if (!on_path("gcc") || !on_path("ar")) GTEST_SKIP() << "no gcc or ar";
  Tdir dir;
  write_file(dir.file("x.c"), two_sections_c);
  for (const char* object : {"b.o", "c.o", "a.o"}) {
    const char* debug = std::string(object) == "c.o" ? "-g0" : "-g";
    ASSERT_EQ(run_program({"gcc", debug, "-c", "x.c", "-o", object}, dir.path, {}).status, 0);
  }
  ASSERT_EQ(run_program({"ar", "rcs", "lib.a", "b.o", "c.o", "a.o"}, dir.path, {}).status, 0);
  const auto open_members = [&](const char* name) {
    const Tfd fd(::open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC));
    return Tobject_dwarf::open_members(fd.get(), dir.file(name));
  };
  const std::vector<Tmember_dwarf> members = open_members("lib.a");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "b.o");
  EXPECT_EQ(members[1].name, "c.o");
  EXPECT_EQ(members[2].name, "a.o");
  EXPECT_TRUE(members[0].dwarf);
  EXPECT_FALSE(members[1].dwarf);
  EXPECT_TRUE(members[2].dwarf);
  EXPECT_TRUE(open_members("a.o").empty());
  EXPECT_FALSE(Tobject_dwarf::open(dir.file("lib.a")));
}

}  // namespace
