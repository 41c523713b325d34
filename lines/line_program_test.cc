// Line programs built byte by byte, decoded into bfd's sequences, rows and file names.
#include "lines/line_program.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t base = 0x1000;

// A program's bytes, written field by field.
struct Tbytes {
  std::vector<uint8_t> b;
  Tbytes& u8(uint64_t v) { return b.push_back(static_cast<uint8_t>(v)), *this; }
  Tbytes& fixed(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) u8(v >> (8 * i));
    return *this;
  }
  Tbytes& uleb(uint64_t v) {
    do {
      u8((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
      v >>= 7;
    } while (v != 0);
    return *this;
  }
  Tbytes& str(const std::string& s) {
    for (char c : s) u8(static_cast<uint8_t>(c));
    return u8(0);
  }
  Tbytes& set_address(uint64_t a) { return u8(0).uleb(9).u8(2).fixed(a, 8); }
  Tbytes& end_sequence() { return u8(0).uleb(1).u8(1); }
  Tbytes& copy() { return u8(1); }
  Tbytes& advance_pc(uint64_t n) { return u8(2).uleb(n); }
  Tbytes& advance_line(uint64_t n) { return u8(3).uleb(n); }  // small positive n only
  Tbytes& set_file(uint64_t n) { return u8(4).uleb(n); }
  Tbytes& discriminator(uint64_t n) { return u8(0).uleb(1 + 1).u8(4).uleb(n); }
  Tbytes& append(const Tbytes& o) { return b.insert(b.end(), o.b.begin(), o.b.end()), *this; }
};

// The fixed part of a header after its version (and, for DWARF 5, the sizes).
Tbytes header_rest(const Tbytes& tables) {
  Tbytes h;
  h.u8(1).u8(1).u8(1);  // min_inst, max_ops, default_is_stmt
  h.u8(static_cast<uint8_t>(-5)).u8(14).u8(13);
  for (int n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) h.u8(n);
  return h.append(tables);
}

// A whole program: unit length, version, header length, the header, the opcodes.
std::vector<uint8_t> program(int version, const Tbytes& tables, const Tbytes& ops) {
  Tbytes after_length;
  Tbytes rest = header_rest(tables);
  Tbytes versioned;
  versioned.fixed(version, 2);
  if (version >= 5) versioned.u8(8).u8(0);
  versioned.fixed(rest.b.size(), 4).append(rest).append(ops);
  Tbytes all;
  all.fixed(versioned.b.size(), 4).append(versioned);
  return all.b;
}

Tline_program decode(const std::vector<uint8_t>& bytes, const char* comp_dir) {
  Tline_input in;
  in.line = {bytes.data(), bytes.size()};
  if (comp_dir != nullptr) in.comp_dir = comp_dir;
  Tline_program t;
  std::string why;
  EXPECT_TRUE(decode_line_program(in, t, why)) << why;
  return t;
}

struct Texpect {
  uint64_t address;
  const char* file;  // nullptr: no row answers
  uint32_t line;
  uint32_t discriminator;
};

void check(const Tline_program& t, const std::vector<Texpect>& expected) {
  for (const Texpect& e : expected) {
    SCOPED_TRACE(e.address - base);
    const Tline_row* row = t.find(e.address);
    if (e.file == nullptr) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(t.names.at(row->name), e.file);
    EXPECT_EQ(row->line, e.line);
    EXPECT_EQ(row->discriminator, e.discriminator);
  }
}

TEST(LineProgram, Dwarf4SequencesAsBfdKeepsThem) {
  Tbytes tables;
  tables.str("src").u8(0);  // include directories
  tables.str("a.c").uleb(1).uleb(0).uleb(0).str("b.h").uleb(0).uleb(0).uleb(0).u8(0);
  Tbytes ops;
  ops.set_address(base).copy().advance_line(9).copy();  // one address twice: the last row stays
  ops.advance_pc(4).advance_line(2).discriminator(3).copy();
  ops.set_file(2).advance_pc(4).copy().advance_pc(4).end_sequence();                 // [0, 12)
  ops.set_address(base + 4).advance_line(40).copy().advance_pc(4).end_sequence();    // nested
  ops.set_address(base + 10).advance_line(60).copy().advance_pc(10).end_sequence();  // overlaps
  const Tline_program t = decode(program(4, tables, ops), "/cd");
  ASSERT_EQ(t.sequences.size(), 2u);            // the nested sequence dropped
  EXPECT_EQ(t.sequences[1].low_pc, base + 12);  // the overlapping one trimmed
  EXPECT_EQ(t.ended, (std::vector<Taddress_range>{
                         {base, base + 12}, {base + 4, base + 8}, {base + 10, base + 20}}));
  check(t, {{base, "/cd/src/a.c", 10, 0},
            {base + 5, "/cd/src/a.c", 12, 3},
            {base + 9, "/cd/b.h", 12, 0},
            // The trimmed sequence still answers from its row before the cut.
            {base + 12, "/cd/src/a.c", 61, 0},
            {base + 19, "/cd/src/a.c", 61, 0},
            {base + 20, nullptr, 0, 0},
            {base - 1, nullptr, 0, 0}});
}

// Random programs: sequences that overlap, nest and run backwards, rows out of order and at
// one address. A lookup that starts from where the last one ended answers as the plain one,
// for addresses in order and out of it.
TEST(LineProgram, HintedLookupAnswersAsThePlainOne) {
  Tbytes tables;
  tables.u8(0).str("a.c").uleb(0).uleb(0).uleb(0).u8(0);
  std::mt19937 random(11);
  size_t ordered = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Tbytes ops;
    for (int seq = 1 + static_cast<int>(random() % 4); seq > 0; --seq) {
      ops.set_address(base + random() % 64);
      for (int row = static_cast<int>(random() % 8); row >= 0; --row) {
        if (random() % 10 == 0) ops.set_address(base + random() % 64);  // out of order
        ops.advance_pc(random() % 6).advance_line(1 + random() % 3).copy();
      }
      ops.advance_pc(1 + random() % 6).end_sequence();
    }
    const Tline_program t = decode(program(4, tables, ops), "/cd");
    ordered += t.ordered;
    Tline_hint up, anywhere;
    for (uint64_t a = base - 2; a < base + 100; ++a) {
      ASSERT_EQ(t.find(a, up), t.find(a)) << "in order, address " << a - base;
      const uint64_t b = base - 2 + random() % 102;
      ASSERT_EQ(t.find(b, anywhere), t.find(b)) << "anywhere, address " << b - base;
    }
  }
  EXPECT_GT(ordered, 30u);  // both kinds were met
  EXPECT_LT(ordered, 270u);
}

