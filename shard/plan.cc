// Shard plan: cuts chosen where the work divides evenly, among the places a part may start,
// then mended until every command shows exactly its part and every part can be trusted.
#include "shard/plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <set>

namespace {

// The largest share of the work that the slowest part may have.
constexpr double most_share = 0.75;

// The object's code sections in objdump's order, the block starts inside each, and the work
// objdump's line lookups take along them.
class Tcode {
 public:
  Tcode(const Telf& elf, uint64_t parts, Tlisting listing) {
    for (const Telf_section& s : elf.sections) {
      if (is_code(s)) sections_.push_back(&s);
    }
    blocks_.resize(sections_.size());
    std::vector<size_t> rank_of(elf.sections.size() + 1, sections_.size());
    for (size_t r = 0; r < sections_.size(); ++r) rank_of[sections_[r]->index] = r;
    for (const Telf_symbol& f : elf.functions) {
      const size_t r = f.section < rank_of.size() ? rank_of[f.section] : sections_.size();
      if (r == sections_.size()) continue;
      const Telf_section& s = *sections_[r];
      if (f.address > s.address && f.address - s.address < s.size) blocks_[r].push_back(f.address);
    }
    grows_ = listing == Tlisting::with_lines && work_grows(elf);
    for (const Telf_section* s : sections_) {
      before_.push_back(total_);
      bytes_before_.push_back(bytes_);
      total_ += section_work(*s, s->size);
      bytes_ += s->size;
    }
    target_bytes_ = std::max<uint64_t>(bytes_ / std::max<uint64_t>(parts, 1), 1);
    std::vector<uint64_t> starts, ends;
    for (const Telf_section* s : sections_) {
      starts.push_back(s->address);
      ends.push_back(s->address + s->size);
    }
    lowest_start_ = Trange_table(starts, [](uint64_t a, uint64_t b) { return std::min(a, b); });
    highest_end_ = Trange_table(ends, [](uint64_t a, uint64_t b) { return std::max(a, b); });
  }

  // The lowest start address of the sections of ranks from..to, and the highest end.
  uint64_t lowest_start(uint32_t from, uint32_t to) const { return lowest_start_.of(from, to); }
  uint64_t highest_end(uint32_t from, uint32_t to) const { return highest_end_.of(from, to); }

