// The semantic actions of the configuration grammar, out of the grammar
// file. An action that refuses its input throws: CParseFailure for a check
// of its own (reported with the parse's message and status), a library
// exception from a guarded construction (reported with its text and code),
// or CEscaped for what the parse passes on to the loader unreported.
#pragma once

#include <memory>
#include <string>

#include "config_value.h"
#include "lumofw/exceptions.h"
#include "lumofw/ruleset_query_cmds.h"
#include "lumofw/timeout_cmds.h"

namespace LumoFirewall {

class CParseFailure : public CLumoFWException {
 public:
  CParseFailure(FWStatus_t status, const std::string& text) : CLumoFWException(status, text) {}
};

class CEscaped : public CLumoFWException {
 public:
  CEscaped(FWStatus_t status, const std::string& text) : CLumoFWException(status, text) {}
};

// Formats into `limit` bytes at most (the parse's buffers are 256 bytes).
[[noreturn]] void Fail(FWStatus_t status, size_t limit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Runs `body`; a library exception it raises leaves the parse unreported.
template <class F>
auto Unguarded(F body) -> decltype(body()) {
  try {
    return body();
  } catch (const CParseFailure&) {
    throw;
  } catch (const CLumoFWException& e) {
    throw CEscaped(e.retcode(), e.what());
  }
}

template <class T>
std::unique_ptr<T> Own(T* object) {
  return std::unique_ptr<T>(object);
}

// ---- Addresses, endpoints, connections, ids, filter ports ----
// A range goes in as the blocks that cover it; the address is the list's
// once it is added (or freed after its blocks are).
void AddListAddress(CLumoFWAddressList* list, std::unique_ptr<CLumoFWAddress>& address);
// Added as it is; a type the list cannot hold stays with the caller.
void KeepAddress(CLumoFWAddressList* list, std::unique_ptr<CLumoFWAddress>& address);
// An IPv4 address and an IPv4 prefix as the scanner matched them, converted
// in place; a text that does not convert is left to the address's own
// parse, which names the fault.
CLumoFWAddress* IPv4FromText(const char* text);
CLumoFWAddress* IPv4PrefixFromText(const char* text);
CLumoFWCmd* createRuleIPRangeCmd(marrow_port_* port, char* name, CLumoFWAddress* address, bool* negated);
marrow_port_ PortFromUuid(uint32_t kind, const char* uuid, int32_t index, const marrow_port_& defaults);
marrow_port_ PortFromVnicText(uint32_t kind, const char* text, const marrow_port_& defaults);
marrow_port_ PortFromSwitch(const char* text, int64_t number, const marrow_port_& defaults);
marrow_port_ PortFromFilter(const char* text);
marrow_port_ PortFromVif(const char* text);
marrow_port_ AgentOnlyPort();

FWRuleSetID_t CheckedRuleSetID(const char* name);

// ---- Address sets ----
constexpr unsigned kAddrSetsPerQuery = 20000, kAddressesPerQuery = 50000;
FWAddrSetID_t CheckedAddrSetID(const char* name);
uint32_t CheckedStart(int64_t value, const char* message);
CLumoFWCmd* NewAddrSet(marrow_port_* port, const char* name, FWAddrSetType_t type, CLumoFWAddressList* list);
// One value of an attribute set, of the key its statement named.
CLumoFWAddress* AttributeValue(int32_t key, const char* text);

// ---- Layer-7 attributes and profiles ----
using L7Attributes = std::list<CLumoFWL7Attribute>;
fw_l7_uuid_* L7Uuid(const char* name, const char* text);
// One attribute of the key per value; the values are released.
template <class V>
L7Attributes* L7Group(const char* key, std::list<V>* values);
// The attributes of `more` after those of `list`, which keeps them.
L7Attributes* L7Join(L7Attributes* list, L7Attributes* more);
CLumoFWCmd* NewAttrProfile(marrow_port_* port, const char* name, L7Attributes* attributes);
// The addresses a domain maps to, in list order; the value and list are freed.
CLumoFWCmd* NewDomainMap(marrow_port_* port, fw_l7_uuid_* domain, CLumoFWAddressList* addresses);
// A user's SID and the SIDs mapped to it; the texts are freed.
CLumoFWCmd* NewUid2Sid(marrow_port_* port, const char* user, std::list<std::string>* sids);
// By the connection when there is one, else by a state id other than 0.
CLumoFWCmd* NewConnAttr(marrow_port_* port, FWConnection_* conn, int64_t stateId, L7Attributes* attributes);

// ---- Rule-set queries ----
constexpr unsigned kRulesPerQuery = 10000;

// A page of a rule set's rules or their statistics, from a start position.
template <class Query>
CLumoFWCmd* RulePage(marrow_port_* port, const char* name, int64_t from, uint32_t type, bool hasFrom) {
  FWRuleSetID_t id = CheckedRuleSetID(name);
  uint32_t start = hasFrom ? CheckedStart(from, "rule position value overflows") : 0;
  return new Query(port, id, kRulesPerQuery, start, type);
}

// The rules named by id; the query takes the id list over, also when it
// refuses to be built.
template <class Query>
CLumoFWCmd* RulesById(marrow_port_* port, const char* name, CLumoFWIDList* ids, uint32_t type) {
  auto held = Own(ids);
  FWRuleSetID_t id = CheckedRuleSetID(name);
  return new Query(port, id, held.release(), type);
}

// ---- Filter settings ----
uint32_t CheckedTimeout(int64_t value);
FWInstTimeout_ TimeoutList(const char* text);  // all timeouts, in the order of their names
FWInstTimeout_ EveryTimeout();                 // every timeout selected, no values
// Stores the channel statement's object in the parse's output, deleting
// the one an earlier statement left there.
void ReplaceChannel(CLumoFWCmdConfig** config, std::unique_ptr<CLumoFWCmdConfig> made);
void ExpectTcpKeyword(const char* word);
unsigned CheckedDebugLevel(int64_t level);
// "dp" and "pf" name the data path, "cp" the control path, in any case.
unsigned VerboseComponent(const char* name);

// ---- Connections ----
constexpr unsigned kConnectionsPerQuery = 50000;
fw_endpoint_ IPPortEndpoint(const char* text);
fw_endpoint_ AnyPortEndpoint(const char* text);
FWConnection_* ConnectionFromAddresses(const CLumoFWAddress& src, int64_t srcPort, const CLumoFWAddress& dst,
                                       int64_t dstPort);
FWConnection_* ConnectionFromEndpoints(const fw_endpoint_& src, const fw_endpoint_& dst);
// The list takes the record over, also when it cannot be made.
std::unique_ptr<CLumoFWConnectionList> OneConnection(FWConnection_* record);
void AddConnection(CLumoFWConnectionList& list, FWConnection_* record);
// The connection a connection-attribute statement names; the addresses are freed.
FWConnection_* ConnectionSpec(CLumoFWAddress* src, int64_t srcPort, CLumoFWAddress* dst, int64_t dstPort,
                              const char* protocol, const char* direction);

// ---- Rule clauses ----
bool ProtocolNumber(const char* name, int* number);  // from the host's database
CLumoFWProtocol* ProtocolByName(const char* name, bool negate);
CLumoFWProtocol* ProtocolByNumber(int64_t number, bool negate);
CLumoFWProtocol* EtherTypeByNumber(int64_t number, bool negate);
uint16_t CheckedPort(int64_t number);
void CheckPortRange(int32_t low, int32_t high);
CLumoFWProtocolSpecList* OneMatchList(CLumoFWProtocolSpec* match);
CLumoFWProtocolSpec* DscpFromText(const char* text);
CLumoFWProtocolSpec* TcpOptions(const char* text, bool negate);
CLumoFWProtocolSpec* IcmpType(int64_t type, bool negate);
CLumoFWProtocolSpec* IcmpTypeCode(int32_t type, int32_t code, bool negate);
uint16_t TcpFlagNumber(int64_t number);

// ---- Rule actions ----
const char* KeyPolicyText(const char* text, fw_text_arena_& texts);
uint16_t AddActionFlag(uint16_t word, uint16_t bit, const char* name);
CLumoFWRuleAction* ApplyActionFlags(CLumoFWRuleAction* action, uint16_t flags, uint16_t app);
uint16_t DnatPort(int64_t number);
void DnatRange(int32_t low, int32_t high, bool orderCheck);

// ---- Rule statement and rule sets ----
struct RuleClauses {
  int64_t id = 0, position = 0;
  FWRuleDirection_t direction = 0;
  FWRuleAF_t af = 0;
  std::unique_ptr<CLumoFWProtocol> protocol;
  std::unique_ptr<CLumoFWProtocolSpecList> conn, srcPorts, dstPorts;
  std::unique_ptr<CLumoFWAddress> src, dst;
  std::unique_ptr<CLumoFWContainerID> extSrc, attrProfile;
  const FWuuid_* ids = nullptr;  // none written
  std::unique_ptr<CLumoFWRuleAction> action;
  const char* tag = "";
  int64_t category = 0, bucket = 0;
  const char* ruleSet = "";  // qualifies the names of the sets a range becomes
};
CLumoFWRule* BuildRule(RuleClauses& clauses, CLumoFWCmdList* list);
FWRuleSetID_t RootRuleSetID(const char* name, const char* suffix);

}  // namespace LumoFirewall
