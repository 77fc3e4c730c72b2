// Store containers converted into the rule library's addresses and
// attributes, the refusals of what the library cannot take, the table by
// id, and the composites rules share.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <functional>
#include <stdexcept>

#include "agents/config/dfw/dfw_container.h"
#include "agents/config/dfw/tests/dfw_rows.h"
#include "agents/config/dfw/tests/dfw_time_zone.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/log_capture.h"
#include "lumofw/exceptions.h"
#include "lumofw/flow_exclusion.h"

namespace CfgAgent::testing {
namespace {

namespace lf = LumoFirewall;
namespace fw = talvor::ozn::firewall;

constexpr uint32_t kTenDotOne = 0x0a000001;  // 10.0.0.1 as the store keeps it
// The length is spelled out because the literal holds zero bytes: built from the pointer alone,
// the string would end at the first of them, after four bytes instead of 16.
const std::string kIpv6(
    "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);  // 2001:db8::1

// The firewall message of a store container row.
fw::LcpFirewallMsg FromStore(const v::ContainerMsg& stored) {
  fw::LcpFirewallMsg message;
  // The row crosses over as wire bytes, so a field arrives only where both message types give it
  // the same number and a compatible wire type. Protobuf keeps unknown fields without failing, so
  // a successful parse alone does not prove that a field was carried across; the tests check the
  // converted members for that.
  EXPECT_TRUE(message.mutable_container()->ParseFromString(stored.SerializeAsString()));
  return message;
}

// The list is a vector of pairs and not a map, so entries keep their order and a key may come
// twice, as TB_DOW_ID does below. An empty list gives a container with nothing but its id, which
// the refusal cases use as a base to spoil in one place.
fw::LcpFirewallMsg WithAttributes(uint64_t id,
                                  const std::vector<std::pair<std::string, fw::LcpContextAttributeValueMsg>>& list) {
  fw::LcpFirewallMsg message;
  message.mutable_container()->mutable_id()->set_left(Id(id).left());
  message.mutable_container()->mutable_id()->set_right(Id(id).right());
  for (const auto& [key, value] : list) {
    auto* entry = message.mutable_container()->add_attributes();
    entry->set_context_attribute_key(key);
    *entry->mutable_value() = value;
  }
  return message;
}

// Sets the string member and nothing else. The refusal cases lean on that: a PROCESS_HASH built
// here has no number, and an HTTP_PATH built here has no id.
fw::LcpContextAttributeValueMsg Text(const std::string& text) {
  fw::LcpContextAttributeValueMsg value;
  value.set_str_value(text);
  return value;
}

// The counterpart of Text: the integer is set and the string stays unset, which is how a time
// value given as a number is made.
fw::LcpContextAttributeValueMsg Number(uint64_t number) {
  fw::LcpContextAttributeValueMsg value;
  value.set_int_value(number);
  return value;
}

// A text together with a UUID, the form in which HTTP_PATH converts; the same path from Text()
// alone is among the refusals.
fw::LcpContextAttributeValueMsg TextAndId(const std::string& text, uint64_t id) {
  fw::LcpContextAttributeValueMsg value = Text(text);
  value.mutable_uuid()->set_left(Id(id).left());
  value.mutable_uuid()->set_right(Id(id).right());
  return value;
}

// Sorting makes the comparison independent of the order in which the container holds its objects.
// Expected lists must therefore be written in sorted order too. Elements need only behave as
// pointers to something with toString().
template <class Owned>
std::vector<std::string> Texts(const Owned& objects) {
  std::vector<std::string> texts;
  for (const auto& object : objects) texts.push_back(object->toString());
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Both members last as long as one test. The level lets through the detailed lines that the tests
// search for, and the fixed zone keeps the expected epoch seconds from depending on the machine's
// own zone.
class DfwContainerTest : public ::testing::Test {
 protected:
  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  ScopedTimeZone zone_{"UTC0"};
};

TEST_F(DfwContainerTest, AStoreContainerBecomesTheLibrarysAddresses) {
  v::ContainerMsg stored;
  *stored.mutable_id() = Id(0x20);
  // Each IP family comes once bare and once with a prefix length, and the bare form must print
  // without a "/32" or "/128". That makes four IP objects; the one MAC brings the address total to
  // the five checked further down.
  stored.add_ip_address()->set_ipv4(kTenDotOne);
  auto* cidr = stored.add_ip_address();
  cidr->set_ipv4(kTenDotOne);
  cidr->set_prefix_length(24);
  stored.add_ip_address()->set_ipv6(kIpv6);
  auto* cidr6 = stored.add_ip_address();
  cidr6->set_ipv6(kIpv6);
  cidr6->set_prefix_length(64);
  // A MAC is kept as a number whose highest byte prints first: 0x0050569a0b0c becomes
  // 00:50:56:9a:0b:0c, including the leading zero byte.
  stored.add_mac_address()->set_mac(0x0050569a0b0cull);
  stored.add_sid("S-1-5-21-1-2-3-500");
  stored.add_vif("vif-is-not-an-address");

  // The capture has to open before the constructor runs, because the summary line with the counts
  // is written during the conversion.
  ozn::testing::LogCapture log;
  DfwContainer container(FromStore(stored));
  const std::string text = log.Stop();
  EXPECT_EQ(container.name, IdText(0x20));
  EXPECT_EQ(Texts(container.ipAddresses), (std::vector<std::string>{"ip 10.0.0.1", "ip 10.0.0.1/24", "ip 2001:db8::1",
                                                                    "ip 2001:db8::1/64"}));
  EXPECT_EQ(Texts(container.macAddresses), std::vector<std::string>{"mac 00:50:56:9a:0b:0c"});
  ASSERT_EQ(container.attributes.size(), 1u);
  // Two dereferences: one for the iterator, one for the pointer the set holds.
  const auto& sid = **container.attributes.begin();
  EXPECT_EQ(sid.getKeyID(), lf::FW_ATTR_WIN_SID);
  EXPECT_EQ(sid.getSID(), "S-1-5-21-1-2-3-500");
  EXPECT_NE(text.find("dfw: container " + IdText(0x20) + " has 4 ip addresses 1 mac addressesand 1 attributes"),
            std::string::npos)
      << text;

  // These are raw pointers to the container's own objects, so they are looked at before clear()
  // and not after it.
  std::vector<DfwContainer::Address*> addresses;
  container.getAddresses(addresses);
  ASSERT_EQ(addresses.size(), 5u);
  // With four IPs and a single MAC, finding the MAC at the back is enough to prove the order.
  EXPECT_TRUE(addresses.back()->isMACAddress()) << "IP addresses first, then MACs";

  container.clear();
  EXPECT_TRUE(container.name.empty() && container.ipAddresses.empty() && container.attributes.empty());
  // A container with neither id nor members has to build without throwing and simply come out
  // empty.
  DfwContainer empty(FromStore(v::ContainerMsg()));
  EXPECT_TRUE(empty.ipAddresses.empty() && empty.macAddresses.empty() && empty.attributes.empty());
}

TEST_F(DfwContainerTest, AttributesAndTimeValuesBecomeAttributes) {
  // Nine entries go in and eight attributes come out: TB_TZ_ID is used up in converting the time
  // values. The zone is accepted in lower case here, while a day in lower case is refused in the
  // next test.
  DfwContainer container(WithAttributes(
      0x21, {{"APP_ID", Text("APP_HTTP")},
             {"HTTP_PATH", TextAndId("/index.html", 7)},
             {"PROCESS_HASH", Number(0xfeed)},
             {"TB_TZ_ID", Text("utc")},
             {"TB_DOW_ID", Text("MONDAY")},
             {"TB_DOW_ID", Text("FRIDAY")},
             {"TB_INTRV_ID", Text("09:00,17:30")},
             {"TB_ST_ID", Text("3/21/2021,23:30")},
             {"TB_ET_ID", Text("4/5/2021,1:00")}}));
  // A multiset, so that the two TB_DOW_ID entries count as two; a plain set would hide the loss of
  // one of them.
  std::multiset<int> keys;
  for (const auto& attribute : container.attributes) {
    keys.insert(attribute->getKeyID());
    // Values are compared for the keys listed here. APP_ID and TB_DOW_ID fall to the default
    // branch and are checked by their presence in the multiset alone.
    switch (attribute->getKeyID()) {
      case lf::FW_ATTR_HTTP_PATH:
        EXPECT_EQ(attribute->getString(), "/index.html");
        break;
      case lf::FW_ATTR_PROCESS_HASH:
        EXPECT_EQ(attribute->getUInt(), 0xfeedu);
        break;
      case lf::FW_ATTR_TB_ST_ID:
        // Worked out: 21 March 2021 is day 18707 since the epoch, 18707 * 86400 = 1616284800, and
        // 23:30 adds 84600 seconds, giving 1616369400.
        EXPECT_EQ(attribute->getUInt(), 1616369400u) << "21 March 2021 23:30 UTC";
        break;
      case lf::FW_ATTR_TB_ET_ID:
        EXPECT_EQ(attribute->getUInt(), 1617584400u) << "5 April 2021 01:00 UTC";
        break;
      case lf::FW_ATTR_TB_INTRV_ID:
        EXPECT_EQ(attribute->getInterval(), "09:00,17:30");
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(keys, (std::multiset<int>{lf::FW_ATTR_APP_ID, lf::FW_ATTR_HTTP_PATH, lf::FW_ATTR_PROCESS_HASH,
                                      lf::FW_ATTR_TB_DOW_ID, lf::FW_ATTR_TB_DOW_ID, lf::FW_ATTR_TB_INTRV_ID,
                                      lf::FW_ATTR_TB_ST_ID, lf::FW_ATTR_TB_ET_ID}))
      << "the zone is no attribute of its own";
}

// What the build cannot convert. The library's refusals are logged with
// LCP01160 and passed on; a date or number that does not read is not the
// library's and passes on unlogged.
TEST_F(DfwContainerTest, WhatCannotBeConvertedIsRefused) {
  // The kind decides which catch clause below must be reached. BAD_KEY and BAD_VALUE both arrive
  // as the library's exception and differ in its return code; BAD_DATE is std::out_of_range and
  // BAD_NUMBER is boost::bad_lexical_cast.
  enum Kind { BAD_KEY, BAD_VALUE, BAD_DATE, BAD_NUMBER };
  using Attributes = std::vector<std::pair<std::string, fw::LcpContextAttributeValueMsg>>;
  // A zone and a day with neither start nor end. As it stands this list is refused; cases add one
  // bound to show the other missing, or both to get past that check and reach the date or number
  // under test.
  const Attributes weekly{{"TB_TZ_ID", Text("Europe/Berlin")}, {"TB_DOW_ID", Text("MONDAY")}};
  // The list is taken by value, so weekly itself stays unchanged from case to case, and the
  // additions follow its entries.
  auto plus = [](Attributes list, std::initializer_list<Attributes::value_type> more) {
    list.insert(list.end(), more);
    return list;
  };
  // Gives the callback one fresh address entry to fill. Setting a prefix length without any
  // address yields the case of neither kind.
  auto addresses = [](std::function<void(talvor::ozn::IpPrefixMsg&)> fill) {
    fw::LcpFirewallMsg message = WithAttributes(0x30, {});
    fill(*message.mutable_container()->add_ip_address());
    return message;
  };
  fw::LcpFirewallMsg noValue = WithAttributes(0x30, {});
  // The entry has a key, but its value is never touched and so stays unset, which differs from an
  // empty text.
  noValue.mutable_container()->add_attributes()->set_context_attribute_key("FQDN");
  fw::LcpFirewallMsg badSid = WithAttributes(0x30, {});
  // This goes into the container's own SID list. A SID offered as an attribute under USER_SID is
  // refused for its key instead, whether or not the text reads.
  badSid.mutable_container()->add_sid("S-x-not-a-sid");
  // The last member is a piece of text that the library's message must contain, so that the
  // refusal names the culprit. It is empty for dates and numbers, whose exceptions are checked by
  // type.
  struct Case {
    const char* name;
    fw::LcpFirewallMsg message;
    Kind kind;
    const char* names;
  };
  // Each message is meant to have one defect, so the refusal can be pinned to it. The year 67557
  // is 2021 + 65536: cut to 16 bits it would pass for 2021, so it has to raise the date error
  // instead. The short IPv6 address drops the first of the 16 bytes, leaving 15.
  const Case cases[] = {
      {"an unknown key", WithAttributes(0x30, {{"NO_SUCH_KEY", Text("1")}}), BAD_KEY, "NO_SUCH_KEY"},
      {"a SID among the attributes", WithAttributes(0x30, {{"USER_SID", Text("S-1-5-21-1-2-3-500")}}), BAD_KEY,
       "USER_SID"},
      {"an attribute without a value", noValue, BAD_VALUE, "FQDN"},
      {"a path without its id", WithAttributes(0x30, {{"HTTP_PATH", Text("/index.html")}}), BAD_VALUE, "HTTP_PATH"},
      {"a hash without its number", WithAttributes(0x30, {{"PROCESS_HASH", Text("feed")}}), BAD_VALUE,
       "PROCESS_HASH"},
      {"a SID that does not read", badSid, BAD_VALUE, "S-x-not-a-sid"},
      {"a day in lower case", WithAttributes(0x30, {{"TB_TZ_ID", Text("UTC")}, {"TB_DOW_ID", Text("monday")}}),
       BAD_VALUE, "TB_DOW_ID"},
      {"a time value without a zone", WithAttributes(0x30, {{"TB_DOW_ID", Text("MONDAY")}}), BAD_VALUE,
       "TB_TZ_ID: no value"},
      {"a local week without its start", WithAttributes(0x30, plus(weekly, {{"TB_ET_ID", Text("4/5/2021,0:00")}})),
       BAD_VALUE, "TB_ST_ID: no value"},
      {"a local week without its end", WithAttributes(0x30, plus(weekly, {{"TB_ST_ID", Text("3/22/2021,0:00")}})),
       BAD_VALUE, "TB_ET_ID: no value"},
      {"a time value given as a number", WithAttributes(0x30, {{"TB_TZ_ID", Number(0)}}), BAD_VALUE, "TB_TZ_ID"},
      {"an address of neither kind", addresses([](auto& ip) { ip.set_prefix_length(8); }), BAD_VALUE, "ip_address"},
      {"an IPv6 address one byte short", addresses([](auto& ip) { ip.set_ipv6(kIpv6.substr(1)); }), BAD_VALUE,
       "ip_address"},
      {"a start in month 13",
       WithAttributes(0x30, plus(weekly, {{"TB_ST_ID", Text("13/22/2021,0:00")}, {"TB_ET_ID", Text("4/5/2021,0:00")}})),
       BAD_DATE, ""},
      {"a year that would wrap",
       WithAttributes(0x30, plus(weekly, {{"TB_ST_ID", Text("3/22/67557,0:00")}, {"TB_ET_ID", Text("4/5/2021,0:00")}})),
       BAD_DATE, ""},
      {"a window that is no number",
       WithAttributes(0x30, plus(weekly, {{"TB_INTRV_ID", Text("nine,five")},
                                          {"TB_ST_ID", Text("3/22/2021,0:00")},
                                          {"TB_ET_ID", Text("4/5/2021,0:00")}})),
       BAD_NUMBER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a line logged by an earlier refusal cannot satisfy the
    // check of a later one.
    ozn::testing::LogCapture log;
    try {
      DfwContainer container(c.message);
      ADD_FAILURE() << "built";
    } catch (const lf::CLumoFWException& e) {
      // 66 stands for a key that is not accepted and 67 for a value that is not.
      EXPECT_EQ(e.retcode(), c.kind == BAD_KEY ? 66u : 67u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.kind, BAD_DATE) << e.what();
    } catch (const boost::bad_lexical_cast& e) {
      EXPECT_EQ(c.kind, BAD_NUMBER) << e.what();
    }
    const std::string text = log.Stop();
    const bool library = c.kind == BAD_KEY || c.kind == BAD_VALUE;
    // Compared in both directions: the LCP01160 line must be there for the library's refusals and
    // must be absent for a bad date or number.
    EXPECT_EQ(text.find("errorCode=\"LCP01160\"") != std::string::npos, library) << text;
  }
}

TEST_F(DfwContainerTest, TheTableKeepsOneRecordPerIdAndTheOldOneWhenANewOneFails) {
  DfwContainerTable table;
  v::ContainerMsg first;
  *first.mutable_id() = Id(0x40);
  first.add_ip_address()->set_ipv4(kTenDotOne);
  ASSERT_TRUE(table.addContainer(FromStore(first)));
  // The same id as the record already held, with a SID that does not read. The table must not give
  // up the old record before the new one has been built, or this throw would leave the id without
  // a container.
  fw::LcpFirewallMsg refused = FromStore(first);
  refused.mutable_container()->add_sid("not a sid");
  EXPECT_THROW(table.addContainer(refused), lf::CLumoFWException);
  DfwContainer* found = nullptr;
  ASSERT_TRUE(table.findContainer(Id(0x40).left(), Id(0x40).right(), found));
  EXPECT_EQ(Texts(found->ipAddresses), std::vector<std::string>{"ip 10.0.0.1"});

  // The same id again, now with a MAC in place of the address. The table must stay at one entry,
  // and the lookup is repeated because the pointer fetched earlier belongs to the record before
  // the change.
  v::ContainerMsg second = first;
  second.clear_ip_address();
  second.add_mac_address()->set_mac(0xaabbccddeeffull);
  table.addContainer(FromStore(second));
  ASSERT_EQ(table.containers.size(), 1u);
  table.findContainer(Id(0x40).left(), Id(0x40).right(), found);
  EXPECT_EQ(Texts(found->macAddresses), std::vector<std::string>{"mac aa:bb:cc:dd:ee:ff"});
  EXPECT_FALSE(table.findContainer(Id(0x41).left(), Id(0x41).right(), found));
  // The pointer still named the record for 0x40 before this lookup, so null here proves that a
  // miss resets it.
  EXPECT_EQ(found, nullptr);

  // Ids order as their bytes, the left word's lowest byte first, not as
  // their texts.
  v::ContainerMsg high;
  // Byte 0 of the key becomes 0xff, which places this record last, although its text begins with
  // zeros and would sort early.
  high.mutable_id()->set_left(0xff);
  high.mutable_id()->set_right(0);
  table.addContainer(FromStore(high));
  EXPECT_EQ(table.containers.begin()->second->name, IdText(0x40));
  EXPECT_EQ(ContainerIdText(table.containers.rbegin()->first), "00000000-0000-00ff-0000-000000000000");
}

TEST_F(DfwContainerTest, ARuleCollectsTheMembersOfTheContainersTheTableHolds) {
  DfwContainerTable table;
  v::ContainerMsg stored;
  *stored.mutable_id() = Id(0x50);
  // This container has addresses and no attributes, and 0x51 has the reverse, so each collecting
  // call shows that it takes its own kind and passes over the other.
  stored.add_ip_address()->set_ipv4(kTenDotOne);
  stored.add_mac_address()->set_mac(1);
  table.addContainer(FromStore(stored));
  table.addContainer(WithAttributes(0x51, {{"FQDN", TextAndId("a.example", 3)}}));
  const ContainerId known = MakeContainerId(Id(0x50).left(), Id(0x50).right());
  const ContainerId missing = MakeContainerId(Id(0x5f).left(), Id(0x5f).right());

  std::set<DfwContainer::Address*> addresses;
  ozn::testing::LogCapture log;
  // The result speaks for the call, not for the set. One known container is enough for true even
  // beside a missing one, while the empty list gives false although the set already holds two
  // addresses.
  EXPECT_FALSE(table.collectAddresses({missing}, addresses));
  EXPECT_TRUE(addresses.empty());
  EXPECT_TRUE(table.collectAddresses({missing, known}, addresses));
  EXPECT_EQ(addresses.size(), 2u);
  EXPECT_FALSE(table.collectAddresses({}, addresses));
  const std::string text = log.Stop();
  // One line for each call that names the missing id: the first two calls do, the third names
  // nothing.
  EXPECT_EQ(ozn::testing::CountOf(text, "dfw: cannot find container " + IdText(0x5f) + " which is used by a rule"),
            2u)
      << text;

  std::set<DfwContainer::Attribute*> attributes;
  // The container without attributes adds nothing and does not turn the result false.
  EXPECT_TRUE(table.collectAttributes({MakeContainerId(Id(0x51).left(), Id(0x51).right()), known}, attributes));
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ((*attributes.begin())->getKeyID(), lf::FW_ATTR_FQDN);
}

fw::LcpAddressSpecMsg AddressMatch(const std::vector<uint64_t>& containers,
                                   const std::vector<uint32_t>& prefixes = {}) {
  fw::LcpAddressSpecMsg match;
  for (uint64_t id : containers) {
    match.add_container()->set_left(Id(id).left());
    // Reaches back to the entry added just above; a second add_container() would begin another one
    // and split the id in two.
    match.mutable_container(match.container_size() - 1)->set_right(Id(id).right());
  }
  for (uint32_t prefix : prefixes) {
    auto* ip = match.add_ip_address();
    ip->set_ipv4(0x0a000000);
    ip->set_prefix_length(prefix);
  }
  return match;
}

TEST_F(DfwContainerTest, EqualSpecificationsShareOneComposite) {
  DfwCompositeContainers composites;
  std::string existing;
  // True means the specification was new and is now registered under the given name. False means
  // an equal one exists, and its name is put into the last argument.
  EXPECT_TRUE(composites.matchOrCreateAddressSpec("c-1", AddressMatch({1, 2}, {24}), existing));
  EXPECT_FALSE(composites.matchOrCreateAddressSpec("c-2", AddressMatch({2, 1, 2}, {24, 24}), existing))
      << "order and duplicates do not count";
  EXPECT_EQ(existing, "c-1");
  EXPECT_TRUE(composites.matchOrCreateAddressSpec("c-3", AddressMatch({1, 2}, {16}), existing)) << "another prefix";
  fw::LcpAddressSpecMsg plain = AddressMatch({1, 2});
  plain.add_ip_address()->set_ipv4(0x0a000000);
  EXPECT_TRUE(composites.matchOrCreateAddressSpec("c-4", plain, existing)) << "no prefix reads /32";
  fw::LcpAddressSpecMsg host = AddressMatch({1, 2}, {32});
  EXPECT_FALSE(composites.matchOrCreateAddressSpec("c-5", host, existing));
  EXPECT_EQ(existing, "c-4");

  fw::ExtendedSourceSpecMsg source;
  *source.add_container() = AddressMatch({1}).container(0);
  EXPECT_TRUE(composites.matchOrCreateAddressSpec("c-6", AddressMatch({1}), existing));
  EXPECT_TRUE(composites.matchOrCreateExtendedSource("x-1", source, existing)) << "kinds differ";
  EXPECT_FALSE(composites.matchOrCreateExtendedSource("x-2", source, existing));
  EXPECT_EQ(existing, "x-1");

  fw::LcpAddressSpecMsg shortIpv6 = AddressMatch({1});
  shortIpv6.add_ip_address()->set_ipv6(kIpv6.substr(0, 4));
  EXPECT_THROW(composites.matchOrCreateAddressSpec("c-7", shortIpv6, existing), lf::CInvalidAttrValue);
  // The key has to be complete before anything is registered, so a refused address leaves no trace
  // of the name.
  EXPECT_EQ(composites.compositeByName.count("c-7"), 0u);

  DfwCompositeContainers::Names affected{"already"};
  composites.getAffectedComposites({IdText(2), IdText(9)}, affected);
  // The names are added to what the set already held. Container 2 is in c-1, c-3 and c-4; c-2 and
  // c-5 are missing because they matched existing composites and were never registered. The
  // unknown id 9 adds nothing.
  EXPECT_EQ(affected, (DfwCompositeContainers::Names{"already", "c-1", "c-3", "c-4"}));
  affected.clear();
  composites.getAffectedComposites({IdText(9)}, affected);
  EXPECT_TRUE(affected.empty());

  // A name registered again takes the new key; the container it left still
  // lists it until the registry is cleared.
  composites.registerComposite("c-1", std::make_unique<CompositeContainerKey>());
  EXPECT_EQ(composites.compositeByName.at("c-1")->containerIds.size(), 0u);
  composites.getAffectedComposites({IdText(1)}, affected);
  EXPECT_EQ(affected.count("c-1"), 1u);
  composites.clear();
  EXPECT_TRUE(composites.compositeByName.empty() && composites.compositesByContainer.empty());
}

TEST_F(DfwContainerTest, CompositeKeysHashTheirSortedBytes) {
  DfwCompositeContainers composites;
  std::string existing;
  fw::LcpAddressSpecMsg match = AddressMatch({1});
  match.add_mac_address()->set_mac(0x0050569a0b0cull);
  composites.matchOrCreateAddressSpec("c", match, existing);
  const CompositeContainerKey& key = *composites.compositeByName.at("c");
  EXPECT_EQ(key.kind, COMPOSITE_ADDRESS_SPEC);
  // The MAC number goes in lowest byte first, 0x0050569a0b0c giving 0c 0b 9a 56 50 00, and the
  // rest of the key is zero. Key size and padding count, because the hash runs over the whole
  // array.
  const CompositeAddressKey mac{0x0c, 0x0b, 0x9a, 0x56, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(key.addressKeys, std::set<CompositeAddressKey>{mac});
  const ContainerId id = MakeContainerId(Id(1).left(), Id(1).right());
  // Byte 0 is the lowest of the left word and byte 8 the lowest of the right, so each half is laid
  // out low byte first.
  EXPECT_EQ(id[0], 0x11);
  EXPECT_EQ(id[8], 0x01);
  // One container and one address are used so that each hash covers a single key, and the expected
  // value can be computed directly from its bytes.
  EXPECT_EQ(key.containersHash, jhash64(id.data(), id.size(), 0));
  EXPECT_EQ(key.addressesHash, jhash64(mac.data(), mac.size(), 0));
}

}  // namespace
}  // namespace CfgAgent::testing
