// Window cache: a window found is always the one kept for that file and line.
#include "annotate/window_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {

TEST(WindowCache, FindsOnlyWhatWasKeptForTheSameFileAndLine) {
  Twindow_cache cache;
  std::map<std::pair<int32_t, uint32_t>, std::string> kept;
  // Far more keys than slots, so slots are shared and overwritten.
  for (int32_t id = 1; id <= 3; ++id) {
    for (uint32_t line = 0; line < Twindow_cache::n_slots * 2; line += 3) {
      const std::string text = std::to_string(id) + ":" + std::to_string(line);
      cache.keep(id, line, text);
      kept[{id, line}] = text;
    }
  }
  size_t found = 0;
  for (const auto& [key, text] : kept) {
    if (const std::string* got = cache.find(key.first, key.second)) {
      EXPECT_EQ(*got, text);
      ++found;
    }
  }
  EXPECT_GT(found, Twindow_cache::n_slots / 2);
  EXPECT_EQ(cache.find(4, 3), nullptr);
}

TEST(WindowCache, KeepsNoLongWindow) {
  Twindow_cache cache;
  cache.keep(1, 7, std::string(Twindow_cache::largest_text + 1, 'w'));
  EXPECT_EQ(cache.find(1, 7), nullptr);
  cache.keep(1, 8, "");
  ASSERT_NE(cache.find(1, 8), nullptr);
  EXPECT_EQ(*cache.find(1, 8), "");
}

}  // namespace
