// The rule library's domain-name address queries and DNS profile against a
// filter of the firewall module in process: the addresses a domain
// resolved to are counted, walked, named and flushed as the module holds
// them, and the profile set is the one read back.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library_engine.h"
#include "lumofw/connattr_cmds.h"
#include "lumofw/dnsprofile_cmds.h"
#include "lumofw/fqdn_cmds.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

// Maps domain names to addresses in the module and checks what the count, walk, flush and profile
// commands then report. Announce adds a mapping, Counts reads two totals, and Walk steps through
// the addresses, fetching the names of each before it asks for the next. Every helper goes through
// the inherited Run, whose reply body they copy into structs or read at fixed offsets. The
// filter's table is the shared state, so a test announces before it reads.
class LibraryFqdnTest : public LibraryEngineTest {
 protected:
  void Announce(uint8_t id, const char* name, const std::vector<const char*>& addrs, unsigned ttl) {
    std::array<unsigned char, 16> uuid{};
    uuid[15] = id;
    CLumoFWCmdAddDomain2IPMapping map(nullptr, CLumoFWL7Attribute(FW_ATTR_FQDN, uuid, name, 0));
    for (const char* a : addrs) {
      map.addAddress(std::unique_ptr<CLumoFWAddress>(CLumoFWAddressFactory::newFromString(FW_ADDRSET_IP, a)), ttl);
    }
    std::vector<uint8_t> body;
    // A failed assertion returns from this helper only; the calling test still goes on to its own
    // checks.
    ASSERT_EQ(Run(map, body), 0u);
  }
  std::pair<uint32_t, uint32_t> Counts() {
    CLumoFWCmdGetFqdnCount cmd(nullptr);
    std::vector<uint8_t> body;
    EXPECT_EQ(Run(cmd, body), 0u);
    uint32_t c[2];
    std::memcpy(c, body.data(), sizeof c);
    return {c[0], c[1]};
  }
  struct Seen {
    std::string addr;
    uint32_t ttl;
    uint8_t active;
    std::vector<std::string> names;
    bool operator==(const Seen&) const = default;
  };
  // The walk a caller makes: each reply's address and family are the next key.
  std::vector<Seen> Walk() {
    std::vector<Seen> out;
    // The zeroed key, with family 0, starts the walk and goes out through the IPv4 form of the
    // command.
    fw_fqdn_entry_body_ r{};
    // Stops after 16 requests even if no reply comes back with a zero valueCount.
    for (int guard = 0; guard < 16; ++guard) {
      std::vector<uint8_t> body;
      if (r.family == 0 || r.family == 2) {
        in_addr a;
        std::memcpy(&a, r.address.u.raw, sizeof a);
        CLumoFWCmdGetFqdnEntries cmd(nullptr, a, r.family);
        EXPECT_EQ(Run(cmd, body), 0u);
      } else {
        in6_addr a;
        std::memcpy(&a, r.address.u.raw, sizeof a);
        CLumoFWCmdGetFqdnEntries cmd(nullptr, a, r.family);
        EXPECT_EQ(Run(cmd, body), 0u);
      }
      std::memcpy(&r, body.data(), sizeof r);
      if (r.valueCount == 0) break;
      char text[64];
      inet_ntop(r.family == 2 ? AF_INET : AF_INET6, r.address.u.raw, text, sizeof text);
      Seen s{text, r.ttl, r.active, {}};
      // The entry is already copied into r, so body can be reused here for the names.
      CLumoFWCmdGetUuid values(nullptr, r.address, r.family, r.valueCount);
      EXPECT_EQ(Run(values, body), 0u);
      // Value records lie 1239 bytes apart with the name at offset 145, so the second name starts
      // at byte 1384.
      for (uint32_t i = 0; i < r.valueCount; ++i) s.names.emplace_back(reinterpret_cast<char*>(body.data() + i * 1239 + 145));
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(LibraryFqdnTest, AddressesCountedWalkedNamedAndFlushed) {
  Announce(1, "a.example", {"192.0.2.7", "2001:db8::7"}, 30);
  Announce(2, "b.example", {"192.0.2.7"}, 40);
  EXPECT_EQ(Counts(), std::make_pair(2u, 3u));
  // Expected TTLs are 60 above the announced ones: 30 gives 90, and the shared address shows 100
  // from the 40 announced with b.example. The order of entries and names counts too.
  EXPECT_EQ(Walk(), (std::vector<Seen>{{"192.0.2.7", 100, 1, {"a.example", "b.example"}},
                                       {"2001:db8::7", 90, 1, {"a.example"}}}));
  CollectPrinted();
  CLumoFWCmdDeleteFqdnTree flush(nullptr);
  std::vector<uint8_t> body;
  ASSERT_EQ(Run(flush, body), 0u);
  flush.checkCmdReply(body.data(), unsigned(body.size()));
  EXPECT_EQ(printed_, "fqdn tree deleted return code 0\n");
  EXPECT_EQ(Counts(), std::make_pair(0u, 0u));
  EXPECT_TRUE(Walk().empty());
}

// The profile set through the library re-times what the VM holds.
TEST_F(LibraryFqdnTest, DnsProfileSetAndReadBack) {
  // Without the profile this entry would walk as 90, as in the test above.
  Announce(1, "a.example", {"192.0.2.7"}, 30);
  CLumoFWCmdSetDnsConfigProfile set(nullptr, 5, 600);
  std::vector<uint8_t> body;
  ASSERT_EQ(Run(set, body), 0u);
  CLumoFWCmdGetDnsConfigProfile get(nullptr);
  ASSERT_EQ(Run(get, body), 0u);
  fw_dns_profile_head_ head;
  std::memcpy(&head, body.data(), sizeof head);
  EXPECT_EQ(head.mode, 5);
  EXPECT_EQ(head.seconds, 600u);
  auto walk = Walk();
  ASSERT_EQ(walk.size(), 1u);
  EXPECT_EQ(walk[0].ttl, 600u) << "the fixed TTL now";
}

}  // namespace
}  // namespace lumo::testing
