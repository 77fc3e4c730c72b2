// The module's replies as the library reads them: whole records into the
// library's, short or overstated replies refused with EBADMSG and nothing
// left allocated (the sanitizer build sees a leak).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "mgmt/gnl2/gnl2_replies.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gnl2mgmt::Reader;

// Grows the buffer on demand and leaves any gap zero, so a test can write at an offset past the
// current end and the record gets as long as its last field.
void Put(Bytes& b, size_t off, const void* v, size_t n) {
  if (b.size() < off + n) b.resize(off + n);
  std::memcpy(b.data() + off, v, n);
}
void Put32(Bytes& b, size_t off, uint32_t v) { Put(b, off, &v, 4); }
void Put16(Bytes& b, size_t off, uint16_t v) { Put(b, off, &v, 2); }

// The Reader points into b, so b must outlive it. Cutting shortens only the length it is told: the
// bytes stay in the vector, and cut must not exceed b.size() or the length wraps.
Reader Of(const Bytes& b, size_t cut = 0) { return Reader{b.data(), uint32_t(b.size() - cut)}; }

// A switch dump: header, `hxknics` hxknics, `networks` networks, `domains`
// routing domain ids, each filled so its fields can be told apart.
Bytes SwitchDump(uint32_t hxknics, uint32_t networks, uint32_t domains) {
  // A dump is 179 + 113 per hxknic + 59 per network + 16 per domain id: SwitchDump(1, 2, 1) is 179
  // + 113 + 118 + 16 = 426 bytes.
  Bytes b(179, 0);
  std::memcpy(b.data(), "gns-0", 5);
  std::memcpy(b.data() + 64, "overlay-a", 9);
  Put32(b, 145, 9000);
  // These three counts say how many records follow the header, in this order; the loops below must
  // append exactly as many.
  Put32(b, 165, hxknics);
  Put32(b, 169, networks);
  Put32(b, 173, domains);
  b[177] = 1;
  for (uint32_t i = 0; i < hxknics; ++i) {
    Bytes h(113, 0);
    Put32(h, 0, 100 + i);
    Put32(h, 28, 3);  // groups announced, none sent inside a switch
    std::memcpy(h.data() + 48, "vmk0", 4);
    h[112] = 1;
    b.insert(b.end(), h.begin(), h.end());
  }
  for (uint32_t i = 0; i < networks; ++i) {
    Bytes n(59, 0);
    Put32(n, 0, 5001 + i);
    Put16(n, 15, 12);
    Put16(n, 53, 0xffff);  // the bytes the library does not take
    Put16(n, 55, 4);       // ports counted, none sent inside a switch
    b.insert(b.end(), n.begin(), n.end());
  }
  for (uint32_t i = 0; i < domains; ++i) b.insert(b.end(), 16, uint8_t(0xd0 + i));
  return b;
}

TEST(Gnl2RepliesTest, SwitchDumpsBackToBack) {
  Bytes two = SwitchDump(1, 2, 1);
  // A bare 179-byte header: it must be found right behind the first switch's last domain id, and
  // its zero counts must give null arrays.
  const Bytes second = SwitchDump(0, 0, 0);
  two.insert(two.end(), second.begin(), second.end());
  // The caller supplies the zeroed array and keeps owning it; ReadSwitches fills it and sets the
  // count.
  GnrhxkList list{0, std::calloc(16, sizeof(Gnl2Switch))};
  ASSERT_EQ(gnl2mgmt::ReadSwitches(Of(two), &list, 16), 0);
  ASSERT_EQ(list.count, 2);
  auto* sw = static_cast<Gnl2Switch*>(list.entries);
  EXPECT_STREQ(sw[0].id, "gns-0");
  EXPECT_STREQ(sw[0].name, "overlay-a");
  // The unary plus hands the macro a value instead of a reference to the field, which a packed
  // field could not bind to; it also makes a uint8_t compare and print as a number.
  EXPECT_EQ(+sw[0].mtu, 9000u);
  EXPECT_EQ(+sw[0].cdoEnabled, 1);
  ASSERT_EQ(+sw[0].hxknicCount, 1u);
  EXPECT_EQ(+sw[0].hxknics[0].portId, 100u);
  EXPECT_STREQ(sw[0].hxknics[0].name, "vmk0");
  EXPECT_EQ(+sw[0].hxknics[0].drVtep, 1);
  // The dump announced 3 groups for this hxknic. Reading them here would take 3 * 12 = 36 bytes
  // out of the first network, so the pointer has to stay null.
  EXPECT_EQ(+sw[0].hxknics[0].mcastGroups, nullptr);
  ASSERT_EQ(+sw[0].networkCount, 2u);
  EXPECT_EQ(+sw[0].networks[1].vni, 5002u);
  EXPECT_EQ(+sw[0].networks[1].macCount, 12);
  EXPECT_EQ(+sw[0].networks[1].reserved, 0) << "bytes 53-54 are not copied";
  EXPECT_EQ(+sw[0].networks[1].ports, nullptr);
  ASSERT_EQ(+sw[0].routingDomainCount, 1u);
  EXPECT_EQ(+sw[0].routingDomainIds[0][15], 0xd0);
  EXPECT_EQ(+sw[1].networkCount, 0u);
  EXPECT_EQ(+sw[1].networks, nullptr);
  // The nested arrays go first, since they are reachable only through the entries freed below.
  for (int i = 0; i < list.count; ++i) gnl2mgmt::ReleaseSwitchParts(&sw[i]);
  std::free(list.entries);
}

