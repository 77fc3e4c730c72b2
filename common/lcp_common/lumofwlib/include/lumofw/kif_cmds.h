// A filter's interface (kif): its statistics read and cleared, its named
// flags read and set, and its fast-path flag.
//
// Statistics (1898): 0 packets u64[family 2][direction 2][action 24]
//   | 768 bytes, the same shape | 1536 drops u64[reason 38] | 1840 sessions
//   | 1848 flags | 1852 states | 1856 rules | 1860 tables | 1864 version
//   | 1868 ruleset generation (u32 each) | 1872 hash u16 | 1874 reserved 12
//   | 1886 last purge u64 | 1894 flow-record allocation errors u32
// Flags (1316): 0 flag word | 4 names char[32][40] | 1284 values u8[32]
#pragma once

#include <cstddef>

#include "lumofw/command.h"
#include "lumofw/log.h"

extern "C" {
extern const char* g_lumofw_kifstat_action_names[24];
extern const char* g_lumofw_kifstat_reason_names[38];
}

namespace LumoFirewall {

enum : unsigned { FW_KIF_FAMILIES = 2, FW_KIF_DIRECTIONS = 2, FW_KIF_ACTIONS = 24, FW_KIF_REASONS = 38 };
enum : unsigned { FW_KIF_FLAG_SLOTS = 32, FW_KIF_FLAG_NAME_SIZE = 40 };
enum : int { kCmdGetKifStat = 29, kCmdClearKifStat = 30, kCmdGetKifFlags = 39, kCmdSetKifFlags = 40, kCmdKifFp = 69 };

struct FWKifStat_ {
  uint64_t packets[FW_KIF_FAMILIES][FW_KIF_DIRECTIONS][FW_KIF_ACTIONS];
  uint64_t bytes[FW_KIF_FAMILIES][FW_KIF_DIRECTIONS][FW_KIF_ACTIONS];
  uint64_t drops[FW_KIF_REASONS];
  uint64_t sessions;
  uint32_t flags;
  uint32_t states;
  uint32_t rules;
  uint32_t tables;
  uint32_t version;
  uint32_t rulesetGeneration;
  uint16_t hash;
  uint8_t reserved[12];
  uint64_t lastPurge;
  uint32_t flowRecordAllocErrors;
} LUMOFW_PACKED;

struct FWKifFlags_ {
  uint32_t word;
  char names[FW_KIF_FLAG_SLOTS][FW_KIF_FLAG_NAME_SIZE];
  uint8_t values[FW_KIF_FLAG_SLOTS];
} LUMOFW_PACKED;

static_assert(sizeof(FWKifStat_) == 1898 && offsetof(FWKifStat_, drops) == 1536 &&
              offsetof(FWKifStat_, lastPurge) == 1886 && sizeof(FWKifFlags_) == 1316);

class CLumoFWCmdGetKifStat : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetKifStat(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdGetKifStat, sizeof(FWKifStat_)) {}
  std::string toString() const override { return "describe stat of kif"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdClearKifStat : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdClearKifStat(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdClearKifStat, sizeof(FWKifStat_)) {}
  std::string toString() const override { return "clear stat of kif"; }

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdGetKifFlags : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetKifFlags(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdGetKifFlags, sizeof(FWKifFlags_)) {}
  std::string toString() const override { return "describe kif flags"; }
  void checkCmdReply(const void* reply, unsigned length) override;
  // Whether the reply lists `name` with a non-zero value.
  static bool Present(const FWKifFlags_& flags, const char* name);

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdSetKifFlags : public CLumoFWFixedCmd {
 public:
  // `name` is not copied: it must outlive the command's execution.
  CLumoFWCmdSetKifFlags(marrow_port_* port, const char* name, unsigned value)
      : CLumoFWFixedCmd(port, kCmdSetKifFlags, sizeof(FWKifFlags_)), m_name(name), m_value(value) {}
  std::string toString() const override { return "set kif flags"; }

 private:
  void fill(uint8_t* body) const override;
  const char* m_name;
  unsigned m_value;
};

class CLumoFWCmdKifFp : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdKifFp(marrow_port_* port, unsigned flag, unsigned query)
      : CLumoFWFixedCmd(port, kCmdKifFp, 8), m_flag(flag), m_query(query) {}
  std::string toString() const override { return "Set/show kif fast flag" + marrowportToString("of"); }
  void checkCmdReply(const void*, unsigned) override { PrettyPrint("Kif flag not set\n"); }

 private:
  void fill(uint8_t* body) const override;
  unsigned m_flag;
  unsigned m_query;
};

}  // namespace LumoFirewall
