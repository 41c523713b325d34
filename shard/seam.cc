// Seams: objdump's line state and whether shards join exactly.
#include "shard/seam.h"

namespace {

// Calls f with each line of text, the last one without a line feed included.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// text from its first line of this kind on: where a warm-up, and the end of the shard before
// that shows it too, begin.
std::string_view from_first(std::string_view text, Tline_kind kind) {
  size_t at = 0;
  for_each_line(text, [&, found = false](std::string_view line) mutable {
    if (found || kind_of(line) == kind) {
      found = true;
      return;
    }
    at += line.size() + 1;
  });
  return at < text.size() ? text.substr(at) : std::string_view();
}

// The lines that do not depend on objdump's line state: all but function and place lines.
std::vector<std::string_view> stateless_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) {
    if (!is_info(kind_of(line))) lines.push_back(line);
  });
  return lines;
}

// A warm-up must read, but for its function and place lines, as the end of the shard before.
bool warm_up_matches(const Tcut& cut, std::string_view dropped, std::string_view tail_before) {
  const Tline_kind start = cut.kind == Tcut::at_block ? Tline_kind::block : Tline_kind::section;
  const std::string_view warm_up = from_first(dropped, start);
  return !warm_up.empty() && !tail_before.empty() &&
         stateless_lines(warm_up) == stateless_lines(from_first(tail_before, start));
}

// objdump's line state, as far as it is known: the last function and place lines it printed,
// and whether a function line came after that place line. objdump keeps the previous function
// name, line number and discriminator, never the file; printing a function line forgets the
// line, so the next place line is printed whatever it says.
struct Tline_state {
  std::optional<std::string> function, place;
  bool place_forgotten = false;
};

// The shard's state is the single run's once it has printed a function and a place line; a
// part of the state that the single run never set (no function or no place line before the
// seam, as in an object without line information) is objdump's first one in both.
bool settled(const Tline_state& shard, const Tline_state& single) {
  return (shard.function || !single.function) && (shard.place || !single.place);
}

// What a warm-up leaves known: once a shard printed a function (or place) line, it has the
// function (or line) of the same instruction as the single run, and from then on the same.
Tline_state state_after_warm_up(std::string_view dropped) {
  Tline_state s;
  for_each_line(dropped, [&](std::string_view line) {
    const Tline_kind k = kind_of(line);
    if (k == Tline_kind::function) s.function = std::string(line);
    if (k == Tline_kind::place) s.place = std::string(line);
  });
  return s;
}

// objdump's state after a text it printed: its last function line, and its last place line
// unless a function line came after that one, which made objdump forget the line.
Tline_state state_at_end(std::string_view text) {
  Tline_state s;
  for_each_line(text, [&](std::string_view line) {
    const Tline_kind k = kind_of(line);
    if (k == Tline_kind::function) {
      s.function = std::string(line);
      s.place_forgotten = true;
    } else if (k == Tline_kind::place) {
      s.place = std::string(line);
      s.place_forgotten = false;
    }
  });
  return s;
}

// The line number of a place line, which is what objdump compares (with a discriminator that
// it may change silently, so that is left out: equal numbers count as the same line).
std::string_view line_number(std::string_view place) {
  const size_t colon = place.rfind(':');
  std::string_view rest = colon == std::string_view::npos ? place : place.substr(colon + 1);
  return rest.substr(0, rest.find(' '));
}

// Whether the single run, in state `single` at the seam, prints every function and place line
// that a shard whose state was only `shard` printed, until the shard's state is settled. A shard
// prints a function line when it has none yet, the single run only when the function differs;
// a shard prints a place line when it has none yet, the single run only when the line differs
// or a function line came before it.
bool start_agrees(Tline_state shard, const Tline_state& single, const Tshard_text& t) {
  if (!single.function && !single.place) return true;  // as cold as the shard
  bool forgotten = single.place_forgotten;
  for (const Tinfo_line& line : t.first_info) {
    if (settled(shard, single)) return true;
    if (line.kind == Tline_kind::function) {
      if (!shard.function && single.function == line.text) return false;
      shard.function = line.text;
      forgotten = true;
      continue;
    }
    if (!shard.place && !forgotten && single.place &&
        line_number(*single.place) == line_number(line.text)) {
      return false;
    }
    shard.place = line.text;
    forgotten = false;
  }
  return settled(shard, single) || t.first_info.size() < Tshard_text::most_first_info;
}

// Whether a shard whose state at the cut was `shard`, known but not the single run's, printed
// for the kept part's first instruction what the single run in state `single` prints, after
// which both are in one state: a function line that the single run prints too (a new function
// makes both forget the line), or no function line where both had the same one and a place
// line of a number that the single run did not have.
bool first_lookup_agrees(const Tline_state& shard, const Tline_state& single,
                         const Tshard_text& t) {
  if (!t.first_lookup_complete) return false;
  std::optional<std::string> function, place;
  for (const Tinfo_line& line : t.first_lookup) {
    std::optional<std::string>& slot = line.kind == Tline_kind::function ? function : place;
    if (slot || (line.kind == Tline_kind::function && place)) return false;  // not one lookup
    slot = line.text;
  }
  if (function) return single.function != function;
  if (!place || shard.function != single.function) return false;
  return single.place_forgotten || !single.place ||
         line_number(*single.place) != line_number(*place);
}

}  // namespace

bool seams_hold(const std::vector<Tcut>& cuts, const std::vector<Tshard_text>& texts) {
  if (texts.empty() || cuts.size() != texts.size()) return false;
  Tline_state single;  // after everything before the seam
  for (size_t k = 0; k < texts.size(); ++k) {
    const Tshard_text& t = texts[k];
    if (!t.cut_found || t.unexpected) return false;
    if (cuts[k].must_list && !t.listed_must_list) return false;
    // Between shards the single run goes on from a complete, non-empty line.
    if (k + 1 < texts.size() && (!t.ends_in_line_feed || t.ends_in_empty_line)) return false;
    if (k > 0 && cuts[k].kind == Tcut::after_first_line) {
      // Members of an archive: each its own object, listed from its own file header, after
      // whatever objdump printed last for the member before. What malloc's history does to a
      // member's function names shows in no seam; the plan makes no groups where it can.
      if (!start_agrees({}, single, t)) return false;
    } else if (k > 0 && cuts[k].prefix) {
      if (t.file_header != texts[0].file_header) return false;
      if (!first_lookup_agrees(state_at_end(t.dropped), single, t)) return false;
    } else if (k > 0) {
      if (t.file_header != texts[0].file_header) return false;
      if (cuts[k].warmed ? !warm_up_matches(cuts[k], t.dropped, texts[k - 1].tail)
                         : !t.dropped.empty()) {
        return false;
      }
      if (!start_agrees(state_after_warm_up(t.dropped), single, t)) return false;
    }
    if (!t.last_function.empty()) single.function = t.last_function;
    if (!t.last_place.empty()) single.place = t.last_place;
    if (!t.last_function.empty() || !t.last_place.empty()) {
      single.place_forgotten = t.function_after_place;
    }
  }
  return true;
}
