// The line engine against the real objdump: each object's `objdump -dr` listing fed through
// the engine must give exactly the bytes of `objdump -drl`, with and without -C --inlines.
#include "lines/engine.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "io/fd.h"
#include "lines/debug_relocation.h"
#include "lines/object_file.h"
#include "tests/dwarf_mutations.h"
#include "tests/fixture_sources.h"
#include "tests/test_util.h"

namespace {

// One command of a case's build. argv[0] is the program, which tools_present looks up before the
// case starts, and the rest are its arguments. File names in it are relative, because the command
// runs in the case's own directory.
struct Tstep {
  std::vector<std::string> argv;  // "@/" stands for the case's directory
};

struct Tcase {
  const char* name;
  std::vector<Tstep> steps;
  const char* object;
  const char* objdump = "objdump";
};

// Built on the first call and kept for the life of the program, so the reference stays valid. In a
// row's triple braces the outermost pair is the list of steps, the next is one Tstep and the
// innermost is its argv.
const std::vector<Tcase>& cases() {
  static const std::vector<Tcase> all = {
      {"gcc C -O0 DWARF 5", {{{"gcc", "-g", "-O0", "-c", "prog.c", "-o", "out.o"}}}, "out.o"},
      {"gcc C -O2 DWARF 4",
       {{{"gcc", "-gdwarf-4", "-O2", "-c", "prog.c", "-o", "out.o"}}},
       "out.o"},
      {"gcc C -O3", {{{"gcc", "-g", "-O3", "-c", "prog.c", "-o", "out.o"}}}, "out.o"},
      {"clang C -O2 DWARF 5", {{{"clang", "-g", "-O2", "-c", "prog.c", "-o", "out.o"}}}, "out.o"},
      {"clang C -O0 DWARF 4",
       {{{"clang", "-gdwarf-4", "-O0", "-c", "prog.c", "-o", "out.o"}}},
       "out.o"},
      {"g++ -O2", {{{"g++", "-g", "-O2", "-c", "shapes.cc", "-o", "out.o"}}}, "out.o"},
      {"g++ -O0 DWARF 4",
       {{{"g++", "-gdwarf-4", "-O0", "-c", "shapes.cc", "-o", "out.o"}}},
       "out.o"},
      {"clang++ -O2", {{{"clang++", "-g", "-O2", "-c", "shapes.cc", "-o", "out.o"}}}, "out.o"},
      {"g++ -O3 -ffunction-sections",
       {{{"g++", "-g", "-O3", "-ffunction-sections", "-c", "shapes.cc", "-o", "out.o"}}},
       "out.o"},
      {"ld -r of gcc and clang units",
       {{{"gcc", "-g", "-O2", "-c", "prog.c", "-o", "a.o"}},
        {{"clang++", "-g", "-O2", "-c", "shapes.cc", "-o", "b.o"}},
        {{"gcc", "-g", "-O1", "-ffunction-sections", "-Dmain=entry", "-c", "main.c", "-o", "c.o"}},
        {{"ld", "-r", "a.o", "b.o", "c.o", "-o", "out.o"}}},
       "out.o"},
      {"linked program", {{{"g++", "-g", "-O2", "shapes.cc", "-o", "out"}}}, "out"},
      {"static archive",
       {{{"gcc", "-g", "-O2", "-c", "prog.c", "-o", "a.o"}},
        {{"clang", "-g", "-O0", "-c", "main.c", "-o", "b.o"}},
        {{"gcc", "-g", "-O0", "-Dadd=add2", "-Dscale=scale2", "-Dtotal=total2", "-c", "prog.c",
          "-o", "c.o"}},
        {{"ar", "rcs", "out.a", "a.o", "b.o", "c.o"}}},
       "out.a"},
      {"assembler line directives", {{{"as", "loc.s", "-o", "out.o"}}}, "out.o"},
      {"spanning symbol, assembler with -g", {{{"as", "-g", "span.s", "-o", "out.o"}}}, "out.o"},
      {"aarch64 C and C++",
       {{{"aarch64-linux-gnu-gcc", "-g", "-O2", "-c", "prog.c", "-o", "a.o"}},
        {{"aarch64-linux-gnu-g++", "-g", "-O2", "-c", "shapes.cc", "-o", "b.o"}},
        {{"aarch64-linux-gnu-ld", "-r", "a.o", "b.o", "-o", "out.o"}}},
       "out.o",
       "aarch64-linux-gnu-objdump"},
  };
  return all;
}

// The engine's listing for the -dr listing of object.
std::string through_engine(const std::string& object, const std::string& listing,
                           const Tengine_options& options, std::string& why) {
  // A refusal comes back as an empty string with the reason in why, so callers check why before
  // they trust a comparison of the text.
  std::unique_ptr<Tline_engine> engine = Tline_engine::open(object, options, why);
  if (!engine) return {};
  std::string out;
  std::vector<std::string> lines = split_lines(listing);
  // Splitting "a\nb\n" gives "a", "b" and an empty piece. Without this the engine would be fed a
  // last line that objdump did not print.
  lines.pop_back();  // after the last line feed
  // One engine takes the whole listing in its own order, and out gathers the text across the
  // calls.
  for (const std::string& l : lines) engine->add_line(l, out);
  return out;
}

// The first line where two listings differ, for the failure message.
std::string first_difference(const std::string& want, const std::string& got) {
  const std::vector<std::string> a = split_lines(want), b = split_lines(got);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "<end>", y = i < b.size() ? b[i] : "<end>";
    if (x != y)
      return "line " + std::to_string(i + 1) + ": objdump \"" + x + "\", engine \"" + y + "\"";
  }
  return "none";
}

