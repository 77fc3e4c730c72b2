// The addresses the module learnt for a filter's VM by domain name: their
// number, a walk over them, the filtering domains of one address, and the
// flush of them all.
//
// Delete (70): u32 zero; reply: the module's return code.
// Count (71):  8 zero bytes; reply: u32 addresses, u32 values.
// Entry (72):  0 address record (144; the IP bytes at 4) | 144 u8 family
//              (0 asks for the first entry) | 145 u64 start time | 153 u64
//              further time | 161 u32 TTL | 165 u8 TTL infinite | 166 u8
//              active | 167 u32 flows | 171 u32 values (0: no entry).
// Values (73): records of 1239 bytes: 0 address record | 144 u8 family
//              (both in the first record only) | 145 the value's text
//              (1090, NUL-terminated) | 1235 u32 records (first only).
#pragma once

#include <netinet/in.h>

#include <string>

#include "lumofw/command.h"
#include "lumofw/fw_records.h"

namespace LumoFirewall {

enum : int { kCmdDeleteFqdnTree = 70, kCmdGetFqdnCount = 71, kCmdGetFqdnEntries = 72, kCmdGetUuid = 73 };
enum : unsigned { FW_FQDN_VALUE_TEXT = 1090 };

struct fw_fqdn_entry_body_ {
  FWAddress_ address;
  uint8_t family;
  uint64_t startTime;
  uint64_t furtherTime;
  uint32_t ttl;
  uint8_t ttlInfinite;
  uint8_t active;
  uint32_t flows;
  uint32_t valueCount;
} LUMOFW_PACKED;

struct fw_fqdn_value_record_ {
  FWAddress_ address;
  uint8_t family;
  char text[FW_FQDN_VALUE_TEXT];
  uint32_t count;
} LUMOFW_PACKED;

static_assert(sizeof(fw_fqdn_entry_body_) == 175 && sizeof(fw_fqdn_value_record_) == 1239);

class CLumoFWCmdDeleteFqdnTree : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdDeleteFqdnTree(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdDeleteFqdnTree, 4) {}
  std::string toString() const override { return "describe delete fqdn " + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdGetFqdnCount : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetFqdnCount(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdGetFqdnCount, 8) {}
  std::string toString() const override { return "describe count of fqdn " + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

// The entry after the given address (family 0: the first one).
class CLumoFWCmdGetFqdnEntries : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetFqdnEntries(marrow_port_* port, in_addr address, unsigned int family);
  CLumoFWCmdGetFqdnEntries(marrow_port_* port, in6_addr address, unsigned int family);
  std::string toString() const override { return "describe dst filtering" + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  uint8_t m_address[16] = {};
  unsigned int m_family;
};

// The value texts of one address, `count` records of them.
class CLumoFWCmdGetUuid : public CLumoFWCmd {
 public:
  CLumoFWCmdGetUuid(marrow_port_* port, FWAddress_ address, unsigned int family, unsigned int count)
      : CLumoFWCmd(port), m_address(address), m_family(family), m_count(count) {}
  unsigned getMsgSize() const override { return m_count * unsigned(sizeof(fw_fqdn_value_record_)); }
  int getType() const override { return int(kObjCommandBase) + kCmdGetUuid; }
  int getCommand() const override { return kCmdGetUuid; }
  std::string toString() const override { return "describe list of dst filtering domains" + marrowportToString("of"); }
  // False for no room, and for no record at all: the request lives in the first.
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  FWAddress_ m_address;
  unsigned int m_family;
  unsigned int m_count;
};

}  // namespace LumoFirewall
