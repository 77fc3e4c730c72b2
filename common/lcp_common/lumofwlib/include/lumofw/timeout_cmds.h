// A filter's connection timeouts, flood protection and fail policy.
//
// Timeouts (41 set, 42 get), 116 bytes: 0 value[23] u32 | 92 valid[23] u8 | 115 zero
// Flood configuration (79), 36 bytes: nine u32, the UDP, ICMP and OTHER
//   limits signed (negative leaves the setting); flood status (80), 12424
//   bytes, up to 512 bucket entries of 24 bytes from 136.
// Fail policy (31 set, 35 get): one byte, 0 open, 1 close.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "lumofw/command.h"

namespace LumoFirewall {

enum : unsigned { FW_TIMEOUT_COUNT = 23, FW_FLOOD_BUCKETS_MAX = 512, FW_FLOOD_BUCKET_SIZE = 24 };

struct FWInstTimeout_ {
  uint32_t value[FW_TIMEOUT_COUNT];
  uint8_t valid[FW_TIMEOUT_COUNT];
  uint8_t zero115;
} LUMOFW_PACKED;

struct FWFloodCfg_t {
  uint32_t udpLimit, icmpLimit, tcpHalfOpenLimit, otherLimit;
  uint32_t synCache, synCacheBuckets, ackSpoof, rstSpoof, zeroCounters;
} LUMOFW_PACKED;

struct FWFloodBucket_ {
  uint32_t inUse;
  uint32_t reserved;
  uint64_t purged;
  uint64_t notFound;
} LUMOFW_PACKED;

struct FWFloodStat_t {
  uint32_t zeroCounters;  // in
  uint32_t words[13];     // limits and active counts, SYN cache and spoofing switches (4 to 52)
  uint32_t synCacheInUse;
  uint32_t reserved60;
  uint64_t synCachePurged, synCacheNotFound;
  uint64_t denied[4];  // UDP, ICMP, TCP, OTHER
  uint64_t ackSpoofs, rstSpoofs;
  uint32_t bucketSize;  // in: 24, or 0 for no buckets
  uint32_t buckets;     // in: the room offered; out: returned
  FWFloodBucket_ bucket[FW_FLOOD_BUCKETS_MAX];
} LUMOFW_PACKED;

// A fixed width, so that a reply byte outside the two policies is kept as it came.
enum FWFailPolicy_t : uint32_t { FW_FAIL_OPEN = 0, FW_FAIL_CLOSE = 1 };

static_assert(sizeof(FWInstTimeout_) == 116 && sizeof(FWFloodCfg_t) == 36 && sizeof(FWFloodStat_t) == 12424 &&
              offsetof(FWFloodStat_t, bucket) == 136);

// The timeouts' names, the index their id.
extern "C" const char* g_lumofw_timeout_name[FW_TIMEOUT_COUNT];
// Case-insensitive; 24 for a name not in the table.
unsigned TimeoutName2ID(const char* name);
// Exactly `count` decimal values separated by any of " \t,:"; false otherwise.
bool ParseTimeoutList(const char* text, uint32_t values[], unsigned count);

// A command whose body is one record copied whole.
template <class Record, int Command>
class CLumoFWRecordCmd : public CLumoFWCmd {
 public:
  unsigned getMsgSize() const override { return sizeof(Record); }
  int getType() const override { return int(kObjCommandBase) + Command; }
  int getCommand() const override { return Command; }
  std::string toString() const override { return "unimplemented"; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override {
    if (body == nullptr || room < sizeof(Record)) return false;
    std::memcpy(body, &m_record, sizeof m_record);
    if (written) *written = sizeof(Record);
    return true;
  }
  const Record& record() const { return m_record; }

 protected:
  CLumoFWRecordCmd(marrow_port_* port, const Record* record) : CLumoFWCmd(port) {
    if (record) m_record = *record;
  }
  Record m_record{};
};

class CLumoFWCmdSetTimeout : public CLumoFWRecordCmd<FWInstTimeout_, 41> {
 public:
  CLumoFWCmdSetTimeout(marrow_port_* port, FWInstTimeout_* t) : CLumoFWRecordCmd(port, t) {}
  CLumoFWCmdSetTimeout(marrow_port_* port, const char* name, unsigned value);
  void setTimeout(unsigned id, unsigned value);
};

class CLumoFWCmdGetTimeout : public CLumoFWRecordCmd<FWInstTimeout_, 42> {
 public:
  explicit CLumoFWCmdGetTimeout(marrow_port_* port) : CLumoFWRecordCmd(port, nullptr) {}
  CLumoFWCmdGetTimeout(marrow_port_* port, FWInstTimeout_* t) : CLumoFWRecordCmd(port, t) {}
  CLumoFWCmdGetTimeout(marrow_port_* port, unsigned id);
  CLumoFWCmdGetTimeout(marrow_port_* port, const char* name) : CLumoFWCmdGetTimeout(port, TimeoutName2ID(name)) {}
  std::string toString() const override { return "describe timeout"; }
  void checkCmdReply(const void* reply, unsigned length) override;
};

class CLumoFWCmdSetFloodCfg : public CLumoFWRecordCmd<FWFloodCfg_t, 79> {
 public:
  CLumoFWCmdSetFloodCfg(marrow_port_* port, FWFloodCfg_t* cfg) : CLumoFWRecordCmd(port, cfg) {}
};

class CLumoFWCmdGetFloodStat : public CLumoFWRecordCmd<FWFloodStat_t, 80> {
 public:
  CLumoFWCmdGetFloodStat(marrow_port_* port, FWFloodStat_t* st) : CLumoFWRecordCmd(port, st) {}
};

class CLumoFWCmdSetFailPolicy : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdSetFailPolicy(marrow_port_* port, FWFailPolicy_t policy);
  std::string toString() const override;

 private:
  void fill(uint8_t* body) const override;
  uint8_t m_policy;
};

class CLumoFWCmdGetFailPolicy : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetFailPolicy(marrow_port_* port) : CLumoFWFixedCmd(port, 35, 1) {}
  std::string toString() const override { return "describe filter fail policy"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

}  // namespace LumoFirewall

extern "C" {
FWStatus_t FW_SetTimeout(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWInstTimeout_* t);
FWStatus_t FW_GetTimeout(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWInstTimeout_* t);
FWStatus_t FW_SetFloodCfg(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWFloodCfg_t* cfg);
FWStatus_t FW_GetFloodStat(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWFloodStat_t* st);
FWStatus_t FW_SetFailPolicy(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWFailPolicy_t policy);
FWStatus_t FW_GetFailPolicy(fwlibhandle_* h, marrow_port_* port, void* arg, LumoFirewall::FWFailPolicy_t* policy);
}