// Looks for the objdump and every step's program before anything is built, so a machine without,
// say, the aarch64 tools passes over that case and does not fail it.
bool tools_present(const Tcase& c) {
  if (!on_path(c.objdump)) return false;
  for (const Tstep& s : c.steps) {
    if (!on_path(s.argv[0])) return false;
  }
  return true;
}

TEST(LineEngine, ListingEqualsObjdumpWithLines) {
  int compared = 0;
  for (const Tcase& c : cases()) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP here would leave the whole test at the first missing compiler; continue drops
    // only this case, and compared tells at the end whether any case ran.
    if (!tools_present(c)) continue;
    // A fresh directory for each case, since nearly all of them write to the same name, out.o.
    Tdir dir;
    write_fixture_sources(dir);
    for (const Tstep& s : c.steps) {
      const Tchild built = run_program(s.argv, dir.path, {});
      ASSERT_EQ(built.status, 0) << built.err;
    }
    const std::string object = dir.file(c.object);
    for (const bool extra : {false, true}) {
      SCOPED_TRACE(extra ? "-C --inlines" : "plain");
      std::vector<std::string> options;
      if (extra) options = {"-C", "--inlines"};
      // The two runs differ only in the mode. objdump prints the file name it was given at the
      // head of its listing, so both must name the object in the same way. The "--" ends the
      // options before the path.
      auto argv = [&](const char* mode) {
        std::vector<std::string> v{c.objdump, mode};
        v.insert(v.end(), options.begin(), options.end());
        v.insert(v.end(), {"--", object});
        return v;
      };
      const Tchild dr = run_program(argv("-dr"), dir.path, {});
      const Tchild drl = run_program(argv("-drl"), dir.path, {});
      ASSERT_EQ(dr.status, 0) << dr.err;
      ASSERT_EQ(drl.status, 0) << drl.err;
      std::string why;
      const std::string got =
          through_engine(object, dr.out, {.demangle = extra, .inlines = extra}, why);
      ASSERT_EQ(why, "");
      // A plain comparison inside EXPECT_TRUE keeps two whole listings out of the failure message;
      // first_difference is worked out only when the check fails.
      EXPECT_TRUE(got == drl.out) << first_difference(drl.out, got);
      // Every case's listing gains lines with -l: the comparison is not of equal inputs.
      EXPECT_NE(dr.out, drl.out);
      ++compared;
    }
  }
  // With no case run the loop has checked nothing, so the test reports itself as skipped and not
  // as passed.
  if (compared == 0) GTEST_SKIP() << "no compiler or objdump";
}

