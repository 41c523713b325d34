// ELF function fallback as bfd 2.40's elf.c finds it, the cache kept between lookups. bfd
// walks every symbol on each miss; the walk's answer depends only on the symbols, so it is
// worked out once per address here.
#include "lines/elf_function.h"

#include <algorithm>

Telf_function_finder::Telf_function_finder(const std::vector<Tobject_symbol>& symbols) {
  // A file symbol names the functions after it; for a global one only until a symbol and then
  // a later file symbol are seen, as ld -r leaves them.
  enum { nothing_seen, symbol_seen, file_after_symbol } state = nothing_seen;
  const Tobject_symbol* file = nullptr;
  for (const Tobject_symbol& s : symbols) {
    if (s.file) {
      file = &s;
      if (state == symbol_seen) state = file_after_symbol;
      continue;
    }
    if (s.function_size != 0) {
      const bool named = file != nullptr && (s.local || state != file_after_symbol);
      std::vector<Tcandidate>& list = by_section_[s.section];
      // Of two at one address bfd keeps the larger, of two of one size the first.
      if (!list.empty() && list.back().value == s.value) {
        if (s.function_size > list.back().answer.symbol->function_size) {
          list.back().answer = {&s, named ? file->name : nullptr};
        }
      } else {
        list.push_back({s.value, {&s, named ? file->name : nullptr}});
      }
    }
    if (state == nothing_seen) state = symbol_seen;
  }
  for (auto& [section, list] : by_section_) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Tcandidate& a, const Tcandidate& b) { return a.value < b.value; });
    // Equal addresses that were not neighbours: the larger, else the first, stays.
    std::vector<Tcandidate> merged;
    for (const Tcandidate& c : list) {
      if (!merged.empty() && merged.back().value == c.value) {
        if (c.answer.symbol->function_size > merged.back().answer.symbol->function_size) {
          merged.back() = c;
        }
      } else {
        merged.push_back(c);
      }
    }
    list = std::move(merged);
  }
}

Telf_function Telf_function_finder::search(uint32_t section, uint64_t offset) const {
  auto it = by_section_.find(section);
  if (it == by_section_.end()) return {};
  const std::vector<Tcandidate>& list = it->second;
  auto after = std::upper_bound(list.begin(), list.end(), offset,
                                [](uint64_t o, const Tcandidate& c) { return o < c.value; });
  if (after == list.begin()) return {};
  return (after - 1)->answer;
}

Telf_function Telf_function_finder::find(uint32_t section, uint64_t offset) {
  // bfd looks again only when the section changes or offset leaves the cached symbol's range.
  if (cached_ && section_ == section && answer_.symbol != nullptr &&
      offset >= answer_.symbol->value &&
      offset < answer_.symbol->value + answer_.symbol->function_size) {
    return answer_;
  }
  cached_ = true;
  section_ = section;
  answer_ = search(section, offset);
  return answer_;
}
