// Functions: symbol names matched in both forms, and the nearest names for one that matches none.
#include "run/functions.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "run/settings.h"
#include "shard/elf.h"

namespace {

// Turns the function names asked for into names objdump will match. function_runs reads the symbol
// names, pairs each with its demangled form and checks the wanted names in order, stopping at the
// first that matches neither form. unmatched_reason then words the failure, passing both forms to
// closest_names for suggestions.
struct Tfree {
  void operator()(char* p) const { std::free(p); }
};

// Both forms of every symbol name.
struct Tsymbol_name {
  std::string mangled;
  std::string shown;  // demangled, or the name itself
};

std::string quoted(const std::string& name) { return "'" + name + "'"; }

std::string unmatched_reason(const std::string& wanted, const char* input,
                             const std::vector<Tsymbol_name>& symbols) {
  std::vector<std::string> names;
  for (const Tsymbol_name& s : symbols) {
    names.push_back(s.mangled);
    if (s.shown != s.mangled) names.push_back(s.shown);
  }
  std::string text = "no function " + quoted(wanted) + " in " + quoted(input);
  const std::vector<std::string> near = closest_names(wanted, names, 3);
  // With room for 3 names, near is empty only when there were no symbols at all.
  if (near.empty()) return text + ", which names none";
  text += "; the closest: ";
  for (size_t i = 0; i < near.size(); ++i) text += (i == 0 ? "" : ", ") + quoted(near[i]);
  return text;
}

}  // namespace

std::string demangled_name(const std::string& name) {
  // Without this test the demangler would take a plain name for a type encoding: a function called
  // "i" would come back as "int".
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it has to go back through std::free, not
  // delete.
  const std::unique_ptr<char, Tfree> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status));
  return status == 0 && text ? std::string(text.get()) : name;
}

bool demangles(const std::vector<std::string>& options) {
  bool on = false;
  for (const std::string& w : options) {
    if (w == "-C" || w == "--demangle") on = true;
    // The last option decides: "-C --demangle=none" gives false, "--demangle=none -C" gives true.
    if (w.starts_with("--demangle=")) on = w != "--demangle=none";
  }
  return on;
}

std::vector<std::string> closest_names(const std::string& wanted,
                                       const std::vector<std::string>& names, size_t most) {
  // Names that hold the one wanted come first ("ns::f" for "ns::f(int)"), each group by its
  // edit distance.
  using Tkey = std::pair<bool, size_t>;
  // The pointers refer into names, so nothing is copied until the winners are known.
  std::vector<std::pair<Tkey, const std::string*>> best;  // sorted, at most `most`
  for (const std::string& name : names) {
    const bool holds = name.find(wanted) != std::string::npos;
    const bool full = best.size() == most;
    // Holders sort first, so a full list that ends in a holder contains nothing else, and a name
    // without wanted cannot enter it.
    if (full && !holds && best.back().first.first) continue;
    // The last entry's distance is a useful bound only within its own group. A holder that pushes
    // out a non-holder enters at any distance, and needs its exact one to be ordered among the
    // holders.
    const size_t bound =
        full && holds == !best.back().first.first ? best.back().first.second : SIZE_MAX;
    // false sorts before true, so a holder at distance 5 beats a non-holder at distance 1.
    const Tkey key{!holds, edit_distance(wanted, name, bound)};
    if (full && key >= best.back().first) continue;
    // upper_bound puts equal keys behind those already there, so ties keep the order of names.
    const auto at = std::upper_bound(best.begin(), best.end(), key,
                                     [](const Tkey& k, const auto& e) { return k < e.first; });
    best.insert(at, {key, &name});
    if (best.size() > most) best.pop_back();
  }
  std::vector<std::string> out;
  out.reserve(best.size());
  for (const auto& [d, name] : best) out.push_back(*name);
  return out;
}

Tfunction_runs function_runs(const char* input, int fd, const std::vector<std::string>& wanted,
                             bool demangled) {
  Tfunction_runs runs;
  const std::optional<std::vector<std::string>> names = read_code_symbol_names(fd);
  if (!names) return runs.names = wanted, runs;
  std::vector<Tsymbol_name> symbols;
  symbols.reserve(names->size());
  for (const std::string& n : *names) symbols.push_back({n, demangled_name(n)});
  std::unordered_set<std::string> given;
  for (const std::string& w : wanted) {
    bool found = false;
    for (const Tsymbol_name& s : symbols) {
      // The scan goes on after a match, because one demangled name may stand for several symbols:
      // "A::A()" can match _ZN1AC1Ev and _ZN1AC2Ev, which give two runs when mangled and one when
      // demangled.
      if (s.mangled != w && s.shown != w) continue;
      found = true;
      const std::string& as_objdump_compares = demangled ? s.shown : s.mangled;
      if (given.insert(as_objdump_compares).second) runs.names.push_back(as_objdump_compares);
    }
    if (!found) {
      // Names found for earlier entries stay in runs.names, so a caller has to look at unmatched
      // first.
      runs.unmatched = unmatched_reason(w, input, symbols);
      return runs;
    }
  }
  return runs;
}
