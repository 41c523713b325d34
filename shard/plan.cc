// Shard plan: cuts chosen where the work divides evenly, among the places a part may start,
// then mended until every command shows exactly its part and every part can be trusted.
#include "shard/plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <set>

#include "shard/code_model.h"
#include "shard/cuts.h"

namespace {

// The largest share of the work that the slowest part may have.
constexpr double most_share = 0.75;

// Which parts may be: one command each that can be trusted, within a bound of work.
struct Tplanner {
  const Tcode& code;
  const Thazards& hazards;
  const std::vector<Tcandidate>& all;
  uint64_t smallest;

  // The part from `from` (the start when none) to end, with its warm-up, takes at most `most`.
  bool fits(std::optional<size_t> from, Tposition end, double most) const {
    const Tpiece p = part_between(code, all, from, end);
    const double warm_work = from ? all[*from].warm_work : 0;
    return code.work_at(end) - code.work_at(p.keep) + warm_work <= most && representable(code, p) &&
           (!from || full_read_before_crowding(hazards, p));
  }
  // A cut inside a section leaves at least smallest bytes on either side; section starts,
  // where a command may have to end, are always open.
  bool may_cut(std::optional<size_t> from, size_t j) const {
    const Tcandidate& c = all[j];
    const Tposition after = from ? all[*from].keep : code.start();
    if (!c.allowed || !(after < c.keep)) return false;
    if (c.prefix_stop == 0 && !warms_from_before(code, all, from, j)) return false;
    return c.at_section || (code.bytes_between(after, c.keep) >= smallest &&
                            code.bytes_between(c.keep, code.end()) >= smallest);
  }
  bool large(std::optional<size_t> from, Tposition end) const {
    return code.bytes_between(from ? all[*from].keep : code.start(), end) >= smallest;
  }
  // A part started cold risks the verdict's refusal and then one run of everything (a
  // function's cold and hot parts often stand in sections side by side, and then the cold
  // start prints a line one run does not), so a section start is cut cold only where it
  // cannot be warmed.
  bool warmed_twin_may_cut(std::optional<size_t> from, size_t j) const {
    if (!all[j].at_section || all[j].warm_section || all[j].prefix_stop != 0) return false;
    for (size_t twin = j; twin-- > 0 && all[twin].keep == all[j].keep;) {
      if (may_cut(from, twin)) return true;
    }
    return false;
  }

