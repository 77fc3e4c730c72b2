// A filter's flow exclusions as the tool prints them, the two-value hash
// and the flow-DPI table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "lumofw/flow_exclusion.h"
#include "lumofw/util.h"

namespace LumoFirewall {
namespace {

// Stands in for a printf-style sink: ctx is the std::string that collects the text. One call can
// add at most 1023 characters, while the return value is the full formatted length even when the
// text was cut.
int Append(void* ctx, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  *static_cast<std::string*>(ctx) += buf;
  return n;
}

std::string Short(const FWFlowExclusion& r) {
  std::string out;
  PrintFlowExclusion(Append, &out, &r);
  return out;
}

std::string Long(const FWFlowExclusion& r) {
  std::string out;
  PrintLongFlowExclusion(Append, &out, &r);
  return out;
}

// ASSERT_EQ returns from the function it stands in, so this helper has to be void. It writes four
// bytes in network order.
void V4(uint8_t* at, const char* text) { ASSERT_EQ(inet_pton(AF_INET, text, at), 1) << text; }

const uint8_t kUuid[16] = {0x42, 0x1a, 0x0b, 0x9c, 0x11, 0x22, 0x33, 0x44,
                           0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

struct ShortCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*fill)(FWFlowExclusion&);
  const char* line;
};

// A line has ten columns parted by nine bars, and an absent column leaves nothing between its
// bars. The expected strings therefore fix each column's place as well as its text.
const ShortCase kShort[] = {
    {"nothing present", [](FWFlowExclusion&) {}, "|||||||||\n"},
    {"negated IPv4 source range",
     [](FWFlowExclusion& r) {
       r.present = FW_FLOWEXCL_SRC_IP | FW_FLOWEXCL_SRC_IP_RANGE;
       // One negation bit covers the whole column, so a single "!" stands before the range and
       // none before its end address.
       r.negated = FW_FLOWEXCL_SRC_IP;
       V4(r.srcIp, "10.0.0.1");
       // The four bytes after an IPv4 address are the range end when the range bit is set and the
       // mask when it is not, as in the next case.
       V4(r.srcIp + 4, "10.0.0.9");
     },
     "|||!10.0.0.1-10.0.0.9||||||\n"},
    {"mask printed as an address",
     [](FWFlowExclusion& r) {
       r.present = FW_FLOWEXCL_DST_IP;
       V4(r.dstIp, "10.1.0.0");
       V4(r.dstIp + 4, "255.255.0.0");
     },
     "||||10.1.0.0/255.255.0.0|||||\n"},
    {"IPv6 source with its mask",
     [](FWFlowExclusion& r) {
       r.present = FW_FLOWEXCL_SRC_IP | FW_FLOWEXCL_IPV6;
       inet_pton(AF_INET6, "fd00::", r.srcIp);
       // An IPv6 address takes 16 bytes, so its mask is put in srcIpEnd and not at srcIp + 4.
       inet_pton(AF_INET6, "ffff:ffff::", r.srcIpEnd);
     },
     "|||fd00::/ffff:ffff::||||||\n"},
    {"single port, then a range",
     [](FWFlowExclusion& r) {
       r.present = FW_FLOWEXCL_SRC_PORT | FW_FLOWEXCL_DST_PORT | FW_FLOWEXCL_PROTO;
       r.protoCount = 2;
       r.protos[0] = 6;
       r.protos[1] = 17;
       // Ports are held in network order. The second source port stays 0 and only "80" is printed,
       // while the destination pair 80 and 90 prints as "80-90".
       r.srcPorts[0] = htons(80);
       r.dstPorts[0] = htons(80);
       r.dstPorts[1] = htons(90);
     },
     "|||||tcp,udp|80|80-90||\n"},
    {"protocol without a name is its number",
     [](FWFlowExclusion& r) {
       r.present = FW_FLOWEXCL_PROTO;
       r.protoCount = 1;
       r.protos[0] = 253;
     },
     "|||||253||||\n"},
    {"ether types, the first even with no count",
     [](FWFlowExclusion& r) {
       r.present = FW_FLOWEXCL_ETHER | FW_FLOWEXCL_SRC_MAC;
       r.negated = FW_FLOWEXCL_ETHER;
       r.etherTypes[0] = htons(0x0806);
       const uint8_t mac[6] = {0, 0x50, 0x56, 1, 2, 3}, mask[6] = {0xff, 0xff, 0xff, 0, 0, 0};
       memcpy(r.srcMac, mac, 6);
       memcpy(r.srcMacMask, mask, 6);
     },
     "00:50:56:01:02:03/ff:ff:ff:00:00:00||!0x0806|||||||\n"},
    {"vNIC source, VM destination",
     [](FWFlowExclusion& r) {
       // The two ends print the same UUID differently: the vNIC form is dashed and ends in the
       // vNIC number padded to three digits, while the VM form is spaced bytes with one dash in
       // the middle.
       r.present = FW_FLOWEXCL_SRC_VNIC | FW_FLOWEXCL_DST_VM;
       r.negated = FW_FLOWEXCL_DST_VM;
       memcpy(r.srcUuid, kUuid, 16);
       r.srcVnic = 2;
       memcpy(r.dstUuid, kUuid, 16);
     },
     "||||||||421a0b9c-1122-3344-5566-778899aabbcc.002|!42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc\n"},
};

TEST(FlowExclusionPrint, ShortForm) {
  for (const ShortCase& c : kShort) {
    FWFlowExclusion r{};
    c.fill(r);
    EXPECT_EQ(Short(r), c.line) << c.name;
  }
}

// Each column is cut to one less than its width and padded to it.
TEST(FlowExclusionPrint, LongFormColumns) {
  // The widths add up to 419, which with the newline gives the line size checked below.
  const size_t widths[] = {37, 37, 29, 79, 79, 34, 13, 13, 49, 49};
  FWFlowExclusion empty{};
  std::string expect;
  // An absent column is a "*" here, not an empty field as in the short form.
  for (size_t w : widths) expect += "*" + std::string(w - 1, ' ');
  EXPECT_EQ(Long(empty), expect + "\n");

  FWFlowExclusion r{};
  r.present = FW_FLOWEXCL_SRC_MAC | FW_FLOWEXCL_PROTO;
  r.negated = FW_FLOWEXCL_SRC_MAC;
  memset(r.srcMacMask, 0xff, 6);
  r.protoCount = 2;
  r.protos[0] = 6;
  r.protos[1] = 253;
  std::string line = Long(r);
  ASSERT_EQ(line.size(), 419u + 1);
  // The sign, two 17-character MAC texts and the slash make 36 characters, so the column is
  // exactly full and its last place is the padding blank.
  EXPECT_EQ(line.substr(0, 37), "!00:00:00:00:00:00/ff:ff:ff:ff:ff:ff ") << "no room for the value's own blank";
  // Start of the protocol column: the five columns before it take 261 characters.
  constexpr size_t kProtosAt = 37 + 37 + 29 + 79 + 79;
  EXPECT_EQ(line.substr(kProtosAt, 34), "tcp,253" + std::string(27, ' '));
  r.protoCount = 8;
  for (uint8_t& p : r.protos) p = 58;
  // The literal has 34 characters; cutting it to 33 ends the text at "ipv", and the blank brings
  // the column back to 34.
  EXPECT_EQ(Long(r).substr(kProtosAt, 34), std::string("ipv6-icmp,ipv6-icmp,ipv6-icmp,ipv6").substr(0, 33) + " ")
      << "cut at 33";
}

TEST(FlowExclusionHash, TwoValueForm) {
  const std::string text = "Four score and seven years ago";
  EXPECT_EQ(jhash64("", 0, 0), 0xdeadbeefdeadbeefull);
  // With no second seed the low half is the one-value hash.
  for (uint32_t seed : {0u, 1u, 0x12345678u}) {
    // The 32-bit seed widens to 64 bits with a zero high half, which is the case where both hashes
    // must agree.
    EXPECT_EQ(uint32_t(jhash64(text.data(), text.size(), seed)), jhash32(text.data(), text.size(), seed));
  }
  EXPECT_EQ(jhash64(text.data(), text.size(), 0), 0xce7226e617770551ull);
  EXPECT_NE(jhash64(text.data(), text.size(), 1ull << 32), jhash64(text.data(), text.size(), 0))
      << "the high half seeds too";
  const std::string shifted = "xy" + text;
  // The same bytes read from two bytes into a buffer must hash alike, so the result cannot depend
  // on where the text starts.
  EXPECT_EQ(jhash64(shifted.data() + 2, text.size(), 7), jhash64(text.data(), text.size(), 7));
}

TEST(FlowDpi, TableAndSslStubs) {
  EXPECT_STREQ(DpiString(0x1234), "");
  FWFlowDpiRecord records[2] = {};
  records[0].flowId = 0x1234;
  strcpy(records[0].text, "HTTP");
  records[1].flowId = 9;
  // Fills the field to its last byte, so populateFlows also meets a text without a terminator.
  memset(records[1].text, 'x', sizeof records[1].text);  // no NUL
  populateFlows(records, 2);
  EXPECT_STREQ(DpiString(0x1234), "") << "the DPI text of this library is empty";
  EXPECT_STREQ(DpiString(9), "");
  std::string out = "kept";
  std::map<int, int> ids{{1, 2}};
  std::map<int, std::string> names;
  // The call reports success yet leaves the output string as it was and adds nothing to the id
  // map.
  EXPECT_TRUE(getDPIString(true, "HTTP", out, ids, names));
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(get_ssl_version(0x303), "unknown ssl version");
  EXPECT_EQ(get_ssl_cipher_name(5), "unknown cipher spec");
}

}  // namespace
}  // namespace LumoFirewall
