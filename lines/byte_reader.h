// Byte reader: little-endian DWARF fields read from a section's bytes, remembering any overrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Reads fields in turn from [at, end). A read past the end yields 0 and sets overrun, so that
// a caller checks once after a run of reads instead of after each.
struct Tbyte_reader {
  const uint8_t* at = nullptr;
  const uint8_t* end = nullptr;
  bool overrun = false;

  Tbyte_reader() = default;
  Tbyte_reader(const uint8_t* begin, const uint8_t* stop) : at(begin), end(stop) {}

  size_t left() const { return static_cast<size_t>(end - at); }

  uint64_t fixed(size_t n) {
    if (left() < n) {
      overrun = true;
      at = end;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n && i < 8; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
    at += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
  uint64_t uleb() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at >= end) {
        overrun = true;
        return v;
      }
      const uint8_t b = *at++;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  int64_t sleb() {
    uint64_t v = 0;
    unsigned shift = 0;
    for (;; shift += 7) {
      if (at >= end) {
        overrun = true;
        return static_cast<int64_t>(v);
      }
      const uint8_t b = *at++;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        if (shift + 7 < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << (shift + 7);
        return static_cast<int64_t>(v);
      }
    }
  }
  // A NUL-terminated string; an empty one reads as such, a missing NUL is an overrun.
  std::string_view cstring() {
    const void* nul = std::memchr(at, 0, left());
    if (nul == nullptr) {
      overrun = true;
      at = end;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(at),
                       static_cast<size_t>(static_cast<const uint8_t*>(nul) - at));
    at += s.size() + 1;
    return s;
  }
  void skip(size_t n) {
    if (left() < n) {
      overrun = true;
      at = end;
      return;
    }
    at += n;
  }
};

// A section's bytes (after relocation and decompression); empty when absent.
struct Tsection_bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool present() const { return data != nullptr; }
};
