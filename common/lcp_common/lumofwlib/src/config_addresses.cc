// Address expressions and filter ports of the configuration language.
#include <arpa/inet.h>

#include <cstring>

#include "config_actions.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/log.h"
#include "lumofw/util.h"

#define LUMOFW_UNIT "lumofw_parser"

namespace LumoFirewall {

namespace {

constexpr uint32_t kPortIndexMask = 0xFFFFFF;
constexpr size_t kUuidBytes = 16;
constexpr size_t kVifTextLength = 36;
constexpr size_t kMessageShort = 64, kMessageLong = 128;
constexpr const char* kDefaultAgent = "talvor-sfw";

// Callback for ipv4range2cidr, which hands the list through as an untyped pointer. A block of
// prefix 32 is a single host and goes in as a plain address, not as a CIDR.
bool AppendIPv4Block(void* list, in_addr address, unsigned prefix) {
  auto* members = static_cast<CLumoFWAddressList*>(list);
  if (prefix == 32)
    members->addAddress(new CLumoFWAddressIPv4(address, false));
  else
    members->addAddress(new CLumoFWAddressIPv4CIDR(address, uint8_t(prefix), false));
  return true;
}

bool AppendIPv6Block(void* list, in6_addr address, unsigned prefix) {
  auto* members = static_cast<CLumoFWAddressList*>(list);
  if (prefix == 128)
    members->addAddress(new CLumoFWAddressIPv6(address, false));
  else
    members->addAddress(new CLumoFWAddressIPv6CIDR(address, uint8_t(prefix), false));
  return true;
}

// The blocks covering a range address, or false when they cannot be formed.
bool RangeBlocks(const CLumoFWAddress* address, CLumoFWAddressList* list, bool* negated) {
  // Any type other than the IPv4 range is cast to the IPv6 range below, so callers must have
  // checked that the address is one of the two. The blocks are built without negation; the range's
  // own flag comes back through negated.
  if (address->getType() == FW_ADDR_IPV4_RANGE) {
    in_addr low, high;
    *negated = static_cast<const CLumoFWAddressIPv4Range*>(address)->getAddress(&low, &high);
    return ipv4range2cidr(low, high, list, AppendIPv4Block);
  }
  in6_addr low, high;
  *negated = static_cast<const CLumoFWAddressIPv6Range*>(address)->getAddress(&low, &high);
  return ipv6range2cidr(low, high, list, AppendIPv6Block);
}

// The dotted quads the host's converter takes (digits only, no leading zero,
// each part 255 at most), read without it; anything else is left to it.
bool ReadDottedQuad(const char* text, const char* end, in_addr* out) {
  constexpr int kParts = 4, kMoreDigits = 2;
  constexpr unsigned kPartMax = 255;
  uint32_t value = 0;
  for (int part = 0; part < kParts; ++part) {
    if (part > 0 && (text == end || *text++ != '.')) return false;
    if (text == end) return false;
    // The subtraction is unsigned, so a character below '0' wraps to a huge number and one
    // comparison refuses both sides: '.' gives 4294967294.
    unsigned number = unsigned(*text++) - '0';
    if (number > 9) return false;
    // At most three digits belong to a part. In "1234" the loop stops after 123, and the 4 then
    // fails the test for a dot or for the end.
    for (int more = 0; more < kMoreDigits && text != end; ++more, ++text) {
      const unsigned digit = unsigned(*text) - '0';
      if (digit > 9) break;
      if (number == 0) return false;  // a leading zero
      number = number * 10 + digit;
    }
    if (number > kPartMax) return false;
    value = value << 8 | number;
  }
  if (text != end) return false;
  out->s_addr = htonl(value);
  return true;
}

// The address before `end`, as the host's converter reads it.
bool ConvertIPv4(const char* text, const char* end, in_addr* out) {
  constexpr size_t kAddressTextMax = 15;
  if (ReadDottedQuad(text, end, out)) return true;
  if (size_t(end - text) > kAddressTextMax) return false;
  char part[kAddressTextMax + 1];
  // The address may end at the slash of a prefix rather than at a terminator, and inet_pton needs
  // a terminated string, so it gets a copy.
  memcpy(part, text, size_t(end - text));
  part[end - text] = 0;
  return inet_pton(AF_INET, part, out) == 1;
}

// Takes over nothing but the agent; the other fields start at zero, so no identifier or index
// leaks in from the defaults.
marrow_port_ PortWithAgent(const marrow_port_& defaults) {
  marrow_port_ port{};
  Strncpy(port.agent, defaults.agent, sizeof port.agent);
  return port;
}

}  // namespace

void KeepAddress(CLumoFWAddressList* list, std::unique_ptr<CLumoFWAddress>& address) {
  // Ownership is given up only once the list has accepted the address; after a refusal the
  // caller's pointer still frees it.
  if (list->addAddress(address.get())) address.release();
}

void AddListAddress(CLumoFWAddressList* list, std::unique_ptr<CLumoFWAddress>& address) {
  int type = address->getType();
  if (type != FW_ADDR_IPV4_RANGE && type != FW_ADDR_IPV6_RANGE) return KeepAddress(list, address);
  bool negated = false;
  // Taken up front because both the failure message and the log line need the text of the range.
  const std::string text = address->toString();
  if (!RangeBlocks(address.get(), list, &negated))
    Fail(FW_STATUS_OK, 256, "failed to replace ip range %s to cidr list", text.c_str());
  LUMOFW_LOG(kLogInfo, "replaced %s range %s to cidr list\n", type == FW_ADDR_IPV4_RANGE ? "ip" : "ipv6", text.c_str());
  address.reset();
}

CLumoFWAddress* IPv4FromText(const char* text) {
  in_addr address;
  if (ConvertIPv4(text, text + strlen(text), &address)) return new CLumoFWAddressIPv4(address, false);
  return new CLumoFWAddressIPv4(text, false);
}

CLumoFWAddress* IPv4PrefixFromText(const char* text) {
  constexpr unsigned kPrefixMax = 32;
  const char* slash = strchr(text, '/');
  if (slash != nullptr && slash[1] != 0) {
    unsigned prefix = 0;
    const char* p = slash + 1;
    // Stops as soon as the value passes 32, so a long run of digits cannot overflow. "/999" stops
    // at 99 with a digit left over and falls through to the text constructor.
    for (; *p >= '0' && *p <= '9' && prefix <= kPrefixMax; ++p) prefix = prefix * 10 + unsigned(*p - '0');
    in_addr address;
    if (*p == 0 && prefix <= kPrefixMax && ConvertIPv4(text, slash, &address))
      return new CLumoFWAddressIPv4CIDR(address, uint8_t(prefix), false);
  }
  return new CLumoFWAddressIPv4CIDR(text, false);
}

// Returns null when the address is not a range or its blocks cannot be formed. The address stays
// the caller's in each case, and the set holds un-negated blocks, so the caller has to carry
// negated over to whatever uses the set.
CLumoFWCmd* createRuleIPRangeCmd(marrow_port_* port, char* name, CLumoFWAddress* address, bool* negated) {
  int type = address->getType();
  if (type != FW_ADDR_IPV4_RANGE && type != FW_ADDR_IPV6_RANGE) return nullptr;
  auto list = std::make_unique<CLumoFWAddressList>(false);
  if (!RangeBlocks(address, list.get(), negated)) return nullptr;
  FWAddrSetID_t id{};
  Strncpy(id.name, name, sizeof id.name);
  auto* cmd = new CLumoFWCmdCreateAddrSet(port, id, FW_ADDRSET_IP, list.get());
  // Released after the command is built: if the constructor throws, the list is still freed here.
  list.release();
  LUMOFW_LOG(kLogInfo, "replaced %s range %s to ipset %s\n", type == FW_ADDR_IPV4_RANGE ? "ip" : "ipv6",
             address->toString().c_str(), name);
  return cmd;
}

// The port kind is not set and stays at its zero value; the agent name is all this port carries.
marrow_port_ AgentOnlyPort() {
  marrow_port_ port{};
  Strncpy(port.agent, kDefaultAgent, sizeof port.agent);
  return port;
}

marrow_port_ PortFromUuid(uint32_t kind, const char* uuid, int32_t index, const marrow_port_& defaults) {
  marrow_port_ port = PortWithAgent(defaults);
  Strncpy(port.identifier, uuid, sizeof port.identifier - 1);
  // Masking keeps the low 24 bits instead of refusing: an index of -1 becomes 0xFFFFFF.
  marrow_port_set(&port, kind, uint32_t(index) & kPortIndexMask);
  return port;
}

// The text is parsed to bytes and written back, so the identifier has the form uuid2gcxfstr
// produces, whereas PortFromUuid copies its text unparsed. The index comes out of the same text.
marrow_port_ PortFromVnicText(uint32_t kind, const char* text, const marrow_port_& defaults) {
  uint8_t uuid[kUuidBytes];
  int index = 0;
  if (!vnicstr2uuid(uuid, &index, text)) Fail(FW_STATUS_INVALID_VNIC, kMessageShort, "invalid vnic uuid (%s)", text);
  marrow_port_ port = PortWithAgent(defaults);
  uuid2gcxfstr(uuid, port.identifier, sizeof port.identifier);
  marrow_port_set(&port, kind, uint32_t(index) & kPortIndexMask);
  return port;
}

marrow_port_ PortFromSwitch(const char* text, int64_t number, const marrow_port_& defaults) {
  // The cast turns a negative number into a huge one, so one test covers both ends. Here 16777215
  // passes and 16777216 is refused, where the vnic ports would mask it to 0.
  if (uint64_t(number) > kPortIndexMask) Fail(FW_STATUS_INTEGER_TOO_LARGE, kMessageShort, "switch port number overflows");
  uint8_t uuid[kUuidBytes];
  if (!gcxfstr2uuid(uuid, text)) Fail(kStatusInvalidSwitch, kMessageShort, "invalid switch id (%s)", text);
  marrow_port_ port = PortWithAgent(defaults);
  uuid2gcxfstr(uuid, port.identifier, sizeof port.identifier);
  marrow_port_set(&port, MARROW_PORT_SWITCH_PORT, uint32_t(number));
  return port;
}

marrow_port_ PortFromFilter(const char* text) {
  // A name as long as the field is refused too, since the terminator needs the last byte.
  if (strlen(text) >= sizeof(marrow_port_::identifier))
    Fail(kStatusInvalidFilterName, kMessageLong, "filter name is too long (%s)", text);
  marrow_port_ port{};
  Strncpy(port.identifier, text, sizeof port.identifier);
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
  return port;
}

marrow_port_ PortFromVif(const char* text) {
  uint8_t uuid[kUuidBytes];
  // The parse serves as a check alone: the bytes are dropped and the identifier keeps the text as
  // written. The length is that of a hyphenated UUID, 32 hex digits and 4 hyphens.
  if (strlen(text) != kVifTextLength || !normalstr2uuid(uuid, text))
    Fail(kStatusInvalidVif, kMessageLong, "invalid vif uuid (%s)", text);
  marrow_port_ port{};
  Strncpy(port.identifier, text, sizeof port.identifier);
  marrow_port_set(&port, MARROW_PORT_VIF, 0);
  return port;
}

}  // namespace LumoFirewall
