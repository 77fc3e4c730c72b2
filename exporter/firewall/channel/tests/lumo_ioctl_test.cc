// The channel base and the host channel without a module: buffer reuse,
// the message header, opening a missing device, closing descriptor 0.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/testing/log_capture.h"
#include "fwchannel/flow_ioctl.h"
#include "fwchannel/lumo_ioctl.h"
#include "scripted_device.h"

namespace ozn::exporter {
namespace {

// A held buffer stays when it is at least the requested 1000 bytes and smaller than twice that. So
// 1000, 1500 and 1999 are kept, 900 is too small, and 2000 is already replaced by one of exactly
// 1000.
TEST(LumoIoctlTest, BufferIsKeptWhileAtMostTwiceTheRequest) {
  struct Case {
    uint32_t held;
    bool kept;
  } cases[] = {{1500, true}, {1999, true}, {1000, true}, {2000, false}, {900, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    LumoIoctl ch;
    ASSERT_TRUE(ch.CreateBuffer(c.held));
    uint8_t* before = ch.data();
    // The marker byte tells the two outcomes apart: it survives in a kept buffer and reads 0 in a
    // new one, even if the allocator hands out the same address again.
    before[0] = 0x5a;
    ASSERT_TRUE(ch.CreateBuffer(1000));
    if (c.kept) {
      EXPECT_EQ(ch.data(), before);
      EXPECT_EQ(ch.capacity(), c.held);
      EXPECT_EQ(ch.data()[0], 0x5a) << "a kept buffer is not cleared";
    } else {
      EXPECT_EQ(ch.capacity(), 1000u);
      EXPECT_EQ(ch.data()[0], 0) << "a new buffer is zeroed";
    }
  }
}

// With no buffer ever created, releasing still succeeds and the dump must cope with a null pointer
// and size 0.
TEST(LumoIoctlTest, ReleaseAndDumpOfAChannelNeverUsed) {
  LumoIoctl ch;
  EXPECT_TRUE(ch.ReleaseBuffer());
  EXPECT_EQ(ch.data(), nullptr);
  ozn::testing::LogCapture capture(OZN_INFO);
  ch.Dump();
  EXPECT_NE(capture.Stop().find("LumoIoctl::Dump(): dev name(), buffer size(0)"), std::string::npos);
}

TEST(LumoIoctlTest, MessageHeaderIsWrittenOverAZeroedBuffer) {
  CLumoIoctlQEV ch;
  uint8_t* payload = nullptr;
  ASSERT_TRUE(ch.AllocMessage(&payload, 40));
  memset(payload, 0xee, 40);
  // The first message took 20 header bytes plus 40 of payload. An empty one needs only 20, so the
  // 60 bytes are given up and a new buffer is made.
  ASSERT_TRUE(ch.AllocMessage(&payload, 0)) << "the 60-byte buffer is far over twice 20";
  EXPECT_EQ(payload, ch.data() + 20);
  const uint8_t want[20] = {'L', 'U', 'M', 'O', 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(ch.data(), ch.data() + 20), std::vector<uint8_t>(want, want + 20));
  ASSERT_TRUE(ch.AllocMessage(&payload, 30));
  ASSERT_TRUE(ch.AllocMessage(&payload, 25)) << "kept: 50 bytes for 45";
  EXPECT_EQ(ch.capacity(), 50u);
  // Byte 4 carries the payload length without the header: 25 here, and 0 for the empty message
  // above.
  EXPECT_EQ(ch.data()[4], 25);
  for (uint32_t i = 20; i < ch.capacity(); ++i) ASSERT_EQ(ch.data()[i], 0) << "all of a kept buffer is zeroed";
  EXPECT_FALSE(ch.AllocMessage(nullptr, 4));
}

TEST(LumoIoctlTest, OpenOfAMissingDeviceAndCloseOfDescriptorZero) {
  // The device name is static and shared by every channel, so it is put back before the test ends.
  const char* saved = LumoIoctl::ioctl_devname;
  LumoIoctl::ioctl_devname = "/dev/fwchan-no-such-device";
  {
    CLumoIoctlQEV ch;
    ozn::testing::LogCapture capture(OZN_INFO);
    EXPECT_FALSE(ch.Open());
    EXPECT_NE(capture.Stop().find("Device open failed: m_fd = -1."), std::string::npos);
    EXPECT_EQ(ch.fd(), -1);
    EXPECT_EQ(ch.deviceName(), "/dev/fwchan-no-such-device");
    LumoThresholdReading r{};
    EXPECT_EQ(ch.ReadThresholds(&r), -1) << "closed: no ioctl";
  }
  {
    CLumoFlowIoctlQEV ch;
    uint8_t* records = nullptr;
    uint32_t count = 0;
    // Nobody opened this channel. The request tries the missing device itself and reports 11 when
    // that fails.
    EXPECT_EQ(ch.GetFilterList(&records, &count), 11u) << "device requests open lazily";
  }
  LumoIoctl::ioctl_devname = saved;
  testing::ScriptedChannel ch;
  ch.SetFd(0);
  // Close refuses descriptor 0 and leaves it in place, so standard input is not closed by mistake.
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.fd(), 0);
  ch.SetFd(-1);
}

TEST(LumoIoctlTest, ThresholdReadingIsCommand29IntoEightBytes) {
  testing::ScriptedChannel ch;
  ch.device = [](unsigned long cmd, lumo_ioctl_record_& rec) {
    EXPECT_EQ(cmd, 29u);
    EXPECT_EQ(rec.command, 29u);
    EXPECT_EQ(rec.dataLength, 8u);
    uint8_t answer[8] = {0, 90, 37, 80, 1, 0, 0, 0};
    // The record holds the caller's buffer address as an integer, so the scripted device casts it
    // back to write its answer there.
    memcpy(reinterpret_cast<void*>(uintptr_t(rec.data)), answer, 8);
    return 0;
  };
  // Without a descriptor ReadThresholds returns -1 before reaching the device, as the test above
  // shows.
  ch.Open();
  LumoThresholdReading r{};
  ASSERT_EQ(ch.ReadThresholds(&r), 0);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.cpuThreshold, 90);
  EXPECT_EQ(r.cpuUsage, 37);
  EXPECT_EQ(r.memThreshold, 80);
  // The last four answer bytes, 1 0 0 0, are read as one little-endian number.
  EXPECT_EQ(r.limit, 1u);
  ch.device = [](unsigned long, lumo_ioctl_record_&) { return -1; };
  EXPECT_EQ(ch.ReadThresholds(&r), -1);
  ch.SetFd(-1);
}

}  // namespace
}  // namespace ozn::exporter