TEST(LineEngine, OneThreadAndManyGiveOneListing) {
  if (!on_path("objdump") || !on_path("gcc") || !on_path("g++")) GTEST_SKIP() << "no tools";
  Tdir dir;
  write_fixture_sources(dir);
  ASSERT_EQ(run_program({"gcc", "-g", "-O2", "-c", "prog.c", "-o", "a.o"}, dir.path, {}).status, 0);
  ASSERT_EQ(run_program({"g++", "-g", "-O2", "-c", "shapes.cc", "-o", "b.o"}, dir.path, {}).status,
            0);
  // a.o goes in twice, which defines its functions twice; ld accepts that only with
  // --allow-multiple-definition.
  ASSERT_EQ(
      run_program({"ld", "-r", "a.o", "b.o", "a.o", "-o", "out.o", "--allow-multiple-definition"},
                  dir.path, {})
          .status,
      0);
  const Tchild dr = run_program({"objdump", "-dr", "--inlines", "--", "out.o"}, dir.path, {});
  std::string why;
  const std::string one =
      through_engine(dir.file("out.o"), dr.out, {.inlines = true, .threads = 1}, why);
  const std::string many =
      through_engine(dir.file("out.o"), dr.out, {.inlines = true, .threads = 3}, why);
  EXPECT_EQ(why, "");
  // Two refusals would both give an empty string and compare equal, so the listing must also be
  // shown to hold something.
  EXPECT_FALSE(one.empty());
  EXPECT_TRUE(one == many) << first_difference(one, many);
}

// libdwfl's relocation of a relocatable object, at the engine's section addresses.
std::vector<std::pair<std::string, std::string>> libdwfl_debug_sections(
    const std::string& path, const std::vector<Tobject_section>& sections) {
  // Static because libdwfl keeps the pointer it is given. The second callback returns -1 so that
  // no separate debug file is found. The third answers with the vma of the section with that ELF
  // index, so the vector must have an entry for every section number, in the ELF file's order.
  static const Dwfl_Callbacks callbacks = {
      dwfl_build_id_find_elf,
      [](Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
         char**) { return -1; },
      [](Dwfl_Module*, void** userdata, const char*, Dwarf_Addr, const char*, GElf_Word index,
         const GElf_Shdr*, Dwarf_Addr* addr) {
        *addr = (*static_cast<const std::vector<Tobject_section>*>(*userdata))[index].vma;
        return 0;
      },
      nullptr};
  std::vector<std::pair<std::string, std::string>> out;
  Dwfl* dwfl = dwfl_begin(&callbacks);
  // The descriptor -1 makes libdwfl open the path itself. The module belongs to dwfl and goes with
  // it.
  Dwfl_Module* module = dwfl_report_elf(dwfl, "", path.c_str(), -1, 0, true);
  dwfl_report_end(dwfl, nullptr, nullptr);
  void** userdata = nullptr;
  // Called only for the address of the module's userdata slot. The slot must be filled before the
  // DWARF is asked for, because relocation then calls the address callback, which reads the vector
  // through it.
  dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  *userdata = const_cast<std::vector<Tobject_section>*>(&sections);
  Dwarf_Addr bias = 0;
  // Asking for the DWARF is what makes libdwfl apply the relocations, in memory; the ELF handle
  // taken from it shows the relocated bytes.
  Elf* elf = dwarf_getelf(dwfl_module_getdwarf(module, &bias));
  size_t names = 0;
  elf_getshdrstrndx(elf, &names);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    gelf_getshdr(scn, &shdr);
    const std::string name = elf_strptr(elf, names, shdr.sh_name);
    const Elf_Data* data = elf_getdata(scn, nullptr);
    // Relocation sections such as .rela.debug_info start with .rela, so this prefix leaves them
    // out.
    if (name.starts_with(".debug") && data != nullptr) {
      // Copied, because the data belongs to libdwfl and is gone after dwfl_end.
      out.emplace_back(name, std::string(static_cast<const char*>(data->d_buf), data->d_size));
    }
  }
  dwfl_end(dwfl);
  return out;
}

