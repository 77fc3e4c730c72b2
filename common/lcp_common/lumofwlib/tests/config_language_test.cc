// The configuration language: texts become the commands the builder makes,
// errors are located and release what was built, printed rules read back.
#include <arpa/inet.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lumofw/addrset_cmds.h"
#include "lumofw/config_api.h"
#include "lumofw/connattr_cmds.h"
#include "lumofw/connection_cmds.h"
#include "lumofw/container_cmds.h"
#include "lumofw/debug_cmds.h"
#include "lumofw/exceptions.h"
#include "lumofw/identity_cmds.h"
#include "lumofw/kif_cmds.h"
#include "lumofw/lb_cmds.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/log.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_cmds.h"
#include "lumofw/ruleset_query_cmds.h"
#include "lumofw/spoofguard_cmds.h"
#include "lumofw/timeout_cmds.h"
#include "common/testing/temp_dir.h"
#include "config_parse.h"

namespace LumoFirewall {
namespace {

using Bytes = std::vector<uint8_t>;
using CmdList = std::unique_ptr<CLumoFWCmdList>;

// Holds the log lines of the capture in progress, and it is the one state the tests share. Capture
// appends, the LogCapture constructor empties it, and Reported and the tests read it. It has no
// lock, so code that loads on several threads must not have a LogCapture alive.
std::vector<std::string> g_log;
void Capture(int, const char* format, va_list args) {
  // vsnprintf cuts a longer line to its first 1023 characters and still terminates it, so an
  // expected text near that length would have to allow for the cut.
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  g_log.push_back(text);
}

// Scope guard around the library's logger. The lines are cleared on construction, not on
// destruction, so they can still be read after the guard is gone, until the next one starts. A
// nested guard would wipe the outer one's lines, which is why tests that need two captures put the
// first in its own block. Copying is deleted because the copy's destructor would unregister the
// logger while the original still counts on it.
struct LogCapture {
  LogCapture() {
    g_log.clear();
    FW_RegisterLogger(Capture, 6);
  }
  ~LogCapture() { FW_UnregisterLogger(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

// Every command's message (header and body) and the filter port it is
// meant for, in list order.
Bytes Packed(const CLumoFWCmdList& list) {
  Bytes out;
  for (size_t i = 0; i < list.size(); ++i) {
    CLumoFWCmd* cmd = list.at(i);
    // The 64 spare bytes let toMessage write somewhat more than getMsgSize announced. What counts
    // is the length it reports in written: just those bytes are appended below, so the zero
    // padding never enters a comparison.
    Bytes one(cmd->getMsgSize() + 64, 0);
    unsigned written = 0;
    EXPECT_TRUE(cmd->toMessage(one.data(), unsigned(one.size()), &written));
    out.insert(out.end(), one.begin(), one.begin() + written);
    // The port is compared as raw memory, including the bytes behind the end of its strings. Two
    // ports that name the same target but differ in leftover bytes would compare unequal, so the
    // helpers below start from a zeroed marrow_port_ before they copy a name in.
    const auto* port = reinterpret_cast<const uint8_t*>(&cmd->port());
    out.insert(out.end(), port, port + sizeof(marrow_port_));
  }
  return out;
}

// The outcome of one load. The list is owned here and freed with the struct; it is null when the
// load set no output, so check status before using it.
struct Loaded {
  FWStatus_t status;
  CmdList list;
};
// Runs a text through the public loader and takes ownership of the list, which comes back as a
// void pointer. The handle is dropped unseen, so a text with a channel statement, which opens a
// handle, must not go through here; the channel test calls ParseConfig or FW_LoadConfigString
// itself.
Loaded Load(const std::string& text) {
  fwlibhandle_* handle = nullptr;
  void* config = nullptr;
  FWStatus_t status = FW_LoadConfigString(text.c_str(), &handle, &config);
  return {status, CmdList(static_cast<CLumoFWCmdList*>(config))};
}

// The port expected on a command whose text names no target: an agent name and nothing else, with
// the remaining bytes zero.
marrow_port_ DefaultPort() {
  marrow_port_ port{};
  strcpy(port.agent, "talvor-sfw");
  return port;
}

// A filter named directly carries no agent name.
marrow_port_ FilterByName(const char* name) {
  // Starts zeroed, so the agent stays blank and the bytes after the name are the same on each
  // call. The name is copied without a length check and has to fit the identifier field.
  marrow_port_ port{};
  strcpy(port.identifier, name);
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
  return port;
}

// Copies at most one byte less than the field into a zeroed id, so the name stays terminated and a
// longer one is cut, not overrun. The zero tail also keeps packed messages comparable byte by
// byte.
FWRuleSetID_t Id(const char* name) {
  FWRuleSetID_t id{};
  strncpy(id.name, name, sizeof id.name - 1);
  return id;
}

// Returns the address in network byte order, as inet_pton writes it. The text has to be a valid
// dotted quad, since the conversion's result is not looked at and nothing else fills the address.
in_addr V4(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a;
}

// A rule set holding the rules the builder fills.
CLumoFWCmd* RuleSet(const char* name, std::vector<std::function<void(CLumoFWRuleBuilder&)>> fills,
                    marrow_port_ port = DefaultPort()) {
  auto* rules = new CLumoFWRuleList(false);
  for (auto& fill : fills) {
    // A fresh builder for each rule, so that no setting carries over from the rule before. Rules
    // enter the list in the order of fills, which must be the order they have in the text, because
    // the packed bytes follow it.
    CLumoFWRuleBuilder b;
    fill(b);
    CLumoFWRule* rule = b.buildRule();
    EXPECT_NE(rule, nullptr);
    rules->addRule(rule);
  }
  // The second id stays zeroed. The fills have all run by the time this returns, so they may
  // capture the caller's locals by reference.
  return new CLumoFWCmdCreateRuleSet(&port, Id(name), FWRuleSetID_t{}, rules);
}

// The UUID values the layer-7 texts write, as bytes.
constexpr std::array<unsigned char, 16> kNamedUuid{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                                   0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
// With a single nonzero byte at the very end, this shows that a UUID's bytes keep the order of its
// text: the text ending in 000000000001 must put the 1 in byte 15. Swapping or reversing a group
// would move bytes in the value above as well.
constexpr std::array<unsigned char, 16> kLastByteUuid{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The protocol object for rules written with protocol any. Rules that name tcp or udp are built
// differently: they call setType(true) and pass the protocol's number to setProtocol, 6 or 17.
void AnyProtocol(CLumoFWRuleBuilder& b) { b.setProtocol(new CLumoFWProtocol(false, 0, true, false)); }

// Each case pairs a text with a function that makes the expected commands through the library's
// own constructors. Both lists are serialized by Packed and compared, so no message bytes are
// written down here. The expectation is a function, not a finished list, so its commands are built
// when the case runs and go into a list that frees them afterwards.
TEST(FwConfigLanguage, TextsBuildTheBuildersCommands) {
  // Cases that need this port capture a copy and are marked mutable, because the address of a
  // captured copy is otherwise a pointer to const, while the constructors are given a plain
  // pointer.
  marrow_port_ port = DefaultPort();
  struct Case {
    const char* text;
    std::function<void(CLumoFWCmdList&)> expected;
  } cases[] = {
      {"", [](CLumoFWCmdList&) {}},
      {"# only a comment\n/* and a\n block */ \t\r\n", [](CLumoFWCmdList&) {}},
      {"create ruleset web { rule 1 in protocol any from any to any drop; };",
       [](CLumoFWCmdList& l) {
         // The ends written as any set nothing on the builder: no setSource or setDest call stands
         // for them. Only the protocol needs an object for any.
         l.addCmd(RuleSet("web", {[](CLumoFWRuleBuilder& b) {
                            b.setId(1);
                            b.setDirection(FW_DIR_IN);
                            AnyProtocol(b);
                            b.setAction(FW_ACTION_DROP, "");
                          }}));
       }},
      // Values wider than a word: MAC ranges and masks, an IPv6 range, an IDS profile.
      {"create ruleset l2 { rule 1 in ethertype 0x800 from 00:11:22:33:44:00-00:11:22:33:44:ff\n"
       "  to 00:11:22:00:00:00/ff:ff:ff:00:00:00 drop; rule 2 in protocol any from any to any idsprofile { 1, 2 } pass; };\n"
       "create addrset six 2001:db8::1-2001:db8::9;",
       [port](CLumoFWCmdList& l) mutable {
         const fw_ether_ low{{0x00, 0x11, 0x22, 0x33, 0x44, 0x00}}, high{{0x00, 0x11, 0x22, 0x33, 0x44, 0xff}};
         const fw_ether_ net{{0x00, 0x11, 0x22, 0, 0, 0}}, mask{{0xff, 0xff, 0xff, 0, 0, 0}};
         // The profile ids 1 and 2 are two 64-bit numbers laid one after the other into the
         // UUID-typed field in host byte order. They are copied as raw memory, so the order of the
         // ids in the text is the order of the halves.
         const uint64_t halves[2] = {1, 2};
         FWuuid_ ids;
         memcpy(&ids, halves, sizeof ids);
         l.addCmd(RuleSet("l2", {[&](CLumoFWRuleBuilder& b) {
                                   b.setId(1);
                                   b.setDirection(FW_DIR_IN);
                                   b.setProtocol(new CLumoFWProtocol(true, 0x800, false, false));
                                   // A MAC range keeps its two ends and a MAC with a mask keeps
                                   // address and mask. Neither is turned into an address set, so
                                   // the rule set is the one command that this statement makes.
                                   b.setSource(new CLumoFWAddressEtherRange(low, high, false));
                                   b.setDest(new CLumoFWAddressEtherMask(net, mask, false));
                                   b.setAction(FW_ACTION_DROP, "");
                                 },
                                 [&](CLumoFWRuleBuilder& b) {
                                   b.setId(2);
                                   b.setDirection(FW_DIR_IN);
                                   AnyProtocol(b);
                                   b.setIDSProfile(ids);
                                   b.setAction(FW_ACTION_ACCEPT, "");
                                 }}));
         in6_addr first, last;
         inet_pton(AF_INET6, "2001:db8::1", &first);
         inet_pton(AF_INET6, "2001:db8::9", &last);
         auto* six = new CLumoFWAddressList(false);
         // Written without braces, the IPv6 range goes into the set as one range element and is
         // not broken into blocks.
         six->addAddress(new CLumoFWAddressIPv6Range(first, last, false));
         l.addCmd(new CLumoFWCmdCreateAddrSet(&port, "six", FW_ADDRSET_IP, six));
       }},
      {"create ruleset web with rule 7 at 3 out inet protocol tcp with { stateless, flag { SYN, ACK } }\n"
       "  from 10.0.0.0/8 port { 80, 443, 8000-8080, } to not ip 192.168.1.1 port 22\n"
       "  pass with { log, noflow } as ftp tag 'web' categoryid 300 bucketid 2;",
       [](CLumoFWCmdList& l) {
         l.addCmd(RuleSet("web", {[](CLumoFWRuleBuilder& b) {
                            b.setId(7);
                            // The number after at is the rule's position and is separate from its
                            // id: here the rule with id 7 goes to position 3.
                            b.setPosition(3);
                            b.setDirection(FW_DIR_OUT);
                            b.setInetAF(false);
                            b.setType(true);
                            b.setProtocol(6, false);
                            b.setStateless();
                            // The flags are or-ed into the TCP header's bits: SYN is 0x02 and ACK
                            // is 0x10, which gives 0x12.
                            b.addTCPFlags(0x12, false);
                            b.setSource(V4("10.0.0.0").s_addr, 8);
                            // The port list in the text ends in a comma, which adds no further
                            // port. Single ports and the range 8000-8080 are added in the order
                            // written.
                            b.addSourcePort(80);
                            b.addSourcePort(443);
                            b.addSourcePort(8000, 8080);
                            // The word not in front of the address becomes the last argument, true
                            // here, while the port after it stays plain.
                            b.setDest(new CLumoFWAddressIPv4(V4("192.168.1.1"), true));
                            b.setDestPort(22, false);
                            b.setAction(FW_ACTION_ACCEPT, "");
                            b.setEnableLog();
                            b.setDisableFlowRecord();
                            b.setALG(FW_DYNAPP_FTP, false);
                            b.setTag("web");
                            // The category id keeps its low 8 bits: 300 is 256 + 44, so the rule
                            // carries 44. The text is not refused, unlike a rule id or protocol
                            // number that is too large.
                            b.setCategoryId(44);
                            b.setBucketId(2);
                          }}));
       }},
      // A range becomes a set of its blocks, created ahead of the rule set.
      {"create ruleset r of filter nic-1.2 { rule 12 inout protocol udp from 10.0.0.1-6 to addrset dns drop; };",
       [](CLumoFWCmdList& l) {
         auto* blocks = new CLumoFWAddressList(false);
         blocks->addAddress(new CLumoFWAddressIPv4(V4("10.0.0.1"), false));
         blocks->addAddress(new CLumoFWAddressIPv4CIDR(V4("10.0.0.2"), 31, false));
         blocks->addAddress(new CLumoFWAddressIPv4CIDR(V4("10.0.0.4"), 31, false));
         blocks->addAddress(new CLumoFWAddressIPv4(V4("10.0.0.6"), false));
         // The set's name is the rule set's name, a dot, src and the rule id, so rule 12 of r gets
         // r.src12. It is made with a null port even though the rule set targets a filter, and it
         // must come first in the list because the rule refers to it by name.
         l.addCmd(new CLumoFWCmdCreateAddrSet(nullptr, "r.src12", FW_ADDRSET_IP, blocks));
         marrow_port_ filter = FilterByName("nic-1.2");
         l.addCmd(RuleSet("r",
                          {[](CLumoFWRuleBuilder& b) {
                            b.setId(12);
                            b.setType(true);
                            b.setProtocol(17, false);
                            b.setSource("r.src12");
                            b.setDest("dns");
                            b.setAction(FW_ACTION_DROP, "");
                          }},
                          filter));
       }},
      {"create ruleset nat { rule 2 out protocol any from any to any snat ip 1.2.3.4;\n"
       "  rule 3 in protocol tcp from any to any port 80 dnat ip 10.1.1.1 port 8080; };",
       [](CLumoFWCmdList& l) {
         l.addCmd(RuleSet("nat", {[](CLumoFWRuleBuilder& b) {
                                    b.setId(2);
                                    b.setDirection(FW_DIR_OUT);
                                    AnyProtocol(b);
                                    // A translation takes the place of pass or drop as the rule's
                                    // action. The address inside it is the new source, not a match
                                    // condition, so the rule still matches from any to any.
                                    b.setAction(new CLumoFWRuleActionSNAT(new CLumoFWAddressIPv4(V4("1.2.3.4"), false)));
                                  },
                                  [](CLumoFWRuleBuilder& b) {
                                    b.setId(3);
                                    b.setDirection(FW_DIR_IN);
                                    b.setType(true);
                                    b.setProtocol(6, false);
                                    b.setDestPort(80, false);
                                    // The rule holds two separate ports: 80 is the destination
                                    // port it matches, and 8080 is the one the traffic is
                                    // translated to.
                                    b.setAction(new CLumoFWRuleActionDNAT(
                                        new CLumoFWAddressIPv4(V4("10.1.1.1"), false), 0, 8080, 0));
                                  }}));
       }},
      {"destroy ruleset old; set root ruleset main; set root ruleset a and b of filter f;\n"
       "describe root ruleset; clear jumpto of ruleset a; set jumpto of ruleset a as b; clear rule of ruleset a;\n"
       "destroy all ruleset; clear root ruleset; describe jumpto of ruleset a; create ruleset empty;",
       [port](CLumoFWCmdList& l) mutable {
         marrow_port_ filter = FilterByName("f");
         l.addCmd(new CLumoFWCmdDestroyRuleSet(&port, Id("old")));
         // With a single name given, the layer-2 root is that name with _L2 added, so main brings
         // main_L2 along. The suffix shortens what a root name may hold: the error cases below
         // refuse 61 characters, since with the three of the suffix they make 64, a length also
         // refused for a plain rule set name. When both names are given, as in the next command,
         // they are taken as written.
         l.addCmd(new CLumoFWCmdSetRootRuleSet(&port, Id("main"), Id("main_L2")));
         l.addCmd(new CLumoFWCmdSetRootRuleSet(&filter, Id("a"), Id("b")));
         l.addCmd(new CLumoFWCmdGetRootRuleSet(&port));
         l.addCmd(new CLumoFWCmdClearRuleSetJump(&port, Id("a")));
         l.addCmd(new CLumoFWCmdSetRuleSetJump(&port, Id("a"), Id("b")));
         l.addCmd(new CLumoFWCmdClearRuleSet(&port, Id("a")));
         l.addCmd(new CLumoFWCmdDestroyAllRuleSet(&port));
         l.addCmd(new CLumoFWCmdClearRootRuleSet(&port));
         l.addCmd(new CLumoFWCmdGetRuleSetJump(&port, Id("a")));
         // Without braces there is no rule list at all, so the constructor without one is used.
         l.addCmd(new CLumoFWCmdCreateRuleSet(&port, Id("empty"), FWRuleSetID_t{}));
       }},
      // Braces cover a range by its blocks; a lone range stays one address.
      {"create addrset web with { 10.0.0.1-10.0.0.6, 2001:db8::1, 10.1.0.0/16, }; create addrset macs 00:11:22:33:44:55;\n"
       "create addrset one of filter f 10.0.0.1-10.0.0.6; create addrset e { }; create addrset n;\n"
       "delete all from addrset web; destroy addrset web; destroy all addrset; describe size of addrset web;\n"
       "describe info of addrset web; describe stat of addrset; describe address of addrset web from 5;\n"
       "describe address of addrset web; describe count of addrset; describe list of addrset from 2;",
       [port](CLumoFWCmdList& l) mutable {
         marrow_port_ filter = FilterByName("f");
         in6_addr v6;
         inet_pton(AF_INET6, "2001:db8::1", &v6);
         auto* web = new CLumoFWAddressList(false);
         web->addAddress(new CLumoFWAddressIPv4(V4("10.0.0.1"), false));
         web->addAddress(new CLumoFWAddressIPv4CIDR(V4("10.0.0.2"), 31, false));
         web->addAddress(new CLumoFWAddressIPv4CIDR(V4("10.0.0.4"), 31, false));
         web->addAddress(new CLumoFWAddressIPv4(V4("10.0.0.6"), false));
         web->addAddress(new CLumoFWAddressIPv6(v6, false));
         web->addAddress(new CLumoFWAddressIPv4CIDR(V4("10.1.0.0"), 16, false));
         l.addCmd(new CLumoFWCmdCreateAddrSet(&port, "web", FW_ADDRSET_IP, web));
         auto* macs = new CLumoFWAddressList(false);
         macs->addAddress(new CLumoFWAddressEther(fw_ether_{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, false));
         // The type of the set follows from its elements: a MAC address makes it a MAC set, while
         // IPv4 and IPv6 addresses may be mixed in an IP set like web above.
         l.addCmd(new CLumoFWCmdCreateAddrSet(&port, "macs", FW_ADDRSET_MAC, macs));
         auto* one = new CLumoFWAddressList(false);
         one->addAddress(new CLumoFWAddressIPv4Range(V4("10.0.0.1"), V4("10.0.0.6"), false));
         l.addCmd(new CLumoFWCmdCreateAddrSet(&filter, "one", FW_ADDRSET_IP, one));
         // Empty braces and no braces are different commands: e gets an empty address list, n gets
         // none. With no element to tell the type, both become IP sets.
         l.addCmd(new CLumoFWCmdCreateAddrSet(&port, "e", FW_ADDRSET_IP, new CLumoFWAddressList(false)));
         l.addCmd(new CLumoFWCmdCreateAddrSet(&port, "n", FW_ADDRSET_IP));
         FWAddrSetID_t id{};
         strcpy(id.name, "web");
         l.addCmd(new CLumoFWCmdClearAddrSet(&port, id));
         l.addCmd(new CLumoFWCmdDestroyAddrSet(&port, id));
         l.addCmd(new CLumoFWCmdDestroyAllAddrSet(&port));
         l.addCmd(new CLumoFWCmdGetAddrSetTypeAndSize(&port, id));
         l.addCmd(new CLumoFWCmdGetAddrSetInfo(&port, id));
         l.addCmd(new CLumoFWCmdGetAddrSetStatList(&port, 0, 20000, 0));
         // The number after from becomes the last argument, and leaving it out means 0. The 50000
         // is fixed by the language and cannot be written in the text.
         l.addCmd(new CLumoFWCmdGetAddressOfAddrSet(&port, id, 50000, 5));
         l.addCmd(new CLumoFWCmdGetAddressOfAddrSet(&port, id, 50000, 0));
         l.addCmd(new CLumoFWCmdGetAddrSetCount(&port, 0));
         l.addCmd(new CLumoFWCmdGetAddrSetList(&port, 0, 20000, 2));
       }},
      // An attribute set without values; an unknown key name does not refuse it.
      {"create 'APP_ID' attrset apps; create 'NO_SUCH_KEY' attrset other of filter f;",
       [port](CLumoFWCmdList& l) mutable {
         marrow_port_ filter = FilterByName("f");
         // The key named in the text does not enter the command. APP_ID and NO_SUCH_KEY both give
         // a plain attribute set that differs just in name and port, which is why the unknown key
         // goes unnoticed.
         l.addCmd(new CLumoFWCmdCreateAddrSet(&port, "apps", FW_ADDRSET_ATTR));
         l.addCmd(new CLumoFWCmdCreateAddrSet(&filter, "other", FW_ADDRSET_ATTR));
       }},
      // Groups of one kind each; a key may come back in a later group.
      {"create attrprofile p with { ['HTTP_METHOD': 'GET', 'PUT'], ['APP_ID': 4294967295],\n"
       "  ['PROCESS_HASH': 0x1fU, 32u], ['FQDN': 'a.example' uuid '12345678-9abc-def0-1234-56789abcdef0',\n"
       "  uuid '00000000-0000-0000-0000-000000000001'], ['HTTP_METHOD': 'HEAD'] };\n"
       "delete attrprofile p of filter f;",
       [port](CLumoFWCmdList& l) mutable {
         marrow_port_ filter = FilterByName("f");
         auto* profile = new CLumoFWCmdCreateContainer(&port, "p", kContainerAttrProfile);
         // The groups are flattened into one list in text order, and their borders are not kept,
         // so the second HTTP_METHOD group simply adds a last element. How a number is written
         // decides its type: 4294967295 without a suffix is read as a signed 32-bit value and
         // becomes -1, while 0x1fU and 32u stay unsigned as 31 and 32.
         for (auto* a : {new CLumoFWL7Attribute(FW_ATTR_HTTP_METHOD, std::string("GET"), 0),
                         new CLumoFWL7Attribute(FW_ATTR_HTTP_METHOD, std::string("PUT"), 0),
                         new CLumoFWL7Attribute(FW_ATTR_APP_ID, -1L, 0),
                         new CLumoFWL7Attribute(FW_ATTR_PROCESS_HASH, 0x1fUL, 0),
                         new CLumoFWL7Attribute(FW_ATTR_PROCESS_HASH, 0x20UL, 0),
                         new CLumoFWL7Attribute(FW_ATTR_FQDN, kNamedUuid, "a.example", 0),
                         new CLumoFWL7Attribute(FW_ATTR_FQDN, kLastByteUuid, "", 0),
                         new CLumoFWL7Attribute(FW_ATTR_HTTP_METHOD, std::string("HEAD"), 0)})
           profile->addElement(a);
         l.addCmd(profile);
         FWAddrSetID_t id{};
         strcpy(id.name, "p");
         // Deleting a profile uses the same command as destroying an address set. The profile's
         // name therefore goes into an address-set id and falls under that id's length limit.
         l.addCmd(new CLumoFWCmdDestroyAddrSet(&filter, id));
       }},
      // A domain maps to its addresses in list order, each with the number 100.
      {"add domain2ip 'a.example' uuid '12345678-9abc-def0-1234-56789abcdef0' with { { 10.0.0.1, 2001:db8::1, } };\n"
       "add domain2ip of filter f uuid '00000000-0000-0000-0000-000000000001' with { 10.0.0.3 };",
       [port](CLumoFWCmdList& l) mutable {
         marrow_port_ filter = FilterByName("f");
         in6_addr v6;
         inet_pton(AF_INET6, "2001:db8::1", &v6);
         // The domain is itself an FQDN attribute, built the same way as in a profile. The
         // addresses may be wrapped in a second pair of braces or stand in one pair, as in the
         // statement after this, and a trailing comma adds nothing.
         auto* first = new CLumoFWCmdAddDomain2IPMapping(&port, CLumoFWL7Attribute(FW_ATTR_FQDN, kNamedUuid, "a.example", 0));
         first->addAddress(std::make_unique<CLumoFWAddressIPv4>(V4("10.0.0.1"), false), 100);
         first->addAddress(std::make_unique<CLumoFWAddressIPv6>(v6, false), 100);
         l.addCmd(first);
         auto* second = new CLumoFWCmdAddDomain2IPMapping(&filter, CLumoFWL7Attribute(FW_ATTR_FQDN, kLastByteUuid, "", 0));
         second->addAddress(std::make_unique<CLumoFWAddressIPv4>(V4("10.0.0.3"), false), 100);
         l.addCmd(second);
       }},
      // The user's SID, hashed, and the SIDs mapped to it in text order.
      {"set uid2sidmap of filter f 'S-1-5-21-1-2-1001' { 'S-1-5-32-544', 'S-1-5-21-1-2-513' };",
       [](CLumoFWCmdList& l) {
         marrow_port_ filter = FilterByName("f");
         // The structs must start zeroed: the user's hash below runs over the whole struct,
         // including any bytes the conversion leaves alone, so stray contents would change it.
         fwattr_sid user{}, first{}, second{};
         // A failed assertion here leaves only this function, not the test. The list is then one
         // command short, and the size check in the loop below reports it.
         ASSERT_TRUE(sid_str2bin("S-1-5-21-1-2-1001", &user));
         ASSERT_TRUE(sid_str2bin("S-1-5-32-544", &first));
         ASSERT_TRUE(sid_str2bin("S-1-5-21-1-2-513", &second));
         auto* cmd = new CLumoFWCmdSetUid2SidMapping(&filter, FW_UID2SID_ADD, user, jhash32(&user, sizeof user, 0));
         cmd->addSid(&first, 1);
         cmd->addSid(&second, 1);
         l.addCmd(cmd);
       }},
      // A connection named by its ends wins over a state id given with it.
      {"set connattr 10.0.0.1 1234 10.0.0.2 80 'tcp' 'dir_out' 77 with { ['HTTP_METHOD': 'GET'] };\n"
       "set connattr of filter f 5 with { ['APP_ID': 0], ['HTTP_METHOD': 'PUT'] };\n"
       "set connattr 2001:db8::1 1 2001:db8::2 2 'udp' 'sideways' with { ['HTTP_METHOD': 'GET'] };",
       [port](CLumoFWCmdList& l) mutable {
         marrow_port_ filter = FilterByName("f");
         FWConnection_ v4{};
         in_addr a = V4("10.0.0.1"), b = V4("10.0.0.2");
         // An IPv4 address fills the first 4 bytes of the address field and the rest stays zero.
         // Ports go in network byte order here, unlike in the connection lists further down, which
         // keep them in host order.
         memcpy(v4.src, &a, 4);
         memcpy(v4.dst, &b, 4);
         v4.srcPort = htons(1234);
         v4.dstPort = htons(80);
         v4.protocol = 6;
         // The direction sits in the flag bits above FW_CONN_DIR_SHIFT, and dir_out is 2. The
         // state id 77 from the text appears nowhere in this command.
         v4.flags = 2 << FW_CONN_DIR_SHIFT;
         auto* byEnds = new CLumoFWCmdSetConnAttr(&port, v4, 0);
         byEnds->addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_HTTP_METHOD, std::string("GET"), 0));
         l.addCmd(byEnds);
         // A lone number is a state id and is sent as a 64-bit value in network byte order. The
         // attributes follow in the order of their groups.
         auto* byState = new CLumoFWCmdSetConnAttr(&filter, htonll(5), 0);
         byState->addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_APP_ID, 0L, 0));
         byState->addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_HTTP_METHOD, std::string("PUT"), 0));
         l.addCmd(byState);
         FWConnection_ v6{};
         inet_pton(AF_INET6, "2001:db8::1", v6.src);
         inet_pton(AF_INET6, "2001:db8::2", v6.dst);
         v6.srcPort = htons(1);
         v6.dstPort = htons(2);
         v6.protocol = 17;
         // The unknown direction word sideways is not refused. It leaves the direction bits zero,
         // so the IPv6 flag is all that is set.
         v6.flags = FW_CONN_FLAG_IPV6;
         auto* v6Cmd = new CLumoFWCmdSetConnAttr(&port, v6, 0);
         v6Cmd->addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_HTTP_METHOD, std::string("GET"), 0));
         l.addCmd(v6Cmd);
       }},
      {"describe rule count of ruleset a; describe dnat rule count of ruleset a; describe info of ruleset a;\n"
       "describe rule of ruleset a; describe snat rule of ruleset a from 4294967295;\n"
       "describe rule of ruleset a with { 3, 1, 2, 3, }; describe stat of ruleset a from 7;\n"
       "describe dnat stat of ruleset a with 9; describe count of ruleset; describe list of ruleset from 3;",
       [port](CLumoFWCmdList& l) mutable {
         // Builds the id list of a query. The list for { 3, 1, 2, 3, } is expected as 1, 2, 3: ids
         // are sorted and a repeated one is dropped, so the order in the text does not matter.
         auto ids = [](std::initializer_list<unsigned> values) {
           auto* list = new CLumoFWIDList();
           for (unsigned v : values) list->addID(v);
           return list;
         };
         l.addCmd(new CLumoFWCmdGetRuleCountOfRuleSet(&port, Id("a"), 0));
         // The last argument selects the kind of rule: 0 for plain rules, 1 for snat and 2 for
         // dnat, here and in the rule and stat queries below.
         l.addCmd(new CLumoFWCmdGetRuleCountOfRuleSet(&port, Id("a"), 2));
         l.addCmd(new CLumoFWCmdGetRuleSetInfo(&port, Id("a")));
         l.addCmd(new CLumoFWCmdGetRuleOfRuleSet(&port, Id("a"), 10000, 0u, 0));
         // 4294967295 is the largest start position that fits 32 bits and is passed through
         // unchanged. One more, 4294967296, is refused in the error cases.
         l.addCmd(new CLumoFWCmdGetRuleOfRuleSet(&port, Id("a"), 10000, 4294967295u, 1));
         l.addCmd(new CLumoFWCmdGetRuleOfRuleSet(&port, Id("a"), ids({1, 2, 3}), 0));
         l.addCmd(new CLumoFWCmdGetStatOfRuleSet(&port, Id("a"), 10000, 7u, 0));
         l.addCmd(new CLumoFWCmdGetStatOfRuleSet(&port, Id("a"), ids({9}), 2));
         l.addCmd(new CLumoFWCmdGetRuleSetCount(&port));
         l.addCmd(new CLumoFWCmdGetRuleSetList(&port, 10000, 3));
       }},
      {"create spoofguard with ip { 10.0.0.1, 10.0.0.2 } and mac 00:11:22:33:44:55 of filter f;\n"
       "create spoofguard with addrset s and mac 00:11:22:33:44:55; delete spoofguard;\n"
       "delete spoofguard with mac 00:11:22:33:44:55; describe stat of spoofguard; describe stat of kif;\n"
       "clear stat of kif; describe config of lb of filter f; describe stat of lb;\n"
       "set timeout dfw.tcp.established to 3600;\n"
       "set timeout to '1 2,3:4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23'; describe timeout DFW.TCP.CLOSED;\n"
       "describe timeout; enable shared addrset; disable shared addrset; describe shared addrset;\n"
       "config default agent myagent and filter f1; describe spoofguard;",
       [port](CLumoFWCmdList& l) mutable {
         marrow_port_ filter = FilterByName("f");
         const fw_ether_ mac{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
         auto* bound = new CLumoFWAddressList(false);
         bound->addAddress(new CLumoFWAddressIPv4(V4("10.0.0.1"), false));
         bound->addAddress(new CLumoFWAddressIPv4(V4("10.0.0.2"), false));
         l.addCmd(new CLumoFWCmdCreateSpoofGuard(&filter, bound, new CLumoFWAddressEther(mac, false)));
         l.addCmd(new CLumoFWCmdCreateSpoofGuard(&port, new CLumoFWAddrSetID("s", false),
                                                 new CLumoFWAddressEther(mac, false)));
         // Without a MAC address the command gets a null pointer in its place, which sets it apart
         // from the next one, which names the address.
         l.addCmd(new CLumoFWCmdDeleteSpoofGuard(&port, nullptr));
         l.addCmd(new CLumoFWCmdDeleteSpoofGuard(&port, new CLumoFWAddressEther(mac, false)));
         l.addCmd(new CLumoFWCmdGetSpoofGuardStat(&port));
         l.addCmd(new CLumoFWCmdGetKifStat(&port));
         l.addCmd(new CLumoFWCmdClearKifStat(&port));
         l.addCmd(new CLumoFWCmdGetLBConfig(&filter));
         l.addCmd(new CLumoFWCmdGetLBStat(&port));
         l.addCmd(new CLumoFWCmdSetTimeout(&port, "dfw.tcp.established", 3600));
         // The text lists 1 to 23 and slot i expects i + 1, so any shift by one slot shows.
         // Blanks, the comma and the colon all separate numbers there. Each value also needs its
         // valid mark, as the packed message carries both.
         FWInstTimeout_ all{};
         for (unsigned i = 0; i < FW_TIMEOUT_COUNT; ++i) {
           all.value[i] = i + 1;
           all.valid[i] = 1;
         }
         l.addCmd(new CLumoFWCmdSetTimeout(&port, &all));
         // The timeout's name is matched whatever its case: DFW.TCP.CLOSED gives the same id 5 as
         // the lower-case name would.
         l.addCmd(new CLumoFWCmdGetTimeout(&port, 5u));
         // Asking without a name marks each slot valid and leaves the values zero, which requests
         // the whole table.
         FWInstTimeout_ every{};
         memset(every.valid, 1, sizeof every.valid);
         l.addCmd(new CLumoFWCmdGetTimeout(&port, &every));
         l.addCmd(new CLumoFWCmdConfigSharedAddrSet(&port, true));
         l.addCmd(new CLumoFWCmdConfigSharedAddrSet(&port, false));
         l.addCmd(new CLumoFWCmdGetSharedAddrSet(&port));
         // The config default statement adds no command of its own. It changes the port that later
         // commands start from, so here only the describe spoofguard after it carries the new
         // agent and filter; the commands before it keep the usual one.
         marrow_port_ agent = FilterByName("f1");
         strcpy(agent.agent, "myagent");
         l.addCmd(new CLumoFWCmdCheckSpoofGuard(&agent));
       }},
      // Any stands for every address of its end's family.
      {"describe connection count; set connection; set all connection; clear all connection;\n"
       "set connection with { from 10.0.0.1:80 to any:443, from any port 10 to 2001:db8::1 port 20 };\n"
       "set connection with from 1.2.3.4 port 1 to 5.6.7.8 port 2;\n"
       "describe connection stat; describe connection stat from -1;",
       [port](CLumoFWCmdList& l) mutable {
         // Builds the record expected for one connection. A colon in either address makes both
         // ends IPv6, so an any opposite 2001:db8::1 fills 16 bytes with 0xFF, while opposite an
         // IPv4 address it fills 4. Ports stay in host byte order.
         auto record = [](const char* src, uint16_t srcPort, const char* dst, uint16_t dstPort) {
           auto* r = new FWConnection_{};
           int family = strchr(src, ':') || strchr(dst, ':') ? AF_INET6 : AF_INET;
           if (family == AF_INET6) r->flags = 1;
           // The array members decay to pointers inside the pairs, so out points into the record
           // itself and the writes are not lost with the temporary pair.
           for (auto [text, out] : {std::pair{src, r->src}, std::pair{dst, r->dst}}) {
             if (strcmp(text, "any") == 0)
               memset(out, 0xFF, family == AF_INET6 ? 16 : 4);
             else
               inet_pton(family, text, out);
           }
           r->srcPort = srcPort;
           r->dstPort = dstPort;
           return r;
         };
         FWConnFilter_ none{};
         l.addCmd(new CLumoFWCmdGetConnectionCount(&port, nullptr));
         // Without a list, set connection becomes the command that works by filter and gets a
         // filter of zeroes. With a list, in braces or as a single connection, it becomes the one
         // that takes records.
         l.addCmd(new CLumoFWCmdSetConnectionByFilter(&port, &none));
         l.addCmd(new CLumoFWCmdSetAllConnection(&port));
         l.addCmd(new CLumoFWCmdClearAllConnection(&port));
         auto* two = new CLumoFWConnectionList();
         two->addConnection(record("10.0.0.1", 80, "any", 443));
         two->addConnection(record("any", 10, "2001:db8::1", 20));
         l.addCmd(new CLumoFWCmdSetConnectionByList(&port, two));
         auto* one = new CLumoFWConnectionList();
         one->addConnection(record("1.2.3.4", 1, "5.6.7.8", 2));
         l.addCmd(new CLumoFWCmdSetConnectionByList(&port, one));
         l.addCmd(new CLumoFWCmdGetConnectionStat(&port, nullptr, 50000, 0));
         // A start of -1 is accepted here and becomes the largest unsigned long. The address set
         // and rule set queries refuse the same -1 as an overflow.
         l.addCmd(new CLumoFWCmdGetConnectionStat(&port, nullptr, 50000, ~0ul));
       }},
      // The export version keeps its low 32 bits.
      {"describe exportver; set exportver 4294967297 of filter f; set exportver -1; enable TCP strict;\n"
       "disable tcp strict of filter f; describe tcp strict; debug dp 15; debug CP 0; debug Pf 3 of filter f;\n"
       "describe config of lb; describe stat of lb of filter f;",
       [port](CLumoFWCmdList& l) mutable {
         marrow_port_ filter = FilterByName("f");
         l.addCmd(new CLumoFWCmdGetValtryExportver(&port));
         // 4294967297 is 2^32 + 1, so 1 is left. In the same way -1 becomes 4294967295, the value
         // with all 32 bits set.
         l.addCmd(new CLumoFWCmdSetValtryExportver(&filter, 1u));
         l.addCmd(new CLumoFWCmdSetValtryExportver(&port, 4294967295u));
         l.addCmd(new CLumoFWCmdConfigTCPStrict(&port, true));
         l.addCmd(new CLumoFWCmdConfigTCPStrict(&filter, false));
         l.addCmd(new CLumoFWCmdGetTCPStrict(&port));
         // The component's name is matched whatever its case. Both dp and pf select component 1,
         // and cp selects 2. Level 15 is the highest the language takes, as the error cases refuse
         // 16.
         l.addCmd(new CLumoFWCmdEnableVerbose(&port, 1, 15));
         l.addCmd(new CLumoFWCmdEnableVerbose(&port, 2, 0));
         l.addCmd(new CLumoFWCmdEnableVerbose(&filter, 1, 3));
         l.addCmd(new CLumoFWCmdGetLBConfig(&port));
         l.addCmd(new CLumoFWCmdGetLBStat(&filter));
       }},
      // A vNIC or switch port keeps the default agent; its UUID is respaced.
      {"destroy ruleset a of vnic 12345678-1234-1234-1234-123456789ABC.3;\n"
       "destroy ruleset a to marrowport 12345678-1234-1234-1234-123456789abc:7;\n"
       "destroy ruleset a of vnic '12 34 56 78 12 34 12 34-12 34 12 34 56 78 9a bc:5';",
       [](CLumoFWCmdList& l) {
         // Expected port for a vNIC or switch port. Whatever form the text uses, the UUID ends up
         // as lower-case byte pairs with blanks between them and one hyphen after the eighth byte,
         // so 12345678-1234-... becomes 12 34 56 78 12 34 and so on. The number after the dot or
         // colon becomes the index, and the upper-case ABC in the first text comes out as abc.
         auto uuidPort = [](uint32_t kind, uint32_t index) {
           marrow_port_ p = DefaultPort();
           strcpy(p.identifier, "12 34 56 78 12 34 12 34-12 34 12 34 56 78 9a bc");
           marrow_port_set(&p, kind, index);
           return p;
         };
         marrow_port_ vnic = uuidPort(MARROW_PORT_VNIC, 3), sw = uuidPort(MARROW_PORT_SWITCH_PORT, 7),
                      text = uuidPort(MARROW_PORT_VNIC, 5);
         l.addCmd(new CLumoFWCmdDestroyRuleSet(&vnic, Id("a")));
         l.addCmd(new CLumoFWCmdDestroyRuleSet(&sw, Id("a")));
         l.addCmd(new CLumoFWCmdDestroyRuleSet(&text, Id("a")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    Loaded got = Load(c.text);
    ASSERT_EQ(got.status, FW_STATUS_OK) << (g_log.empty() ? "" : g_log.back());
    // An empty text or one of comments still has to yield a list, just one without commands. A
    // null list is kept for failed loads.
    ASSERT_NE(got.list, nullptr);
    CLumoFWCmdList want;
    c.expected(want);
    // The number of commands is checked on its own because Packed joins the messages into one run
    // of bytes and does not show where one command ends.
    ASSERT_EQ(got.list->size(), want.size());
    EXPECT_EQ(Packed(*got.list), Packed(want));
  }
}

// What a failed load reported: the error line's bracket and text, the
// loader's line for what the parse passed on, or nothing.
std::string Reported() {
  // Returns what the first matching line says. For "... [<cmd>:3] unknown protocol (foo)" plus a
  // line end it finds the closing bracket, goes back to the opening one and drops the final
  // character, the line end. Other lines are cut from the word error on, giving for example "error
  // 16: invalid port range".
  for (const std::string& line : g_log) {
    size_t at = line.find("] ");
    if (line.find("[<cmd>:") != std::string::npos && at != std::string::npos) {
      size_t open = line.rfind('[', at);
      // Just one trailing character is dropped. A message that ends in a line break of its own
      // keeps that one, which is why the case for a bad SID expects a line break at the end of its
      // text.
      return line.substr(open, line.size() - open - 1);
    }
    if (line.find(" error ") != std::string::npos) return line.substr(line.find(" error ") + 1, line.size() - line.find(" error ") - 2);
  }
  return "";
}

TEST(FwConfigLanguage, FirstErrorEndsTheLoadWithItsLineAndText) {
  // Both lengths are ones the language refuses, for names and for any unquoted word. The message
  // about the 256-character word is itself cut to 255 characters, so the case cuts its expected
  // text the same way.
  const std::string longName(64, 'n'), longIdentifier(256, 'i');
  in6_addr low, high;
  inet_pton(AF_INET6, "2001:db8::1", &low);
  inet_pton(AF_INET6, "2001:db9::1", &high);
  // The range is printed by the model's own class, so the expected message follows its way of
  // writing a range. Inside braces a range must be broken into blocks, and this one, from
  // 2001:db8::1 to 2001:db9::1, cannot be.
  const std::string v6RangeFailure =
      "failed to replace ip range " + CLumoFWAddressIPv6Range(low, high, false).toString() + " to cidr list";
  struct Case {
    std::string text;
    // Zero is not a status to expect here: it means that any failure will do.
    FWStatus_t status;
    // Empty means that the reported text is not compared, for cases where the status is the whole
    // statement.
    std::string reported;
  } cases[] = {
      {"describe root ruleset", 16, "[<cmd>:1] syntax error, unexpected $end, expecting ;"},
      {";", 16, "[<cmd>:1] syntax error, unexpected ;, expecting $end"},
      {"create ruleset ;", 16, "[<cmd>:1] syntax error, unexpected ;, expecting double-quoted string"},
      {"destroy ruleset x ,", 16, "[<cmd>:1] syntax error, unexpected \",\", expecting ;"},
      {"destroy ruleset a;\n\ncreate ruleset b { rule 1 in protocol foo from any to any drop; };", 52,
       "[<cmd>:3] unknown protocol (foo)"},
      // A literal that does not convert ends the input, complete commands or not.
      {"destroy ruleset a;\n9223372036854775808", 16, "[<cmd>:2] decimal integer overflows - 9223372036854775808"},
      {"destroy ruleset a; create ruleset b { rule 1 in protocol any from 10.0.0.1-300 to any drop; };", 33,
       "[<cmd>:1] invalid ip address - 10.0.0.300"},
      {"destroy ruleset " + longIdentifier + ";", 31,
       "[<cmd>:1] " + ("identifier is too long - " + longIdentifier).substr(0, 255)},
      {"destroy ruleset " + longName + ";", 32, "[<cmd>:1] ruleset name (" + longName + ") is too long"},
      {"set root ruleset " + std::string(61, 'r') + ";", 32,
       "[<cmd>:1] root ruleset name (" + std::string(61, 'r') + ") is too long"},
      {"set root ruleset '' and '';", 3, "[<cmd>:1] root ruleset name is empty"},
      {"create ruleset x { rule 4294967296 in protocol any from any to any drop; };", 17,
       "[<cmd>:1] rule id value overflows"},
      {"create ruleset x { rule -1 in protocol any from any to any drop; };", 17, "[<cmd>:1] rule id value overflows"},
      {"create ruleset x { rule 1 in protocol 256 from any to any drop; };", 17,
       "[<cmd>:1] ip protocol value overflows"},
      {"create ruleset x { rule 1 in protocol tcp from any to any port 65536 drop; };", 38,
       "[<cmd>:1] TCP/UDP port number (65536) is invalid"},
      {"create ruleset x { rule 1 in protocol tcp from any to any port -1 drop; };", 38,
       "[<cmd>:1] TCP/UDP port number (-1) is invalid"},
      {"create ruleset x { rule 1 in protocol tcp from any to any port 80-80 drop; };", 16,
       "error 16: invalid port range"},
      {"create ruleset x { rule 1 in protocol tcp with { flag SYN, flag ACK } from any to any drop; };", 43,
       "error 43: duplicate definition of protocol spec of tcp flags"},
      {"create ruleset x { rule 1 in protocol tcp dscp 'zz' from any to any drop; };", 60,
       "error 60: bad dscp markings"},
      {"create ruleset x { rule 1 in protocol tcp dscp '40' from any to any drop; };", 60,
       "[<cmd>:1] bad dscp markings"},
      {"create ruleset x { rule 1 in protocol any from 10.0.0.5-10.0.0.5 to any drop; };", 33,
       "[<cmd>:1] invalid IPv4 range: 10.0.0.5 - 10.0.0.5"},
      {"create ruleset x { rule 1 in inet6 protocol any from 10.0.0.1 to any drop; };", 57, ""},
      {"create ruleset x { rule 1 in protocol icmp from any port 80 to any drop; };", 0, ""},
      {"create ruleset x { rule 1 in protocol tcp from any to any encrypt keypolicy 'nope'; };", 3,
       "[<cmd>:1] bad uuid (nope)"},
      {"create ruleset x { rule 1 in protocol tcp from any to any dnat ip 10.0.0.1 port 65536; };", 38,
       "[<cmd>:1] TCP/UDP port number (65536) is invalid"},
      {"create ruleset x { rule 1 in protocol tcp from any to any dnat addrset p port 90-80 poolopt random; };", 7,
       "error 7: reversed port range"},
      {"create ruleset x { rule 1 in protocol tcp from any to any jumpto " + longName + "; };", 32,
       "[<cmd>:1] id is too long: " + longName},
      {"destroy ruleset x of filter " + longName + ";", 62, "[<cmd>:1] filter name is too long (" + longName + ")"},
      {"destroy ruleset x of vif '12345678-1234-1234-1234-12345678ABC';", 63,
       "[<cmd>:1] invalid vif uuid (12345678-1234-1234-1234-12345678ABC)"},
      {"destroy ruleset x of vnic nic;", 47, "[<cmd>:1] invalid vnic uuid (nic)"},
      {"destroy ruleset x of marrowswitch s port 16777216;", 17, "[<cmd>:1] switch port number overflows"},
      {"create addrset " + std::string(38, 'a') + " { 10.0.0.1 };", 32,
       "[<cmd>:1] addrset name (" + std::string(38, 'a') + ") is too long"},
      {"describe address of addrset a from 4294967296;", 17, "[<cmd>:1] addrset index value overflows"},
      {"describe list of addrset from -1;", 17, "[<cmd>:1] addrset list index value overflows"},
      {"describe rule of ruleset a from 4294967296;", 17, "[<cmd>:1] rule position value overflows"},
      {"describe stat of ruleset " + longName + " from -1;", 32, "[<cmd>:1] ruleset name (" + longName + ") is too long"},
      {"describe rule of ruleset " + longName + " with { 1, 2 };", 32,
       "[<cmd>:1] ruleset name (" + longName + ") is too long"},
      {"describe list of ruleset from 4294967296;", 17, "[<cmd>:1] rule index value overflows"},
      {"describe rule of ruleset a with { 1, -1 };", 17, "[<cmd>:1] rule id value overflows"},
      {"set timeout foo to 1;", 58, "[<cmd>:1] unrecognized timeout id 24"},
      {"set connection with from any port 10 to 1.2.3.4 port 70000;", 38,
       "[<cmd>:1] TCP/UDP port number (70000) is invalid"},
      {"set connection with from 1.2.3.4:70000 to any:1;", 38, "[<cmd>:1] port number (70000) is invalid"},
      {"set connection with from 999.1.1.1:80 to any:1;", 33, "[<cmd>:1] invalid ip address - 999.1.1.1"},
      {"set connection with from 1.2.3.4:1 to any:65536;", 38, "[<cmd>:1] port number (65536) is invalid"},
      {"set connection with from 1.2.3.4 port 1 to ::1 port 2;", 33,
       "[<cmd>:1] connection ends of different address families"},
      {"set timeout dfw.tcp.closed to 4294967296;", 17, "[<cmd>:1] invalid timeout value"},
      {"set timeout to '1 2 3';", 16, "[<cmd>:1] invalid timeouts"},
      {"create spoofguard with addrset " + std::string(38, 's') + " and mac 00:11:22:33:44:55;", 32,
       "[<cmd>:1] id is too long: " + std::string(38, 's')},
      {"create addrset a { 10.0.0.1, 2001:db8::1-2001:db9::1 };", 16, "[<cmd>:1] " + v6RangeFailure},
      // No key takes address values, so a value list is refused whatever its key.
      {"create 'APP_ID' attrset apps with 'APP_HTTP';", 16, "[<cmd>:1] parsing error"},
      {"create 'HTTP_PATH' attrset p with { '/a', '/b', };", 16, "[<cmd>:1] parsing error"},
      {"create 'NO_SUCH_KEY' attrset p with '1';", 16, "[<cmd>:1] parsing error"},
      {"create attrprofile p with { ['NO_SUCH_KEY': 'x'] };", 16, "[<cmd>:1] invalid key NO_SUCH_KEY"},
      {"create attrprofile p with { ['HTTP_METHOD': 'GET'], ['HTTP_METHOD': 8] };", 16,
       "[<cmd>:1] invalid attribute value HTTP_METHOD : 8"},
      {"create attrprofile p with { ['HTTP_METHOD': 'GET', 8] };", 16,
       "[<cmd>:1] syntax error, unexpected decimal, expecting double-quoted string"},
      {"create attrprofile p with { ['FQDN': 'a' uuid '1234'] };", 16, "[<cmd>:1] invalid uuid value 1234"},
      {"create attrprofile " + std::string(38, 'p') + " with { ['HTTP_METHOD': 'GET'] };", 69, ""},
      {"add domain2ip 'a' uuid 'not-a-uuid' with { 10.0.0.1 };", 16, "[<cmd>:1] invalid uuid value not-a-uuid"},
      {"set uid2sidmap 'nobody' { 'S-1-5-32-544' };", 16, "[<cmd>:1] invalid uid"},
      {"set uid2sidmap 'S-1-5-21-1-2-1001' { 'S-1-5-32-544', 'bad' };", 16, "[<cmd>:1] invalid sid : bad\n"},
      {"set connattr 0 with { ['APP_ID': 0] };", 16,
       "[<cmd>:1] connection attributes name neither a connection nor a state id"},
      {"set connattr 10.0.0.1 1 2001:db8::1 2 'tcp' 'dir_in' with { ['APP_ID': 0] };", 16, "[<cmd>:1] parsing error"},
      {"set connattr 10.0.0.1 1 10.0.0.2 2 'no-such-protocol' 'dir_in' with { ['APP_ID': 0] };", 16,
       "[<cmd>:1] parsing error"},
      {"enable udp strict;", 16, "[<cmd>:1] expecting keyword tcp"},
      {"describe 'tcpx' strict;", 16, "[<cmd>:1] expecting keyword tcp"},
      {"debug pf 16;", 17, "[<cmd>:1] debug level value overflows"},
      {"debug dp -1;", 17, "[<cmd>:1] debug level value overflows"},
      {"debug fastpath 1;", 16, "[<cmd>:1] unknown debug component fastpath"},
      {"debug 99 1;", 16, "[<cmd>:1] syntax error, unexpected decimal, expecting double-quoted string"},
      {"set exportver 'x';", 16, "[<cmd>:1] syntax error, unexpected double-quoted string, expecting decimal"},
      {"delete attrprofile " + std::string(38, 'p') + ";", 32,
       "[<cmd>:1] addrset name (" + std::string(38, 'p') + ") is too long"},
      {"create 'APP_ID' attrset " + std::string(38, 'a') + ";", 32,
       "[<cmd>:1] addrset name (" + std::string(38, 'a') + ") is too long"},
  };
  for (const auto& c : cases) {
    // Cuts the label, as some texts hold names hundreds of characters long.
    SCOPED_TRACE(c.text.substr(0, 120));
    LogCapture log;
    Loaded got = Load(c.text);
    if (c.status == 0) {
      EXPECT_NE(got.status, FW_STATUS_OK);  // refused by the rule itself, with the model's status
    } else {
      EXPECT_EQ(got.status, c.status);
    }
    // Holds for each case, also those with finished commands before the error: a failed load hands
    // out no partial list.
    EXPECT_EQ(got.list, nullptr);
    if (!c.reported.empty()) {
      EXPECT_EQ(Reported(), c.reported);
    }
  }
}

// A rule printed by the model reads back as the same rule.
// A rule's IPv4 address or prefix, valid or not, comes out as the address's
// own parse of the text makes it, or is refused with its status.
TEST(FwConfigLanguage, RuleAddressesConvertAsTheirOwnParse) {
  // The texts sit at the edges of the format: leading zeros, octets just above 255, prefixes 0, 32
  // and 33, and two-digit prefixes such as 00 and 08. The table does not say which are valid; the
  // address classes decide that below, so the two readings cannot drift apart unnoticed.
  const char* texts[] = {"0.0.0.0",    "255.255.255.255", "10.0.4.210",  "1.2.3.256",  "01.2.3.4",
                         "1.2.3.00",   "0.10.100.9",      "10.0.0.0/8",  "1.2.3.4/0",  "1.2.3.4/32",
                         "1.2.3.4/33", "01.2.3.4/8",      "1.2.3.999/8", "0.0.0.0/00", "1.2.3.4/08",
                         "1.02.3.4",   "199.0.99.250",    "1.2.300.4/8"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Parses the text with the address class directly. Exactly one of the two variables ends up
    // set: the address, or the status carried by the exception.
    std::unique_ptr<CLumoFWAddress> own;
    FWStatus_t refused = FW_STATUS_OK;
    try {
      if (strchr(text, '/'))
        own = std::make_unique<CLumoFWAddressIPv4CIDR>(text, false);
      else
        own = std::make_unique<CLumoFWAddressIPv4>(text, false);
    } catch (const CLumoFWException& e) {
      refused = e.retcode();
    }
    // The same text now goes through the language as a rule's source, where it must give the same
    // address or fail with the same status.
    Loaded got = Load(std::string("create ruleset web { rule 1 in protocol any from ") + text + " to any drop; };");
    if (refused != FW_STATUS_OK) {
      EXPECT_EQ(got.status, refused);
      EXPECT_EQ(got.list, nullptr);
      continue;
    }
    ASSERT_EQ(got.status, FW_STATUS_OK);
    CLumoFWCmdList expected;
    expected.addCmd(RuleSet("web", {[&own](CLumoFWRuleBuilder& b) {
                              b.setId(1);
                              b.setDirection(FW_DIR_IN);
                              AnyProtocol(b);
                              // Gives up ownership to the builder, which takes a raw pointer. That
                              // leaves own empty, so this fill can run just once per text, as
                              // RuleSet does.
                              b.setSource(own.release());
                              b.setAction(FW_ACTION_DROP, "");
                            }}));
    EXPECT_EQ(Packed(*got.list), Packed(expected));
  }
}

// Loads a rule, prints it through the model and loads the printed text. The two loads are compared
// by their packed bytes, not by text, so the printed form may spell a rule differently as long as
// it means the same.
TEST(FwConfigLanguage, PrintedRulesParseToTheSameBytes) {
  const char* rules[] = {
      ("rule 7 at 3 out inet protocol tcp with { stateless, flag { SYN, ACK } } from 10.0.0.0/8 "
       "port { 80, 443, 8000-8080 } to not ip 192.168.1.1 port 22 pass with { log, noflow } as ftp tag 'web';"),
      "rule 13 in ethertype 0x806 from 00:11:22:33:44:55 to any reject;",
      "rule 2 out protocol any from any to any snat ip 1.2.3.4;",
      "rule 3 in protocol tcp from any to any port 80 dnat ip 10.1.1.1 port 8080;",
      "rule 4 in protocol icmp typecode 3:1 from any to any drop;",
      "rule 5 inout protocol udp from 2001:db8::/32 to not addrset servers port 53-60 jumpto other;",
      "rule 6 in not protocol 17 from any to 10.0.0.0/255.255.0.0 pass with copy as dcerpc;",
  };
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    Loaded first = Load(std::string("create ruleset x { ") + rule + " };");
    ASSERT_EQ(first.status, FW_STATUS_OK);
    // The cast is unchecked and relies on the first command being the rule set. That holds because
    // no rule above has an IPv4 range as source or destination; such a range would put an address
    // set in front of it.
    auto& created = static_cast<CLumoFWCmdCreateRuleSet&>(*first.list->at(0));
    // Prints just the rule, so the text around it is written again below with the same rule set
    // name; another name would change the bytes.
    const std::string printed = created.rules().at(0)->toString();
    Loaded again = Load("create ruleset x { " + printed + " };");
    ASSERT_EQ(again.status, FW_STATUS_OK) << printed;
    EXPECT_EQ(Packed(*again.list), Packed(*first.list)) << printed;
  }
}

// Commands whose printed text is in the language read back as themselves.
TEST(FwConfigLanguage, PrintedCommandsParseToTheSameBytes) {
  // Each text is a single command, since just the first element of the list is printed and read
  // back. The port is part of the comparison, so the printed form has to name the target too, as
  // in the one with of filter f.
  const char* commands[] = {
      "destroy ruleset a of filter f", "clear rule of ruleset a", "clear jumpto of ruleset a",
      "set jumpto of ruleset a as b", "destroy all ruleset", "describe root ruleset", "describe jumpto of ruleset a",
      "destroy addrset w", "destroy all addrset", "delete all from addrset w", "describe size of addrset w",
      "describe info of addrset w", "describe count of addrset", "describe count of ruleset",
      "describe info of ruleset a", "describe rule count of ruleset a", "set all connection",
      "clear all connection", "delete spoofguard", "describe spoofguard", "describe stat of kif",
      "clear stat of kif", "enable shared addrset", "describe shared addrset", "describe exportver",
      "set exportver 7", "enable tcp strict", "disable tcp strict", "describe tcp strict",
      "debug dp 3", "debug cp 0", "describe config of lb", "describe timeout", "disable shared addrset",
      "create attrprofile p with { ['HTTP_METHOD': 'GET', 'PUT'] }",
      "create attrprofile p with { ['HTTP_METHOD': 'GET'], ['APP_ID': 7] }", "delete attrprofile p",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    Loaded first = Load(std::string(command) + ";");
    ASSERT_EQ(first.status, FW_STATUS_OK);
    const std::string printed = first.list->at(0)->toString();
    // The printed text has no terminator, so the semicolon the language requires is added here.
    Loaded again = Load(printed + ";");
    ASSERT_EQ(again.status, FW_STATUS_OK) << printed;
    EXPECT_EQ(Packed(*again.list), Packed(*first.list)) << printed;
  }
}

// A channel statement hands its channel to the loader instead of the list;
// the last of several wins, and a failed parse frees it.
TEST(FwConfigLanguage, ChannelStatementsOpenANewHandle) {
  struct Case {
    const char* text;
    FWIOType_t kind;
    // The channel's own printed form, which leaves out the words save to: "save to out.txt" comes
    // back as just out.txt after the address. Quotes around a path disappear as well.
    const char* printed;
  } cases[] = {
      {"config device /dev/x; config file a.cfg;", FW_IO_FILE, "config file a.cfg"},
      {"config socket 10.0.0.1:8080 save to out.txt;", FW_IO_SOCKET, "config socket 10.0.0.1:8080 out.txt"},
      {"config file a.cfg; config gricom 10.0.0.2:99;", FW_IO_GRICOM, "config gricom 10.0.0.2:99"},
      {"config device '/dev/y' save to 'x';", FW_IO_IOCTL, "config device /dev/y x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Calls the parser itself because the loader would go on to open the channel, and the devices
    // and addresses in these texts need not exist. The result holds raw pointers that belong to
    // the caller, so both are wrapped before the first assertion can leave the test.
    ConfigParseResult got = ParseConfig(c.text, nullptr, "<cmd>");
    std::unique_ptr<CLumoFWCmdList> list(got.list);
    std::unique_ptr<CLumoFWCmdConfig> channel(got.config);
    ASSERT_EQ(got.status, FW_STATUS_OK);
    ASSERT_NE(channel, nullptr);
    // The statement leaves no trace in the list, which exists but is empty. The channel comes back
    // beside it, and of two statements the later one is returned.
    EXPECT_EQ(list->size(), 0u);
    EXPECT_EQ(channel->kind(), c.kind);
    EXPECT_EQ(channel->toString(), c.printed);
  }
  ConfigParseResult socket = ParseConfig("config socket 10.0.0.1:8080 save to out.txt;", nullptr, "<cmd>");
  std::unique_ptr<CLumoFWCmdConfig> channel(socket.config);
  // The list is of no interest here but still has to be freed; the channel has its owner in the
  // line above.
  delete socket.list;
  EXPECT_EQ(channel->address().s_addr, V4("10.0.0.1").s_addr);
  // The port is held in host byte order, while the address above is in network order, as V4 gives
  // it.
  EXPECT_EQ(channel->ipPort(), 8080);
  EXPECT_EQ(channel->saveTo(), "out.txt");
  {
    LogCapture log;  // the channel made before the error goes with the parse
    // The first statement is complete and has made its channel when the second fails for want of a
    // name. All outputs must then be empty.
    ConfigParseResult failed = ParseConfig("config file a.cfg; destroy ruleset", nullptr, "<cmd>");
    EXPECT_EQ(failed.status, FW_STATUS_PARSING);
    EXPECT_EQ(failed.config, nullptr);
    EXPECT_EQ(failed.list, nullptr);
  }

  // Loaded, the statement opens a handle whose channel writes the list's
  // messages to the file it names.
  ozn::testing::TempDir dir("lumofw-channel");
  const std::string path = dir.file("messages.bin");
  fwlibhandle_* handle = nullptr;
  void* config = nullptr;
  const std::string text = "config file '" + path + "'; destroy ruleset a;";
  ASSERT_EQ(FW_LoadConfigString(text.c_str(), &handle, &config), FW_STATUS_OK);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(config, nullptr);
  marrow_port_ filter = FilterByName("f");
  // Sends the list through the handle that the load opened. The filter port is passed in by the
  // caller, separate from any port in the text.
  EXPECT_EQ(FW_EvaluateConfigFile(handle, config, &filter, nullptr), FW_STATUS_OK);
  // The list and the handle are released by separate calls, and both have to be made; neither call
  // stands in for the other.
  EXPECT_EQ(FW_FreeConfigFile(config), FW_STATUS_OK);
  EXPECT_EQ(FW_Exit(handle), FW_STATUS_OK);
  // Opened at its end, the stream's position is the size of the file. A file that does not open
  // gives -1, which fails the check as well.
  std::ifstream written(path, std::ios::binary | std::ios::ate);
  EXPECT_GT(int(written.tellg()), 0);

  // A channel that cannot be opened fails the load and sets neither output.
  LogCapture log;
  // Both are reset because they still hold the values released above. Starting from null, the
  // checks after the load prove that it set neither.
  handle = nullptr;
  config = nullptr;
  EXPECT_EQ(FW_LoadConfigString("config file '/nonexistent/dir/x'; destroy ruleset a;", &handle, &config), 12u);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(config, nullptr);
}

TEST(FwConfigLanguage, FilesLoadWithTheirPathInErrorLines) {
  ozn::testing::TempDir dir("lumofw-config");
  fwlibhandle_* handle = nullptr;
  void* config = nullptr;
  const std::string good = dir.Write("good.conf", "# rules\ndestroy ruleset a;\n\ndestroy all ruleset;\n");
  ASSERT_EQ(FW_LoadConfigFile(good.c_str(), &handle, &config), FW_STATUS_OK);
  ASSERT_NE(config, nullptr);
  // Comments and blank lines make no commands, so the four lines of the file give two.
  EXPECT_EQ(static_cast<CLumoFWCmdList*>(config)->size(), 2u);
  EXPECT_EQ(FW_FreeConfigFile(config), FW_STATUS_OK);

  const std::string bad = dir.Write("bad.conf", "destroy ruleset a;\n\ndestroy ruleset b\n");
  LogCapture log;
  // Still points to the list freed above, so it is cleared; otherwise the null check after the
  // failed load would say nothing.
  config = nullptr;
  EXPECT_EQ(FW_LoadConfigFile(bad.c_str(), &handle, &config), FW_STATUS_PARSING);
  EXPECT_EQ(config, nullptr);
  bool located = false;
  // The bracket holds the file's path where a text load has <cmd>, so Reported would not find this
  // line and the search is written out here.
  for (const std::string& line : g_log) located |= line.find("[" + bad + ":4] syntax error") != std::string::npos;
  EXPECT_TRUE(located);

  EXPECT_EQ(FW_LoadConfigFile(dir.file("missing.conf").c_str(), &handle, &config), FW_STATUS_CANNOT_LOAD);
  // Null arguments are answered with a status before any work is done, which sets them apart from
  // the missing file above, whose status says that it cannot be loaded.
  EXPECT_EQ(FW_LoadConfigString(nullptr, &handle, &config), FW_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(FW_LoadConfigFile2(nullptr, "x", &handle, &config), FW_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(FW_FreeConfigFile(nullptr), FW_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(FW_EvaluateConfigFile(nullptr, nullptr, nullptr, nullptr), FW_STATUS_INVALID_ARGUMENT);
}

// A default agent named by one text holds for the rest of that text only;
// loads on several threads at once build what single loads build.
TEST(FwConfigLanguage, LoadsShareNoParserState) {
  const std::string withAgent =
      "config default agent a and filter f; describe spoofguard; create attrprofile p with { ['HTTP_METHOD': 'GET'] };";
  const std::string plain =
      "describe spoofguard; create ruleset r { rule 3 in protocol tcp from 10.0.0.1-9 to any port 80 pass; };";
  // The order matters: the text that changes the default agent is loaded first, so a default that
  // outlived its text would show up in the second list.
  Loaded first = Load(withAgent), second = Load(plain);
  ASSERT_EQ(first.status, FW_STATUS_OK);
  ASSERT_EQ(second.status, FW_STATUS_OK);
  EXPECT_STREQ(first.list->at(0)->port().agent, "a");
  EXPECT_STREQ(second.list->at(0)->port().agent, "talvor-sfw");
  // The agent is not the only thing that could linger: the filter set by the first text must be
  // gone too, which leaves the port without a type.
  EXPECT_EQ(marrow_port_type(&second.list->at(0)->port()), unsigned(MARROW_PORT_NONE));

  // Packed once from the single loads, before any thread starts. The threads just read these
  // bytes, so they need no lock.
  const Bytes want[] = {Packed(*first.list), Packed(*second.list)};
  std::vector<std::thread> threads;
  // One slot per thread, so each writes its own element and no lock is needed. The counts are
  // checked after the join, on the main thread.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Odd threads load the plain text and even ones the text with its own agent, so the two
        // kinds run side by side and a shared default would give one of them the other's port.
        Loaded got = Load(t % 2 ? plain : withAgent);
        // The status is tested first because a failed load has no list to pack.
        if (got.status != FW_STATUS_OK || Packed(*got.list) != want[t % 2]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// Trace lines name their component, source and function; a repeated action
// flag is a warning whatever the trace levels.
TEST(FwConfigLanguage, TracesAndWarnings) {
  // Counts the captured lines that match as a whole. regex_match does not search within a line, so
  // a pattern has to cover everything from the component's name to the line break at the end.
  auto count = [](const std::string& pattern) {
    const std::regex re(pattern);
    return std::count_if(g_log.begin(), g_log.end(), [&](const std::string& l) { return std::regex_match(l, re); });
  };
  {
    LogCapture log;
    FW_SetLibVerboseLevel(kLogLexer, 1);
    FW_SetLibVerboseLevel(kLogParser, 1);
    Loaded got = Load("destroy ruleset 'a';");
    // The levels belong to the library, not to this load, so they are set back before the first
    // assertion. A failure there would otherwise leave the tracing on for whatever runs next.
    FW_SetLibVerboseLevel(kLogLexer, 0);
    FW_SetLibVerboseLevel(kLogParser, 0);
    ASSERT_EQ(got.status, FW_STATUS_OK);
    // The line number in the source is left open as \d+, so the scanner and parser may change
    // without touching these patterns. The rest, down to the blank before the line break, is
    // fixed.
    EXPECT_EQ(count(R"(lumofw:lexer lumofw_scanner:yylex\(\):\d+ \*DESTROY\* \n)"), 1);
    EXPECT_EQ(count(R"(lumofw:lexer lumofw_scanner:yylex\(\):\d+ string\('a'\) \n)"), 1);
    EXPECT_EQ(count(R"(lumofw:parser lumofw_parser:yyparse\(\):\d+     Rule_Command => Cmd_Destroy_RuleSet ;\n)"), 1);
    EXPECT_EQ(count(R"(lumofw:parser lumofw_parser:yyparse\(\):\d+     Firewall => Rule_Command\*\n)"), 1);
  }
  LogCapture log;
  Loaded got = Load("create ruleset x { rule 1 in protocol any from any to any drop with { log, noflow, log }; };");
  ASSERT_EQ(got.status, FW_STATUS_OK);
  // The flag log is given twice, with noflow between, and is reported once. The load still
  // succeeds, so the repetition is a warning and not an error like the repeated TCP flags in the
  // error cases.
  EXPECT_EQ(count(R"(lumofw: lumofw_parser:AddActionFlag\(\):\d+ duplicate rule action flag: log\n)"), 1);
  EXPECT_EQ(count(".*lumofw:parser.*"), 0);
}

// Equal rule ids with ranges in two rule sets make two sets, each rule set
// referring to its own; a rule-set name too long to qualify keeps a hash.
TEST(FwConfigLanguage, RangeSetsAreNamedForTheirRuleSet) {
  // With .dst1 added, 60 characters would make a set name of 65, far above what an address set's
  // name may hold.
  const std::string longSet(60, 'l');
  Loaded got = Load("create ruleset a { rule 1 in protocol any from 10.0.0.1-5 to any drop; };\n"
                    "create ruleset b { rule 1 in protocol any from 10.0.1.1-5 to any drop; };\n"
                    "create ruleset " + longSet + " { rule 1 in protocol any from any to 10.0.2.1-5 drop; };");
  ASSERT_EQ(got.status, FW_STATUS_OK);
  // Each of the three statements gives two commands, the set and then its rule set. Even positions
  // are therefore sets and odd ones rule sets, which the indexes below rely on.
  ASSERT_EQ(got.list->size(), 6u);
  auto name = [&](size_t i) {
    // Keeps the printed command up to its contents, for example "create addrset a.src1", so the
    // comparison does not depend on how the addresses are printed.
    const std::string text = got.list->at(i)->toString();
    return text.substr(0, text.find(" with"));
  };
  EXPECT_EQ(name(0), "create addrset a.src1");
  EXPECT_EQ(name(2), "create addrset b.src1");
  // rfind with position 0 tests for a prefix. The side and the rule id stay readable in front, as
  // dst1, and the hash behind the dot is checked by its length of 8 characters, not by its value.
  EXPECT_EQ(name(4).rfind("create addrset dst1.", 0), 0u) << name(4);
  EXPECT_EQ(name(4).size(), std::string("create addrset dst1.").size() + 8);
  // Position 3 is the rule set b. Its rule must name b.src1; with one name shared between the rule
  // sets it would have picked up the addresses of a.
  auto& second = static_cast<CLumoFWCmdCreateRuleSet&>(*got.list->at(3));
  EXPECT_NE(second.rules().at(0)->toString().find("from addrset b.src1 "), std::string::npos);
}

}  // namespace
}  // namespace LumoFirewall
