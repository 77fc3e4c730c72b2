// Rules: their checks, the 952-byte record, texts and combination.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lumofw/exceptions.h"
#include "lumofw/rule.h"

namespace LumoFirewall {
namespace {

// Rules are made straight from their parts, without the builder, and checked through their
// exceptions, their 952-byte records and their texts. Parts holds the raw pointers and make passes
// them to the CLumoFWRule constructor: a rule that is made owns them, while after a refusal they
// still belong to Parts and release deletes them. Record writes a rule into a prefilled buffer and
// checks the size limit on the way. Later tests rely on what a rule remembers between calls, such
// as the record kept from the first toMessage.
static_assert(sizeof(FWRule_) == 952);
// The offsets also fix the sizes between them: 144 bytes for each address, 38 for each port list,
// and 330 for the action, since 518 + 330 is 848. The tag has 32 bytes, from 910 to 942.
static_assert(offsetof(FWRule_, src) == 12 && offsetof(FWRule_, dst) == 156 && offsetof(FWRule_, srcPort) == 300 &&
              offsetof(FWRule_, dstPort) == 338 && offsetof(FWRule_, extSrc) == 376 &&
              offsetof(FWRule_, attrProfile) == 418 && offsetof(FWRule_, timeProfile) == 460 &&
              offsetof(FWRule_, idsProfile) == 502 && offsetof(FWRule_, action) == 518 &&
              offsetof(FWRule_, flags848) == 848 && offsetof(FWRule_, flags851) == 851 &&
              offsetof(FWRule_, protocol) == 852 && offsetof(FWRule_, conn) == 854 && offsetof(FWRule_, tag) == 910 &&
              offsetof(FWRule_, categoryId) == 942 && offsetof(FWRule_, profileFlags) == 944 &&
              offsetof(FWRule_, slowPathMode) == 948);
// The id has 38 bytes, so a profile name can be 37 characters long with its terminator.
static_assert(sizeof(fw_profile_block_) == 42 && offsetof(fw_profile_block_, id) == 4);

// The parts of a rule, handed over when it is made.
struct Parts {
  // The defaults alone make a valid layer 3 rule: any protocol, any addresses, accept. They are
  // allocated here, so a test that wants another protocol or action has to delete the default
  // first.
  CLumoFWProtocol* protocol = new CLumoFWProtocol(true);
  CLumoFWProtocolSpecList* conn = nullptr;
  CLumoFWAddress* src = nullptr;
  CLumoFWProtocolSpecList* srcPorts = nullptr;
  CLumoFWAddress* dst = nullptr;
  CLumoFWProtocolSpecList* dstPorts = nullptr;
  CLumoFWRuleAction* action = new CLumoFWRuleActionAccept();
  FWRuleDirection_t direction = FW_DIR_INOUT;
  CLumoFWContainerID* attr = nullptr;
  CLumoFWContainerID* time = nullptr;
  uint32_t id = 7;

  // Deletes the default protocol before taking the new one, which would otherwise leak.
  void setProtocol(CLumoFWProtocol* p) {
    delete protocol;
    protocol = p;
  }

