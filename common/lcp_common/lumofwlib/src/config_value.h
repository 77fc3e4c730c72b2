// What the configuration scanner and parser share: the value every grammar
// symbol carries, the scanner's extra record and the state of one parse.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <memory>
#include <vector>

#include "lumofw/address.h"
#include "lumofw/address_list.h"
#include "lumofw/command.h"
#include "lumofw/connection_cmds.h"
#include "lumofw/container_id.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/lumofw.h"
#include "lumofw/protocol.h"
#include "lumofw/rule.h"
#include "lumofw/rule_action.h"
#include "lumofw/rule_builder.h"

namespace LumoFirewall {
class CLumoFWCmdConfig;

// Statuses the configuration language sets beyond the common ones.
enum : FWStatus_t {
  kStatusNameTooLong = 31,
  kStatusInvalidPort = 38,
  kStatusUnknownProtocol = 52,
  kStatusInvalidSwitch = 54,
  kStatusInvalidFilterName = 62,
  kStatusInvalidVif = 63,
};
}  // namespace LumoFirewall

// Where a token stands: first line, first column, last line, last column.
struct YYLTYPE {
  int first_line, first_column, last_line, last_column;
};
#define YYLTYPE_IS_DECLARED 1
#define YYLTYPE_IS_TRIVIAL 1

// The texts of one scan's tokens, NUL-terminated, kept until the scan ends:
// a token's value holds a pointer, which keeps every grammar value small.
class fw_text_arena_ {
 public:
  // At most `limit` characters of `text`. Inline: every text token comes here.
  const char* copy(const char* text, size_t length, size_t limit = 255) {
    length = std::min(length, limit);
    char* out = static_cast<char*>(room(length + 1));
    memcpy(out, text, length);
    out[length] = 0;
    return out;
  }
  // A copy of a record that a value points to.
  template <class T>
  T* keep(const T& record) {
    void* at = room(sizeof(T));
    memcpy(at, &record, sizeof(T));
    return static_cast<T*>(at);
  }

 private:
  static constexpr size_t kChunk = 64 * 1024, kAlign = 8;
  void* room(size_t size) {
    const size_t at = (m_used + kAlign - 1) & ~(kAlign - 1);
    if (at + size > kChunk) return grow(size);
    m_used = at + size;
    return m_chunks.back().get() + at;
  }
  void* grow(size_t size);  // a new chunk, at least `size` long
  std::vector<std::unique_ptr<char[]>> m_chunks;
  size_t m_used = kChunk;
};

// Filled by the scanner when a literal does not convert; read by yyerror and,
// after the parse, by the loaders.
struct fw_lex_extra_ {
  FWStatus_t status = 0;
  char message[256] = {};
  fw_text_arena_ texts;
};

// One parse's own state. The port a command without a port clause gets
// starts every parse as the agent-only default, so parses share nothing.
struct fw_parse_extra_ : fw_lex_extra_ {
  marrow_port_ defaultPort;
  char ruleSet[64];  // the rule set being read, which names its range sets
  int32_t attributeKey = 0;  // the key of the attribute set being read
};

// An IPv4 address (network order) and a port (host order).
struct fw_endpoint_ {
  in_addr address;
  uint16_t port;
};

// The two ends of an IPv6 range and of an Ethernet range or mask.
struct fw_ip6_range_ {
  in6_addr low, high;
};
struct fw_ether_pair_ {
  LumoFirewall::fw_ether_ first, second;
};

// A UUID rewritten in the spaced form and the port after it.
struct fw_uuid_port_ {
  char text[64];
  int32_t port;
};

// A layer-7 UUID value: its name (empty when not written) and its bytes.
using fw_l7_uuid_ = std::pair<std::string, std::array<unsigned char, 16>>;

// Every member starts at the first byte. A value wider than a word lives
// in the scan's arena and the value points to it: the parser copies values
// on every shift and reduction, and a word is copied whole.
union fw_value_ {
  const char* text;
  int64_t dec;
  uint64_t hex;
  struct {
    int32_t low, high;
  } range;
  struct {
    in_addr low, high;
  } ip4range;
  const fw_ip6_range_* ip6range;
  LumoFirewall::fw_ether_ ether;
  const fw_ether_pair_* ether2;
  const fw_uuid_port_* uuidport;
  fw_endpoint_ endpoint;
  struct {
    uint16_t flags, app;
  } action_flags;
  marrow_port_* port;
  const FWuuid_* uuid;  // null when not written
  uint16_t u16;
  uint32_t u32;
  LumoFirewall::CLumoFWCmd* cmd;
  LumoFirewall::CLumoFWCmdList* cmds;
  LumoFirewall::CLumoFWAddress* address;
  LumoFirewall::CLumoFWAddressList* addresses;
  LumoFirewall::CLumoFWRule* rule;
  LumoFirewall::CLumoFWRuleList* rules;
  LumoFirewall::CLumoFWProtocol* protocol;
  LumoFirewall::CLumoFWProtocolSpec* match;
  LumoFirewall::CLumoFWProtocolSpecList* matches;
  LumoFirewall::CLumoFWProtocolSpecL4PortSet* ports;
  LumoFirewall::CLumoFWRuleAction* action;
  LumoFirewall::CLumoFWContainerID* container;
  LumoFirewall::CLumoFWIDList* ids;
  LumoFirewall::CLumoFWConnectionList* connections;
  FWConnection_* connection;
  std::list<std::string>* l7strings;
  std::list<int32_t>* l7ints;
  std::list<uint64_t>* l7uints;
  fw_l7_uuid_* l7uuid;
  std::list<fw_l7_uuid_>* l7uuids;
  std::list<LumoFirewall::CLumoFWL7Attribute>* l7attrs;
  void* none;
};
static_assert(sizeof(fw_value_) == sizeof(void*));
