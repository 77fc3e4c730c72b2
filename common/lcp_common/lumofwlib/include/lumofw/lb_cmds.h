// The load balancer's configuration of one filter, read in two steps: the
// size query (88) tells per load balancer how many virtual servers, pools,
// members and ports it has; the configuration query (87) is sized from it.
//
// Size record, 20073 bytes: 0 count u32 | 4 id u32 | 8 uuid text [64] |
//   72 options u8 (bits 0-2 detail, 3 uuid given, 4 id given, 5 global) |
//   73 1000 entries of five u32 (virtual servers, pools, members, ports
//   configured, ports applied)
// Configuration body: a 485-byte head (0 total size | 4 count | 8 id |
//   12 uuid text [64] | 76 options | 77 51 global counters), then per load
//   balancer a 441-byte entry and its records of 201, 128, 70 and 52 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lumofw/command.h"
#include "lumofw/log.h"

namespace LumoFirewall {

enum : unsigned { FW_LB_MAX = 1000, FW_LB_UUID_TEXT = 64 };
enum : int { kCmdGetLBConfig = 87, kCmdGetLBConfigSize = 88 };

struct FWLBCounts_ {
  uint32_t vs, pools, members, lspConfigured, lspApplied;
} LUMOFW_PACKED;

struct FWLBConfigSize_ {
  uint32_t count;
  uint32_t id;
  char uuid[FW_LB_UUID_TEXT];
  uint8_t options;
  FWLBCounts_ lb[FW_LB_MAX];
} LUMOFW_PACKED;

static_assert(sizeof(FWLBConfigSize_) == 20073);

enum : unsigned {
  FW_LB_CONFIG_HEAD = 485,
  FW_LB_ENTRY = 441,
  FW_LB_VS = 201,
  FW_LB_POOL = 128,
  FW_LB_MEMBER = 70,
  FW_LB_PORT = 52,
  FW_LB_ENTRY_COUNTS = 404,  // the five counts inside an entry
};
enum : uint8_t { FW_LB_OPT_DETAIL = 0x07, FW_LB_OPT_UUID = 0x08, FW_LB_OPT_ID = 0x10, FW_LB_OPT_GLOBAL = 0x20,
                 FW_LB_OPT_KEPT = 0x3f };

// The bytes one load balancer takes in the configuration body.
uint64_t LBEntrySize(const FWLBCounts_& c);

class CLumoFWCmdGetLBConfigSize : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetLBConfigSize(marrow_port_* port, FWLBConfigSize_* size)
      : CLumoFWFixedCmd(port, kCmdGetLBConfigSize, sizeof(FWLBConfigSize_)), m_size_rec(size) {}
  int getType() const override { return 111; }
  std::string toString() const override { return "describe the size of lb config"; }

 private:
  void fill(uint8_t* body) const override;
  FWLBConfigSize_* m_size_rec;
};

class CLumoFWCmdGetLBConfig : public CLumoFWCmd {
 public:
  explicit CLumoFWCmdGetLBConfig(marrow_port_* port, FWLBConfigSize_* size = nullptr)
      : CLumoFWCmd(port), m_size_rec(size) {}
  unsigned getMsgSize() const override;
  int getType() const override { return 110; }
  int getCommand() const override { return kCmdGetLBConfig; }
  std::string toString() const override { return "describe config of lb"; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  // Prints the reply through the pretty-printing hook, in the detail the
  // size record's options ask for.
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  // The load balancers the body describes: the record's count, at most
  // as many as it holds.
  uint32_t count() const;
  FWLBConfigSize_* m_size_rec;
};

// Statistics of the load balancers of one filter, read in two steps as
// well: the size query (90) fills the counts of the record below, and the
// statistics query (89) carries the record followed by room for one record
// per virtual server (440 bytes), pool (161) and member (311).  The clear
// command (91) sends the record alone.
//
// Statistics record, 22141 bytes: 0 total size u32 | 4 count u32 |
//   8 module's u32 | 12 load-balancer uuid text [64] | 76 vs or pool uuid
//   text [64] | 140 options u8 | 141 500 entries: uuid [16], virtual
//   servers u32, pools u32, members u32, module's [16]
enum : unsigned { FW_LB_STAT_MAX = 500, FW_LB_STAT_VS = 440, FW_LB_STAT_POOL = 161, FW_LB_STAT_MEMBER = 311 };
enum : int { kCmdGetLBStat = 89, kCmdGetLBStatSize = 90, kCmdClearLBStat = 91 };
enum : uint8_t { FW_LB_STAT_OPT_VS = 0x04, FW_LB_STAT_OPT_POOL = 0x08 };

struct FWLBStatCounts_ {
  uint8_t uuid[16];
  uint32_t vs, pools, members;
  uint8_t module[16];
} LUMOFW_PACKED;

struct FWLBStat_ {
  uint32_t size;
  uint32_t count;
  uint32_t module;
  char lbUuid[FW_LB_UUID_TEXT];
  char uuid[FW_LB_UUID_TEXT];
  uint8_t options;
  FWLBStatCounts_ lb[FW_LB_STAT_MAX];
} LUMOFW_PACKED;

static_assert(sizeof(FWLBStatCounts_) == 44);
static_assert(sizeof(FWLBStat_) == 22141);

// The caller's record as it is: the size query and the clear command.
class CLumoFWCmdLBStatRecord : public CLumoFWFixedCmd {
 protected:
  CLumoFWCmdLBStatRecord(marrow_port_* port, int command, FWLBStat_* stat)
      : CLumoFWFixedCmd(port, command, sizeof(FWLBStat_)), m_stat(stat) {}
  void fill(uint8_t* body) const override;
  FWLBStat_* m_stat;
};

class CLumoFWCmdGetLBStatSize : public CLumoFWCmdLBStatRecord {
 public:
  CLumoFWCmdGetLBStatSize(marrow_port_* port, FWLBStat_* stat) : CLumoFWCmdLBStatRecord(port, kCmdGetLBStatSize, stat) {}
  int getType() const override { return 113; }
  std::string toString() const override { return "describe the size of lb stat"; }
};

class CLumoFWCmdClearLBStat : public CLumoFWCmdLBStatRecord {
 public:
  CLumoFWCmdClearLBStat(marrow_port_* port, FWLBStat_* stat) : CLumoFWCmdLBStatRecord(port, kCmdClearLBStat, stat) {}
  int getType() const override { return 114; }
  std::string toString() const override { return "clear stat of lb"; }
  void checkCmdReply(const void* reply, unsigned length) override;
};

class CLumoFWCmdGetLBStat : public CLumoFWCmd {
 public:
  explicit CLumoFWCmdGetLBStat(marrow_port_* port, FWLBStat_* stat = nullptr) : CLumoFWCmd(port), m_stat(stat) {}
  unsigned getMsgSize() const override;
  int getType() const override { return 112; }
  int getCommand() const override { return kCmdGetLBStat; }
  std::string toString() const override { return "describe statistics of lb virtual server, pool, pool member"; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  // Prints the reply through the pretty-printing hook.
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  // The load balancers the body describes: the record's count, at most
  // as many as it holds.
  uint32_t count() const;
  FWLBStat_* m_stat;
};

}  // namespace LumoFirewall