TEST(Gnl2RepliesTest, TheListHoldsSixteenSwitchesAtMost) {
  Bytes many;
  // One switch more than the array holds, each 179 + 59 = 238 bytes. The seventeenth is left
  // unread and the call still succeeds.
  for (int i = 0; i < 17; ++i) {
    const Bytes one = SwitchDump(0, 1, 0);
    many.insert(many.end(), one.begin(), one.end());
  }
  GnrhxkList list{0, std::calloc(16, sizeof(Gnl2Switch))};
  ASSERT_EQ(gnl2mgmt::ReadSwitches(Of(many), &list, 16), 0);
  EXPECT_EQ(list.count, 16);
  auto* sw = static_cast<Gnl2Switch*>(list.entries);
  for (int i = 0; i < list.count; ++i) gnl2mgmt::ReleaseSwitchParts(&sw[i]);
  std::free(list.entries);
}

TEST(Gnl2RepliesTest, NetworkPortsAndHxknicGroups) {
  Bytes n(59, 0);
  Put32(n, 0, 5001);
  Put16(n, 55, 2);
  // Nonzero on purpose: only then does a 0 in reserved2 show that these bytes were not copied.
  Put16(n, 57, 0x5555);
  for (int i = 0; i < 2; ++i) {
    Bytes p(55, 0);
    Put32(p, 0, 7 + i);
    std::memcpy(p.data() + 6, i ? "zv-2" : "zv-1", 4);
    p[54] = uint8_t(i);
    n.insert(n.end(), p.begin(), p.end());
  }
  Gnl2Network net{};
  ASSERT_EQ(gnl2mgmt::ReadNetworkWithPorts(Of(n), &net), 0);
  EXPECT_EQ(+net.reserved2, 0) << "the u16 at 57 reads 0";
  ASSERT_EQ(+net.portCount, 2);
  EXPECT_EQ(+net.ports[1].portId, 8u);
  EXPECT_STREQ(net.ports[1].zvPortId, "zv-2");
  EXPECT_EQ(+net.ports[1].cpDisabled, 1);
  gnl2mgmt::ReleaseNetworkParts(&net);

  Bytes h(113, 0);
  Put32(h, 28, 2);
  // The groups start right after the 113-byte record and take 12 bytes each, at 113 and 125; Put32
  // grows h to 137 bytes as they are written.
  for (uint32_t i = 0; i < 2; ++i) {
    Put32(h, 113 + 12 * i, 0xef000001 + i);
    Put32(h, 117 + 12 * i, 1);
    Put32(h, 121 + 12 * i, 5 + i);
  }
  Gnl2Hxknic nic{};
  ASSERT_EQ(gnl2mgmt::ReadHxknicWithGroups(Of(h), &nic), 0);
  ASSERT_EQ(+nic.mcastGroupCount, 2u);
  EXPECT_EQ(+nic.mcastGroups[1].ip, 0xef000002u);
  EXPECT_EQ(+nic.mcastGroups[1].useCount, 6u);
  std::free(nic.mcastGroups);
}

