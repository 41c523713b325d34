// Run sort: a stable sort for values that come in long ascending runs, as the rows of line
// tables do (unit after unit, sequence after sequence), merged run with run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

// Sorts v stably by less: finds the ascending runs, then merges neighbours in rounds, so that
// n values in r runs cost about n log r steps (a general sort's log n: twenty for a million).
template <class T, class Less>
void sort_runs(std::vector<T>& v, Less less) {
  std::vector<size_t> bounds{0};  // where each run starts, then the end
  for (size_t i = 1; i < v.size(); ++i) {
    if (less(v[i], v[i - 1])) bounds.push_back(i);
  }
  bounds.push_back(v.size());
  if (bounds.size() <= 2) return;
  std::vector<T> other(v.size());
  std::vector<T>* from = &v;
  std::vector<T>* to = &other;
  while (bounds.size() > 2) {
    std::vector<size_t> merged{0};
    for (size_t k = 0; k + 1 < bounds.size(); k += 2) {
      const auto first = from->begin();
      const size_t end = k + 2 < bounds.size() ? bounds[k + 2] : bounds[k + 1];
      // On equal values the earlier run's come first: the sort stays stable.
      std::merge(first + bounds[k], first + bounds[k + 1], first + bounds[k + 1], first + end,
                 to->begin() + bounds[k], less);
      merged.push_back(end);
    }
    bounds = std::move(merged);
    std::swap(from, to);
  }
  if (from != &v) v.swap(other);
}
