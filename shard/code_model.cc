// Code model: the code sections in order, their blocks, and the work modelled along them.
#include "shard/code_model.h"

#include <algorithm>

Tcode::Tcode(const Telf& elf, uint64_t parts, bool line_lookups) {
  for (const Telf_section& s : elf.sections) {
    if (is_code(s)) sections_.push_back(&s);
  }
  blocks_.resize(sections_.size());
  std::vector<size_t> rank_of(elf.sections.size() + 1, sections_.size());
  for (size_t r = 0; r < sections_.size(); ++r) rank_of[sections_[r]->index] = r;
  for (const Telf_symbol& f : elf.functions) {
    const size_t r = f.section < rank_of.size() ? rank_of[f.section] : sections_.size();
    if (r == sections_.size()) continue;
    const Telf_section& s = *sections_[r];
    if (f.address > s.address && f.address - s.address < s.size) blocks_[r].push_back(f.address);
  }
  grows_ = line_lookups && work_grows(elf);
  for (const Telf_section* s : sections_) {
    before_.push_back(total_);
    bytes_before_.push_back(bytes_);
    total_ += section_work(*s, s->size);
    bytes_ += s->size;
  }
  target_bytes_ = std::max<uint64_t>(bytes_ / std::max<uint64_t>(parts, 1), 1);
  std::vector<uint64_t> starts, ends;
  for (const Telf_section* s : sections_) {
    starts.push_back(s->address);
    ends.push_back(s->address + s->size);
  }
  lowest_start_ = Trange_table(starts, [](uint64_t a, uint64_t b) { return std::min(a, b); });
  highest_end_ = Trange_table(ends, [](uint64_t a, uint64_t b) { return std::max(a, b); });
}

// One object's code with cold parts elsewhere: one source (one STT_FILE), .text.unlikely sections.
bool Tcode::work_grows(const Telf& elf) {
  if (!elf.relocatable || elf.file_symbols != 1) return false;
  for (const Telf_section& s : elf.sections) {
    if (is_code(s) && s.name.rfind(".text.unlikely", 0) == 0) return true;
  }
  return false;
}

// The work per byte grows from about 1/50 of the section's size's worth at its start.
double Tcode::section_work(const Telf_section& s, uint64_t offset) const {
  const double x = static_cast<double>(offset);
  if (!grows_) return x;
  const double base = static_cast<double>(s.size) / 50;  // a byte's work at the start
  return base * x + 0.5 * x * x;
}
