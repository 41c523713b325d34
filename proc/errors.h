// Failures that end a run: the fixed text of the error line and the reason that follows it.
#pragma once

#include <string>

// Thrown for a failure of the run's surroundings (objdump, the files it writes and reads) and
// reported as "error: <text>", then "srcmix: <reason>" when there is one.
struct Terr {
  const char* text = "unknown";  // a fixed text, or the input name, which outlives the handler
  std::string reason;
};

// A reason line's words for a failed operation on a file: "cannot create 'prog.d': ...".
std::string reason_for(const char* what, const std::string& file, int err);