// Replies cut short, or announcing more than they carry.
TEST(Gnl2RepliesTest, ShortRepliesAreRefused) {
  // The 17 is the entry size: the table below is a u32 count of 2 and two entries, 4 + 34 = 38
  // bytes.
  const gnl2mgmt::TableKind mac{20, 17, 8192};
  Bytes table(4, 0);
  Put32(table, 0, 2);
  table.resize(4 + 2 * 17);
  // Three entries would need 4 + 51 = 55 bytes, but the buffer still has 38.
  Bytes overstated = table;
  Put32(overstated, 0, 3);
  Bytes stats(8 + 46 * 8, 0);
  Put32(stats, 4, 46);
  Bytes net(59, 0);
  Put16(net, 55, 1);
  net.resize(59 + 55);
  // The record is complete and announces no ports, so only the MAC count at byte 15 can get it
  // refused.
  Bytes crowded(59, 0);
  Put16(crowded, 15, 8193);
  Bytes nic(113, 0);
  Put32(nic, 28, 1);
  nic.resize(113 + 12);
  const Bytes sw = SwitchDump(1, 1, 1);

  struct Case {
    const char* what;
    std::function<int()> read;
  } cases[] = {
      {"table of 3 bytes", [&] { GnrhxkList l{}; return gnl2mgmt::ReadTable(mac, Reader{table.data(), 3}, &l); }},
      {"table cut inside an entry", [&] { GnrhxkList l{}; return gnl2mgmt::ReadTable(mac, Of(table, 1), &l); }},
      {"table announcing one more", [&] { GnrhxkList l{}; return gnl2mgmt::ReadTable(mac, Of(overstated), &l); }},
      {"stats of 7 bytes", [&] { Gnl2Stats s{}; return gnl2mgmt::ReadStats(Reader{stats.data(), 7}, &s); }},
      {"stats one counter short", [&] { Gnl2Stats s{}; return gnl2mgmt::ReadStats(Of(stats, 8), &s); }},
      {"network of 58 bytes", [&] { Gnl2Network n{}; return gnl2mgmt::ReadNetworkWithPorts(Reader{net.data(), 58}, &n); }},
      {"network port cut", [&] { Gnl2Network n{}; return gnl2mgmt::ReadNetworkWithPorts(Of(net, 1), &n); }},
      {"network of 8193 MAC entries", [&] { Gnl2Network n{}; return gnl2mgmt::ReadNetworkWithPorts(Of(crowded), &n); }},
      {"hxknic group cut", [&] { Gnl2Hxknic h{}; return gnl2mgmt::ReadHxknicWithGroups(Of(nic, 1), &h); }},
      {"switch header cut", [&] { Gnl2Switch s{}; Reader r{sw.data(), 178}; return gnl2mgmt::ReadSwitch(&r, &s); }},
      {"switch domain id cut", [&] {
         // Cut by one byte, the 367-byte dump still holds its hxknic and network whole. ReadSwitch
         // must therefore leave s fit for release after a failure, and errno must survive that
         // release because the loop checks it afterwards.
         Gnl2Switch s{};
         Reader r = Of(sw, 1);
         const int rc = gnl2mgmt::ReadSwitch(&r, &s);
         gnl2mgmt::ReleaseSwitchParts(&s);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so an EBADMSG left by the previous one cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(c.read(), -1);
    EXPECT_EQ(errno, EBADMSG);
  }

  // The second switch of a dump cut short: the first is released too.
  Bytes two = SwitchDump(1, 1, 0);
  // Without its last byte this dump ends inside its second hxknic, at 404 of 405 bytes.
  const Bytes cut = SwitchDump(2, 0, 0);
  two.insert(two.end(), cut.begin(), cut.end() - 1);
  GnrhxkList list{0, std::calloc(16, sizeof(Gnl2Switch))};
  EXPECT_EQ(gnl2mgmt::ReadSwitches(Of(two), &list, 16), -1);
  EXPECT_EQ(errno, EBADMSG);
  // After a failure the count still names the switches read whole; those remain the caller's to
  // release, as does the array.
  EXPECT_EQ(list.count, 1);
  gnl2mgmt::ReleaseSwitchParts(&static_cast<Gnl2Switch*>(list.entries)[0]);
  std::free(list.entries);
}

TEST(Gnl2RepliesTest, AnEmptyTableHasNoEntries) {
  // Four bytes are a complete table when the count is 0: success, with no array to free.
  const Bytes zero(4, 0);
  GnrhxkList l{};
  ASSERT_EQ(gnl2mgmt::ReadTable({20, 17, 8192}, Of(zero), &l), 0);
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(l.entries, nullptr);
}

}  // namespace
