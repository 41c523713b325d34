// The ELF reader on objects built here, checked against readelf, on damaged copies of one, and
// on files that are not ELF objects at all.
#include "shard/elf.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shard/hazards.h"
#include "tests/test_util.h"

// Builds small objects with the installed compilers and holds the ELF reader to two kinds of
// reference. For whole objects, the text readelf prints is parsed into a plain model, reduced to
// one function per place and compared with what read_elf returns. For damaged objects, a fixture
// compiles one object, keeps its bytes and its parsed result, and each case edits a copy of the
// bytes, then expects either a refusal or the stored result with a stated change applied. Tests
// skip where a tool they need is missing, so a pass on a bare machine may have checked little.
// PrintTo lets gtest show a symbol's fields when a comparison fails.
void PrintTo(const Telf_symbol& s, std::ostream* os) {
  *os << "{section " << s.section << ", address 0x" << std::hex << s.address << ", size 0x"
      << s.size << std::dec << "}";
}

namespace {

// Two functions, an alias (a second symbol at add's address) and an indirect function.
const char* const prog_c =
    "static int total;\n"
    "int add(int a, int b) { total += a; return a + b; }\n"
    "int plus(int a, int b) __attribute__((alias(\"add\")));\n"
    "static int (*pick_scale(void))(int, int) { return add; }\n"
    "int scale(int, int) __attribute__((ifunc(\"pick_scale\")));\n"
    "int main(int argc, char** argv) { (void)argv; return (add(argc, 2) + scale(argc, 1)) & 1; }\n";

// Template instances land in COMDAT groups, one section each.
const char* const templates_cc =
    "template <class T> __attribute__((noinline)) T twice(T x) { return x + x; }\n"
    "template <class T> struct Box {\n"
    "  T v;\n"
    "  __attribute__((noinline)) T get() const { return twice(v); }\n"
    "};\n"
    "int use_int(Box<int> b) { return b.get(); }\n"
    "double use_double(Box<double> b) { return b.get(); }\n";

// Runs of blanks count as one separator, so readelf's column padding yields no empty words and
// columns can be addressed by position.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Decimal digits only. The empty string is refused, which matters because callers pass the result
// straight to std::stoull, which throws when it finds no digits.
bool is_number(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// readelf's account of an object: what the reader is checked against.
struct Treadelf {
  // Holds just what the comparison needs; code is worked out from the flags, type and size
  // columns, independently of is_code.
  struct Tsection {
    std::string name;
    uint64_t address, size;
    bool code;
  };
  struct Tfunction {
    // value is st_value as printed, without the section's address; expect_matches_readelf adds
    // that for relocatable objects.
    uint64_t section, value, size;
  };
  bool relocatable = false;
  std::vector<Tsection> sections;    // index 0 left out
  std::vector<Tfunction> functions;  // FUNC and IFUNC symbols of .symtab defined in a section
  size_t files = 0;                  // FILE symbols of .symtab
};

// Lowercase only, as readelf prints addresses. A short type or name made of these letters also
// passes, so the caller asks for eight digits or more as well.
bool is_hex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "  [ 1] .text  PROGBITS  address off size es [flags] lk inf al": the type may take several
// words ("SYMTAB SECTION INDICES") and the flags none, so the address is found as the first
// long hex word after the name.
void add_section_line(Treadelf& r, const std::string& line) {
  const size_t open = line.find('['), close = line.find(']');
  // Every line of readelf's output is offered here, so this test drops the header, the symbols and
  // the legends. compare copes with lines shorter than three characters.
  if (line.compare(0, 3, "  [") != 0 || close == std::string::npos) return;
  std::string index = line.substr(open + 1, close - open - 1);
  // Small indexes are padded, as in "[ 1]". If the brackets hold only blanks, find_first_not_of
  // gives npos, the whole string is erased and is_number refuses it.
  index.erase(0, index.find_first_not_of(' '));
  // The column title "[Nr]" fails is_number. Index 0 is dropped because the reader leaves section
  // 0 out too.
  if (!is_number(index) || index == "0") return;
  const std::vector<std::string> w = words(line.substr(close + 1));
  // Word 0 is the name and word 1 starts the type, so with a one-word type the address is word 2.
  // "SYMTAB SECTION INDICES" takes words 1 to 3 and moves it to word 4.
  size_t at = 2;
  while (at < w.size() && !(is_hex(w[at]) && w[at].size() >= 8)) ++at;
  // Address, offset, size, entry size, link, info and alignment make seven words from the address
  // on. Fewer means the line was misread; the assertion then leaves this function before any
  // column is indexed, but not the caller.
  ASSERT_LE(at + 7, w.size()) << line;
  // Eight words from the address on mean that a flags word sits between the entry size and the
  // link; with seven, the flags column was blank and w[at + 4] would be the link.
  const std::string flags = w.size() - at == 8 ? w[at + 4] : "";
  const uint64_t size = std::stoull(w[at + 2], nullptr, 16);
  // Mirrors is_code: executable, not NOBITS, not empty. NOBITS is a one-word type, hence the check
  // that the address was found at word 2.
  const bool code =
      flags.find('X') != std::string::npos && !(at == 2 && w[1] == "NOBITS") && size != 0;
  r.sections.push_back({w[0], std::stoull(w[at], nullptr, 16), size, code});
}

// "    7: 0000000000000000    24 FUNC    GLOBAL DEFAULT    2 add"
void add_symbol_line(Treadelf& r, const std::string& line) {
  const std::vector<std::string> w = words(line);
  // FILE symbols are counted before the tests below, which would drop them for their type and for
  // the ABS in their section column.
  if (w.size() >= 4 && w[0].back() == ':' && w[3] == "FILE") ++r.files;
  // The size test comes first, so that w[0] and w[3] exist when they are read. The title row
  // starts with "Num:" and passes the colon test, but its fourth word is "Type".
  if (w.size() < 7 || w[0].back() != ':' || (w[3] != "FUNC" && w[3] != "IFUNC")) return;
  if (!is_number(w[6])) return;  // UND, ABS, COM
  // The value is bare hex, so base 16 is given. The size may be decimal or carry a 0x prefix when
  // large; base 0 lets the prefix decide, so "24" is 24 and "0x20" is 32.
  r.functions.push_back(
      {std::stoull(w[6]), std::stoull(w[1], nullptr, 16), std::stoull(w[2], nullptr, 0)});
}

// One pass over the combined output of -h, -S and -s. The symbol lines need in_symtab, which the
// title of each symbol table sets or clears as it goes by.
Treadelf run_readelf(const std::string& path) {
  const Tchild c = run_program({"readelf", "-hSsW", path}, "/", {});
  EXPECT_EQ(c.status, 0) << c.err;
  Treadelf r;
  std::istringstream in(c.out);
  bool in_symtab = false;
  for (std::string line; std::getline(in, line);) {
    // The header prints "REL (Relocatable file)" for ET_REL; executables and shared objects have
    // other words before the parenthesis and leave the flag false.
    if (line.find("Type:") != std::string::npos && line.find("REL (") != std::string::npos) {
      r.relocatable = true;
    }
    if (line.rfind("Symbol table '", 0) == 0) {
      // A .dynsym title turns collection off again. Without this, a shared object's dynamic
      // symbols would be counted, though the reader takes symbols from SHT_SYMTAB alone.
      in_symtab = line.find("'.symtab'") != std::string::npos;
    }
    add_section_line(r, line);
    if (in_symtab) add_symbol_line(r, line);
  }
  return r;
}

// Checks what the reader made of path against readelf: every section, one function per
// (section, address) with the largest size there, each inside its section; and that the file
// read by ranges gives what its bytes in memory give.
void expect_matches_readelf(const std::string& path) {
  const std::optional<Telf> elf = read_elf(path.c_str());
  ASSERT_TRUE(elf);
  // Compares whole Telf values, so the pread path, with its reused buffer and windows, must agree
  // with the in-memory path on every member, code_names included.
  EXPECT_EQ(read_elf_bytes(read_file(path)), elf);
  const Treadelf r = run_readelf(path);
  EXPECT_EQ(elf->relocatable, r.relocatable);
  EXPECT_EQ(elf->file_symbols, r.files);
  // Fatal, since the loop below indexes both lists with the same i.
  ASSERT_EQ(elf->sections.size(), r.sections.size());
  for (size_t i = 0; i < r.sections.size(); ++i) {
    const Telf_section& s = elf->sections[i];
    SCOPED_TRACE(r.sections[i].name);
    // Section 0 is in neither list, so element i has header index i + 1; the lookups by f.section
    // - 1 below depend on that.
    EXPECT_EQ(s.index, i + 1);
    EXPECT_EQ(s.name, r.sections[i].name);
    EXPECT_EQ(s.address, r.sections[i].address);
    EXPECT_EQ(s.size, r.sections[i].size);
    EXPECT_EQ(is_code(s), r.sections[i].code);
  }
  // Keyed by (section, address), so iterating the map gives the order that sort_unique leaves and
  // the vectors can be compared element by element.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> places;
  for (const Treadelf::Tfunction& f : r.functions) {
    // Indexes from SHN_LORESERVE on live in SHT_SYMTAB_SHNDX, which the reader leaves out.
    if (f.section >= SHN_LORESERVE) continue;
    // The reader adds sh_addr to st_value in relocatable objects only; elsewhere st_value is
    // already an address. With a section at 0x1000 and a value of 0x20, the key is 0x1020 when
    // relocatable and 0x20 otherwise.
    const uint64_t base = r.relocatable ? r.sections[f.section - 1].address : 0;
    // A new key starts at size 0, so max keeps the largest size at each place. Symbols of 24 and
    // 1000 bytes at one place leave a single entry of 1000.
    uint64_t& size = places[{f.section, base + f.value}];
    size = std::max(size, f.size);
  }
  std::vector<Telf_symbol> expected;
  for (const auto& [place, size] : places) {
    expected.push_back({static_cast<uint32_t>(place.first), place.second, size});
  }
  EXPECT_EQ(elf->functions, expected);
  for (const Telf_symbol& f : elf->functions) {
    const Telf_section& s = elf->sections.at(f.section - 1);
    EXPECT_GE(f.address, s.address) << s.name;
    EXPECT_LE(f.address + f.size, s.address + s.size) << s.name;
  }
}

// Runs each command in dir; false, with the reason, if a tool is missing or fails.
bool build(const Tdir& dir, const std::vector<std::vector<std::string>>& commands,
           std::string& why) {
  // Stops at the first command that fails, since later ones may use its output. why is written
  // only when false is returned.
  for (const std::vector<std::string>& argv : commands) {
    if (!on_path(argv[0])) {
      why = "no " + argv[0];
      return false;
    }
    const Tchild c = run_program(argv, dir.path, {});
    if (c.status != 0) {
      why = argv[0] + ": " + c.err;
      return false;
    }
  }
  return true;
}

// One row of the table: a label for traces and skip messages, the argument lists to run in order,
// and the file they leave in the directory, which is the one examined.
struct Tbuild {
  const char* what;
  std::vector<std::vector<std::string>> commands;
  const char* output;
};

TEST(ReadElf, AgreesWithReadelfOnRealObjects) {
  if (!on_path("readelf")) GTEST_SKIP() << "no readelf";
  const std::vector<Tbuild> builds = {
      {"gcc -O2", {{"gcc", "-O2", "-c", "p.c"}}, "p.o"},
      {"g++ -O2 -g, templates", {{"g++", "-O2", "-g", "-c", "t.cc"}}, "t.o"},
      {"gcc -m32", {{"gcc", "-m32", "-O2", "-c", "p.c"}}, "p.o"},
      {"ld -r of two objects",
       {{"gcc", "-O2", "-ffunction-sections", "-c", "p.c"},
        {"g++", "-O2", "-c", "t.cc"},
        {"ld", "-r", "p.o", "t.o", "-o", "r.o"}},
       "r.o"},
      {"executable", {{"gcc", "-O2", "p.c", "-o", "p"}}, "p"},
      {"shared object", {{"gcc", "-O2", "-shared", "-fPIC", "p.c", "-o", "p.so"}}, "p.so"},
      {"stripped shared object, .dynsym only",
       {{"gcc", "-O2", "-shared", "-fPIC", "p.c", "-o", "p.so"}, {"strip", "p.so"}},
       "p.so"},
      {"clang -O2 -g", {{"clang", "-O2", "-g", "-c", "p.c"}}, "p.o"},
      {"ELF64 big-endian", {{"clang", "--target=s390x-linux-gnu", "-O2", "-c", "p.c"}}, "p.o"},
      {"ELF32 big-endian", {{"clang", "--target=powerpc-linux-gnu", "-O2", "-c", "p.c"}}, "p.o"},
  };
  int checked = 0;
  for (const Tbuild& b : builds) {
    SCOPED_TRACE(b.what);
    // Constructed anew for each row because many rows write p.o; a shared directory could let a
    // row examine an object left by another.
    Tdir dir;
    write_file(dir.file("p.c"), prog_c);
    write_file(dir.file("t.cc"), templates_cc);
    std::string why;
    if (!build(dir, b.commands, why)) {
      // A missing cross compiler or 32-bit support costs just this row. The message goes to the
      // output so that a reduced run can be noticed.
      std::printf("skipped %s: %s\n", b.what, why.c_str());
      continue;
    }
    expect_matches_readelf(dir.file(b.output));
    ++checked;
  }
  // Skips only if no row could be built, so that a run which compared nothing is not reported as
  // passed.
  if (checked == 0) GTEST_SKIP() << "no compiler";
}

TEST(ReadElf, FunctionSectionsHoldOneFunctionEachAtZero) {
  Tdir dir;
  write_file(dir.file("p.c"), prog_c);
  std::string why;
  // -O1: -O2 would move main to .text.startup.main.
  if (!build(dir, {{"gcc", "-O1", "-ffunction-sections", "-c", "p.c"}}, why)) GTEST_SKIP() << why;
  const std::optional<Telf> elf = read_elf(dir.file("p.o").c_str());
  ASSERT_TRUE(elf);
  EXPECT_TRUE(elf->relocatable);
  std::vector<std::string> names;
  for (const Telf_symbol& f : elf->functions) {
    const Telf_section& s = elf->sections.at(f.section - 1);
    EXPECT_EQ(s.index, f.section);
    // With -ffunction-sections each function begins its own section, st_value is 0 there, and the
    // sections of an unlinked object have sh_addr 0, so the sum is 0 for every one.
    EXPECT_EQ(f.address, 0u) << s.name;
    EXPECT_TRUE(is_code(s)) << s.name;
    names.push_back(s.name);
  }
  // plus shares add's place and scale pick_scale's, so three places remain.
  std::sort(names.begin(), names.end());
  // Sorted first because the reader orders functions by section index, which follows the
  // compiler's output order and not the names.
  EXPECT_EQ(names, (std::vector<std::string>{".text.add", ".text.main", ".text.pick_scale"}));
}

// More sections than the ELF header can count: e_shnum and e_shstrndx move to section 0. Its
// 65k headers and symbols also take many windows of the file reader.
TEST(ReadElf, ManySectionsUseExtendedNumbering) {
  if (!on_path("readelf")) GTEST_SKIP() << "no readelf";
  // Must exceed SHN_LORESERVE, 0xff00 or 65280, the first count that e_shnum cannot hold. One
  // section per function gives at least 65400.
  constexpr unsigned functions = 65400;
  Tdir dir;
  std::string source;
  for (unsigned i = 0; i < functions; ++i) {
    const std::string f = "f" + std::to_string(i);
    // Each function gets its own executable section and one byte of content, so sizes are not
    // zero, is_code holds, and no two functions share a place.
    source += ".section .text." + f + ",\"ax\",@progbits\n.globl " + f + "\n.type " + f +
              ",@function\n" + f + ": .byte 0\n.size " + f + ",1\n";
  }
  write_file(dir.file("many.s"), source);
  std::string why;
  if (!build(dir, {{"gcc", "-c", "many.s"}}, why)) GTEST_SKIP() << why;
  const std::string bytes = read_file(dir.file("many.o"));
  // The offset of e_shnum below is taken from the ELF64 header, so an object of the other class
  // would be probed at the wrong bytes.
  ASSERT_EQ(bytes[EI_CLASS], ELFCLASS64);
  const auto e_shnum = offsetof(Elf64_Ehdr, e_shnum);
  // Both bytes of the 16-bit count must be zero; that sends read_header to section 0. Without this
  // check the test could pass on ordinary numbering and prove nothing about the extended kind.
  ASSERT_EQ(bytes[e_shnum] | bytes[e_shnum + 1], 0) << "not extended numbering";
  expect_matches_readelf(dir.file("many.o"));
  const std::optional<Telf> elf = read_elf(dir.file("many.o").c_str());
  ASSERT_TRUE(elf);
  // The headers also include sections such as .symtab and .strtab, so the total is above the
  // number of functions.
  EXPECT_GT(elf->sections.size(), functions);
  // Functions of sections from SHN_LORESERVE on are left out with their SHN_XINDEX.
  ASSERT_FALSE(elf->functions.empty());
  // Kept functions have section indexes from 1 to 65279 and there is one per section, so at most
  // 65279 of the 65400 can remain.
  EXPECT_LT(elf->functions.size(), functions);
  // The list is sorted by section first, so its last element has the highest index and this one
  // comparison covers all of them.
  EXPECT_LT(elf->functions.back().section, SHN_LORESERVE);
}

// A native x86-64 object whose headers a test changes field by field, through memcpy.
struct Tobject {
  std::string bytes;

  // Copies the record out, so at need not be aligned for T. Neither get nor put checks the range:
  // at plus sizeof(T) must lie within bytes.
  template <class T>
  T get(uint64_t at) const {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  }
  template <class T>
  void put(uint64_t at, const T& v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
  Elf64_Ehdr ehdr() const { return get<Elf64_Ehdr>(0); }
  // Reads e_shoff afresh on each call. An edit that moves the table therefore redirects later
  // lookups, so cases that need a section index take it before they break the header.
  uint64_t shdr_at(size_t i) const { return ehdr().e_shoff + i * sizeof(Elf64_Shdr); }
  Elf64_Shdr shdr(size_t i) const { return get<Elf64_Shdr>(shdr_at(i)); }
  void edit_ehdr(const std::function<void(Elf64_Ehdr&)>& fn) {
    Elf64_Ehdr e = ehdr();
    fn(e);
    put(0, e);
  }
  void edit_shdr(size_t i, const std::function<void(Elf64_Shdr&)>& fn) {
    Elf64_Shdr s = shdr(i);
    fn(s);
    put(shdr_at(i), s);
  }
  // table is a section index and offset a position in that section. The pointer goes into bytes
  // and is good only until the string is changed or destroyed.
  const char* string_at(size_t table, uint64_t offset) const {
    return bytes.c_str() + shdr(table).sh_offset + offset;
  }
  // Walks e_shnum headers and takes names through e_shstrndx, so it works on ordinary numbering
  // only. Failure gives 0, which no real section uses, and is recorded without stopping the
  // caller.
  size_t section(std::string_view name) const {
    for (size_t i = 1; i < ehdr().e_shnum; ++i) {
      if (string_at(ehdr().e_shstrndx, shdr(i).sh_name) == name) return i;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  size_t symtab() const {
    for (size_t i = 1; i < ehdr().e_shnum; ++i) {
      if (shdr(i).sh_type == SHT_SYMTAB) return i;
    }
    ADD_FAILURE() << "no symbol table";
    return 0;
  }
  // Returns the byte offset of the first entry with that name, not its index, ready for get and
  // put. Offset 0 holds the ELF header, so it can stand for "not found".
  uint64_t symbol_at(std::string_view name) const {
    const Elf64_Shdr t = shdr(symtab());
    for (uint64_t at = t.sh_offset; at < t.sh_offset + t.sh_size; at += sizeof(Elf64_Sym)) {
      if (string_at(t.sh_link, get<Elf64_Sym>(at).st_name) == name) return at;
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  Elf64_Sym symbol(std::string_view name) const { return get<Elf64_Sym>(symbol_at(name)); }
  // The name is looked up a second time for the write; bytes has not changed in between, so the
  // same entry is found even if fn alters the copy's st_name.
  void edit_symbol(std::string_view name, const std::function<void(Elf64_Sym&)>& fn) {
    Elf64_Sym s = symbol(name);
    fn(s);
    put(symbol_at(name), s);
  }
};

// A gcc -O2 object of prog_c, read once undamaged.
class ElfDamage : public testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the bodies may take o and original as
  // filled in.
  void SetUp() override {
    write_file(dir.file("p.c"), prog_c);
    std::string why;
    if (!build(dir, {{"gcc", "-O2", "-c", "p.c"}}, why)) GTEST_SKIP() << why;
    o.bytes = read_file(dir.file("p.o"));
    // Tobject overlays native ELF64 structs by memcpy without swapping, which matches the file
    // only when host and object are both little-endian and the class is 64-bit.
    if (std::endian::native != std::endian::little || o.bytes[EI_CLASS] != ELFCLASS64 ||
        o.bytes[EI_DATA] != ELFDATA2LSB) {
      GTEST_SKIP() << "the edits assume a little-endian ELF64 host";
    }
    // The undamaged object must parse first; otherwise every refusal expected later would hold for
    // the wrong reason.
    const std::optional<Telf> elf = read_elf_bytes(o.bytes);
    ASSERT_TRUE(elf);
    original = *elf;
  }
  Tdir dir;
  // Left as compiled: the tests edit copies of it, so one case's damage does not reach the next.
  Tobject o;
  Telf original;
};

// A case of damage that must make the whole parse fail; edit gets a private copy of the object.
struct Tdamage {
  const char* what;
  std::function<void(Tobject&)> edit;
};

TEST_F(ElfDamage, BrokenHeadersAndTablesAreRefused) {
  const uint64_t size = o.bytes.size();
  const std::vector<Tdamage> cases = {
      {"class byte", [](Tobject& x) { x.bytes[EI_CLASS] = 3; }},
      {"data byte", [](Tobject& x) { x.bytes[EI_DATA] = 0; }},
      {"e_shoff past the end",
       [&](Tobject& x) { x.edit_ehdr([&](auto& e) { e.e_shoff = size; }); }},
      {"e_shoff wrapping round", [](Tobject& x) { x.edit_ehdr([](auto& e) { e.e_shoff = -64; }); }},
      {"e_shnum huge", [](Tobject& x) { x.edit_ehdr([](auto& e) { e.e_shnum = 0xfeff; }); }},
      {"e_shentsize of ELF32",
       [](Tobject& x) { x.edit_ehdr([](auto& e) { e.e_shentsize = sizeof(Elf32_Shdr); }); }},
      {"e_shstrndx past the table",
       [](Tobject& x) { x.edit_ehdr([](auto& e) { e.e_shstrndx = e.e_shnum; }); }},
      {"e_shstrndx reserved",
       [](Tobject& x) { x.edit_ehdr([](auto& e) { e.e_shstrndx = SHN_ABS; }); }},
      // Its zero bytes would end every name, so only the type shows the mistake.
      {"e_shstrndx naming the symbol table",
       [](Tobject& x) {
         const size_t symtab = x.symtab();
         // The symbol table's range is valid and would be read without trouble, so the refusal
         // rests on the SHT_STRTAB check in name_sections.
         x.edit_ehdr([&](auto& e) { e.e_shstrndx = symtab; });
       }},
      {"extended count of zero", [](Tobject& x) { x.edit_ehdr([](auto& e) { e.e_shnum = 0; }); }},
      {"extended count wrapping round",
       [](Tobject& x) {
         x.edit_ehdr([](auto& e) { e.e_shnum = 0; });
         // A section header takes 64 bytes and 2^58 * 64 is 2^64, which would wrap to a table size
         // of 0 and fit any file. mul_ok in read_shdrs has to catch the overflow.
         x.edit_shdr(0, [](auto& s) { s.sh_size = uint64_t{1} << 58; });
       }},
      {"name past the string table",
       [](Tobject& x) {
         const uint64_t end = x.shdr(x.ehdr().e_shstrndx).sh_size;
         // An offset equal to the table's size is the first bad one, which tests the >= in name_at
         // at its boundary.
         x.edit_shdr(1, [&](auto& s) { s.sh_name = end; });
       }},
      // The table cut just before the last name's terminator; every other name stays whole.
      {"name running off the string table",
       [](Tobject& x) {
         const size_t names = x.ehdr().e_shstrndx;
         uint64_t cut = 0;
         for (size_t i = 1; i < x.ehdr().e_shnum; ++i) {
           // Finds the highest position of a name's terminator. For a name of 5 characters at
           // offset 10 that is 15; with sh_size set to 15 its characters stay inside but the zero
           // byte does not, so name_at's search finds no end.
           cut = std::max(cut,
                          x.shdr(i).sh_name + std::strlen(x.string_at(names, x.shdr(i).sh_name)));
         }
         x.edit_shdr(names, [&](auto& s) { s.sh_size = cut; });
       }},
      {".text past the end",
       [&](Tobject& x) { x.edit_shdr(x.section(".text"), [&](auto& s) { s.sh_offset = size; }); }},
      {".symtab wrapping round",
       [](Tobject& x) { x.edit_shdr(x.symtab(), [](auto& s) { s.sh_offset = -8; }); }},
      {".symtab huge",
       [](Tobject& x) {
         // An entry takes 24 bytes, and 24 << 56 still fits in 64 bits and is a whole number of
         // entries. The size passes the divisibility rule, so the range check against the file
         // must refuse it.
         x.edit_shdr(x.symtab(), [](auto& s) { s.sh_size = sizeof(Elf64_Sym) << 56; });
       }},
      {".symtab not whole entries",
       [](Tobject& x) { x.edit_shdr(x.symtab(), [](auto& s) { s.sh_size -= 1; }); }},
      {".symtab entries of ELF32",
       [](Tobject& x) {
         x.edit_shdr(x.symtab(), [](auto& s) { s.sh_entsize = sizeof(Elf32_Sym); });
       }},
      {".symtab linked to section 0",
       [](Tobject& x) { x.edit_shdr(x.symtab(), [](auto& s) { s.sh_link = 0; }); }},
      {".symtab linked to .text",
       [](Tobject& x) {
         const size_t text = x.section(".text");
         // Index and range are both valid here; the link fails because .text is not of type
         // SHT_STRTAB.
         x.edit_shdr(x.symtab(), [&](auto& s) { s.sh_link = text; });
       }},
      {".symtab linked past the table",
       [](Tobject& x) {
         const size_t n = x.ehdr().e_shnum;
         // n equals the number of headers, one past the last valid index, so it tests the strict
         // comparison in is_valid_symtab.
         x.edit_shdr(x.symtab(), [&](auto& s) { s.sh_link = n; });
       }},
      // pick_scale follows add in .text, so sh_addr + st_value passes 2^64.
      {".text so high that its functions wrap round",
       [](Tobject& x) { x.edit_shdr(x.section(".text"), [](auto& s) { s.sh_addr = -2; }); }},
      // Its functions stay below 2^64, but the plan would cut the section up to its end.
      {".text whose end passes 2^64",
       [](Tobject& x) {
         // Unsigned arithmetic: for a size of 0x40 the address becomes 2^64 - 0x3f, and address
         // plus size is 2^64 + 1, which code_ends_fit sees as an overflow.
         x.edit_shdr(x.section(".text"), [](auto& s) { s.sh_addr = 1 - s.sh_size; });
       }},
      {".text ending at 2^64",
       [](Tobject& x) {
         // The boundary case: a size of 0x40 starts at 2^64 - 0x40, so even the last byte has a
         // valid address. It is refused all the same, because the end itself, 2^64, does not fit
         // in 64 bits.
         x.edit_shdr(x.section(".text"), [](auto& s) { s.sh_addr = -s.sh_size; });
       }},
      {"two symbol tables",
       [](Tobject& x) {
         // .comment's contents do not matter: find_symtab refuses a second table by type before
         // any entry is read.
         x.edit_shdr(x.section(".comment"), [](auto& s) { s.sh_type = SHT_SYMTAB; });
       }},
  };
  for (const Tdamage& c : cases) {
    SCOPED_TRACE(c.what);
    Tobject damaged = o;
    c.edit(damaged);
    EXPECT_EQ(read_elf_bytes(damaged.bytes), std::nullopt);
  }
}

// A case that must still parse. expect turns the stored result into the one wanted, so each row
// states only the difference its edit makes.
struct Tchange {
  const char* what;
  std::function<void(Tobject&)> edit;
  std::function<void(const Tobject&, Telf&)> expect;  // the original's result made into the new
};

void no_change(const Tobject&, Telf&) {}

// Looks main up in the undamaged object and removes it by place from both lists, since a symbol
// dropped by read_symbols reaches neither. st_value serves as the address because sections of an
// unlinked object start at 0.
void without_main(const Tobject& x, Telf& elf) {
  const Elf64_Sym main = x.symbol("main");
  const auto is_main = [&](const Telf_symbol& f) {
    return f.section == main.st_shndx && f.address == main.st_value;
  };
  std::erase_if(elf.functions, is_main);
  std::erase_if(elf.code_names, is_main);
}

// Captures by value, as the returned function outlives this call and its parameter.
std::function<void(Tobject&)> main_in_section(uint16_t shndx) {
  return [=](Tobject& x) { x.edit_symbol("main", [=](Elf64_Sym& s) { s.st_shndx = shndx; }); };
}

TEST_F(ElfDamage, OddButValidFieldsAreRead) {
  const size_t n = o.ehdr().e_shnum;
  const std::vector<Tchange> cases = {
      {".bss's offset past the end",
       [](Tobject& x) { x.edit_shdr(x.section(".bss"), [](auto& s) { s.sh_offset = -1; }); },
       no_change},
      {".bss's addresses wrapping round",
       [](Tobject& x) { x.edit_shdr(x.section(".bss"), [](auto& s) { s.sh_addr = -1; }); },
       [](const Tobject& x, Telf& elf) { elf.sections[x.section(".bss") - 1].address = -1; }},
      {"section 0 with a stray range",
       [](Tobject& x) {
         // e_shnum is not zero here, so these values are not taken as a count, and read_shdrs
         // exempts the first header from the range check that an offset of -1 would fail.
         x.edit_shdr(0, [](auto& s) {
           s.sh_offset = -1;
           s.sh_size = 0x100;
         });
       },
       no_change},
      {"count in section 0",
       [=](Tobject& x) {
         x.edit_ehdr([](auto& e) { e.e_shnum = 0; });
         // With e_shnum at 0 the reader takes the count from here; putting the true count back
         // must give exactly the original result.
         x.edit_shdr(0, [=](auto& s) { s.sh_size = n; });
       },
       no_change},
      {"string table index in section 0",
       [](Tobject& x) {
         // Saved before the next line overwrites it. section() could not find names after that
         // edit, as it reads e_shstrndx directly.
         const size_t names = x.ehdr().e_shstrndx;
         x.edit_ehdr([](auto& e) { e.e_shstrndx = SHN_XINDEX; });
         x.edit_shdr(0, [=](auto& s) { s.sh_link = names; });
       },
       no_change},
      {"no section header table",
       [](Tobject& x) { x.edit_ehdr([](auto& e) { e.e_shoff = e.e_shnum = 0; }); },
       [](const Tobject&, Telf& elf) {
         // parse returns as soon as it sees a zero e_shoff, leaving the lists empty and
         // file_symbols at 0. relocatable comes from the ELF header and stays as it was.
         elf.sections.clear();
         elf.functions.clear();
         elf.code_names.clear();
         elf.file_symbols = 0;
       }},
      {"no symbol table",
       [](Tobject& x) { x.edit_shdr(x.symtab(), [](auto& s) { s.sh_type = SHT_PROGBITS; }); },
       [](const Tobject& x, Telf& elf) {
         // The section itself is still listed, with its new type; only what was read from its
         // entries goes, the FILE count included.
         elf.sections[x.symtab() - 1].type = SHT_PROGBITS;
         elf.functions.clear();
         elf.code_names.clear();
         elf.file_symbols = 0;
       }},
      {".text placed at 0x1000",
       [](Tobject& x) { x.edit_shdr(x.section(".text"), [](auto& s) { s.sh_addr = 0x1000; }); },
       [](const Tobject& x, Telf& elf) {
         const uint32_t text = x.section(".text");
         elf.sections[text - 1].address = 0x1000;
         // Only symbols in .text move, since the reader adds the address of the symbol's own
         // section. A function at 0x10 there becomes 0x1010, while main, which gcc -O2 puts in
         // another section, keeps its address.
         for (Telf_symbol& f : elf.functions) f.address += f.section == text ? 0x1000 : 0;
         for (Telf_symbol& f : elf.code_names) f.address += f.section == text ? 0x1000 : 0;
       }},
      {"plus larger than add, its alias, and spanning the functions after it",
       [](Tobject& x) { x.edit_symbol("plus", [](Elf64_Sym& s) { s.st_size = 1000; }); },
       [](const Tobject& x, Telf& elf) {
         for (auto* symbols : {&elf.functions, &elf.code_names}) {
           for (Telf_symbol& f : *symbols) {
             // plus shares this place with add, and before() puts the larger size first, so the
             // entry that std::unique keeps is the one of 1000 bytes.
             if (f.section == x.symbol("add").st_shndx && f.address == x.symbol("add").st_value) {
               f.size = 1000;
             }
           }
         }
         // Runs on the expected value; the comparison at the end of the loop then ties the
         // reader's result to it. One oversized symbol must be counted once, however many
         // functions it covers.
         EXPECT_EQ(spanning_symbols(elf).size(), 1u);
       }},
      {"main typed as data",
       [](Tobject& x) {
         // STT_OBJECT fails may_name_code, which is tested before either list is filled, so main
         // leaves code_names as well as functions.
         x.edit_symbol("main",
                       [](Elf64_Sym& s) { s.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT); });
       },
       without_main},
      {"main typed as an indirect function",
       [](Tobject& x) {
         x.edit_symbol("main",
                       [](Elf64_Sym& s) { s.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_GNU_IFUNC); });
       },
       no_change},
      {"main undefined", main_in_section(SHN_UNDEF), without_main},
      {"main absolute", main_in_section(SHN_ABS), without_main},
      {"main common", main_in_section(SHN_COMMON), without_main},
      {"main's section in SHT_SYMTAB_SHNDX", main_in_section(SHN_XINDEX), without_main},
      {"main's section past the table", main_in_section(n), without_main},
  };
  for (const Tchange& c : cases) {
    SCOPED_TRACE(c.what);
    Tobject changed = o;
    c.edit(changed);
    Telf expected = original;
    // Gets o and not the changed copy, so lookups by name still work for rows that removed the
    // header table or retyped the symbol table.
    c.expect(o, expected);
    EXPECT_EQ(read_elf_bytes(changed.bytes), expected);
  }
}

// gcc writes the section header table last, so no shorter prefix holds all of it.
TEST_F(ElfDamage, EveryTruncatedCopyIsRefused) {
  // Guards the premise of the loop: if anything followed the table, a slightly shortened copy
  // could still be valid.
  ASSERT_EQ(o.ehdr().e_shoff + o.ehdr().e_shnum * sizeof(Elf64_Shdr), o.bytes.size());
  for (size_t n = 0; n < o.bytes.size(); ++n) {
    // Covers lengths from 0 to one byte short, and so cuts within the identification bytes, the
    // header and the section table alike. The assertion stops at the first length accepted and
    // prints it.
    ASSERT_EQ(read_elf_bytes(std::string_view(o.bytes).substr(0, n)), std::nullopt) << n;
  }
}

TEST(ReadElf, RefusesWhatIsNotAnElfFile) {
  Tdir dir;
  write_file(dir.file("p.c"), prog_c);
  write_file(dir.file("text"), "int main;\n");
  write_file(dir.file("empty"), "");
  // Four bytes: the right magic, but short of the 16 that read_ident asks for. The literal is
  // split because E is a hex digit and would otherwise be taken into the \x escape.
  write_file(dir.file("magic"),
             "\x7f"
             "ELF");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // would block an open without a writer
  std::vector<std::string> files = {dir.file("text"), dir.file("empty"), dir.file("magic")};
  std::string why;
  // An archive is a regular file with ELF data inside but its own magic in front, so it must be
  // refused. It is optional, and the other files are tested without it.
  if (build(dir, {{"gcc", "-c", "p.c"}, {"ar", "rcs", "p.a", "p.o"}}, why)) {
    files.push_back(dir.file("p.a"));
  } else {
    std::printf("no archive: %s\n", why.c_str());
  }
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_elf(path.c_str()), std::nullopt);
    EXPECT_EQ(read_elf_bytes(read_file(path)), std::nullopt);
  }
  // Tried by path only: these are refused when open fails or fstat reports something other than a
  // regular file, before any content is parsed.
  for (const std::string& path :
       {dir.file("fifo"), dir.path, dir.file("missing"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_elf(path.c_str()), std::nullopt);
  }
}

}  // namespace