TEST(LineProgram, Dwarf5SequenceWithoutSetFileIsNamedAfterFileZero) {
  const struct {
    const char* comp_dir;
    const char* dir0;
    const char* primary;
    const char* header;
  } cases[] = {
      {"/cd", "/cd", "/cd/main.c", "/cd/sub/hdr.h"},
      // A relative compilation directory is joined again, never normalised.
      {".", ".", "././main.c", "./sub/hdr.h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comp_dir);
    Tbytes tables;
    tables.u8(1).uleb(1).uleb(0x08).uleb(2).str(c.dir0).str("sub");  // path as string
    tables.u8(2).uleb(1).uleb(0x08).uleb(2).uleb(0x0f);              // path, directory index
    tables.uleb(2).str("main.c").uleb(0).str("hdr.h").uleb(1);
    Tbytes ops;
    ops.set_address(base).copy().advance_pc(2).set_file(1).copy().advance_pc(2).end_sequence();
    const Tline_program t = decode(program(5, tables, ops), c.comp_dir);
    // The standard starts in file 1 (hdr.h); bfd 2.40 in file 0.
    check(t, {{base, c.primary, 1, 0}, {base + 2, c.header, 1, 0}, {base + 4, nullptr, 0, 0}});
  }
}

TEST(LineProgram, RefusesWhatBfdReportsAsErrors) {
  Tbytes tables;
  tables.u8(0).str("a.c").uleb(0).uleb(0).uleb(0).u8(0);
  const std::vector<std::pair<std::string, Tbytes>> bad = {
      {"a file it does not have", Tbytes().set_file(7).copy()},
      {"an unknown extended opcode", Tbytes().u8(0).uleb(1).u8(0x42)},
      {"a program cut short", Tbytes().set_address(base).u8(2)},
  };
  for (const auto& [name, ops] : bad) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = program(4, tables, ops);
    Tline_input in;
    in.line = {bytes.data(), bytes.size()};
    Tline_program t;
    std::string why;
    EXPECT_FALSE(decode_line_program(in, t, why));
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
