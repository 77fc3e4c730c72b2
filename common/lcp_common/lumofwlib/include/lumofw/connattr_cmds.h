// Layer-7 facts pushed into the module after a connection has started: its
// attributes (by tuple or by state id), how many it holds, and the
// addresses a domain name resolved to.
//
// Set (74):   0 reply status u32 (0, or 70 for a user without a mapping)
//             | 4 operation | 8 tuple (40) | 48 selector (1 tuple, 0 id)
//             | 52 state id u64 | 60 attributes | 64 chain bytes
//             | 68 the attributes' TLV chain, head included
// Info (75):  0 selector (2 tuple, 0 id) | 4 tuple (40) | 44 state id u64
//             | 52 attributes (reply) | 56 serialised bytes (reply)
// Domain (77): 0 addresses | 4 bytes after these 8 | 8 the FQDN attribute
//             as one TLV element | then per address: u32 time to live,
//             the 144-byte address record
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumofw/address.h"
#include "lumofw/command.h"
#include "lumofw/l7_attribute.h"

namespace LumoFirewall {

typedef uint32_t FWAttrOpType;  // passed through to the module
enum : int { kCmdSetConnAttr = 74, kCmdGetConnAttrInfo = 75, kCmdAddDomain2IPMapping = 77 };
enum : uint32_t { kConnAttrById = 0, kConnAttrByTuple = 1, kConnAttrInfoByTuple = 2 };

struct fw_conn_attr_head_ {
  uint32_t status;
  uint32_t op;
  FWConnection_ conn;
  uint32_t selector;
  uint64_t stateId;
  uint32_t count;
  uint32_t chainLength;
} LUMOFW_PACKED;

struct fw_conn_attr_info_ {
  uint32_t selector;
  FWConnection_ conn;
  uint64_t stateId;
  uint32_t count;
  uint32_t size;
} LUMOFW_PACKED;

struct fw_domain2ip_head_ {
  uint32_t count;
  uint32_t length;
} LUMOFW_PACKED;

static_assert(sizeof(fw_conn_attr_head_) == 68 && sizeof(fw_conn_attr_info_) == 60 &&
              sizeof(fw_domain2ip_head_) == 8 && sizeof(FWAddress_) == 144);

class CLumoFWCmdSetConnAttr : public CLumoFWCmd {
 public:
  CLumoFWCmdSetConnAttr(marrow_port_* port, const FWConnection_& conn, FWAttrOpType op);
  CLumoFWCmdSetConnAttr(marrow_port_* port, unsigned long stateId, FWAttrOpType op);
  unsigned getMsgSize() const override { return m_attributes.getMsgSize() + unsigned(sizeof(fw_conn_attr_head_)); }
  int getType() const override { return int(kObjCommandBase) + kCmdSetConnAttr; }
  int getCommand() const override { return kCmdSetConnAttr; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  // 0, or 70 (CInvalidUidException) when the module knows no mapping for a
  // user the attributes name; anything else is an ioctl failure.
  void checkCmdReply(const void* reply, unsigned length) override;
  // One equal to an attribute held is dropped.
  void addAttribute(std::unique_ptr<CLumoFWL7Attribute> attribute);
  uint64_t getCount() const { return m_attributes.getCount(); }

 private:
  uint32_t m_selector;
  FWAttrOpType m_op;
  FWConnection_ m_conn{};
  uint64_t m_stateId;
  CLumoFWAttrProfile m_attributes{"dummy"};
};

class CLumoFWCmdGetConnAttrInfo : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetConnAttrInfo(marrow_port_* port, const FWConnection_& conn);
  CLumoFWCmdGetConnAttrInfo(marrow_port_* port, unsigned long stateId);
  std::string toString() const override;
  // Prints the attribute count and their serialised size.
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  uint32_t m_selector;
  FWConnection_ m_conn{};
  uint64_t m_stateId;
};

class CLumoFWCmdAddDomain2IPMapping : public CLumoFWCmd {
 public:
  CLumoFWCmdAddDomain2IPMapping(marrow_port_* port, const CLumoFWL7Attribute& domain);
  unsigned getMsgSize() const override;
  int getType() const override { return int(kObjCommandBase) + kCmdAddDomain2IPMapping; }
  int getCommand() const override { return kCmdAddDomain2IPMapping; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void addAddress(std::unique_ptr<CLumoFWAddress> address, unsigned int timeToLive);

 private:
  CLumoFWL7Attribute m_domain;
  std::vector<std::pair<std::unique_ptr<CLumoFWAddress>, uint32_t>> m_addresses;
};

}  // namespace LumoFirewall
