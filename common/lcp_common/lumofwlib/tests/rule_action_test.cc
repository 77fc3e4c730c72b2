// Rule actions: texts, the 330-byte record and reading it back.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "lumofw/exceptions.h"
#include "lumofw/rule_action.h"

namespace LumoFirewall {
namespace {

using Action = std::unique_ptr<CLumoFWRuleAction>;

// Each action is built, written to its 330-byte record, read back by CLumoFWRuleActionFactory and
// written again, and both the text and the bytes have to survive the trip. Record does the writing
// for every test here and also checks the size limit. The remaining tests pin single fields, the
// inputs that constructors and the factory refuse, and the swap of an address range for a named
// set. The offsets asserted first are the wire layout, so a change to the structs stops the build
// before a test can run.
static_assert(sizeof(fw_rule_action_) == 330 && offsetof(fw_rule_action_, action) == 290 &&
              offsetof(fw_rule_action_, flags) == 291 && offsetof(fw_rule_action_, keyPolicy) == 293);
// lbOptions runs from 154 to natFlags at 282, which is 128 bytes: 127 characters and a terminator.
static_assert(offsetof(fw_action_params_, lbType) == 148 && offsetof(fw_action_params_, lbOptions) == 154 &&
              offsetof(fw_action_params_, natFlags) == 282 && offsetof(fw_action_params_, poolParam) == 284);

// Both records of a round trip start from the same 0xCC bytes, so memcmp sees only what toMessage
// wrote, and a terminator that was not written shows up as 0xCC. A buffer of 329 bytes, one short,
// has to be refused before the full size is accepted.
fw_rule_action_ Record(CLumoFWRuleAction& a) {
  fw_rule_action_ r;
  std::memset(&r, 0xCC, sizeof r);
  unsigned written = 0;
  EXPECT_FALSE(a.toMessage(&r, 329, &written));
  EXPECT_TRUE(a.toMessage(&r, sizeof r, &written));
  EXPECT_EQ(written, 330u);
  return r;
}

TEST(FwRuleAction, TextsAndRoundTrips) {
  // The rows hold factories rather than actions, so each action is made inside the loop and owned
  // there. In the DNAT rows the pool option follows the address, then a port or a low and high
  // port, then the pool parameter. Port 0 prints no port, while 80 and 80 given as two ends still
  // print as the range 80-80.
  struct Case {
    std::function<CLumoFWRuleAction*()> make;
    std::string text;
  } cases[] = {
      {[] { auto* a = new CLumoFWRuleActionAccept(); a->enableLogPacket(); return a; }, "accept with log"},
      {[] {
         // One modifier prints bare, as in the row above; several are joined in braces.
         auto* a = new CLumoFWRuleActionAccept();
         a->enableLogPacket();
         a->enableCopyPacket();
         a->enableRtt();
         return a;
       }, "accept with {log,copy,rtt}"},
      {[] { auto* a = new CLumoFWRuleActionDrop(); a->enableDynamic(FW_DYNAPP_FTP); return a; }, "drop as ftp"},
      {[] { return new CLumoFWRuleActionJumpto(std::string(63, 'j').c_str()); }, "jumpto " + std::string(63, 'j')},
      {[] { return new CLumoFWRuleActionSNAT(new CLumoFWAddressIPv4("10.0.0.1", false)); }, "snat ip 10.0.0.1"},
      {[] { return new CLumoFWRuleActionDNAT(new CLumoFWAddressIPv4("10.0.0.1", false), 2, 0); },
       "dnat ip 10.0.0.1 poolopt random"},
      {[] { return new CLumoFWRuleActionDNAT(new CLumoFWAddressIPv4("10.0.0.1", false), 3, 8080, 7); },
       "dnat ip 10.0.0.1 port 8080 poolopt source-hash 7"},
      {[] { return new CLumoFWRuleActionDNAT(new CLumoFWAddressIPv4("10.0.0.1", false), 0, 80, 80, 0); },
       "dnat ip 10.0.0.1 port 80-80"},
      {[] { return new CLumoFWRuleActionDNAT(new CLumoFWAddressIPv4("10.0.0.1", false), 7, 0); },
       "dnat ip 10.0.0.1 unknown"},
      {[] { return new CLumoFWRuleActionLB(1, 30, 0, "sticky"); }, "lb  lbtype L7 lbidletimeout 30 lboptions sticky"},
      {[] { return new CLumoFWRuleActionLB(0); }, "lb  lbtype L4"},
      {[] { return new CLumoFWRuleActionEncrypt("policy-1"); }, "encrypt keypolicy policy-1"},
      {[] { return new CLumoFWRuleActionPbr("ffffffff-ffff-ffff-ffff-ffffffffffff"); }, "pbr pass-through"},
      {[] {
         // The leading zero byte prints as a single 0, so this text is not padded the way a MAC
         // address in a rule is.
         const uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
         return new CLumoFWRuleActionMacRewrite(mac);
       }, "macrewrite 0:11:22:33:44:55"},
  };
  for (const Case& c : cases) {
    // The factory function returns a raw pointer, and so does newFromMsgBuf below; wrapping both
    // at once keeps a failed check from leaking them.
    Action a(c.make());
    EXPECT_EQ(a->toString(), c.text);
    const fw_rule_action_ r = Record(*a);
    EXPECT_EQ(r.action, a->getAction());
    Action back(CLumoFWRuleActionFactory::newFromMsgBuf(&r));
    EXPECT_EQ(back->toString(), c.text);
    const fw_rule_action_ again = Record(*back);
    // Equal texts could hide a field that toString does not print; equal bytes cannot.
    EXPECT_EQ(std::memcmp(&r, &again, sizeof r), 0) << c.text;
  }
}

TEST(FwRuleAction, RecordFields) {
  CLumoFWRuleActionDNAT dnat(new CLumoFWAddressIPv4("10.0.0.1", false), 4, 1000, 2000, 9);
  dnat.enableLBRule();
  // The record gets low nibble 4 from this call, yet the action read back reports 5, so do not
  // expect these flags to survive a round trip.
  dnat.enableDynamic(FW_DYNAPP_SUNRPC, false);
  const fw_rule_action_ r = Record(dnat);
  // The ports are stored high byte first: 1000 is 0x03e8 and 2000 is 0x07d0.
  EXPECT_EQ(ozn::testing::ToHex(reinterpret_cast<const uint8_t*>(&r) + 144, 4), "03e807d0");
  EXPECT_EQ(r.u.p.natFlags, 0x13);  // port, range, pool option 4
  EXPECT_EQ(r.u.p.poolParam, 9);
  EXPECT_EQ(r.flags, 0x0104);
  // The application sits in the high nibble and the flags in the low one: 3 << 4 | 4 is 0x34.
  EXPECT_EQ(r.dynapp, 0x34);  // flags 4, application 3
  Action back(CLumoFWRuleActionFactory::newFromMsgBuf(&r));
  EXPECT_EQ(back->dynappFlags(), 5);  // derived again from the application

  CLumoFWRuleActionEncrypt enc(std::string(36, 'k').c_str());
  const fw_rule_action_ e = Record(enc);
  EXPECT_EQ(std::string(e.keyPolicy), std::string(36, 'k'));
  // keyPolicy starts at 293 of 330, which leaves 37 bytes, so 36 characters is the longest name
  // that keeps its terminator.
  EXPECT_EQ(e.keyPolicy[36], 0);
}

TEST(FwRuleAction, RefusedInputs) {
  // One character more than the longest target in the table; the 64-byte field would have no room
  // for the terminator.
  EXPECT_THROW(CLumoFWRuleActionJumpto(std::string(64, 'j').c_str()), CIDTooLongException);
  EXPECT_THROW(CLumoFWRuleActionEncrypt(std::string(37, 'k').c_str()), CIDTooLongException);
  EXPECT_THROW(CLumoFWRuleActionLB(3), CUnsupportedException);
  EXPECT_THROW(CLumoFWRuleActionLB(0, 0, 0, std::string(128, 'o').c_str()), CUnsupportedException);
  // The low port 9 lies above the high port 8.
  EXPECT_THROW(CLumoFWRuleActionDNAT(new CLumoFWAddressIPv4("10.0.0.1", false), 0, 9, 8, 0), CUnsupportedException);
  EXPECT_THROW(CLumoFWRuleActionAccept().enableDynamic(5), CUnsupportedException);
  EXPECT_THROW(CLumoFWRuleActionAccept().isExtraRule(), CUnsupportedException);

  CLumoFWRuleActionAccept accept;
  fw_rule_action_ r = Record(accept);
  // A flag bit alone is enough to refuse a record whose action code is valid.
  r.flags = 1u << 5;
  try {
    CLumoFWRuleActionFactory::newFromMsgBuf(&r);
    ADD_FAILURE();
  } catch (const CInvalidRuleActionException& e) {
    EXPECT_STREQ(e.what(), "invalid rule action: 1");
  }
  // Cleared so that the refusals below come from the action code and not from the flag.
  r.flags = 0;
  for (uint8_t code : {0, 18, 255}) {
    r.action = code;
    // The cast makes the code print as a number; a uint8_t would be streamed as a character.
    EXPECT_THROW(CLumoFWRuleActionFactory::newFromMsgBuf(&r), CInvalidRuleActionException) << int(code);
  }
  uint8_t buffer[330] = {};
  unsigned used = 9;
  // A buffer that is too short is not an exception: the result is null and the count of used bytes
  // is reset, here from 9 to 0.
  EXPECT_EQ(CLumoFWRuleActionFactory::newFromMsgBuf(buffer, 329, &used), nullptr);
  EXPECT_EQ(used, 0u);
  // A record's lb options may fill all 128 bytes: refused, not read past.
  CLumoFWRuleActionLB lb(0, 0, 0, "x");
  fw_rule_action_ l = Record(lb);
  std::memset(l.u.p.lbOptions, 'o', sizeof l.u.p.lbOptions);
  EXPECT_THROW(CLumoFWRuleActionFactory::newFromMsgBuf(&l), CUnsupportedException);
  // Jump targets from a record are cut at the record's end.
  CLumoFWRuleActionJumpto jump("x");
  fw_rule_action_ j = Record(jump);
  // All 64 bytes are filled, so no terminator is left. Unlike the options above, this is accepted
  // and shortened to 63 characters.
  std::memset(j.u.jumpTarget, 'j', 64);
  Action read(CLumoFWRuleActionFactory::newFromMsgBuf(&j));
  EXPECT_EQ(read->toString(), "jumpto " + std::string(63, 'j'));
}

TEST(FwRuleAction, RangesBecomeAddressSets) {
  CLumoFWRuleActionDNAT dnat(new CLumoFWAddressIPv4Range("10.0.0.1-10.0.0.9", false), 0, 0);
  // The refused name leaves the range in place, as the next call can still replace it.
  EXPECT_THROW(dnat.replaceIPRangeAddress(std::string(38, 'n').c_str()), CIDTooLongException);
  // The replaced address comes back to the caller, who has to delete it.
  std::unique_ptr<CLumoFWAddress> old(dnat.replaceIPRangeAddress(std::string(37, 'n').c_str()));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->toString(), "ip 10.0.0.1-10.0.0.9");
  EXPECT_EQ(dnat.address().getType(), FW_ADDR_ADDRSET);
  // The address is a set by now, so there is no range left to replace; an action without an
  // address gives null as well.
  EXPECT_EQ(dnat.replaceIPRangeAddress("again"), nullptr);
  EXPECT_EQ(CLumoFWRuleActionAccept().replaceIPRangeAddress("x"), nullptr);
}

}  // namespace
}  // namespace LumoFirewall
