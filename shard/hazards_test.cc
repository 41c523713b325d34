// Hazards of objects compiled here: functions whose name waits for their first lookup, spanning
// symbols, and code crowded in bfd's range table.
#include "shard/hazards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/object_dwarf.h"
#include "tests/test_util.h"

namespace {

// A function with a cold part: the hot one in .text, the cold one in .text.unlikely.
std::string worker(const std::string& open, const std::string& close) {
  return "#include <stdexcept>\n" + open +
         "\n"
         "struct Worker { int run(int x); };\n"
         "int Worker::run(int x) {\n"
         "  if (__builtin_expect(x > 1000, 0)) throw std::runtime_error(\"too big\");\n"
         "  return x * 3;\n"
         "}\n" +
         close + "\nint use(int x) { Worker w; return w.run(x) + 1; }\n";
}

const char* const cold_c =
    "#include <stdlib.h>\n"
    "int run(int x) {\n"
    "  if (__builtin_expect(x > 1000, 0)) abort();\n"
    "  return x * 3;\n"
    "}\n";

// One function written in assembly whose .size spans the functions compiled after it.
std::string spanning_c() {
  std::string text =
      "__asm__(\".text\\n.globl fast_entry\\n.type fast_entry,@function\\nfast_entry:\\n"
      "\\tmovl $1, %eax\\n\\tret\\n.size fast_entry, 0x4000\\n\");\n";
  for (int i = 0; i < 300; ++i) {
    text += "int f" + std::to_string(i) + "(int x) { return x * " + std::to_string(i) + "; }\n";
  }
  return text;
}

struct Tcompiled {
  Tdir dir;
  std::string object;
  std::optional<Telf> elf;
  std::unique_ptr<Tobject_dwarf> dwarf;
  Thazards hazards;
};

// Compiles source with compiler -O2 -g -c; elf is empty when that cannot be done here.
std::unique_ptr<Tcompiled> compile(const char* compiler, const char* name,
                                   const std::string& source) {
  auto c = std::make_unique<Tcompiled>();
  if (!on_path(compiler)) return c;
  write_file(c->dir.file(name), source);
  c->object = c->dir.file("x.o");
  const Tchild cc = run_program({compiler, "-O2", "-g", "-c", name, "-o", "x.o"}, c->dir.path, {});
  EXPECT_EQ(cc.status, 0) << cc.err;
  c->elf = read_elf(c->object.c_str());
  if (!c->elf) return c;
  c->dwarf = Tobject_dwarf::open(c->object);
  c->hazards = find_hazards(*c->elf, c->dwarf.get());
  return c;
}

Tposition start_of(const Telf& elf, const std::string& section) {
  uint32_t rank = 0;
  for (const Telf_section& s : elf.sections) {
    if (!is_code(s)) continue;
    if (s.name == section) return {rank, s.address};
    ++rank;
  }
  ADD_FAILURE() << "no code section " << section;
  return {};
}

TEST(Hazards, FunctionsNamedAtTheirFirstLookupKeepPartsFromStartingInside) {
  const struct {
    const char* name;
    const char* compiler;
    const char* file;
    std::string source;
    bool forbidden;  // may a part start at .text.unlikely
  } cases[] = {
      {"a member of a class in an anonymous namespace", "g++", "x.cc", worker("namespace {", "}"),
       true},
      {"a member of a class with a linkage name", "g++", "x.cc",
       worker("namespace n {", "}\nusing n::Worker;"), false},
      {"a C function, whose name is its linkage name", "gcc", "x.c", cold_c, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto object = compile(c.compiler, c.file, c.source);
    if (!object->elf) continue;
    ASSERT_TRUE(object->dwarf);
    EXPECT_TRUE(object->hazards.modelled);
    EXPECT_EQ(start_forbidden(object->hazards, start_of(*object->elf, ".text.unlikely")),
              c.forbidden);
    EXPECT_FALSE(start_forbidden(object->hazards, start_of(*object->elf, ".text")));
  }
}

TEST(Hazards, ASymbolThatSpansOthersKeepsPartsOutOfItsRange) {
  const auto object = compile("gcc", "x.c", spanning_c());
  if (!object->elf) GTEST_SKIP() << "no gcc";
  const std::vector<Telf_symbol> spanning = spanning_symbols(*object->elf);
  ASSERT_EQ(spanning.size(), 1u);
  const Telf_symbol& fast_entry = spanning.front();
  const Tposition at = start_of(*object->elf, ".text");
  EXPECT_FALSE(start_forbidden(object->hazards, {at.rank, fast_entry.address}));
  EXPECT_TRUE(start_forbidden(object->hazards, {at.rank, fast_entry.address + 0x100}));
  EXPECT_FALSE(start_forbidden(object->hazards, {at.rank, fast_entry.address + 0x4000}));
}

// Eighteen objects that each keep a copy of one template, joined with ld -r: the copy that is
// kept is described by every unit, more than bfd's bucket holds.
TEST(Hazards, CodeThatManyUnitsDescribeIsCrowded) {
  if (!on_path("g++") || !on_path("ld")) GTEST_SKIP() << "no g++ or ld";
  Tdir dir;
  std::vector<std::string> ld{"ld", "-r", "-o", "x.o"};
  for (int i = 0; i < 18; ++i) {
    const std::string n = std::to_string(i);
    write_file(dir.file("u" + n + ".cc"),
               "template <class T> T twice(T x) { return x + x; }\n"
               "template int twice<int>(int);\n"
               "int f" +
                   n + "(int x) { return twice(x) * " + n + "; }\n");
    ASSERT_EQ(run_program({"g++", "-O2", "-g", "-c", "u" + n + ".cc"}, dir.path, {}).status, 0);
    ld.push_back("u" + n + ".o");
  }
  ASSERT_EQ(run_program(ld, dir.path, {}).status, 0);
  const std::string object = dir.file("x.o");
  const std::optional<Telf> elf = read_elf(object.c_str());
  ASSERT_TRUE(elf);
  const auto dwarf = Tobject_dwarf::open(object);
  ASSERT_TRUE(dwarf);
  const Thazards h = find_hazards(*elf, dwarf.get());
  ASSERT_FALSE(h.crowded.empty());
  const Tposition twice = start_of(*elf, ".text._Z5twiceIiET_S0_");
  EXPECT_TRUE(std::any_of(h.crowded.begin(), h.crowded.end(),
                          [&](const Tstretch& s) { return s.from <= twice && twice <= s.to; }));
  // Only the last unit's function makes bfd read every unit; .text holds all of them.
  ASSERT_EQ(h.reads_all_units.size(), 1u);
  EXPECT_EQ(h.reads_all_units.front().rank, start_of(*elf, ".text").rank);
}

}  // namespace