  // The fewest cuts for parts of at most `most` work each, every part reaching as far as it
  // can; nullopt when that takes more than most_parts parts of smallest bytes or more (small
  // ones, such as a short section that no command can join to a range before it, end soon).
  std::optional<std::vector<size_t>> cuts_within(double most, size_t most_parts) const {
    std::vector<size_t> cuts;
    std::optional<size_t> from;
    size_t large_parts = 0;
    for (size_t next = 0; !fits(from, code.end(), most);) {
      // The part's work so far is its warm-up's and its own from where it keeps.
      const double begun =
          from ? code.work_at(all[*from].keep) - all[*from].warm_work : code.work_at(code.start());
      std::optional<size_t> furthest;
      for (size_t j = next; j < all.size(); ++j) {  // candidates in order of their keep
        if (code.work_at(all[j].keep) - begun > most) break;
        if (may_cut(from, j) && !warmed_twin_may_cut(from, j) && fits(from, all[j].keep, most)) {
          furthest = j;
        }
      }
      if (!furthest) return std::nullopt;
      if (large(from, all[*furthest].keep) && ++large_parts > most_parts) return std::nullopt;
      cuts.push_back(*furthest);
      from = furthest;
      next = *furthest + 1;
    }
    if (large(from, code.end()) && ++large_parts > most_parts) return std::nullopt;
    return cuts;
  }
};

// The cuts, as candidate indexes, that make the slowest of at most `parts` parts as fast as
// can be: the least work a part must take, found by halving the interval it lies in; each
// part's warm-up counts (a block disassembled twice: a large one makes its part the slowest).
std::vector<size_t> choose_cuts(const Tcode& code, const Thazards& hazards,
                                const std::vector<Tcandidate>& all, unsigned parts,
                                uint64_t smallest) {
  const Tplanner planner{code, hazards, all, smallest};
  double low = code.total() / parts;
  double high = code.total();
  std::vector<size_t> best;
  for (int step = 0; step < 40 && low < high * 0.99; ++step) {
    const double most = (low + high) / 2;
    if (const auto cuts = planner.cuts_within(most, parts)) {
      best = *cuts;
      high = most;
    } else {
      low = most;
    }
  }
  return best;
}

Tpiece part_of(const Tcode& code, const std::vector<Tcandidate>& all,
               const std::vector<size_t>& cuts, size_t i) {
  const Tposition end = i < cuts.size() ? all[cuts[i]].keep : code.end();
  return part_between(code, all, i == 0 ? std::nullopt : std::optional<size_t>(cuts[i - 1]), end);
}

// The first section start after part i's own start and before its end that may take a cut.
std::optional<size_t> section_cut_within(const std::vector<Tcandidate>& all, const Tpiece& p,
                                         const std::set<size_t>& dropped) {
  for (size_t j = 0; j < all.size(); ++j) {
    const Tcandidate& c = all[j];
    if (c.at_section && c.allowed && p.keep < c.keep && c.keep < p.end && !dropped.count(j)) {
      return j;
    }
  }
  return std::nullopt;
}

// Mends the cuts until every part is one command that shows exactly its code and can be
// trusted: a part that no command shows gets a cut at a section start inside it, or loses its
// first cut, as does a part that would meet crowded code before bfd has read every unit. A cut
// once dropped is never taken again, so this ends.
void mend(const Tcode& code, const Thazards& hazards, const std::vector<Tcandidate>& all,
          std::vector<size_t>& cuts) {
  std::set<size_t> dropped;
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i <= cuts.size() && !changed; ++i) {
      const Tpiece p = part_of(code, all, cuts, i);
      const std::optional<size_t> before =
          i > 1 ? std::optional<size_t>(cuts[i - 2]) : std::nullopt;
      const bool joins = i == 0 || all[cuts[i - 1]].prefix_stop != 0 ||
                         warms_from_before(code, all, before, cuts[i - 1]);
      const bool trusted = i == 0 || full_read_before_crowding(hazards, p);
      if (joins && trusted && representable(code, p)) continue;
      changed = true;
      if (trusted && i > 0 && all[cuts[i - 1]].warm_section && all[cuts[i - 1] + 1].allowed) {
        // The section before, as the warm-up, is cut by the command's stop or split between
        // parts: start cold instead.
        cuts[i - 1] += 1;
        continue;
      }
      if (joins && trusted) {
        if (const auto inside = section_cut_within(all, p, dropped)) {
          cuts.insert(cuts.begin() + static_cast<std::ptrdiff_t>(i), *inside);
          continue;
        }
      }
      // The part's first cut goes; the first part's own end goes instead.
      const size_t lost = i == 0 ? 0 : i - 1;
      if (lost >= cuts.size()) {
        cuts.clear();
        return;
      }
      dropped.insert(cuts[lost]);
      cuts.erase(cuts.begin() + static_cast<std::ptrdiff_t>(lost));
    }
  }
}

// -j names a section by its name, so every code section needs a name of its own.
bool names_unique(const Tcode& code) {
  std::set<std::string> names;
  for (size_t r = 0; r < code.n_sections(); ++r) {
    if (!names.insert(code.section(r).name).second) return false;
  }
  return true;
}

