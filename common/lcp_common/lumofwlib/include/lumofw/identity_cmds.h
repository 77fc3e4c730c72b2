// Identity mappings: the group SIDs of a user's SID set in the module, and
// the module's map read back whole or by its size.
//
// Set (81):  0 status | 4 operation | 8 group SIDs | 12 correlation id
//            | 16 user SID (72) | 88 group SIDs, 72 each
// Size (83): 0 status | 4 entries | 8 bytes | to 84 zero
// Map (82):  0 status | 4 entries (asked, then returned) | 8 room, then bytes
//            | 12 zero (72) | 84 entries back to back:
//   entry:   0 active | 4 group SIDs | 8 - | 12 connections | 16 correlation id
//            | 20 user SID | 92 group SIDs, 72 each
#pragma once

#include <vector>

#include "lumofw/command.h"
#include "lumofw/util.h"

namespace LumoFirewall {

enum Uid2SidOp_t : uint32_t { FW_UID2SID_ADD = 0, FW_UID2SID_DELETE = 1 };
enum : int { kCmdSetUid2SidMapping = 81, kCmdGetUid2SidMapping = 82, kCmdGetUid2SidMappingSize = 83 };
enum : unsigned { FW_UID2SID_HEAD_SIZE = 84 };

struct fw_uid2sid_set_head_ {
  uint32_t status;
  uint32_t op;
  uint32_t count;
  uint32_t correlationId;
  fwattr_sid user;
} LUMOFW_PACKED;

struct fw_uid2sid_map_head_ {
  uint32_t status;
  uint32_t entries;
  uint32_t bytes;
  uint8_t zero[72];
} LUMOFW_PACKED;

struct fw_uid2sid_entry_ {
  uint32_t active;
  uint32_t count;
  uint32_t unused;
  uint32_t connections;
  uint32_t correlationId;
  fwattr_sid user;
} LUMOFW_PACKED;

static_assert(sizeof(fwattr_sid) == 72 && sizeof(fw_uid2sid_set_head_) == 88 &&
              sizeof(fw_uid2sid_map_head_) == FW_UID2SID_HEAD_SIZE && sizeof(fw_uid2sid_entry_) == 92);

class CLumoFWCmdSetUid2SidMapping : public CLumoFWCmd {
 public:
  CLumoFWCmdSetUid2SidMapping(marrow_port_* port, Uid2SidOp_t op, const fwattr_sid& user, unsigned correlationId)
      : CLumoFWCmd(port), m_op(op), m_user(user), m_correlationId(correlationId) {}
  unsigned getMsgSize() const override { return unsigned(sizeof(fw_uid2sid_set_head_) + 72 * m_sids.size()); }
  int getType() const override { return int(kObjCommandBase) + kCmdSetUid2SidMapping; }
  int getCommand() const override { return kCmdSetUid2SidMapping; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void checkCmdReply(const void* reply, unsigned length) override;
  void addSid(const fwattr_sid* sids, unsigned count);

 private:
  Uid2SidOp_t m_op;
  fwattr_sid m_user;
  unsigned m_correlationId;
  std::vector<fwattr_sid> m_sids;
};

class CLumoFWCmdGetUid2SidMappingSize : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetUid2SidMappingSize(marrow_port_* port);
  std::string toString() const override { return "get uid2sid mapping size\n"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdGetUid2SidMapping : public CLumoFWCmd {
 public:
  CLumoFWCmdGetUid2SidMapping(marrow_port_* port, unsigned bufferSize, unsigned entryCount);
  unsigned getMsgSize() const override { return FW_UID2SID_HEAD_SIZE + m_room; }
  int getType() const override { return int(kObjCommandBase) + kCmdGetUid2SidMapping; }
  int getCommand() const override { return kCmdGetUid2SidMapping; }
  std::string toString() const override { return "get uid2sid mapping UID: \n"; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  unsigned m_room;
  unsigned m_entries;
};

}  // namespace LumoFirewall
