// Parallel: a number of independent tasks shared out among threads that take the next in turn.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Runs task(i) for every i below tasks, on the calling thread and up to threads - 1 others;
// fewer where a thread cannot be had. task must not throw.
template <class F>
void for_each_task(size_t tasks, unsigned threads, F task) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < tasks; i = next++) task(i);
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min<size_t>(threads > 0 ? threads - 1 : 0, tasks > 0 ? tasks - 1 : 0);
  helpers.reserve(wanted);
  for (size_t t = 0; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: those started, and this one, do the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}
