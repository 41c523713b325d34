// bfd's ELF function fallback: the best symbol at or before an address, and its cache.
#include "lines/elf_function.h"

#include <gtest/gtest.h>

namespace {

Tobject_symbol function(const char* name, uint64_t value, uint64_t size, bool local = false) {
  Tobject_symbol s;
  s.name = name;
  s.value = value;
  s.section = 1;
  s.function_size = size;
  s.local = local;
  return s;
}

Tobject_symbol file(const char* name) {
  Tobject_symbol s;
  s.name = name;
  s.file = true;
  return s;
}

TEST(ElfFunction, SpanningSymbolAnswersWhileCached) {
  const std::vector<Tobject_symbol> symbols = {function("wide", 0, 0x100),
                                               function("inner", 0x40, 0x10)};
  const struct {
    uint64_t offset;
    const char* name;
  } lookups[] = {
      {0x40, "inner"},  // a fresh lookup finds the nearest symbol
      {0x00, "wide"},   // outside inner: looked up again
      {0x40, "wide"},   // inside the cached wide: wide again
      {0x100, nullptr}, {0x48, "inner"},
  };
  Telf_function_finder finder(symbols);
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.offset);
    const Telf_function f = finder.find(1, l.offset);
    if (l.name == nullptr) {
      // Past wide nothing holds the address, but bfd's nearest symbol before it answers.
      ASSERT_NE(f.symbol, nullptr);
      EXPECT_STREQ(f.symbol->name, "inner");
      continue;
    }
    ASSERT_NE(f.symbol, nullptr);
    EXPECT_STREQ(f.symbol->name, l.name);
  }
  EXPECT_EQ(Telf_function_finder(symbols).find(2, 0x40).symbol, nullptr);  // another section
}

TEST(ElfFunction, OfOneAddressTheLargerThenTheFirst) {
  const std::vector<Tobject_symbol> symbols = {file("a.c"),
                                               function("alias", 0x10, 4),
                                               function("big", 0x10, 8),
                                               function("same", 0x10, 8),
                                               file("b.c"),
                                               function("later", 0x20, 1, true),
                                               function("global", 0x30, 1)};
  Telf_function_finder finder(symbols);
  const Telf_function at10 = finder.find(1, 0x10);
  ASSERT_NE(at10.symbol, nullptr);
  EXPECT_STREQ(at10.symbol->name, "big");
  EXPECT_STREQ(at10.file, "a.c");
  const Telf_function at20 = finder.find(1, 0x20);
  EXPECT_STREQ(at20.file, "b.c");  // a local symbol takes the file symbol before it
  // A global symbol after a symbol and then a file symbol takes none, as bfd has it for ld -r.
  const Telf_function at30 = finder.find(1, 0x30);
  EXPECT_STREQ(at30.symbol->name, "global");
  EXPECT_EQ(at30.file, nullptr);
}

}  // namespace
