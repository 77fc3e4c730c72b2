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

 private:
  // The load balancers the body describes: the record's count, at most
  // as many as it holds.
  uint32_t count() const;
  FWLBConfigSize_* m_size_rec;
};

}  // namespace LumoFirewall