// The engine relocates an x86-64 object's DWARF itself: the bytes are libdwfl's, section by
// section, on a join of units from two compilers, one of a section per function and one whose
// relocations are many enough to be shared out among threads, on one thread and on several.
TEST(LineEngine, RelocatesItsDwarfAsLibdwflDoes) {
  if (!on_path("gcc") || !on_path("clang++") || !on_path("ld")) GTEST_SKIP() << "no tools";
  Tdir dir;
  write_fixture_sources(dir);
  std::string many;
  // Each turn adds one small function; for i = 7 it is "int f7(int x) { int y = x + 7; return y;
  // }".
  for (int i = 0; i < 12000; ++i) {
    many += "int f" + std::to_string(i) + "(int x) { int y = x + " + std::to_string(i) +
            "; return y; }\n";
  }
  write_file(dir.file("many.c"), many);
  // main.c's main is renamed to entry because shapes.cc defines main too, and ld would refuse the
  // pair.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"gcc", "-g", "-O2", "-c", "prog.c", "-o", "a.o"},
           {"clang++", "-gdwarf-4", "-O2", "-c", "shapes.cc", "-o", "b.o"},
           {"gcc", "-g", "-O1", "-ffunction-sections", "-Dmain=entry", "-c", "main.c", "-o", "c.o"},
           {"gcc", "-g", "-O0", "-c", "many.c", "-o", "d.o"},
           {"ld", "-r", "a.o", "b.o", "c.o", "d.o", "-o", "out.o"}}) {
    ASSERT_EQ(run_program(step, dir.path, {}).status, 0) << step[0];
  }
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::string why;
    const std::unique_ptr<Tobject_file> object =
        Tobject_file::open(dir.file("out.o"), threads, why);
    ASSERT_NE(object, nullptr) << why;
    // libdwfl is given the addresses the engine chose. With a different layout the relocated
    // values would differ even if both were right.
    const auto want = libdwfl_debug_sections(dir.file("out.o"), object->sections());
    // Guards against a comparison that passes because libdwfl returned few sections or none.
    ASSERT_GE(want.size(), 5u);
    for (const auto& [name, bytes] : want) {
      const Tsection_bytes got = object->section(name.c_str());
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(got.data), got.size) == bytes) << name;
    }
  }
}

// A hostile object whose .debug_info lies over its own relocation entries: the engine's relocation
// would change the entries it is reading as it writes, so it writes nothing and leaves the
// object to libdwfl, and the opening as a whole survives it.
TEST(LineEngine, LeavesDwarfLaidOverItsRelocationsToLibdwfl) {
  const Tdir dir;
  if (!build_join(dir)) GTEST_SKIP() << "no gcc, ld or objdump";
  std::string why;
  // Opened while the object is still as linked, to learn its section addresses. They are copied
  // out and the object is closed before the file is changed.
  std::unique_ptr<Tobject_file> linked = Tobject_file::open(dir.file("j.o"), 1, why);
  ASSERT_NE(linked, nullptr) << why;
  const std::vector<Tobject_section> sections = linked->sections();
  linked.reset();
  ASSERT_TRUE(lay_info_over_its_relocations(dir));
  // Read after the change, so it is what the mapped image must still equal once relocation has
  // refused.
  const std::string file = read_file(dir.file("j.o"));
  const Tfd fd(::open(dir.file("j.o").c_str(), O_RDONLY | O_CLOEXEC));
  // A private mapping: anything relocation wrote would show in this image but not in the file,
  // which is why the two can be compared afterwards.
  Elf* elf = elf_begin(fd.get(), ELF_C_READ_MMAP_PRIVATE, nullptr);
  ASSERT_NE(elf, nullptr);
  EXPECT_FALSE(relocate_debug_sections(elf, sections, 4));
  size_t size = 0;
  const char* image = elf_rawfile(elf, &size);
  EXPECT_TRUE(std::string(image, size) == file) << "bytes written before the refusal";
  elf_end(elf);
  // The results are not looked at: opening may succeed or refuse, and the test asks only that it
  // returns, on one thread and on several.
  for (unsigned threads : {1u, 4u}) Tobject_file::open(dir.file("j.o"), threads, why);
}

