#include "exporter/core/char_dev_reporter.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"

namespace ozn::exporter {
namespace {

TEST(CharDevReporter, MissingDeviceAndUnconnectedIoctlFail) {
  testing::LogCapture capture(OZN_ERROR);
  CharDevReporter reporter("/dsfs/devices/char/hxkdriver/no-such-module");
  EXPECT_FALSE(reporter.ConnectCharDev());
  EXPECT_FALSE(reporter.connected());
  EXPECT_FALSE(reporter.ConnectCharDev()) << "tried again, still missing";
  int record = 0;
  EXPECT_FALSE(reporter.DoIOCTL(7, &record));
  std::string text = capture.Stop();
  EXPECT_EQ(testing::CountOf(text, "Cannot connect to char dev /dsfs/devices/char/hxkdriver/no-such-module"), 2u)
      << text;
  EXPECT_NE(text.find("Cannot ioctl char dev /dsfs/devices/char/hxkdriver/no-such-module with req 7: errno = " +
                      std::to_string(EBADF)),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ozn::exporter
