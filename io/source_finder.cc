// Source finder: prefix rules, first match by components wins, then search directories.
#include "io/source_finder.h"

namespace {

// The position of the first '=' that is not escaped, or npos.
size_t unescaped_equals(std::string_view rule) {
  for (size_t i = 0; i < rule.size(); ++i) {
    if (rule[i] == '\\') {
      ++i;
    } else if (rule[i] == '=') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() &&
        (text[i + 1] == ':' || text[i + 1] == '=' || text[i + 1] == '\\')) {
      ++i;
    }
    out += text[i];
  }
  return out;
}

// The entries, split at unescaped colons, their escapes kept for the '=' search.
std::vector<std::string> raw_rules(std::string_view text) {
  std::vector<std::string> rules(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      rules.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == ':') {
      rules.emplace_back();
    } else {
      rules.back() += text[i];
    }
  }
  return rules;
}

// A directory's name without the slashes at its end, which name no further component; the root
// stays "/".
std::string_view without_end_slashes(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

// Whether path lies in the directory dir (or is it), compared by components; rest is what
// follows dir, without the slashes between.
bool lies_in(std::string_view path, std::string_view dir, std::string_view& rest) {
  if (!path.starts_with(dir)) return false;
  rest = path.substr(dir.size());
  if (!rest.empty() && rest.front() != '/' && dir != "/") return false;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return true;
}

}  // namespace

std::vector<Tprefix_rule> parse_prefix_map(std::string_view text,
                                           std::vector<std::string>& problems) {
  std::vector<Tprefix_rule> rules;
  if (text.empty()) return rules;
  for (const std::string& raw : raw_rules(text)) {
    if (raw.empty()) continue;
    const size_t equals = unescaped_equals(raw);
    if (equals == std::string::npos || equals == 0) {
      problems.push_back("ignoring SRCMIX_PREFIX_MAP rule '" + raw +
                         "': " + (equals == 0 ? "no OLD before '='" : "no '=' in it"));
      continue;
    }
    rules.push_back({unescape(std::string_view(raw).substr(0, equals)),
                     unescape(std::string_view(raw).substr(equals + 1))});
  }
  return rules;
}

std::vector<std::string> parse_search_path(std::string_view text) {
  std::vector<std::string> directories;
  for (const std::string& dir : raw_rules(text)) {
    if (!dir.empty()) directories.push_back(unescape(dir));
  }
  return directories;
}

std::string map_prefix(const std::vector<Tprefix_rule>& rules, std::string_view path) {
  for (const Tprefix_rule& r : rules) {
    std::string_view rest;
    if (!lies_in(path, without_end_slashes(r.old_prefix), rest)) continue;
    std::string mapped(without_end_slashes(r.new_prefix));
    if (rest.empty()) return mapped.empty() ? "/" : mapped;
    if (mapped.empty() || mapped.back() != '/') mapped += '/';
    return mapped += rest;
  }
  return {};
}

std::vector<std::string> Tsource_finder::candidates(std::string_view path) const {
  const std::string mapped = map_prefix(rules, path);
  // A rule is asked for explicitly: it wins over a stale copy where the path stands.
  std::vector<std::string> paths{mapped.empty() ? std::string(path) : mapped};
  const std::string relative = paths.back();  // a copy: paths grows below
  if (!relative.empty() && relative.front() != '/') {
    for (const std::string& dir : directories) paths.push_back(dir + '/' += relative);
  }
  if (!mapped.empty()) paths.emplace_back(path);
  return paths;
}
