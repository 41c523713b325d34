// The unit trie: bfd 2.40's map from addresses to the units whose ranges hold them, built as
// units are read, with its faults (a split bottom bucket loses its last byte).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// One range of a unit in a leaf.
struct Ttrie_range {
  uint32_t unit = 0;
  uint64_t low = 0;
  uint64_t high = 0;
};

class Tunit_trie {
 public:
  Tunit_trie();
  // Adds [low, high) of unit, as bfd's insert_arange_in_trie does (empty ranges are the
  // caller's to skip).
  void insert(uint32_t unit, uint64_t low, uint64_t high);
  // The leaf that address falls in, its ranges in insertion order; nullptr where none. Like
  // bfd's, a leaf replaced by a split or a larger one stays as it was, and one that only
  // takes more ranges shows them, which a walk over it while inserting must see.
  const std::vector<Ttrie_range>* leaf_for(uint64_t address) const;
  // Nodes made so far, for the memory bound.
  size_t nodes() const { return pool_.size(); }
  // Ranges added so far; the trie changes only as they are.
  uint64_t inserts() const { return inserts_; }

 private:
  struct Tnode {
    bool leaf = true;
    uint32_t room = 16;  // a leaf's capacity, doubled at the bottom
    std::vector<Ttrie_range> ranges;
    std::unique_ptr<std::array<Tnode*, 256>> children;
    // A large leaf's ranges by unit, then order (unit << 32 | index), so that finding one to
    // merge with is not a walk over all of them (bottom leaves of crowded objects hold
    // thousands).
    std::vector<uint64_t> by_unit;
  };
  static Ttrie_range* touching(Tnode& leaf, uint32_t unit, uint64_t low, uint64_t high);
  static void add_to_leaf(Tnode& leaf, const Ttrie_range& r);
  Tnode* make_node();
  Tnode* insert(Tnode* node, uint64_t node_pc, unsigned pc_bits, uint32_t unit, uint64_t low,
                uint64_t high);
  std::deque<Tnode> pool_;  // every node ever made: none is freed before the trie
  Tnode* root_;
  uint64_t inserts_ = 0;
  // The last walk's end: while no range is added, every address of its bucket (the high bits
  // it was reached by) ends there too.
  mutable uint64_t walked_inserts_ = ~uint64_t{0};
  mutable uint64_t walked_bucket_ = 0;
  mutable uint64_t walked_mask_ = 0;
  mutable const Tnode* walked_ = nullptr;
};