TEST(LineEngine, DisplayOptionsThatChangeTheInstructionLines) {
  if (!on_path("objdump") || !on_path("g++")) GTEST_SKIP() << "no tools";
  Tdir dir;
  write_fixture_sources(dir);
  ASSERT_EQ(
      run_program({"g++", "-g", "-O2", "-c", "shapes.cc", "-o", "out.o"}, dir.path, {}).status, 0);
  const std::vector<std::vector<std::string>> option_sets = {
      {"-w"}, {"--no-show-raw-insn"}, {"-M", "intel"}, {"-w", "-C", "--inlines"}};
  for (const std::vector<std::string>& options : option_sets) {
    SCOPED_TRACE(options.front());
    auto argv = [&](const char* mode) {
      std::vector<std::string> v{"objdump", mode};
      v.insert(v.end(), options.begin(), options.end());
      v.insert(v.end(), {"--", "out.o"});
      return v;
    };
    const Tchild dr = run_program(argv("-dr"), dir.path, {});
    const Tchild drl = run_program(argv("-drl"), dir.path, {});
    // The engine's settings are derived from objdump's own options, so the two cannot drift apart.
    // -w and -M intel have no setting here; the engine meets them only through the text of the
    // listing.
    auto has = [&](const char* o) {
      return std::find(options.begin(), options.end(), o) != options.end();
    };
    Tengine_options engine_options;
    engine_options.demangle = has("-C");
    engine_options.inlines = has("--inlines");
    engine_options.raw_bytes = !has("--no-show-raw-insn");
    std::string why;
    const std::string got = through_engine(dir.file("out.o"), dr.out, engine_options, why);
    EXPECT_EQ(why, "");
    EXPECT_TRUE(got == drl.out) << first_difference(drl.out, got);
  }
}

