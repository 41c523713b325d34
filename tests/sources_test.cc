// Sources found where the listing does not say, a word when none opens, and the settings and
// the options --help and --version, end to end with the real objdump.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const char* const a_c =
    "int add(int a, int b)\n"
    "{\n"
    "  int s = a + b;\n"
    "  return s * 3;\n"
    "}\n";

// A project built with gcc -g in dir/proj, its object named as the build saw it, srcmix run in
// dir/elsewhere.
struct Sources : ::testing::Test {
  Tdir dir;
  std::string proj;
  void SetUp() override {
    if (!on_path("gcc") || !on_path("objdump")) GTEST_SKIP() << "no gcc or objdump";
    proj = dir.file("proj");
    std::filesystem::create_directories(proj + "/src");
    std::filesystem::create_directories(dir.file("elsewhere"));
    write_file(proj + "/src/a.c", a_c);
  }
  // Compiles src/a.c in the project with these options into the object `name`.
  void build(const std::vector<std::string>& options, const std::string& name) {
    std::vector<std::string> argv{"gcc", "-g", "-O1", "-c", "src/a.c", "-o", name};
    argv.insert(argv.end(), options.begin(), options.end());
    const Tchild c = run_program(argv, proj, {});
    ASSERT_EQ(c.status, 0) << c.err;
  }
  Tchild run(const std::string& object, const std::vector<std::string>& env) {
    std::vector<std::string> all = srcmix_env(dir, env);
    Tspawned child(srcmix_argv({object}), dir.file("elsewhere"), all);
    return child.wait();
  }
};

// The blocks of an output, each checked against the project's a.c, and that the listing lines
// are objdump's own.
int checked_blocks(const std::string& d, const std::string& object, const std::string& real) {
  std::vector<std::string> listing;
  int blocks = 0;
  check_blocks(split_lines(read_file(d)), listing, blocks,
               [&](const std::string&) { return real; });
  const Tchild objdump = run_program({"objdump", "-drl", "--", object}, "/", {});
  EXPECT_EQ(listing, split_lines(objdump.out + "\n"));
  return blocks;
}

