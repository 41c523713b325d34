// Seams: the lines that matter where shards meet, and the verdict on whether they join exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listing/grammar.h"

// Where a shard's own listing starts to count. What comes before is its file header and its
// warm-up: the block before its first one, or the section before its first one, which only
// brings objdump's state to the single run's. A group of an archive's members, copied out into
// an archive of its own, drops the first line that names that copy; the archive's own first
// line comes from a shard that keeps nothing else.
struct Tcut {
  enum Tkind { keep_all, at_section, at_block, first_line, after_first_line };
  Tkind kind = keep_all;
  std::string section;   // at_section: the title of this section starts the kept part
  uint64_t address = 0;  // at_block: the empty line before this block's header does
  bool warmed = false;   // the dropped part holds a warm-up (always so at a block)
  // The dropped part is a prefix of the first code section that makes bfd read every unit,
  // not code next to the kept part: objdump's state at the cut is known but not one run's.
  bool prefix = false;
  // Where the next shard's warm-up starts, to keep this shard's text from there on.
  std::optional<uint64_t> tail_from_block;
  std::optional<std::string> tail_from_section;
  // An instruction the shard must list (a section's name and an address), for its lookup makes
  // bfd read every unit before the shard meets code that depends on it.
  std::optional<std::pair<std::string, uint64_t>> must_list;
};

// A function or place line near the start of a shard's kept part.
struct Tinfo_line {
  Tline_kind kind;
  std::string text;
  bool operator==(const Tinfo_line&) const = default;
};

// What a shard's text said about its seams, learnt while it was drained.
struct Tshard_text {
  static constexpr size_t most_first_info = 16;

  bool cut_found = false;
  bool listed_must_list = false;  // the cut's must_list instruction was there
  bool unexpected = false;        // a part too large to keep, a line too long to inspect
  std::string file_header;  // the lines before the first section title, its empty line left out
  std::string dropped;      // from the first section title up to the kept part
  std::string tail;         // the kept part from the next shard's warm-up on
  std::vector<Tinfo_line> first_info;    // the first function and place lines of the kept part
  std::vector<Tinfo_line> first_lookup;  // those printed for its first instruction...
  bool first_lookup_complete = false;    // ...which was listed after them
  std::string last_function;             // the last function line of the kept part
  std::string last_place;                // the last place line of the kept part
  bool function_after_place = false;     // its last function or place line is a function line
  bool ends_in_empty_line = false;
  bool ends_in_line_feed = true;
  bool operator==(const Tshard_text&) const = default;
};

// True when the shards, taken in order, give the bytes that one objdump run would: each cut was
// found, the file headers agree, a warm-up reads the same as the end of the shard before, and
// every function and place line that a shard printed before its state matched the single
// run's is one that the single run prints too.
bool seams_hold(const std::vector<Tcut>& cuts, const std::vector<Tshard_text>& texts);
