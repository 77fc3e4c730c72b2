// A router port's six counters from the module's record, laid out by byte
// offset as the module writes it.
#include <gtest/gtest.h>

#include <cstring>

#include "exporter/verticals/l3/l3_exporter.h"
#include "gnrbmgmt/gnrhxk.h"

namespace ozn::exporter::l3 {
namespace {

TEST(L3Counters, TotalsSumTheirFamiliesAndLeaveMulticastTransmitOut) {
  GnrhxkStats record{};
  auto put = [&](size_t offset, uint64_t v) { std::memcpy(reinterpret_cast<uint8_t*>(&record) + offset, &v, 8); };
  const size_t offsets[] = {4, 12, 20, 28, 36, 44, 52, 60, 68, 76, 84, 92, 100, 108, 116, 124, 132, 140};
  for (size_t o : offsets) put(o, o);  // each counter holds its own offset
  put(36, UINT64_MAX);                 // sums wrap
  const PortCounters c = PortCountersOf(record);
  EXPECT_EQ(c.rxBytes, UINT64_MAX + 84 + 116);
  EXPECT_EQ(c.rxPackets, 28u + 76 + 108);
  EXPECT_EQ(c.txBytes, 52u + 100);
  EXPECT_EQ(c.txPackets, 44u + 92) << "multicast transmit (124) left out";
  EXPECT_EQ(c.rxDropped, 132u);
  EXPECT_EQ(c.txDropped, 12u);

  GnrhxkStats onlyMulticast{};
  std::memcpy(reinterpret_cast<uint8_t*>(&onlyMulticast) + 124, "\x07\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(PortCountersOf(onlyMulticast).txPackets, 0u);
}

}  // namespace
}  // namespace ozn::exporter::l3
