// Window cache: the text of recently written windows, by file and referenced line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Three layers keep source text, each saving what the one below would read again: a source's
// stream holds the whole file (up to 16 MiB, read once); the line-offset index finds any line's
// start without reading; and this cache holds the text of recent windows, since most references
// name a line that an earlier one named already (docs/design.md has the figures). A window read
// again from the same file and offsets gives the same text, so a block takes it from here; a
// file that changes during the run was never consistent anyway. Slots are few and small, so
// memory stays bounded.
class Twindow_cache {
 public:
  static constexpr unsigned slot_bits = 13;
  static constexpr size_t n_slots = size_t{1} << slot_bits;
  static constexpr size_t largest_text = 1024;  // longer windows are not kept

  // The window of this file and referenced line, or nullptr.
  const std::string* find(int32_t file_id, uint32_t line) const {
    const Tslot& slot = slots_[slot_of(file_id, line)];
    return slot.file_id == file_id && slot.line == line ? &slot.text : nullptr;
  }

  // Keeps text as the window of this file and line, in place of whatever shared its slot.
  void keep(int32_t file_id, uint32_t line, std::string_view text) {
    if (text.size() > largest_text) return;
    Tslot& slot = slots_[slot_of(file_id, line)];
    slot.file_id = file_id;
    slot.line = line;
    slot.text.assign(text);
  }

 private:
  struct Tslot {
    int32_t file_id = 0;  // 0: empty, as file ids start at 1
    uint32_t line = 0;
    std::string text;
  };

  static size_t slot_of(int32_t file_id, uint32_t line) {
    const uint64_t key = (uint64_t{static_cast<uint32_t>(file_id)} << 32) | line;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - slot_bits));
  }

  std::vector<Tslot> slots_ = std::vector<Tslot>(n_slots);
};
