// Source finder: where a source path from the listing is opened, when not where it says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One OLD=NEW rule: a path in the directory OLD opens as the same path in NEW. Both compare by
// components: a slash at the end of either changes nothing.
struct Tprefix_rule {
  std::string old_prefix;
  std::string new_prefix;
};

// Rules and search directories, as SRCMIX_PREFIX_MAP and SRCMIX_SOURCE_PATH give them.
struct Tsource_finder {
  std::vector<Tprefix_rule> rules;
  std::vector<std::string> directories;

  // The paths to try for a path from the listing, in order: where the first matching rule maps
  // it, or else the path as it stands; that one in each directory when it is relative; and, after
  // a mapping, the path as it stands.
  std::vector<std::string> candidates(std::string_view path) const;
};

// Parses "OLD=NEW:OLD=NEW" with "\:", "\=" and "\\" standing for themselves in paths. A rule
// without "=" or with an empty OLD is left out and described in problems.
std::vector<Tprefix_rule> parse_prefix_map(std::string_view text,
                                           std::vector<std::string>& problems);

// Splits "DIR:DIR" at colons ("\:" stands for one in a name), leaving out empty entries.
std::vector<std::string> parse_search_path(std::string_view text);

// The result of the first rule whose OLD holds path, compared by components, or empty.
std::string map_prefix(const std::vector<Tprefix_rule>& rules, std::string_view path);