  size_t n_sections() const { return sections_.size(); }
  const Telf_section& section(size_t r) const { return *sections_[r]; }
  const std::vector<uint64_t>& blocks(size_t r) const { return blocks_[r]; }
  double total() const { return total_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t target_bytes() const { return target_bytes_; }
  Tposition start() const { return {0, sections_.front()->address}; }
  Tposition end() const {
    const Telf_section& last = *sections_.back();
    return {static_cast<uint32_t>(sections_.size() - 1), last.address + last.size};
  }
  bool at_section_start(Tposition p) const { return p.address == sections_[p.rank]->address; }

  uint64_t bytes_at(Tposition p) const {
    return bytes_before_[p.rank] + (p.address - sections_[p.rank]->address);
  }
  // The work of objdump's lookups before p.
  double work_at(Tposition p) const {
    const Telf_section& s = *sections_[p.rank];
    return before_[p.rank] + section_work(s, p.address - s.address);
  }
  // Code bytes from a to b.
  uint64_t bytes_between(Tposition a, Tposition b) const { return bytes_at(b) - bytes_at(a); }

 private:
  // objdump's line lookups in a compile unit whose functions have cold parts elsewhere (their
  // ranges then span the code) scan the unit's functions from the first such one up to the
  // address: the work per byte grows along the section, from about 1/50 of its size's worth
  // at the start. Measured on the SQLite object with 15 jobs, the slowest shard took 2.5 s
  // with equal parts, 1.2 s with parts of equal work so modelled.
  static bool work_grows(const Telf& elf) {
    if (!elf.relocatable || elf.file_symbols != 1) return false;
    for (const Telf_section& s : elf.sections) {
      if (is_code(s) && s.name.rfind(".text.unlikely", 0) == 0) return true;
    }
    return false;
  }
  double section_work(const Telf_section& s, uint64_t offset) const {
    const double x = static_cast<double>(offset);
    if (!grows_) return x;
    const double base = static_cast<double>(s.size) / 50;  // a byte's work at the start
    return base * x + 0.5 * x * x;
  }

  // The minimum or maximum of any run of values, from tables of runs of 2^k values.
  class Trange_table {
   public:
    Trange_table() = default;
    template <class F>
    Trange_table(const std::vector<uint64_t>& values, F f) : levels_{values}, f_(f) {
      for (size_t width = 2; width <= values.size(); width *= 2) {
        const std::vector<uint64_t>& below = levels_.back();
        std::vector<uint64_t> level(values.size() - width + 1);
        for (size_t i = 0; i < level.size(); ++i) level[i] = f(below[i], below[i + width / 2]);
        levels_.push_back(std::move(level));
      }
    }
    uint64_t of(uint32_t from, uint32_t to) const {  // from <= to
      const unsigned k = std::bit_width(uint64_t{to} - from + 1) - 1;
      return f_(levels_[k][from], levels_[k][to + 1 - (uint64_t{1} << k)]);
    }

   private:
    std::vector<std::vector<uint64_t>> levels_;
    uint64_t (*f_)(uint64_t, uint64_t) = nullptr;
  };

  std::vector<const Telf_section*> sections_;
  std::vector<std::vector<uint64_t>> blocks_;
  Trange_table lowest_start_, highest_end_;
  std::vector<double> before_;
  std::vector<uint64_t> bytes_before_;
  double total_ = 0;
  uint64_t bytes_ = 0;
  uint64_t target_bytes_ = 1;
  bool grows_ = false;
};

// A place where a shard's own part may begin, and where its objdump starts to get there.
struct Tcandidate {
  Tposition keep;
  Tposition warm;             // the block before, the section before, or keep itself
  bool at_section = false;    // keep starts a section: the cutter looks for its title
  bool warm_section = false;  // the warm-up is the whole section before
  uint64_t prefix_stop = 0;   // not 0: the warm-up is the first section up to here
  bool allowed = false;
  double warm_work = 0;  // of objdump's lookups, to get from its start to keep
};

// Where a part of a relocatable object that starts at section r may take its warm-up from the
// first code section, up to an address that shows every section from r on whole (the stop cuts
// them all, at 0 as they start) and reaches a place where bfd reads every unit, when code after
// r is crowded: it costs far less than that section, and needs no section before r.
std::optional<uint64_t> prefix_for(const Tcode& code, const Thazards& h, uint32_t r) {
  const Telf_section& first = code.section(0);
  uint64_t stop = code.highest_end(r, static_cast<uint32_t>(code.n_sections() - 1));
  const Tposition from{r, code.section(r).address};
  const auto crowd = std::lower_bound(h.crowded.begin(), h.crowded.end(), from,
                                      [](const Tstretch& s, Tposition q) { return s.to < q; });
  if (crowd != h.crowded.end()) {
    std::optional<Tposition> reads_all;
    for (const auto* list : {&h.reads_all_units, &h.reads_all_units_if_listed}) {
      if (!list->empty() && list->front().rank == 0 && (!reads_all || list->front() < *reads_all)) {
        reads_all = list->front();
      }
    }
    if (!reads_all) return std::nullopt;
    stop = std::max(stop, reads_all->address + 1);
  }
  if (stop <= first.address || stop >= first.address + first.size / 2) return std::nullopt;
  return stop;
}

std::vector<Tcandidate> candidates_of(const Tcode& code, const Thazards& hazards,
                                      bool relocatable) {
  std::vector<Tcandidate> all;
  for (uint32_t r = 0; r < code.n_sections(); ++r) {
    const Telf_section& s = code.section(r);
    if (r > 0) {
      // objdump carries its line state from one section into the next: the section before is
      // the warm-up, when disassembling it twice costs at most half a shard's work or twice
      // the section's own; or the first section's start is. Without one the part starts cold,
      // which the seams must bear out.
      const Telf_section& before = code.section(r - 1);
      if (before.size <= std::max(code.target_bytes() / 2, 2 * s.size)) {
        all.push_back({{r, s.address}, {r - 1, before.address}, true, true});
      }
      if (const auto stop = relocatable ? prefix_for(code, hazards, r) : std::nullopt) {
        all.push_back({{r, s.address}, code.start(), true, false, *stop});
      }
      all.push_back({{r, s.address}, {r, s.address}, true, false});
    }
    const std::vector<uint64_t>& blocks = code.blocks(r);
    for (size_t j = 1; j < blocks.size(); ++j) {
      all.push_back({{r, blocks[j]}, {r, blocks[j - 1]}, false, false});
    }
  }
  for (Tcandidate& c : all) {
    c.allowed = !start_forbidden(hazards, c.prefix_stop != 0 ? c.keep : c.warm);
    c.warm_work = c.prefix_stop != 0 ? code.work_at({0, c.prefix_stop}) - code.work_at(c.warm)
                                     : code.work_at(c.keep) - code.work_at(c.warm);
  }
  return all;
}

// One objdump command: it starts at warm, keeps from keep, ends where the next part keeps.
struct Tpiece {
  Tposition warm, keep, end;
  uint64_t prefix_stop = 0;  // the warm-up is the first section up to here
};

// The code ranks an objdump of the part names with -j, and its address range; a prefix takes
// rank 0 before the others.
struct Tcommand {
  uint32_t first_rank, last_rank;
  std::optional<uint64_t> start, stop;
  bool prefix = false;
};

Tcommand command_for(const Tcode& code, const Tpiece& p) {
  Tcommand c;
  c.first_rank = p.prefix_stop != 0 ? p.keep.rank : p.warm.rank;
  const bool ends_at_section = p.end == code.end() || code.at_section_start(p.end);
  c.last_rank = ends_at_section && !(p.end == code.end()) ? p.end.rank - 1 : p.end.rank;
  if (!code.at_section_start(p.warm)) c.start = p.warm.address;
  if (!ends_at_section) c.stop = p.end.address;
  if (p.prefix_stop != 0) {
    c.prefix = true;
    if (c.stop)
      c.stop = 0;  // a part of a section as well: no one stop fits both; refused
    else
      c.stop = p.prefix_stop;
  }
  return c;
}

// objdump shows of each section what lies in [start, stop): true when that is exactly the
// part's code, its warm-up included, in every section it names: a start inside the first
// section must lie at or below every later one, a stop inside the last at or above the end of
// every earlier one (in a relocatable object, whose sections all start at 0, a range therefore
// stays in one section, and a stop must pass the sections before it).
bool representable(const Tcode& code, const Tpiece& p) {
  const Tcommand c = command_for(code, p);
  if (c.last_rank < c.first_rank) return false;
  if (c.prefix) return *c.stop != 0 && code.highest_end(c.first_rank, c.last_rank) <= *c.stop;
  if (c.start && c.last_rank > c.first_rank &&
      code.lowest_start(c.first_rank + 1, c.last_rank) < *c.start) {
    return false;
  }
  return !c.stop || c.last_rank == c.first_rank ||
         code.highest_end(c.first_rank, c.last_rank - 1) <= *c.stop;
}

// What a part needs to read every unit before crowded code: nothing, or an instruction that
// objdump must list for it.
struct Tfull_read {
  std::optional<Tposition> must_list;
};

// A part that holds code where bfd's range table may miss depends on how many units bfd read:
// it must first make bfd read them all, as one run has by then. nullopt when it cannot.
std::optional<Tfull_read> full_read_before_crowding(const Thazards& h, const Tpiece& p) {
  // A prefix's own lookups are dropped: only crowded code from keep on counts.
  const Tposition from = p.prefix_stop != 0 ? p.keep : p.warm;
  const auto crowd = std::lower_bound(h.crowded.begin(), h.crowded.end(), from,
                                      [](const Tstretch& s, Tposition q) { return s.to < q; });
  if (crowd == h.crowded.end() || !(crowd->from < p.end)) return Tfull_read{};
  const Tposition first = std::max(crowd->from, from);
  const auto sure = std::lower_bound(h.reads_all_units.begin(), h.reads_all_units.end(), p.warm);
  if (sure != h.reads_all_units.end() && *sure < first) return Tfull_read{};
  const auto listed = std::lower_bound(h.reads_all_units_if_listed.begin(),
                                       h.reads_all_units_if_listed.end(), p.warm);
  if (listed != h.reads_all_units_if_listed.end() && *listed < first) return Tfull_read{*listed};
  return std::nullopt;
}

Tpiece part_between(const Tcode& code, const std::vector<Tcandidate>& all,
                    std::optional<size_t> from, Tposition end) {
  if (!from) return {code.start(), code.start(), end};
  return {all[*from].warm, all[*from].keep, end, all[*from].prefix_stop};
}

// A part's warm-up must lie in the kept text of the part before, where the seam check finds
// the same code to compare it with.
bool warms_from_before(const Tcode& code, const std::vector<Tcandidate>& all,
                       std::optional<size_t> before, size_t cut) {
  return (before ? all[*before].keep : code.start()) <= all[cut].warm;
}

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
                                uint64_t smallest_shard, Tlisting listing) {
  if (parts < 2 || !hazards.modelled) return {};
  const Tcode code(elf, parts, listing);
  const uint64_t smallest = std::max<uint64_t>(smallest_shard, 1);
  if (code.n_sections() == 0 || code.bytes() / 2 < smallest || !names_unique(code)) return {};
  // A prefix warms bfd's line state up, which -dr has none of.
  const std::vector<Tcandidate> all =
      candidates_of(code, hazards, elf.relocatable && listing == Tlisting::with_lines);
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
                                       const std::vector<std::string>& options, Tlisting listing) {
  std::vector<std::string> words{listing == Tlisting::with_lines ? "-drl" : "-dr"};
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
