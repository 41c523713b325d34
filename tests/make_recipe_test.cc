// The make recipe of the README and the manual page, run by make -j4 beside objects compiled
// with -MMD: the listings are written, the dependency files left alone, and a second make has
// nothing to do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// As the README gives it, with the objects' own rules around it.
const char* const makefile =
    "SRCS := a.c b.c c.c\n"
    "OBJS := $(SRCS:%.c=obj/%.o)\n"
    "all: $(OBJS:.o=.lst)\n"
    "objects: $(OBJS)\n"
    "obj/%.o: %.c\n"
    "\t@mkdir -p obj\n"
    "\t$(CC) -g -O1 -MMD -c $< -o $@\n"
    "obj/%.lst: obj/%.o\n"
    "\t+srcmix -o $@ $<\n"
    "-include $(OBJS:.o=.d)\n";

// Both parts are compared, so a file rewritten with the same bytes still shows by its time.
struct Tstate {
  std::string bytes;
  timespec changed;
};

// If stat fails, the test is marked failed and the time stays zero.
Tstate state_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {read_file(path), st.st_mtim};
}

// The order matters: the objects are made first so that their .d files exist to be recorded, then
// the listings, then a make that should find everything up to date.
TEST(MakeRecipe, ListingsBesideTheObjectsUnderMakeJ4) {
  if (!on_path("make") || !on_path("cc") || !on_path("objdump")) GTEST_SKIP() << "no make or cc";
  Tdir dir;
  for (const char* name : {"a", "b", "c"}) {
    write_file(dir.file(std::string(name) + ".h"), "#define K_" + std::string(name) + " 3\n");
    write_file(dir.file(std::string(name) + ".c"),
               "#include \"" + std::string(name) + ".h\"\nint " + name +
                   "(int x)\n{\n  return x * K_" + name + ";\n}\n");
  }
  write_file(dir.file("Makefile"), makefile);
  // The recipe calls srcmix by its bare name, so the folder of the binary under test comes first
  // in PATH.
  const std::string bin = std::filesystem::path(SRCMIX_BIN).parent_path().string();
  // An empty MAKEFLAGS keeps the options and job server of a make that runs these tests out of the
  // inner one.
  const std::vector<std::string> env = {"PATH=" + bin + ":" + std::getenv("PATH"),
                                        "TMPDIR=" + dir.file("tmp"), "MAKEFLAGS="};
  std::filesystem::create_directories(dir.file("tmp"));
  const Tchild objects = run_program({"make", "objects"}, dir.path, env);
  ASSERT_EQ(objects.status, 0) << objects.err;
  std::vector<Tstate> deps;
  for (const char* name : {"a", "b", "c"}) deps.push_back(state_of(dir.file("obj/") + name + ".d"));
  const Tchild listings = run_program({"make", "-j4"}, dir.path, env);
  ASSERT_EQ(listings.status, 0) << listings.err;
  // A warning from make or srcmix would show here even though the status is 0.
  EXPECT_EQ(listings.err, "");
  size_t i = 0;
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    const std::string lst = read_file(dir.file("obj/") + name + ".lst");
    // The offset 0 marks the line the reference names: for a, "return x * K_a;".
    EXPECT_NE(lst.find("#;  0;   return x * K_" + std::string(name) + ";"), std::string::npos);
    const Tstate now = state_of(dir.file("obj/") + name + ".d");
    // The index i follows the same name order as the loop that filled deps.
    EXPECT_EQ(now.bytes, deps[i].bytes);
    EXPECT_EQ(now.changed.tv_sec, deps[i].changed.tv_sec);
    EXPECT_EQ(now.changed.tv_nsec, deps[i].changed.tv_nsec);
    // Searching back from position 0 makes this a prefix test: obj/a.d must begin with "obj/a.o:
    // a.c", as the compiler wrote it, not with a listing.
    EXPECT_EQ(now.bytes.rfind(std::string("obj/") + name + ".o: " + name + ".c", 0), 0u);
    ++i;
  }
  const Tchild again = run_program({"make", "-j4"}, dir.path, env);
  EXPECT_EQ(again.status, 0);
  // make says this only if it ran no recipe, so the listings must not be older than their objects.
  EXPECT_EQ(again.out, "make: Nothing to be done for 'all'.\n");
  EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
}

}  // namespace
