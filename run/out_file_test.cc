// Output file: its name, and the extension that is refused.
#include "run/out_file.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/test_util.h"

namespace {

TEST(OutName, ReplacesTheLastComponentsExtension) {
  std::vector<Tname_case> cases = output_name_cases;
  cases.insert(cases.end(),
               {{"../prog", "../prog.d"}, {"/abs/p.q/r.o", "/abs/p.q/r.d"}, {"", ".d"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(out_name_for(c.input), c.output);
  }
}

TEST(OutputExtension, RefusesOnlyALastComponentEndingInDotD) {
  for (const char* refused : {"prog.d", "prog.D", ".d", "dir/x.D", "a.b.d", "dir/.d"}) {
    SCOPED_TRACE(refused);
    EXPECT_TRUE(has_output_extension(refused));
  }
  for (const char* accepted : {"prog.o", "prog", "x.dd", "obj.d/prog", "prog.d.o", "d", ""}) {
    SCOPED_TRACE(accepted);
    EXPECT_FALSE(has_output_extension(accepted));
  }
}

}  // namespace
