// Engine choice: the setting, and each check that keeps the engine from a run it was not
// verified for, before the engine is asked to open the object.
#include "run/engine_choice.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "io/fd.h"
#include "tests/test_util.h"

namespace {

// The match is exact, so "DWARF" and " dwarf" fall to the default with a message, while unset and
// empty give the default silently.
TEST(EngineSetting, ObjdumpOrDwarf) {
  const struct {
    const char* value;
    Tengine_mode mode;
    bool ignored;
  } cases[] = {
      {nullptr, default_engine_mode, false},     {"", default_engine_mode, false},
      {"objdump", Tengine_mode::objdump, false}, {"dwarf", Tengine_mode::dwarf, false},
      {"DWARF", default_engine_mode, true},      {"auto", default_engine_mode, true},
      {" dwarf", default_engine_mode, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    std::string why;
    EXPECT_EQ(engine_from_setting(c.value, why), c.mode);
    // The message is built for ignored rows alone, which keeps the null value of the first row
    // away from the std::string constructor.
    EXPECT_EQ(why, c.ignored ? "ignoring SRCMIX_ENGINE='" + std::string(c.value) +
                                   "': not objdump or dwarf"
                             : "");
  }
}

// Each row pairs a word list with the flags options_refusal must set, or with the word it must
// name. In the row with -M before --no-show-raw-insn, the second word is skipped as -M's value,
// and the loop goes on to refuse --demangle=rust.
TEST(EngineChoice, OnlyTheDisplayOptionsItReproduces) {
  const struct {
    std::vector<std::string> options;
    bool demangle, inlines;
    const char* refused;
    // Rows without a raw-insn option rely on Tengine_options starting with raw_bytes true, since
    // options_refusal writes the field only when it meets such an option.
    bool raw_bytes = true;
  } cases[] = {
      {{}, false, false, nullptr},
      {{"-C"}, true, false, nullptr},
      {{"--demangle", "--inlines"}, true, true, nullptr},
      {{"--inlines", "-w", "-M", "intel", "--insn-width", "4"}, false, true, nullptr},
      {{"--wide", "--disassembler-options=intel,suffix", "--insn-width=3"}, false, false, nullptr},
      {{"--show-raw-insn", "-C", "--disassembler-options", "intel"}, true, false, nullptr},
      {{"-w", "--no-show-raw-insn"}, false, false, nullptr, false},
      {{"--no-show-raw-insn", "--show-raw-insn"}, false, false, nullptr, true},
      {{"-M", "--no-show-raw-insn", "--demangle=rust"}, false, false, "--demangle=rust"},
      {{"--demangle=auto"}, false, false, "--demangle=auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "none" : c.options.front());
    Tengine_options asked;
    const std::string why = options_refusal(c.options, asked);
    EXPECT_EQ(why, c.refused == nullptr ? ""
                                        : "the display option '" + std::string(c.refused) +
                                              "' is not verified with it");
    // Words ahead of the refused one have already changed asked, so its fields mean nothing after
    // a refusal and are not compared.
    if (c.refused != nullptr) continue;
    EXPECT_EQ(asked.demangle, c.demangle);
    EXPECT_EQ(asked.inlines, c.inlines);
    EXPECT_EQ(asked.raw_bytes, c.raw_bytes);
  }
}

// What follows the last space is compared whole: "2.40.50.20230201" and "2.4" both differ from
// "2.40". The llvm line ends in the right number but lacks the "GNU objdump " prefix.
TEST(EngineChoice, OnlyObjdumpTwoFortyItself) {
  const struct {
    const char* first_line;
    bool verified;
  } cases[] = {
      {"GNU objdump (GNU Binutils for Debian) 2.40", true},
      {"GNU objdump (GNU Binutils) 2.40", true},
      {"GNU objdump (GNU Binutils) 2.41", false},
      {"GNU objdump (GNU Binutils) 2.40.50.20230201", false},
      {"GNU objdump (GNU Binutils) 2.4", false},
      {"llvm-objdump 2.40", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    EXPECT_EQ(version_refusal(c.first_line).empty(), c.verified);
  }
  EXPECT_EQ(version_refusal("GNU objdump (GNU Binutils) 2.41"),
            "objdump --version says 'GNU objdump (GNU Binutils) 2.41', not GNU objdump 2.40");
}

// Objects of every kind the check tells apart, made once.
struct Tobjects {
  Tdir dir;
  // Stays false when a tool is missing or fails; the tests that use these objects skip on it.
  bool built = false;
  bool compressed = false;  // gz.o: f.o with its DWARF sections compressed
  Tobjects() {
    if (!on_path("gcc") || !on_path("ar")) return;
    write_file(dir.file("f.c"), "int f(int a) { return a + 1; }\n");
    // The archive is made from f.o, so the compile has to come first, and its failure stops the
    // chain. Without -g there would be no DWARF sections to measure.
    built = run_program({"gcc", "-g", "-c", "f.c", "-o", "f.o"}, dir.path, {}).status == 0 &&
            run_program({"ar", "rc", "lib.a", "f.o"}, dir.path, {}).status == 0;
    // Kept apart from built: an objcopy that cannot compress costs only the comparisons with gz.o
    // and two.a, not the other tests.
    compressed =
        run_program({"objcopy", "--compress-debug-sections=zlib", "f.o", "gz.o"}, dir.path, {})
            .status == 0;
    // The status can be ignored because two.a is read only after compressed was found true.
    run_program({"ar", "rc", "two.a", "f.o", "gz.o"}, dir.path, {});
    // The same bytes but for the machine (EM_386) or the class (32-bit: x32's).
    std::string object = read_file(dir.file("f.o"));
    // The patches below reach index 18, and the check itself reads 20 header bytes.
    if (object.size() < 20) return;
    // The machine is a little-endian 16-bit field at bytes 18 and 19. The values used here, 3, 62
    // and 183, fit in the low byte, so byte 19 can stay 0: 3 | 0 << 8 is 3.
    object[18] = 3;
    write_file(dir.file("i386.o"), object);
    // With an accepted machine in place, the class byte set next is the sole reason for x32.o to
    // be refused.
    object[18] = 62;
    object[4] = 1;
    write_file(dir.file("x32.o"), object);
    // Back to the 64-bit class, or aarch64.o would be refused for its class before its machine was
    // looked at.
    object[4] = 2;
    object[18] = static_cast<char>(183);
    write_file(dir.file("aarch64.o"), object);  // only its header is read here
    write_file(dir.file("text.o"), "not an object\n");
    // The good member comes first, so a check that stopped after one member would wrongly accept
    // this archive.
    run_program({"ar", "rc", "mixed.a", "f.o", "i386.o"}, dir.path, {});
  }
};

// Built on the first call and shared by the later ones, so the compiler runs once per test
// process. The files are common to several tests and must not be changed by any of them.
const Tobjects& objects() {
  static const Tobjects made;
  return made;
}

// An archive passes when every member does, and a refusal names the first that fails. The
// directory "." can be opened, but it is not a regular file.
TEST(EngineChoice, OnlyElfObjectsOfTheVerifiedMachines) {
  if (!objects().built) GTEST_SKIP() << "no gcc or ar";
  const struct {
    const char* name;
    const char* refused;
  } cases[] = {
      {"f.o", ""},
      {"lib.a", ""},
      {"aarch64.o", ""},
      {"i386.o", "the input is no x86-64 or AArch64 ELF object"},
      {"x32.o", "the input is no x86-64 or AArch64 ELF object"},
      {"text.o", "the input is no x86-64 or AArch64 ELF object"},
      {"mixed.a", "the archive member 'i386.o' is no x86-64 or AArch64 ELF object"},
      {".", "the input is no file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input_refusal(objects().dir.file(c.name).c_str()), c.refused);
  }
}

Tdebug_sizes sizes_of(const std::string& name) {
  const Tfd fd(::open(objects().dir.file(name).c_str(), O_RDONLY | O_CLOEXEC));
  return debug_sizes_of(fd.get());
}

// What the engine would hold: uncompressed sizes, every member of an archive.
TEST(EngineChoice, DebugSizesFromTheSectionHeaders) {
  if (!objects().built) GTEST_SKIP() << "no gcc or ar";
  const Tdebug_sizes plain = sizes_of("f.o");
  EXPECT_GT(plain.line, 0u);
  // .debug_line counts towards both sums, so debug exceeds line only if other .debug_ sections
  // were added too.
  EXPECT_GT(plain.debug, plain.line);
  EXPECT_EQ(sizes_of("lib.a").debug, plain.debug);
  EXPECT_EQ(sizes_of("lib.a").line, plain.line);
  EXPECT_EQ(sizes_of("text.o").debug, 0u);
  // Skipping here drops just the compressed comparisons; the expectations above have already run.
  if (!objects().compressed) GTEST_SKIP() << "objcopy cannot compress DWARF";
  // Equal sizes show that the compression header's uncompressed size was used, not the smaller
  // size stored in the file.
  EXPECT_EQ(sizes_of("gz.o").debug, plain.debug);
  EXPECT_EQ(sizes_of("gz.o").line, plain.line);
  EXPECT_EQ(sizes_of("two.a").debug, 2 * plain.debug);
}

// An engine that only says it was opened.
struct Tsilent_engine final : Tline_engine {
  void add_line(std::string_view line, std::string& out) override {
    out.append(line);
    out += '\n';
  }
};

// Each check in its turn: the engine is opened only once every cheaper one passed, and its
// own refusal is its word.
TEST(EngineChoice, TheEngineIsOpenedLastAndMayRefuse) {
  if (!objects().built) GTEST_SKIP() << "no gcc or ar";
  Tdir dir;
  // Writes an executable shell script to stand in for objdump. It ignores its arguments, so
  // --version prints whatever the body echoes.
  const auto version_script = [&](const std::string& name, const std::string& body) {
    write_file(dir.file(name), "#!/bin/sh\n" + body);
    ::chmod(dir.file(name).c_str(), 0755);
    return dir.file(name);
  };
  const std::string good = version_script("good", "echo 'GNU objdump (GNU Binutils) 2.40'\n");
  const std::string newer = version_script("newer", "echo 'GNU objdump (GNU Binutils) 2.41'\n");
  // The line alone would pass version_refusal, but answer() discards the output of a child that
  // did not exit cleanly, hence "said nothing".
  const std::string failing = version_script("failing", "echo 'GNU objdump 2.40'; exit 1\n");
  const struct {
    const char* name;
    Tengine_mode mode;
    std::string program;
    std::vector<std::string> options;
    const char* input;
    bool refuse;
    std::string why;
    // Whether the opener was called, not whether it gave an engine: a refusal and a bad_alloc both
    // count as opened.
    bool opened;
    // No value means no memory bound. The same f.o passes with 16 MiB and is refused with 8; its
    // peak is shifted down to whole MiB for the message, so a little over 4 MiB reads as 4.
    std::optional<uint64_t> available = std::nullopt;
    bool out_of_memory = false;
  } cases[] = {
      {"all checks pass", Tengine_mode::automatic, good, {"-C"}, "f.o", false, "", true},
      {"asked for", Tengine_mode::dwarf, good, {}, "lib.a", false, "", true},
      {"objdump asked for", Tengine_mode::objdump, good, {}, "f.o", false, "", false},
      {"an option",
       Tengine_mode::dwarf,
       good,
       {"--demangle=gnu-v3"},
       "f.o",
       false,
       "the display option '--demangle=gnu-v3' is not verified with it",
       false},
      {"no ELF",
       Tengine_mode::dwarf,
       good,
       {},
       "text.o",
       false,
       "the input is no x86-64 or AArch64 ELF object",
       false},
      {"another version",
       Tengine_mode::dwarf,
       newer,
       {},
       "f.o",
       false,
       "objdump --version says 'GNU objdump (GNU Binutils) 2.41', not GNU objdump 2.40",
       false},
      {"a failing objdump",
       Tengine_mode::dwarf,
       failing,
       {},
       "f.o",
       false,
       "objdump --version said nothing",
       false},
      {"no objdump",
       Tengine_mode::dwarf,
       dir.file("none"),
       {},
       "f.o",
       false,
       "objdump --version said nothing",
       false},
      {"the engine refuses",
       Tengine_mode::dwarf,
       good,
       {},
       "f.o",
       true,
       "its DWARF holds a form objdump reads otherwise",
       true},
      {"memory for it", Tengine_mode::dwarf, good, {}, "f.o", false, "", true, uint64_t{16} << 20},
      {"too little memory",
       Tengine_mode::dwarf,
       good,
       {},
       "f.o",
       false,
       "its DWARF would take up to 4 MiB, more than half of the 8 MiB of memory available",
       false,
       uint64_t{8} << 20},
      {"out of memory reading it",
       Tengine_mode::automatic,
       good,
       {},
       "lib.a",
       false,
       "it ran out of memory reading the object's DWARF",
       true,
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool opened = false;
    const Tengine_opener open = [&](const std::string& path, const Tengine_options& options,
                                    std::string& why) -> std::unique_ptr<Tline_engine> {
      // Set before the throw and the refusal below, so that those rows still record the call.
      opened = true;
      // open_or_refuse must catch this and turn it into words; an exception that got out of
      // choose_engine would fail the test.
      if (c.out_of_memory) throw std::bad_alloc();
      EXPECT_EQ(path, objects().dir.file(c.input));
      // Shows that what options_refusal read from the display options comes through both check
      // steps to the opener.
      EXPECT_EQ(options.demangle, !c.options.empty() && c.options[0] == "-C");
      // The opener's own reason must survive, as open_or_refuse supplies a general one only where
      // why is empty.
      if (c.refuse) {
        why = "its DWARF holds a form objdump reads otherwise";
        return nullptr;
      }
      return std::make_unique<Tsilent_engine>();
    };
    const Tengine_choice choice = choose_engine(
        c.mode, c.program, c.options, objects().dir.file(c.input).c_str(), open, c.available);
    EXPECT_EQ(choice.why, c.why);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(choice.engine != nullptr, c.opened && !c.refuse && !c.out_of_memory);
  }
  // An empty opener converts to false, which begin_engine_check takes as a build without an
  // engine. The mode has to be other than objdump, since that mode returns earlier with no reason
  // given.
  const Tengine_choice none = choose_engine(Tengine_mode::dwarf, good, {},
                                            objects().dir.file("f.o").c_str(), Tengine_opener());
  EXPECT_EQ(none.why, "this build of srcmix has none");
}

}  // namespace
