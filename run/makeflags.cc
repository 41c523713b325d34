// Make's flags: where the MAKEFLAGS of the make -j that srcmix runs under says its jobserver is.
#include "run/makeflags.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Finds the jobserver in MAKEFLAGS. The text is split into words, the words are searched for
// either spelling of the option, and the value of the last match is parsed as a FIFO path or a
// pair of descriptors. A value of any other form gives an empty result.
constexpr std::string_view auth_options[] = {"--jobserver-auth=", "--jobserver-fds="};
constexpr std::string_view fifo_prefix = "fifo:";

// The number must fill the whole text: from_chars takes no plus sign or leading blank, and "4x"
// stops before the end. It does accept a minus sign, hence the check of the range.
bool parse_fd(std::string_view text, int& fd) {
  const char* end = text.data() + text.size();
  const auto [stop, err] = std::from_chars(text.data(), end, fd);
  return err == std::errc{} && stop == end && fd >= 0;
}

Tjobserver_auth auth_from_value(std::string_view value) {
  Tjobserver_auth auth;
  if (value.starts_with(fifo_prefix)) {
    auth.fifo = value.substr(fifo_prefix.size());
    return auth;
  }
  const size_t comma = value.find(',');
  if (comma == std::string_view::npos || !parse_fd(value.substr(0, comma), auth.read_fd) ||
      !parse_fd(value.substr(comma + 1), auth.write_fd)) {
    // A fresh value, since auth may already hold the first descriptor when the second fails to
    // parse.
    return {};
  }
  return auth;
}

// MAKEFLAGS split into its option words.
std::vector<std::string> makeflags_words(std::string_view makeflags) {
  std::vector<std::string> words;
  std::string word;
  // Runs one step past the end, so that the last word is stored like those before a blank.
  for (size_t i = 0; i <= makeflags.size(); ++i) {
    if (i == makeflags.size() || makeflags[i] == ' ' || makeflags[i] == '\t') {
      if (word == "--") break;
      if (!word.empty()) words.push_back(word);
      word.clear();
      continue;
    }
    if (makeflags[i] == '\\' && i + 1 < makeflags.size()) ++i;
    word += makeflags[i];
  }
  return words;
}

}  // namespace

Tjobserver_auth jobserver_auth_of(std::string_view makeflags) {
  std::string value;
  bool found = false;
  for (const std::string& word : makeflags_words(makeflags)) {
    for (std::string_view option : auth_options) {
      if (!word.starts_with(option)) continue;
      // Overwritten by each match and parsed after the loop: a malformed last option gives none,
      // not the one before it.
      value = word.substr(option.size());
      found = true;
    }
  }
  return found ? auth_from_value(value) : Tjobserver_auth{};
}

std::unique_ptr<Tjobserver> jobserver_from_environment() {
  const char* makeflags = std::getenv("MAKEFLAGS");
  if (makeflags == nullptr) return nullptr;
  return Tjobserver::open(jobserver_auth_of(makeflags));
}