TEST(LineEngine, RefusesWhereItWouldGuess) {
  if (!on_path("as") || !on_path("gcc")) GTEST_SKIP() << "no assembler";
  Tdir dir;
  write_fixture_sources(dir);
  // Assembled without -g, so the object carries no DWARF.
  ASSERT_EQ(run_program({"as", "span.s", "-o", "nodebug.o"}, dir.path, {}).status, 0);
  ASSERT_EQ(
      run_program({"gcc", "-g", "-gsplit-dwarf", "-c", "prog.c", "-o", "split.o"}, dir.path, {})
          .status,
      0);
  ASSERT_EQ(run_program({"gcc", "-g", "-fdebug-types-section", "-gdwarf-4", "-x", "c++", "-c",
                         "shapes.cc", "-o", "types.o"},
                        dir.path, {})
                .status,
            0);
  // From an archive's third member on, bfd's choice between two equally good functions
  // follows where its records lie in a heap already used.
  ASSERT_EQ(run_program({"g++", "-g", "-O2", "-c", "shapes.cc", "-o", "c.o"}, dir.path, {}).status,
            0);
  ASSERT_EQ(run_program({"gcc", "-g", "-O0", "-c", "main.c", "-o", "m.o"}, dir.path, {}).status, 0);
  // The q operation appends without looking for a member of the same name, so m.o stays in twice
  // and c.o becomes the third member.
  ASSERT_EQ(run_program({"ar", "qc", "ties.a", "m.o", "m.o", "c.o"}, dir.path, {}).status, 0);
  // The same c.o, now first and second, must be accepted: its place in the archive decides, not
  // its code.
  ASSERT_EQ(run_program({"ar", "qc", "early.a", "c.o", "c.o", "m.o"}, dir.path, {}).status, 0);
  std::string early_why;
  EXPECT_NE(Tline_engine::open(dir.file("early.a"), {}, early_why), nullptr) << early_why;
  write_file(dir.file("text.txt"), "not an object\n");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"nodebug.o", "no DWARF in the object itself"},
      {"split.o", "type, partial or skeleton units"},
      {"types.o", "debug information the engine does not read (stabs or type units)"},
      {"text.txt", "not an ELF object"},
      {"missing.o", "the object cannot be opened"},
      {"ties.a",
       "an archive member where bfd chooses between equal functions by its memory layout"},
  };
  for (const auto& [name, reason] : refused) {
    SCOPED_TRACE(name);
    std::string why;
    EXPECT_EQ(Tline_engine::open(dir.file(name), {}, why), nullptr);
    // The reasons are compared word for word, so a change to the engine's wording has to be made
    // here too.
    EXPECT_EQ(why, reason);
  }
}

// Hostile DWARF, as the plan's tests make it: the engine refuses it with a reason, so that the
// run falls back to objdump's own -drl, or gives objdump's listing where it accepts it.
TEST(LineEngine, HostileDwarfRefusedOrListedAsObjdumpDoes) {
  // The first row changes nothing and shows that the join itself is read correctly, so a failure
  // in a later row comes from its change.
  const struct {
    const char* name;
    // Alters j.o in place and returns false when it finds nothing to alter.
    std::function<bool(const Tdir&)> make;
    const char* hostile;  // the reason it is refused for; nullptr where it is read
  } cases[] = {
      {"the join as linked", [](const Tdir&) { return true; }, nullptr},
      {"a variable's abbreviation given children", flip_variable_children,
       "a unit's DIEs that bfd reads otherwise (lists not closed, or sibling links)"},
      {"a line table's minimum_instruction_length of 3", scale_instruction_length, nullptr},
      {"a DW_LNE_set_address longer than its address", lengthen_set_address, nullptr},
      {"a unit's DW_AT_high_pc of 8 GiB", stretch_high_pc, "a DWARF range longer than the object"},
      {"entries nested 40,000 deep", nest_deep, "DIEs nested too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's change does not carry over into the next.
    const Tdir dir;
    if (!build_join(dir)) GTEST_SKIP() << "no gcc, ld or objdump";
    ASSERT_TRUE(c.make(dir)) << "no place to change";
    const std::string object = dir.file("j.o");
    for (const bool extra : {false, true}) {
      SCOPED_TRACE(extra ? "-C --inlines" : "plain");
      std::vector<std::string> dr{"objdump", "-dr"}, drl{"objdump", "-drl"};
      for (std::vector<std::string>* v : {&dr, &drl}) {
        if (extra) v->insert(v->end(), {"-C", "--inlines"});
        v->insert(v->end(), {"--", object});
      }
      std::string why;
      const std::string got = through_engine(object, run_program(dr, dir.path, {}).out,
                                             {.demangle = extra, .inlines = extra}, why);
      if (c.hostile != nullptr) {
        EXPECT_EQ(why, c.hostile);
        EXPECT_TRUE(got.empty());
        // A refused object has no listing to compare, but the refusal is still checked both with
        // and without the extra options.
        continue;
      }
      ASSERT_EQ(why, "");
      const std::string want = run_program(drl, dir.path, {}).out;
      EXPECT_TRUE(got == want) << first_difference(want, got);
    }
  }
}

}  // namespace
