// Settings: the values SRCMIX_CONTEXT, SRCMIX_COMPACT, SRCMIX_LINE_CHECK, SRCMIX_VERBOSE and
// SRCMIX_JOBS take, and those they ignore.
#include "run/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Feeds the parsers tables of raw values and checks both what they return and the exact text of
// why, since a default alone does not show whether a value was accepted or ignored. The flag
// settings go through read_settings instead, with overrides standing in for the environment.
// Bounds and defaults are written as numbers, so a change of default_context, most_context or
// most_jobs shows up here as a failure. The last two tests cover the splitting of function names
// and the search for the nearest setting.
TEST(ContextSetting, AWholeNumberUpToTheBound) {
  const struct {
    const char* value;
    uint32_t context;
    bool ignored;
  } cases[] = {
      {nullptr, 3, false}, {"", 3, false},          {"0", 0, false},   {"1", 1, false},
      {"5", 5, false},     {"007", 7, false},       {"99", 99, false}, {"100", 3, true},
      {"-1", 3, true},     {"+2", 3, true},         {"abc", 3, true},  {"2x", 3, true},
      {" 2", 3, true},     {"4294967299", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    std::string why;
    EXPECT_EQ(context_from_setting(c.value, why), c.context);
    // 3 is both the default and what 4294967299 would wrap to in 32 bits, so only this text shows
    // that the row was refused. std::string(c.value) is built for ignored rows alone, which keeps
    // the null row out of it.
    EXPECT_EQ(why, c.ignored ? "ignoring SRCMIX_CONTEXT='" + std::string(c.value) +
                                   "': not a whole number from 0 to 99"
                             : "");
  }
}

TEST(CompactSetting, OneOrZero) {
  // Text is compared and not a number, so 01 is refused here although 007 is a valid context.
  const struct {
    const char* value;
    bool compact;
    bool ignored;
  } cases[] = {
      {nullptr, false, false}, {"", false, false},  {"1", true, false},    {"0", false, false},
      {"yes", false, true},    {"01", false, true}, {"true", false, true}, {"2", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    std::string why;
    EXPECT_EQ(compact_from_setting(c.value, why), c.compact);
    EXPECT_EQ(
        why, c.ignored ? "ignoring SRCMIX_COMPACT='" + std::string(c.value) + "': not 0 or 1" : "");
  }
}

// SRCMIX_LINE_CHECK and SRCMIX_VERBOSE: 0 or 1; any other value is said and leaves the default.
TEST(FlagSettings, OneOrZeroElseTheDefault) {
  // There is no null row, as the value becomes a std::string in the overrides. The two settings
  // have different defaults, true and false, so the ignored rows show that each falls back to its
  // own.
  const struct {
    const char* value;
    bool line_check, verbose, ignored;
  } cases[] = {
      {"1", true, true, false},   {"0", false, false, false}, {"", true, false, false},
      {"yes", true, false, true}, {"01", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    std::vector<std::string> problems;
    const Tsettings s = read_settings(
        "x.o", {{"SRCMIX_LINE_CHECK", c.value}, {"SRCMIX_VERBOSE", c.value}}, problems);
    EXPECT_EQ(s.line_check, c.line_check);
    EXPECT_EQ(s.verbose, c.verbose);
    std::vector<std::string> flags_said;  // the environment may add words of its own
    for (const std::string& p : problems) {
      if (p.find("_LINE_CHECK=") != std::string::npos || p.find("_VERBOSE=") != std::string::npos)
        flags_said.push_back(p);
    }
    std::vector<std::string> want;
    if (c.ignored) {
      // The order is part of the check: read_settings reads SRCMIX_LINE_CHECK before
      // SRCMIX_VERBOSE.
      want = {"ignoring SRCMIX_LINE_CHECK='" + std::string(c.value) + "': not 0 or 1",
              "ignoring SRCMIX_VERBOSE='" + std::string(c.value) + "': not 0 or 1"};
    }
    EXPECT_EQ(flags_said, want);
  }
}

TEST(JobsSetting, OnlyDigitsAreANumber) {
  // 33 is cut by the minimum, while the long row of nines does not fit into unsigned long long and
  // takes the overflow path; both end at 32.
  const struct {
    const char* value;
    std::optional<unsigned> jobs;
  } cases[] = {
      {"4", 4},
      {"1", 1},
      {"32", 32},
      {"33", 32},
      {"99999999999999999999999", 32},
      {"007", 7},
      {" -1", std::nullopt},
      {"-1", std::nullopt},
      {"4 ", std::nullopt},
      {" 4", std::nullopt},
      {"+4", std::nullopt},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"4x", std::nullopt},
      {"\t4", std::nullopt},
      {"4\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    std::string why;
    EXPECT_EQ(jobs_from_setting(c.value, why), c.jobs);
    EXPECT_EQ(why, c.jobs ? ""
                          : std::string("ignoring SRCMIX_JOBS='") + c.value +
                                "': not a whole number from 1 on");
  }
  std::string why;
  EXPECT_EQ(jobs_from_setting(nullptr, why), std::nullopt);
  EXPECT_EQ(why, "");
}

// Commas inside brackets belong to a demangled name; blanks around a name are no part of it.
TEST(FunctionsSetting, NamesApartAtCommasOutsideBrackets) {
  // In a>b,c the bracket closes nothing, so the depth stays 0 and the comma splits. The row before
  // it has an empty name between two commas, which is dropped.
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"main", {"main"}},
      {"f,g", {"f", "g"}},
      {"f, ns::g<int, char>(int, long) const ,h", {"f", "ns::g<int, char>(int, long) const", "h"}},
      {"operator()(std::pair<int, int>),,x", {"operator()(std::pair<int, int>)", "x"}},
      {"a>b,c", {"a>b", "c"}},
      {" , ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_function_names(c.text), c.names);
  }
}

// The nearest known setting, by edit distance.
TEST(UnknownSetting, TheNearestKnownName) {
  // Each of these three names lacks one letter of the known one, a distance of 1.
  EXPECT_EQ(closest_setting("SRCMIX_CONTXT"), "SRCMIX_CONTEXT");
  EXPECT_EQ(closest_setting("SRCMIX_FUNCTION"), "SRCMIX_FUNCTIONS");
  EXPECT_EQ(closest_setting("SRCMIX_OBJDUMP_OPTION"), "SRCMIX_OBJDUMP_OPTIONS");
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting", 1), 2u);  // the bound, plus one
}

}  // namespace
