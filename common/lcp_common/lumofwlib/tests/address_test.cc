// Addresses from text, values and records; their texts, records and order;
// address lists.
#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "lumofw/address_list.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {
namespace {

using Made = std::unique_ptr<CLumoFWAddress>;
using Make = std::function<CLumoFWAddress*()>;

// The tests below cut records at fixed offsets: 4 header bytes and 140 of payload make 144. A name
// field of 38 holds 37 characters and the NUL.
static_assert(sizeof(FWAddress_) == 144 && sizeof(FWAddrSetID_t) == 38);

FWAddress_ Record(CLumoFWAddress& a) {
  FWAddress_ r;
  std::memset(&r, 0xCC, sizeof r);  // every byte the record leaves must come out zero
  unsigned written = 0;
  EXPECT_TRUE(a.toMessage(&r, sizeof r, &written)) << a.toString();
  EXPECT_EQ(written, 144u);
  return r;
}

std::string Payload(const FWAddress_& r, size_t from, size_t n) {
  return ozn::testing::ToHex(reinterpret_cast<const uint8_t*>(&r) + from, n);
}

// Each row builds one address and compares its type, its text and all 144 record bytes, then reads
// the record back through the factory where that is possible. Header bytes 0 and 1 carry the type,
// low byte first, and byte 2 is 1 for a negated address, so "not ip" with type 5 gives 05000100.
TEST(FwAddress, TextsRecordsAndRoundTrips) {
  struct Case {
    Make make;
    int type;
    std::string text;
    std::string head;  // record bytes 0..3
    std::string payload;  // record bytes from 4, the rest must be zero
  } cases[] = {
      {[] { return new CLumoFWAddressAny(); }, 0, "any", "00000000", ""},
      {[] { return new CLumoFWAddressIPv4("10.0.0.1", false); }, 1, "ip 10.0.0.1", "01000000", "0a000001"},
      {[] { return new CLumoFWAddressIPv4CIDR("10.0.0.5/24", true); }, 5, "not ip 10.0.0.5/24", "05000100",
       "0a00000018"},
      {[] { return new CLumoFWAddressIPv4CIDR("10.0.0.5/255.255.0.0", false); }, 5, "ip 10.0.0.5/16", "05000000",
       "0a00000010"},
      {[] { return new CLumoFWAddressIPv4CIDR("10.0.0.0/0", false); }, 5, "ip 10.0.0.0/0", "05000000", ""},
      {[] { return new CLumoFWAddressIPv4Range("10.0.0.1-10.0.0.9", false); }, 3, "ip 10.0.0.1-10.0.0.9",
       "03000000", "0a0000010a000009"},
      {[] { return new CLumoFWAddressIPv6("2001:db8::1", false); }, 2, "ip 2001:db8::1", "02000000",
       "20010db8000000000000000000000001"},
      {[] { return new CLumoFWAddressIPv6CIDR("2001:db8::ff/120", false); }, 6, "ip 2001:db8::ff/120", "06000000",
       "20010db800000000000000000000000078"},
      {[] { return new CLumoFWAddressIPv6Range("::1-::1", false); }, 4, "ip ::1-::1", "04000000",
       "0000000000000000000000000000000100000000000000000000000000000001"},
      {[] { return new CLumoFWAddressEther("00:11:22:33:44:55", false); }, 7, "mac 00:11:22:33:44:55", "07000000",
       "001122334455"},
      {[] { return new CLumoFWAddressEtherMask("00:11:22:33:44:55/ff:ff:ff:00:00:00", false); }, 9,
       "mac 00:11:22:33:44:55/ff:ff:ff:00:00:00", "09000000", "001122334455ffffff000000"},
      {[] { return new CLumoFWAddressEtherRange("02:00:00:00:00:00-01:00:00:00:00:01", false); }, 8,
       "mac 02:00:00:00:00:00-01:00:00:00:00:01", "08000000", "020000000000010000000001"},
      {[] { return new CLumoFWAddressVNic("42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 0d.012", true); }, 10,
       "not vnic 421f3a01-0203-0405-0607-08090a0b0c0d.012", "0a000100", "421f3a0102030405060708090a0b0c0d0c000000"},
      {[] { return new CLumoFWAddrSetID("web-servers", false); }, 11, "addrset web-servers", "0b000000",
       "7765622d73657276657273"},
  };
  for (const Case& c : cases) {
    Made a(c.make());
    EXPECT_EQ(a->getType(), c.type) << c.text;
    EXPECT_EQ(a->toString(), c.text);
    const FWAddress_ r = Record(*a);
    EXPECT_EQ(Payload(r, 0, 4), c.head) << c.text;
    // Two hex digits stand for one byte. The /24 row has 0a00000018, 5 bytes, so the 135 bytes
    // after them must be zero although Record filled the buffer with 0xCC.
    const size_t n = c.payload.size() / 2;
    EXPECT_EQ(Payload(r, 4, n), c.payload) << c.text;
    EXPECT_EQ(Payload(r, 4 + n, 140 - n), std::string(2 * (140 - n), '0')) << c.text;
    // Types the factory reads back give the same object again.
    if (c.type == 8 || c.type == 10) continue;
    Made back(CLumoFWAddressFactory::newFromMsgBuf(&r));
    EXPECT_EQ(back->getType(), c.type);
    if (c.type != 5 && c.type != 6) {
      EXPECT_EQ(back->toString(), c.text);
    }
  }
}

// Status 33 marks a value that cannot be parsed or is out of range, 32 a text too long for its
// field. An IPv4 range needs its first end below its last, so equal ends are refused, while the
// IPv6 range ::1-::1 is accepted above. For ethernet ranges the first octet does not decide:
// 02:00:00:00:00:00-01:00:00:00:00:01 is taken above, 00:00:00:00:00:02-01:00:00:00:00:01 is
// refused here.
TEST(FwAddress, BadTextsAndValuesAreRefused) {
  struct Case {
    Make make;
    FWStatus_t status;
    std::string what;  // a part of the exception text
  } cases[] = {
      {[] { return new CLumoFWAddressIPv4("10.0.0.256", false); }, 33, "10.0.0.256"},
      {[] { return new CLumoFWAddressIPv4CIDR("10.0.0.0/33", false); }, 33, "10.0.0.0/33"},
      {[] { return new CLumoFWAddressIPv4CIDR("10.0.0.0/255.0.255.0", false); }, 33, "10.0.0.0/255.0.255.0"},
      {[] { return new CLumoFWAddressIPv4CIDR("10.0.0.0", false); }, 33, "10.0.0.0"},
      {[] { return new CLumoFWAddressIPv4CIDR(in_addr{}, 33, false); }, 33, "invalid ipv4 cidr: 33"},
      {[] { return new CLumoFWAddressIPv6CIDR("::/129", false); }, 33, "::/129"},
      {[] { return new CLumoFWAddressIPv4Range("10.0.0.5-10.0.0.5", false); }, 33, "10.0.0.5-10.0.0.5"},
      {[] { return new CLumoFWAddressIPv4Range(in_addr{htonl(9)}, in_addr{htonl(1)}, false); }, 33,
       "invalid IPv4 range: 0.0.0.9 - 0.0.0.1"},
      {[] { return new CLumoFWAddressIPv6Range("::2-::1", false); }, 33, "::2-::1"},
      {[] { return new CLumoFWAddressEtherRange("00:00:00:00:00:02-01:00:00:00:00:01", false); }, 33,
       "invalid ethernet range: 00:00:00:00:00:02-01:00:00:00:00:01"},
      {[] { return new CLumoFWAddressEtherMask("00:11:22:33:44:55/ff:ff:ff:00:00:100", false); }, 33, "00:00:100"},
      {[] { return new CLumoFWAddressEtherMask("00:11:22:33:44:55/ff:ff:ff:00:00", false); }, 33, "ff:00:00"},
      {[] { return new CLumoFWAddressVNic("421f3a01-0203", 1, false); }, 33, "421f3a01-0203"},
      {[] { return new CLumoFWAddrSetID(std::string(38, 'n').c_str(), false); }, 32, "id is too long"},
      {[] { return new CLumoFWAttrInt(0, "abc", false); }, 33, "abc"},
      {[] { return new CLumoFWAttrInt(0, "9223372036854775808", false); }, 33, "9223372036854775808"},
      {[] { return new CLumoFWAttrUInt(10, "12x", false); }, 33, "12x"},
      {[] { return new CLumoFWAttrUInt(10, "-1", false); }, 33, "-1"},
      {[] { return new CLumoFWAttrUInt(10, "4294967296", false); }, 33, "4294967296"},
      {[] { return new CLumoFWAttrUInt(10, "2147483648", false); }, 33, "2147483648"},  // kept as signed 32 bits
      {[] { return new CLumoFWAttrStr(7, std::string(129, 's').c_str(), false); }, 32, "id is too long: sss"},
      {[] { return new CLumoFWAttrSid(8, std::string(76, 'S').c_str(), false); }, 32, "id is too long: SSS"},
  };
  for (const Case& c : cases) {
    try {
      Made a(c.make());
      ADD_FAILURE() << "accepted: " << a->toString();
    } catch (const CLumoFWException& e) {
      EXPECT_EQ(e.retcode(), c.status) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  // 37 characters are the longest name, with the 38th byte left for the NUL; the table above
  // refuses 38.
  EXPECT_NO_THROW(CLumoFWAddrSetID(std::string(37, 'n').c_str(), false));
  // Range ends are compared as numbers, across an octet boundary too.
  EXPECT_NO_THROW(CLumoFWAddressIPv4Range("10.0.0.255-10.0.1.0", false));
}

// An attribute value written as text: key, kind and value land in the record.
TEST(FwAddress, AttributeValuesFromText) {
  // The signed integer may have a leading blank and trailing words, so " -7 apples" gives -7,
  // whereas the unsigned one refuses "12x" in the table above. 2147483647 is the largest unsigned
  // value taken; 2147483648 is refused there.
  struct Case {
    Make make;
    int type;
    uint32_t key, kind;
    uint64_t number;    // the numeric kinds
    std::string text;   // the text kind
  } cases[] = {
      {[] { return new CLumoFWAttrInt(0, " -7 apples", false); }, FW_ADDR_ATTR_INT, 0, 0, uint64_t(-7), ""},
      {[] { return new CLumoFWAttrUInt(10, " +2147483647", false); }, FW_ADDR_ATTR_UINT, 10, 1, 2147483647, ""},
      {[] { return new CLumoFWAttrStr(7, std::string(128, 's').c_str(), true); }, FW_ADDR_ATTR_STR, 7, 2, 0,
       std::string(128, 's')},
      {[] { return new CLumoFWAttrSid(8, std::string(75, 'S').c_str(), false); }, FW_ADDR_ATTR_SID, 8, 5, 0, ""},
  };
  for (const Case& c : cases) {
    Made a(c.make());
    SCOPED_TRACE(a->toString());
    EXPECT_EQ(a->getType(), c.type);
    FWAddress_ r = Record(*a);
    EXPECT_EQ(r.u.attr.key, c.key);
    // Which part of u holds the value depends on kind, so a SID row, kind 5, is checked for type
    // and key only. The signed row expects uint64_t(-7), so the stored value has to be
    // sign-extended to 64 bits.
    if (c.kind <= 1) {
      EXPECT_EQ(r.u.attr.kind, c.kind);
      EXPECT_EQ(r.u.attr.u.num.value, c.number);
    } else if (c.kind == 2) {
      // The std::string is built up to the first NUL, so equality also shows that the 128
      // characters are terminated.
      EXPECT_EQ(std::string(r.u.attr.u.str.text), c.text);
    }
  }
}

TEST(FwAddress, FactoryFromRecordsAndTexts) {
  FWAddress_ r{};
  for (uint16_t type : {8, 10, 16, 17, 19, 0xffff}) {
    r.type = type;
    EXPECT_THROW(Made(CLumoFWAddressFactory::newFromMsgBuf(&r)), CInvalidAddressException) << type;
  }
  r.type = 18;
  // The record's number and getType() can differ: record type 18 comes back as an object of type
  // 15.
  EXPECT_EQ(Made(CLumoFWAddressFactory::newFromMsgBuf(&r))->getType(), 15);
  uint8_t buffer[144] = {};
  // Starting at 99 makes the reset visible. One byte short of a record yields nullptr and 0 bytes
  // used instead of an exception; with 144 zero bytes the type is 0, an any address.
  unsigned used = 99;
  EXPECT_EQ(CLumoFWAddressFactory::newFromMsgBuf(buffer, 143, &used), nullptr);
  EXPECT_EQ(used, 0u);
  Made any(CLumoFWAddressFactory::newFromMsgBuf(buffer, 144, &used));
  EXPECT_EQ(used, 144u);
  EXPECT_EQ(any->getType(), 0);

  // The set type picks the family of texts and the shape of the text picks the class: in set type
  // 1 a slash gives type 5 or 6 and a dash 3 or 4; in set type 2 a slash gives a masked MAC, type
  // 9.
  struct Case {
    FWAddrSetType_t set;
    const char* text;
    int type;
  } texts[] = {{1, "10.0.0.1", 1}, {1, "10.0.0.0/8", 5}, {1, "10.0.0.1-10.0.0.2", 3}, {1, "::1", 2},
               {1, "::/64", 6},    {1, "::1-::2", 4},     {2, "00:11:22:33:44:55", 7},
               {2, "00:11:22:33:44:55/ff:ff:ff:ff:ff:00", 9}, {5, "S-1-5-21-1", 15}};
  for (const Case& c : texts) {
    Made a(CLumoFWAddressFactory::newFromString(c.set, c.text));
    EXPECT_EQ(a->getType(), c.type) << c.text;
    EXPECT_FALSE(a->negated());
  }
  EXPECT_THROW(Made(CLumoFWAddressFactory::newFromString(5, std::string(76, 'S').c_str())), CIDTooLongException);
  EXPECT_THROW(Made(CLumoFWAddressFactory::newFromString(3, "x")), CUnsupportedException);
}

TEST(FwAddress, Order) {
  // Each address sorts before the next.
  std::vector<Made> sorted;
  sorted.emplace_back(new CLumoFWAddressAny());
  sorted.emplace_back(new CLumoFWAddressIPv4("10.0.0.1", false));
  sorted.emplace_back(new CLumoFWAddressIPv4("9.0.0.2", false));  // host order of the stored bytes
  sorted.emplace_back(new CLumoFWAddressIPv4("10.0.0.1", true));
  sorted.emplace_back(new CLumoFWAddressIPv4Range("10.0.0.1-10.0.0.5", false));
  sorted.emplace_back(new CLumoFWAddressIPv4Range("10.0.0.1-10.0.0.9", false));
  // The prefix length ranks ahead of the address: /8 comes before /16 although the stored 10 is
  // greater than the stored 9.
  sorted.emplace_back(new CLumoFWAddressIPv4CIDR("10.0.0.0/8", false));
  sorted.emplace_back(new CLumoFWAddressIPv4CIDR("9.0.0.0/16", false));
  sorted.emplace_back(new CLumoFWAddressEther("00:11:22:33:44:55", false));
  sorted.emplace_back(new CLumoFWAddressEther("00:11:22:33:44:56", false));
  sorted.emplace_back(new CLumoFWAddrSetID("a", false));
  sorted.emplace_back(new CLumoFWAddrSetID("b", false));
  // Each neighbouring pair is compared both ways, so equality or a reversed order fails. Writing i
  // + 1 < size() avoids the unsigned wrap that size() - 1 gives on an empty vector.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_TRUE(*sorted[i] < *sorted[i + 1]) << sorted[i]->toString() << " < " << sorted[i + 1]->toString();
    EXPECT_FALSE(*sorted[i + 1] < *sorted[i]) << sorted[i + 1]->toString() << " < " << sorted[i]->toString();
  }
  EXPECT_FALSE(*sorted[0] < *sorted[0]);
  EXPECT_EQ(addr_type_to_addrset_type(6), 1u);
  EXPECT_EQ(addr_type_to_addrset_type(7), 2u);
  EXPECT_EQ(addr_type_to_addrset_type(9), 0u);
}

TEST(FwAddressList, MembersAndRecords) {
  CLumoFWAddressList list(false);
  EXPECT_EQ(list.getMsgSize(), 0u);
  EXPECT_TRUE(list.addAddress(new CLumoFWAddressIPv4CIDR("0.0.0.0/0", false)));
  ASSERT_EQ(list.count(), 2u);
  EXPECT_EQ(list.at(0)->toString(), "ip 0.0.0.0/1");
  EXPECT_EQ(list.at(1)->toString(), "ip 128.0.0.0/1");
  EXPECT_FALSE(list.hasIPv6());
  auto* refused = new CLumoFWAddrSetID("x", false);
  EXPECT_FALSE(list.addAddress(refused));
  delete refused;
  EXPECT_EQ(list.count(), 2u);
  EXPECT_TRUE(list.addAddress(new CLumoFWAddressIPv6CIDR("::/64", false)));
  EXPECT_TRUE(list.hasIPv6());
  ASSERT_EQ(list.getMsgSize(), 3u * 144);
  std::vector<uint8_t> out(3 * 144);
  unsigned written = 0;
  // Two IPv4 halves and one IPv6 network make three records, 432 bytes, so a room of 431 has to be
  // refused.
  EXPECT_FALSE(list.toMessage(out.data(), unsigned(out.size()) - 1, &written));
  ASSERT_TRUE(list.toMessage(out.data(), unsigned(out.size()), &written));
  EXPECT_EQ(written, 3u * 144);

  FWAddrSetID_t name{};
  std::strcpy(name.name, "macs");
  CLumoFWAddressEtherMask masked("00:11:22:33:44:55/ff:ff:ff:00:00:00", false);
  CLumoFWAddressEther plain("00:11:22:33:44:55", false);
  // The plain MAC comes first and the masked one second, so the refusal depends on every record
  // being checked; the exception text has to name the masked one.
  FWAddress_ records[2] = {Record(plain), Record(masked)};
  try {
    CLumoFWAddressMACList macs(name, records, 2);
    ADD_FAILURE() << "a MAC list took a masked MAC";
  } catch (const CInvalidAddressException& e) {
    EXPECT_NE(std::string(e.what()).find("mac 00:11:22:33:44:55/ff:ff:ff:00:00:00"), std::string::npos) << e.what();
  }
  FWAddress_ any{};
  EXPECT_NO_THROW(CLumoFWAddressIPList(name, &any, 1));
  EXPECT_THROW(CLumoFWAddressListFactory::newFromArray(5, name, &any, 1), CInvalidAddressException);
}

}  // namespace
}  // namespace LumoFirewall
