// The unit trie as bfd 2.40 builds it: leaves of 16 ranges that split into 256 children a byte
// of address each, ranges merged into a touching one of their unit, a full bottom leaf doubled.
#include "lines/unit_trie.h"

#include <algorithm>

namespace {

constexpr unsigned vma_bits = 64;

// bfd's ranges_overlap: the ranges touch or overlap.
bool touch(uint64_t low1, uint64_t high1, uint64_t low2, uint64_t high2) {
  if (low1 == low2 || high1 == high2) return true;
  if (low1 > low2) {
    std::swap(low1, low2);
    std::swap(high1, high2);
  }
  return low2 <= high1;
}

}  // namespace

Tunit_trie::Tunit_trie() : root_(make_node()) {}

namespace {
constexpr size_t indexed_leaf = 64;  // ranges from which a leaf keeps its index by unit
}  // namespace

// The first range of unit in the leaf's order that the new one touches, as bfd looks for one.
Ttrie_range* Tunit_trie::touching(Tnode& leaf, uint32_t unit, uint64_t low, uint64_t high) {
  if (leaf.ranges.size() < indexed_leaf) {
    for (Ttrie_range& r : leaf.ranges) {
      if (r.unit == unit && touch(low, high, r.low, r.high)) return &r;
    }
    return nullptr;
  }
  const uint64_t first = static_cast<uint64_t>(unit) << 32;
  for (auto it = std::lower_bound(leaf.by_unit.begin(), leaf.by_unit.end(), first);
       it != leaf.by_unit.end() && (*it >> 32) == unit; ++it) {
    Ttrie_range& r = leaf.ranges[*it & 0xffffffff];
    if (touch(low, high, r.low, r.high)) return &r;
  }
  return nullptr;
}

void Tunit_trie::add_to_leaf(Tnode& leaf, const Ttrie_range& r) {
  leaf.ranges.push_back(r);
  auto key = [&](size_t i) { return static_cast<uint64_t>(leaf.ranges[i].unit) << 32 | i; };
  if (leaf.ranges.size() == indexed_leaf) {
    for (size_t i = 0; i < leaf.ranges.size(); ++i) leaf.by_unit.push_back(key(i));
    std::sort(leaf.by_unit.begin(), leaf.by_unit.end());
  } else if (leaf.ranges.size() > indexed_leaf) {
    const uint64_t k = key(leaf.ranges.size() - 1);
    leaf.by_unit.insert(std::upper_bound(leaf.by_unit.begin(), leaf.by_unit.end(), k), k);
  }
}

Tunit_trie::Tnode* Tunit_trie::make_node() { return &pool_.emplace_back(); }

void Tunit_trie::insert(uint32_t unit, uint64_t low, uint64_t high) {
  ++inserts_;
  root_ = insert(root_, 0, 0, unit, low, high);
}

Tunit_trie::Tnode* Tunit_trie::insert(Tnode* node, uint64_t node_pc, unsigned pc_bits,
                                      uint32_t unit, uint64_t low, uint64_t high) {
  bool full = false;
  if (node->leaf) {
    if (Ttrie_range* r = touching(*node, unit, low, high)) {
      r->low = std::min(r->low, low);
      r->high = std::max(r->high, high);
      return node;
    }
    full = node->ranges.size() == node->room;
  }
  if (full && pc_bits < vma_bits) {
    // A full leaf above the bottom is replaced by an interior node, its ranges put in again.
    const Tnode* old = node;
    node = make_node();
    node->leaf = false;
    node->children = std::make_unique<std::array<Tnode*, 256>>();
    node->children->fill(nullptr);
    for (const Ttrie_range& r : old->ranges)
      node = insert(node, node_pc, pc_bits, r.unit, r.low, r.high);
    full = false;
  }
  if (full) {
    // At the bottom a full leaf is replaced by one twice as large.
    const Tnode* old = node;
    node = make_node();
    node->room = old->room * 2;
    for (const Ttrie_range& r : old->ranges) add_to_leaf(*node, r);
  }
  if (node->leaf) {
    add_to_leaf(*node, {unit, low, high});
    return node;
  }
  uint64_t clamped_low = low, clamped_high = high;
  if (pc_bits > 0) {
    const uint64_t bucket_high = node_pc + (~uint64_t{0} >> pc_bits);  // inclusive
    clamped_low = std::max(clamped_low, node_pc);
    clamped_high = std::min(clamped_high, bucket_high);
  }
  // The inclusive bucket end taken for an exclusive one, less one: the last child of a node
  // whose children are one byte wide misses a range that runs to the bucket's end.
  const unsigned shift = vma_bits - pc_bits - 8;
  const unsigned from = (clamped_low >> shift) & 0xff;
  const unsigned to = ((clamped_high - 1) >> shift) & 0xff;
  for (unsigned ch = from; ch <= to; ++ch) {
    Tnode*& child = (*node->children)[ch];
    if (child == nullptr) child = make_node();
    child =
        insert(child, node_pc + (static_cast<uint64_t>(ch) << shift), pc_bits + 8, unit, low, high);
  }
  return node;
}

const std::vector<Ttrie_range>* Tunit_trie::leaf_for(uint64_t address) const {
  if (walked_inserts_ != inserts_ || (address & walked_mask_) != walked_bucket_) {
    const Tnode* node = root_;
    unsigned bits = vma_bits - 8;
    uint64_t mask = 0;  // the address bits that chose the way so far
    while (node != nullptr && !node->leaf) {
      node = (*node->children)[(address >> bits) & 0xff];
      mask |= uint64_t{0xff} << bits;
      bits -= 8;
    }
    walked_inserts_ = inserts_;
    walked_bucket_ = address & mask;
    walked_mask_ = mask;
    walked_ = node;
  }
  return walked_ == nullptr ? nullptr : &walked_->ranges;
}