  // Call it once per Parts. After success the pointers stay set but belong to the rule, so release
  // must not follow. Position -1 leaves the "at" part out of the rule's text.
  std::unique_ptr<CLumoFWRule> make() {
    return std::make_unique<CLumoFWRule>(id, -1, direction, protocol, conn, src, srcPorts, dst, dstPorts, action,
                                         true, false, nullptr, attr, time, 0, 0);
  }
  // What the caller still owns after a refusal.
  void release() {
    delete protocol;
    delete conn;
    delete src;
    delete srcPorts;
    delete dst;
    delete dstPorts;
    delete action;
    delete attr;
    delete time;
  }
};

// The direction goes to both the list and the spec. These tests use 2 for destination ports and 0
// for lists that apply to the whole connection.
CLumoFWProtocolSpecList* Ports(uint8_t dir, uint16_t port) {
  auto* l = new CLumoFWProtocolSpecList(dir);
  l->addSpec(new CLumoFWProtocolSpecL4Port(dir, port, false));
  return l;
}

// Unwritten bytes stay 0xCC, so they cannot pass for zeros, and two records of the same rule can
// be compared with memcmp. A buffer of 951 bytes has to fail first.
FWRule_ Record(CLumoFWRule& rule) {
  FWRule_ r;
  std::memset(&r, 0xCC, sizeof r);
  unsigned written = 0;
  EXPECT_FALSE(rule.toMessage(&r, 951, &written));
  EXPECT_TRUE(rule.toMessage(&r, sizeof r, &written));
  EXPECT_EQ(written, 952u);
  return r;
}

TEST(FwRule, DefaultRuleAndProfileFlags) {
  Parts accept;
  auto rule = accept.make();
  FWRule_ r = Record(*rule);
  // Of the masked bits only 0x10, the layer 3 mark, is set; the low three stay clear because
  // neither a protocol nor an address is given.
  EXPECT_EQ(r.flags848 & 0x17, 0x10);
  EXPECT_EQ(r.profileFlags, 2u);
  EXPECT_EQ(r.slowPathMode, 0u);
  EXPECT_EQ(rule->toString(), "rule 7 inout protocol any from any to any accept;");

  Parts drop;
  // Replacing the pointer alone would leak the default accept action.
  delete drop.action;
  drop.action = new CLumoFWRuleActionDrop();
  drop.attr = new CLumoFWContainerID(std::string("profile-1"));
  auto dropRule = drop.make();
  r = Record(*dropRule);
  EXPECT_EQ(r.profileFlags, 8u);
  // A string comparison on a buffer filled with 0xCC also shows that the terminator is written.
  EXPECT_STREQ(r.attrProfile.id, "profile-1");
  EXPECT_EQ(dropRule->toString(), "rule 7 inout protocol any from any to any with attribute profile profile-1 drop;");
}

TEST(FwRule, FamilyAndProtocolFields) {
  Parts v4;
  v4.src = new CLumoFWAddressIPv4("10.0.0.1", false);
  v4.dst = new CLumoFWAddressIPv4CIDR("10.1.0.0/16", true);
  v4.setProtocol(new CLumoFWProtocol(true, 6, false));
  auto fixed = v4.make();
  FWRule_ r = Record(*fixed);
  // Layer 3, a known family, and the three low bits for protocol, source and destination add up to
  // 0x97.
  EXPECT_EQ(r.flags848, 0x80 | 0x10 | 0x04 | 0x02 | 0x01);
  EXPECT_EQ(r.flags851, 0x10);  // the family came from the addresses
  EXPECT_EQ(r.protocol, 6);
  EXPECT_EQ(r.src.type, FW_ADDR_IPV4);
  // The true passed for the destination means "not" and is stored as flag 1 of the address.
  EXPECT_EQ(r.dst.flags, 1);

  Parts inet;
  inet.src = new CLumoFWAddressIPv4("10.0.0.1", false);
  auto set = inet.make();
  set->setAF(FW_AF_INET);
  r = Record(*set);
  EXPECT_EQ(r.flags848 & 0x80, 0x80);
  // The family bit 0x80 is set as above, but flags851 lacks 0x10 because setAF named the family. A
  // reader needs that difference to tell a given family from a derived one.
  EXPECT_EQ(r.flags851, 0);

  Parts l2;
  l2.setProtocol(new CLumoFWProtocol(false, 0x0800, false));
  auto eth = l2.make();
  r = Record(*eth);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  // An ethertype is stored high byte first, 08 then 00, whereas the layer 3 protocol above is read
  // from the same field as a plain 6.
  EXPECT_EQ(bytes[852], 0x08);
  EXPECT_EQ(bytes[853], 0x00);
  EXPECT_EQ(r.flags848 & 0x10, 0);

  Parts six;
  // Despite the name the address is IPv4, so asking for FW_AF_INET6 conflicts with it.
  six.dst = new CLumoFWAddressIPv4("10.0.0.1", false);
  auto conflict = six.make();
  try {
    conflict->setAF(FW_AF_INET6);
    // Reached only if setAF does not throw; without it a missing exception would pass unnoticed.
    ADD_FAILURE();
  } catch (const CLumoFWException& e) {
    EXPECT_EQ(e.retcode(), 57u);
  }
  try {
    conflict->setAF(3);
    ADD_FAILURE();
  } catch (const CLumoFWException& e) {
    EXPECT_STREQ(e.what(), "unsupported address family 3");
  }
}

TEST(FwRule, RefusedCombinationsLeaveThePartsWithTheCaller) {
  struct Case {
    // Compared with the exception's whole text, so the wording of a message is part of the test.
    // Each row breaks one rule and stays valid otherwise, so that no other check answers first.
    const char* what;
    void (*shape)(Parts&);
    FWStatus_t status;
  } cases[] = {
      {"cannot accept layer2 NAT rule!", [](Parts& p) {
         p.setProtocol(new CLumoFWProtocol(false, 0x0800, false));
         delete p.action;
         p.action = new CLumoFWRuleActionDNAT(new CLumoFWAddressIPv4("10.0.0.1", false), 0, 0);
       }, 7},
      {"SNAT rule direction is not out!", [](Parts& p) {
         // The direction is left at its default, inout, and that is the reason for the refusal.
         delete p.action;
         p.action = new CLumoFWRuleActionSNAT(new CLumoFWAddressIPv4("10.0.0.1", false));
       }, 7},
      {"layer3 rule src address is MAC", [](Parts& p) { p.src = new CLumoFWAddressEther("00:11:22:33:44:55", false); }, 53},
      {"layer2 rule dst address is IP", [](Parts& p) {
         p.setProtocol(new CLumoFWProtocol(false));
         p.dst = new CLumoFWAddressIPv4("10.0.0.1", false);
       }, 53},
      {"rule src and dst are different version of IP addresses", [](Parts& p) {
         p.src = new CLumoFWAddressIPv4("10.0.0.1", false);
         p.dst = new CLumoFWAddressIPv6("::1", false);
       }, 53},
      {"cannot accept icmp type while icmp protocol is not specified", [](Parts& p) {
         p.conn = new CLumoFWProtocolSpecList(0);
         p.conn->addSpec(new CLumoFWProtocolSpecICMPType(0, 8, false));
       }, 7},
      {"cannot accept tcp/udp port while tcp/udp protocol is not specified", [](Parts& p) {
         // The protocol is still any, which is not enough for ports.
         p.dstPorts = Ports(2, 80);
       }, 7},
      {"cannot accept tcp flags/options while tcp protocol is not specified", [](Parts& p) {
         p.setProtocol(new CLumoFWProtocol(true, 17, false));
         p.conn = new CLumoFWProtocolSpecList(0);
         p.conn->addSpec(new CLumoFWProtocolSpecTCPFlags(0, 2, false));
       }, 7},
      {"cannot accept both connection-level and direction-level specification for port", [](Parts& p) {
         // udp satisfies the protocol check for ports, so what remains is the clash between port
         // 53 on the connection and port 80 on the destination.
         p.setProtocol(new CLumoFWProtocol(true, 17, false));
         p.conn = new CLumoFWProtocolSpecList(0);
         p.conn->addSpec(new CLumoFWProtocolSpecL4Port(0, 53, false));
         p.dstPorts = Ports(2, 80);
       }, 7},
      {"cannot accept tcp flags/options while tcp protocol is not specified", [](Parts& p) {
         // Sloppy counts as a tcp option, so udp refuses it with the same text as flags.
         p.setProtocol(new CLumoFWProtocol(true, 17, false));
         p.conn = new CLumoFWProtocolSpecList(0);
         p.conn->addSpec(new CLumoFWProtocolSpecSloppy());
       }, 7},
      {"cannot accept both connection-level and direction-level specification for port", [](Parts& p) {
         // tcp allows the strict entry, and the port range comes second in the list: the check has
         // to look past the first entry to find the clash.
         p.setProtocol(new CLumoFWProtocol(true, 6, false));
         p.conn = new CLumoFWProtocolSpecList(0);
         p.conn->addSpec(new CLumoFWProtocolSpecStrict());
         p.conn->addSpec(new CLumoFWProtocolSpecL4PortRange(0, 1000, 2000, false));
         p.dstPorts = Ports(2, 80);
       }, 7},
  };
  for (const Case& c : cases) {
    // Fresh parts for each row, since shape replaces some and release deletes them all.
    Parts p;
    c.shape(p);
    try {
      p.make();
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const CLumoFWException& e) {
      EXPECT_STREQ(e.what(), c.what);
      EXPECT_EQ(e.retcode(), c.status) << c.what;
    }
    p.release();  // the sanitizer sees a double free if the rule deleted them
  }
}

TEST(FwRule, TheFirstRecordIsKept) {
  Parts tcp;
  tcp.setProtocol(new CLumoFWProtocol(true, 6, false));
  tcp.conn = new CLumoFWProtocolSpecList(0);
  auto rule = tcp.make();
  // The rule cuts a long tag to 31 characters, while the builder's setTag throws from 32 on.
  rule->setTag(std::string(40, 't').c_str());
  const FWRule_ first = Record(*rule);
  EXPECT_EQ(std::string(first.tag), std::string(31, 't'));
  EXPECT_EQ(first.tag[31], 0);
  // The new tag does not reach the record, because one has already been written. Set the tag
  // before the first toMessage.
  rule->setTag("other");
  FWRule_ second = Record(*rule);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  // In contrast to the tag, this change shows in the next record, as bit 0x08 of byte 855, the
  // second byte of the conn field.
  rule->setTCPStrict(true);
  second = Record(*rule);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&second)[855] & 0x08, 0x08);
}

