// Source finder: the rules' syntax, first match at a component boundary, search directories.
#include "io/source_finder.h"

#include <gtest/gtest.h>

namespace {

// Follows rule text to the paths it yields: parse_prefix_map makes the rules, which then go to
// map_prefix directly or into a Tsource_finder together with search directories. Results are
// compared as exact strings, so slashes, dots and the order of candidates all count.
TEST(PrefixMap, ParsesRulesWithEscapedSeparators) {
  std::vector<std::string> problems;
  // The compiler halves the backslashes, so the parser sees /a\:b=/c\=d. Of the six entries three
  // become rules, two become problems, and the empty one between the double colons is dropped
  // silently.
  const std::vector<Tprefix_rule> rules = parse_prefix_map(
      "/build/proj=/home/me/proj::/a\\:b=/c\\=d:x\\\\y=z:=/nowhere:plain", problems);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].old_prefix, "/build/proj");
  EXPECT_EQ(rules[0].new_prefix, "/home/me/proj");
  EXPECT_EQ(rules[1].old_prefix, "/a:b");
  EXPECT_EQ(rules[1].new_prefix, "/c=d");
  EXPECT_EQ(rules[2].old_prefix, "x\\y");
  EXPECT_EQ(rules[2].new_prefix, "z");
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "ignoring SRCMIX_PREFIX_MAP rule '=/nowhere': no OLD before '='",
                          "ignoring SRCMIX_PREFIX_MAP rule 'plain': no '=' in it"}));
}

TEST(PrefixMap, FirstMatchAtAComponentBoundaryWins) {
  std::vector<std::string> problems;
  // The order matters. /build/pro comes first but is passed over for /build/proj/src/a.c, because
  // the rest starts with j and not a slash; the / rule comes last because it holds every absolute
  // path.
  const auto rules = parse_prefix_map(
      "/build/pro=/wrong:/build/proj/=/right:/build=/other/:./=/dot/:/=/root", problems);
  const struct {
    const char* path;
    const char* mapped;
  } cases[] = {
      {"/build/proj/src/a.c", "/right/src/a.c"},
      {"/build/project/a.c", "/other/project/a.c"},
      {"/build/proj", "/right"},
      {"/build/proj//b.c", "/right/b.c"},
      {"/buildings/a.c", "/root/buildings/a.c"},
      {"./src/a.c", "/dot/src/a.c"},
      {"src/a.c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(map_prefix(rules, c.path), c.mapped);
  }
}

TEST(PrefixMap, ASlashAtTheEndOfEitherSideChangesNothing) {
  for (const char* map :
       {"/build=/x/lua", "/build/=/x/lua", "/build=/x/lua/", "/build//=/x/lua//"}) {
    SCOPED_TRACE(map);
    std::vector<std::string> problems;
    const auto rules = parse_prefix_map(map, problems);
    EXPECT_EQ(map_prefix(rules, "/build/lvm.c"), "/x/lua/lvm.c");
    // An empty result means that no rule matched.
    EXPECT_EQ(map_prefix(rules, "/buildx/lvm.c"), "");
  }
}

TEST(SourceFinder, TriesTheMappingThenTheDirectoriesThenThePath) {
  Tsource_finder finder;
  std::vector<std::string> problems;
  finder.rules = parse_prefix_map("/build/proj=.", problems);
  finder.directories = parse_search_path("/one::/t\\:wo:");
  EXPECT_EQ(finder.directories, (std::vector<std::string>{"/one", "/t:wo"}));
  // The mapped ./a.c is relative, so each directory is tried with it too, joined without tidying
  // the dot; the original path comes last.
  EXPECT_EQ(finder.candidates("/build/proj/a.c"),
            (std::vector<std::string>{"./a.c", "/one/./a.c", "/t:wo/./a.c", "/build/proj/a.c"}));
  EXPECT_EQ(finder.candidates("src/a.c"),
            (std::vector<std::string>{"src/a.c", "/one/src/a.c", "/t:wo/src/a.c"}));
  EXPECT_EQ(finder.candidates("/abs/a.c"), (std::vector<std::string>{"/abs/a.c"}));
}

}  // namespace
