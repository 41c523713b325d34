// ELF function fallback as bfd 2.40's elf.c finds it, the cache kept between lookups.
#include "lines/elf_function.h"

Telf_function Telf_function_finder::find(uint32_t section, uint64_t offset) {
  // bfd looks again only when the section changes or offset leaves the cached symbol's range.
  if (cached_ && section_ == section && answer_.symbol != nullptr &&
      offset >= answer_.symbol->value && offset < answer_.symbol->value + size_) {
    return answer_;
  }
  cached_ = true;
  section_ = section;
  answer_ = {};
  size_ = 0;
  // A file symbol names the functions after it; a global one only until a symbol and then a
  // later file symbol are seen, as ld -r leaves them.
  enum { nothing_seen, symbol_seen, file_after_symbol } state = nothing_seen;
  const Telf_symbol* file = nullptr;
  uint64_t low = 0;
  for (const Telf_symbol& s : symbols_) {
    if (s.file) {
      file = &s;
      if (state == symbol_seen) state = file_after_symbol;
      continue;
    }
    const uint64_t size = s.section == section ? s.function_size : 0;
    if (size != 0 && s.value <= offset && (s.value > low || (s.value == low && size > size_))) {
      answer_.symbol = &s;
      answer_.file = nullptr;
      size_ = size;
      low = s.value;
      if (file != nullptr && (s.local || state != file_after_symbol)) answer_.file = file->name;
    }
    if (state == nothing_seen) state = symbol_seen;
  }
  return answer_;
}
