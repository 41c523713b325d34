// Output stream: bytes arrive in order across buffer hand-overs; a failed write is reported.
#include "io/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/test_util.h"

namespace {

TEST(Output, KeepsTheOrderAcrossBuffersAndOversizedPieces) {
  Tdir dir;
  std::string expected;
  {
    auto out = create_output(dir.file("out").c_str());
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 300000; ++i) {
      const std::string piece = std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
      out->put(piece);
      out->put('|');
      expected += piece + '|';
      if (i == 150000) {
        const std::string big(Toutput::buffer_size + 10, 'B');  // larger than a buffer
        out->put(big);
        expected += big;
      }
    }
    EXPECT_TRUE(out->flush());
    out->put("after the flush");
    expected += "after the flush";
  }  // the stream writes the rest as it closes
  EXPECT_EQ(read_file(dir.file("out")), expected);
}

TEST(Output, AFailedWriteIsReportedByFlush) {
  auto out = std::make_unique<Toutput>(Tfd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
  out->put(std::string(3 * Toutput::buffer_size, 'x'));
  out->put("small");
  EXPECT_FALSE(out->flush());
}

}  // namespace
