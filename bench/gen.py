#!/usr/bin/env python3
"""Writes a synthetic C++ project for timing srcmix: many sources sharing headers of inline
functions and templates, so that references jump between files and back.

  gen.py multi DIR FILES   FILES sources plus shared headers
  gen.py single DIR LINES  one C file of about LINES lines
"""
import os
import sys

HEADERS = 8
FUNCS_PER_FILE = 24


def header(k):
    return f"""#pragma once
#include <vector>
#include <map>
#include <string>
#include <algorithm>

namespace h{k} {{
template <typename T>
inline T mix(const std::vector<T>& v, T seed)
{{
  T acc = seed;
  for (size_t i = 0; i < v.size(); ++i) {{
    acc = acc * static_cast<T>(31) + v[i];
    if (acc > static_cast<T>(1000000))
      acc -= static_cast<T>(999983);
  }}
  return acc;
}}

template <typename K, typename V>
inline V lookup(const std::map<K, V>& m, const K& key, V fallback)
{{
  auto it = m.find(key);
  if (it == m.end())
    return fallback;
  return it->second;
}}

inline int scale{k}(int x)
{{
  int y = x * {k + 3};
  if (y & 1)
    y += {k + 1};
  return y ^ (y >> 3);
}}

template <typename T>
struct Box{k} {{
  std::vector<T> items;
  void add(T t) {{ items.push_back(t); std::sort(items.begin(), items.end()); }}
  T sum() const {{ T s{{}}; for (const T& t : items) s += t; return s; }}
}};
}}  // namespace h{k}
"""


def source(i):
    lines = [f'#include "shared{k}.h"' for k in range(HEADERS)]
    lines.append("")
    for j in range(FUNCS_PER_FILE):
        k = (i + j) % HEADERS
        t = ["int", "long", "double", "unsigned"][(i * 7 + j) % 4]
        lines += [
            f"{t} f{i}_{j}(const std::vector<{t}>& v, int n)",
            "{",
            f"  h{k}::Box{k}<{t}> box;",
            "  for (int i = 0; i < n; ++i)",
            f"    box.add(static_cast<{t}>(h{k}::scale{k}(i + {j})));",
            f"  std::map<int, {t}> m;",
            "  for (int i = 0; i < n; i += 3)",
            f"    m[i] = static_cast<{t}>(i * {i % 13 + 1});",
            f"  {t} r = h{k}::mix(v, box.sum());",
            f"  r += h{k}::lookup(m, n / 2, static_cast<{t}>({j}));",
            "  if (n > 100)",
            f"    r += static_cast<{t}>(h{(k + 1) % HEADERS}::scale{(k + 1) % HEADERS}(n));",
            "  return r;",
            "}",
            "",
        ]
    return "\n".join(lines) + "\n"


def single(lines_wanted):
    out = ["/* one large translation unit */", "static int table[64];", ""]
    i = 0
    while len(out) < lines_wanted:
        out += [
            f"int g{i}(int a, int b)",
            "{",
            "  int s = 0;",
            f"  for (int k = 0; k < a; ++k) {{",
            f"    s += table[(k + {i}) & 63] * b;",
            "    if (s > 100000)",
            f"      s -= {i % 97 + 1};",
            "  }",
            f"  table[{i % 64}] = s;",
            "  return s ^ b;",
            "}",
            "",
        ]
        i += 1
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("multi", "single"):
        sys.exit(__doc__)
    kind, out, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(out, exist_ok=True)
    if kind == "single":
        with open(os.path.join(out, "big.c"), "w") as f:
            f.write(single(size))
        return
    for k in range(HEADERS):
        with open(os.path.join(out, f"shared{k}.h"), "w") as f:
            f.write(header(k))
    for i in range(size):
        with open(os.path.join(out, f"src{i}.cc"), "w") as f:
            f.write(source(i))


if __name__ == "__main__":
    main()