TEST(FwRule, TextsAndCombination) {
  Parts a, b;
  for (Parts* p : {&a, &b}) {
    p->setProtocol(new CLumoFWProtocol(true, 17, false));
    p->direction = FW_DIR_IN;
  }
  // Nothing enables an application here; "as tftp" in the text below follows from udp with
  // destination port 69.
  a.dstPorts = Ports(2, 69);
  b.dstPorts = Ports(2, 443);
  a.src = new CLumoFWAddressIPv4("10.0.0.1", true);
  auto first = a.make();
  auto second = b.make();
  EXPECT_EQ(first->toString(), "rule 7 in protocol udp from not ip 10.0.0.1 to any port 69 accept as tftp;");
  // This form shows the negation as a line of its own instead of "not" before the address.
  EXPECT_EQ(first->toString2(),
            "Rule : 7\nPosition : -1\nDirection : in\nProtocol : udp\nSource : ip 10.0.0.1\n"
            "Source_Excluded : Yes\nDestination : any\nDestination_Port : port 69\nAction : accept\n\n");
  // The ports of the second rule are added to the first, giving {69, 443}. Both rules have id 7,
  // and their different sources do not prevent it.
  EXPECT_TRUE(first->combineRule(second.get()));
  EXPECT_EQ(first->destinationPorts()->toString(), "port {69, 443}");
  first->setInternal();
  EXPECT_EQ(first->toString().rfind("# internal # rule 7", 0), 0u);
  Parts other;
  // Protocol and direction match the first rule, so the different id is what makes combineRule
  // refuse.
  other.id = 8;
  other.setProtocol(new CLumoFWProtocol(true, 17, false));
  other.direction = FW_DIR_IN;
  other.dstPorts = Ports(2, 80);
  auto third = other.make();
  EXPECT_FALSE(first->combineRule(third.get()));
}

}  // namespace
}  // namespace LumoFirewall
