// Positions: places in the order objdump disassembles an object's code, and stretches of them.
#pragma once

#include <compare>
#include <cstdint>

// A place in the order objdump disassembles: code sections in file order, addresses within.
struct Tposition {
  uint32_t rank = 0;  // index among the object's code sections (is_code), in file order
  uint64_t address = 0;
  auto operator<=>(const Tposition&) const = default;
};

// Positions from one to another.
struct Tstretch {
  Tposition from, to;
  auto operator<=>(const Tstretch&) const = default;
};