TEST_F(Sources, FoundWhereTheSettingsSay) {
  build({"-ffile-prefix-map=" + proj + "=/build/proj"}, "build.o");
  build({"-ffile-prefix-map=" + proj + "=."}, "dot.o");
  std::filesystem::create_directories(dir.file("out"));
  std::filesystem::copy_file(proj + "/dot.o", dir.file("out/dot.o"));
  std::filesystem::create_directories(dir.file("pr:o=j/src"));
  write_file(dir.file("pr:o=j/src/a.c"), a_c);
  const std::string build_o = proj + "/build.o";
  const std::string missing_build =
      "srcmix: 1 source file named in the listing was not found: '/build/proj/src/a.c'; "
      "SRCMIX_PREFIX_MAP=/build/proj/src=DIR maps it\n";
  const std::string missing_dot =
      "srcmix: 1 source file named in the listing was not found: './src/a.c'; "
      "SRCMIX_SOURCE_PATH=DIR finds it under DIR\n";
  const struct {
    const char* name;
    std::string object;
    std::vector<std::string> env;
    bool blocks;
    std::string err;
  } cases[] = {
      {"a path from another machine", build_o, {}, false, missing_build},
      {"mapped", build_o, {"SRCMIX_PREFIX_MAP=/build/proj=" + proj}, true, ""},
      {"mapped at a component boundary only",
       build_o,
       {"SRCMIX_PREFIX_MAP=/build/pro=" + proj},
       false,
       missing_build},
      {"the first matching rule wins",
       build_o,
       {"SRCMIX_PREFIX_MAP=/build=" + dir.file("nowhere") + ":/build/proj=" + proj},
       false,
       missing_build},
      {"escaped separators",
       build_o,
       {"SRCMIX_PREFIX_MAP=/build/proj=" + dir.file("pr\\:o\\=j")},
       true,
       ""},
      {"relative, beside the object", proj + "/dot.o", {}, true, ""},
      {"relative, the object moved", dir.file("out/dot.o"), {}, false, missing_dot},
      {"relative, in a search directory",
       dir.file("out/dot.o"),
       {"SRCMIX_SOURCE_PATH=" + dir.file("none") + ":" + proj},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tchild r = run(c.object, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    const std::string d = c.object.substr(0, c.object.size() - 2) + ".d";
    const int blocks = checked_blocks(d, c.object, proj + "/src/a.c");
    EXPECT_EQ(blocks > 0, c.blocks) << blocks;
  }
}

// A rule applies before the path as it stands, so that a stale copy at the old place is not
// shown; where the mapped file does not open, the path as it stands is taken. A newer source is
// said once.
TEST_F(Sources, ARuleWinsOverThePathAsItStands) {
  build({}, "plain.o");
  std::filesystem::create_directories(dir.file("moved/src"));
  write_file(dir.file("moved/src/a.c"), replace_all(a_c, "s * 3", "s * 4"));
  const struct {
    const char* name;
    std::string map;
    std::string shown;
  } cases[] = {
      {"mapped, though the old place opens", proj + "/=" + dir.file("moved"),
       dir.file("moved/src/a.c")},
      {"the mapped file does not open", proj + "=" + dir.file("nowhere"), proj + "/src/a.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tchild r = run(proj + "/plain.o", {"SRCMIX_PREFIX_MAP=" + c.map});
    EXPECT_EQ(r.err, "");
    EXPECT_GT(checked_blocks(proj + "/plain.d", proj + "/plain.o", c.shown), 0);
  }
  set_changed(proj + "/plain.o", written_at - 10);
  const Tchild newer = run(proj + "/plain.o", {});
  EXPECT_EQ(newer.err, "srcmix: source file '" + proj + "/src/a.c' is newer than '" + proj +
                           "/plain.o'; its lines may not match the code\n");
}

TEST_F(Sources, ACrossObjdump) {
  if (!on_path("aarch64-linux-gnu-gcc") || !on_path("aarch64-linux-gnu-objdump")) {
    GTEST_SKIP() << "no aarch64-linux-gnu-gcc or -objdump";
  }
  const Tchild cc =
      run_program({"aarch64-linux-gnu-gcc", "-g", "-O1", "-c", "src/a.c", "-o", "arm.o"}, proj, {});
  ASSERT_EQ(cc.status, 0) << cc.err;
  const Tchild plain = run(proj + "/arm.o", {});
  EXPECT_NE(plain.status, 0);  // the host's objdump does not know the machine
  const Tchild c = run(proj + "/arm.o", {"OBJDUMP=aarch64-linux-gnu-objdump"});
  EXPECT_EQ(c.status, 0) << c.err;
  const std::string d = read_file(proj + "/arm.d");
  EXPECT_NE(d.find("#;  0;   int s = a + b;\n"), std::string::npos) << d;
}

TEST_F(Sources, AnObjdumpThatIsNotFound) {
  build({}, "plain.o");
  for (const std::string program : {"nonesuch-objdump", "/no/such/objdump"}) {
    SCOPED_TRACE(program);
    const Tchild c = run(proj + "/plain.o", {"OBJDUMP=" + program});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err,
              "error: unknown\nsrcmix: cannot run '" + program + "': No such file or directory\n");
    EXPECT_FALSE(file_exists(proj + "/plain.d"));
  }
}

TEST(Options, HelpAndVersionAloneAndAFileOfThatName) {
  Tdir dir;
  install_fake_objdump(dir, "listed\n");
  const Tchild help = run_srcmix_in(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: srcmix <file.o>\n<file.d> will be generated\n", 0), 0u);
  for (const char* variable :
       {"SRCMIX_OBJDUMP_OPTIONS", "SRCMIX_CONTEXT", "SRCMIX_COMPACT", "SRCMIX_JOBS", "MAKEFLAGS",
        "SRCMIX_OUTPUT", "SRCMIX_PREFIX_MAP", "SRCMIX_SOURCE_PATH", "SRCMIX_LINE_CHECK", "OBJDUMP",
        "SRCMIX_FUNCTIONS", "SRCMIX_BACK_MARK", "SRCMIX_VERBOSE", "--function", "--back-mark"}) {
    EXPECT_NE(help.out.find(variable), std::string::npos) << variable;
  }
  const Tchild version = run_srcmix_in(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("srcmix ", 0), 0u);
  EXPECT_EQ(version.err, "");
  write_file(dir.file("--help"), "object");
  const Tchild file = run_srcmix_in(dir, {"./--help"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(read_file(dir.file("--help.d")), "listed\n\n");
  // Among other arguments, --help is an option like any other.
  EXPECT_EQ(run_srcmix_in(dir, {"--help", "x"}).status, 0);
}

}  // namespace
