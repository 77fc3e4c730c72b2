// Every packet test ends with no live packets or buffers and no ownership
// faults counted by the debug checks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hxk/pkt_host.h"
#include "hxk/port_host.h"

namespace hxk::net::testing {

// Base fixture: SetUp clears the fault counters and TearDown compares them, so a derived SetUp
// must call this one before it creates packets.
class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDebugMode(true);
    auto& s = Stats();
    s.shared_write_faults = 0;
    s.list_faults = 0;
    s.use_after_release = 0;
    // A packet left over from earlier would spoil the count at the end.
    ASSERT_EQ(s.live_packets.load(), 0);
  }
  void TearDown() override {
    // Comes before the counts, because ports may still hold packets of their own.
    Switch::Get().Reset();
    auto& s = Stats();
    EXPECT_EQ(s.live_packets.load(), 0) << "packets leaked";
    EXPECT_EQ(s.live_buffers.load(), 0) << "buffers leaked";
    EXPECT_EQ(s.shared_write_faults.load(), expected_write_faults_);
    EXPECT_EQ(s.list_faults.load(), expected_list_faults_);
    EXPECT_EQ(s.use_after_release.load(), 0);
  }
  static hxk_Pkt* Frame(size_t n, uint32_t mapped = 0, uint32_t segment = 0) {
    std::vector<uint8_t> b(n);
    // Byte i holds i modulo 256, so byte 300 is 44.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return PacketFromBytes(b, mapped, HXK_PKT_DEFAULT_HEADROOM, segment);
  }
  // A test that provokes such faults on purpose sets the number TearDown should find.
  int64_t expected_write_faults_ = 0;
  int64_t expected_list_faults_ = 0;
};

}  // namespace hxk::net::testing