Tshard shard_of(const Tcode& code, const Thazards& hazards, const std::vector<Tcandidate>& all,
                const std::vector<size_t>& cuts, size_t i) {
  const Tpiece p = part_of(code, all, cuts, i);
  const Tcommand c = command_for(code, p);
  Tshard s;
  if (c.prefix) s.sections.push_back(code.section(0).name);
  for (uint32_t r = c.first_rank; r <= c.last_rank; ++r) s.sections.push_back(code.section(r).name);
  s.start = c.start;
  s.stop = c.stop;
  s.bytes = code.bytes_between(p.keep, p.end);
  s.work = code.work_at(p.end) - code.work_at(p.keep) + (i == 0 ? 0 : all[cuts[i - 1]].warm_work);
  if (i == 0) {
    s.cut.kind = Tcut::keep_all;
    return s;
  }
  const Tcandidate& cut = all[cuts[i - 1]];
  if (cut.at_section) {
    s.cut.kind = Tcut::at_section;
    s.cut.section = code.section(cut.keep.rank).name;
    s.cut.warmed = cut.warm_section;
    s.cut.prefix = cut.prefix_stop != 0;
  } else {
    s.cut.kind = Tcut::at_block;
    s.cut.address = cut.keep.address;
    s.cut.warmed = true;
  }
  if (const auto full = full_read_before_crowding(hazards, p); full && full->must_list) {
    s.cut.must_list.emplace(code.section(full->must_list->rank).name, full->must_list->address);
  }
  return s;
}

std::string hex(uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

std::vector<Tshard> plan_shards(const Telf& elf, const Thazards& hazards, unsigned parts,
                                uint64_t smallest_shard, Tline_lookups lookups) {
  if (parts < 2 || !hazards.modelled) return {};
  const bool line_lookups = lookups == Tline_lookups::objdump;
  const Tcode code(elf, parts, line_lookups);
  const uint64_t smallest = std::max<uint64_t>(smallest_shard, 1);
  if (code.n_sections() == 0 || code.bytes() / 2 < smallest || !names_unique(code)) return {};
  // A prefix warms bfd's line state up, which -dr has none of.
  const std::vector<Tcandidate> all = candidates_of(code, hazards, elf.relocatable && line_lookups);
  // Mending may add parts; more than the jobs wait for others to end, so fewer are asked for
  // while that makes them fit, or else the first plan stands.
  std::vector<size_t> cuts;
  for (unsigned asked = parts; asked >= 2; --asked) {
    std::vector<size_t> tried = choose_cuts(code, hazards, all, asked, smallest);
    mend(code, hazards, all, tried);
    if (asked == parts) cuts = tried;
    if (tried.size() < parts) {
      cuts = tried;
      break;
    }
  }
  if (cuts.empty()) return {};
  std::vector<Tshard> shards;
  for (size_t i = 0; i <= cuts.size(); ++i) shards.push_back(shard_of(code, hazards, all, cuts, i));
  // Parts whose slowest has more than three quarters of the work gain too little on one run for
  // the time spent planning and starting them.
  for (const Tshard& s : shards) {
    if (s.work > code.total() * most_share) return {};
  }
  // Each shard before a warmed one keeps its text from that warm-up on, to compare.
  for (size_t i = 1; i < shards.size(); ++i) {
    const Tcandidate& cut = all[cuts[i - 1]];
    if (!shards[i].cut.warmed) continue;
    if (cut.at_section) {
      shards[i - 1].cut.tail_from_section = code.section(cut.warm.rank).name;
    } else {
      shards[i - 1].cut.tail_from_block = cut.warm.address;
    }
  }
  return shards;
}

std::vector<std::string> objdump_words(const Tshard& s, const std::string& input,
                                       const std::vector<std::string>& options,
                                       Tline_lookups lookups) {
  std::vector<std::string> words{lookups == Tline_lookups::objdump ? "-drl" : "-dr"};
  words.insert(words.end(), options.begin(), options.end());
  for (const std::string& name : s.sections) {
    words.push_back("-j");
    words.push_back(name);
  }
  if (s.start) words.push_back("--start-address=" + hex(*s.start));
  if (s.stop) words.push_back("--stop-address=" + hex(*s.stop));
  words.push_back("--");
  words.push_back(input);
  return words;
}
