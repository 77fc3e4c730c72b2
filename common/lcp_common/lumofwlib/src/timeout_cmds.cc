// Timeouts, flood protection and fail policy: names, bodies, replies and
// their C functions.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/timeout_cmds.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/util.h"

namespace LumoFirewall {

// C linkage comes from the declaration, so the table is defined where it is declared.
const char* g_lumofw_timeout_name[FW_TIMEOUT_COUNT] = {
    "dfw.tcp.first_packet", "dfw.tcp.opening",      "dfw.tcp.established",  "dfw.tcp.closing",
    "dfw.tcp.fin_wait",     "dfw.tcp.closed",       "dfw.udp.first_packet", "dfw.udp.single",
    "dfw.udp.multiple",     "dfw.icmp.first_packet", "dfw.icmp.error_reply", "dfw.other.first_packet",
    "dfw.other.single",     "dfw.other.multiple",   "dfw.ip.frag",          "dfw.interval",
    "dfw.adaptive_start",   "dfw.adaptive_end",     "dfw.src_node",         "dfw.ts_diff",
    "dfw.invalid_state",    "dfw.invalid_l7",       "dfw.TBR_revalidation"};

namespace {

constexpr unsigned kUnknownTimeout = 24;

template <class... Args>
void Print(const char* format, Args... args) {
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
}

}  // namespace

unsigned TimeoutName2ID(const char* name) {
  for (unsigned id = 0; name != nullptr && id < FW_TIMEOUT_COUNT; ++id) {
    if (strcasecmp(name, g_lumofw_timeout_name[id]) == 0) return id;
  }
  return kUnknownTimeout;
}

bool ParseTimeoutList(const char* text, uint32_t values[], unsigned count) {
  if (text == nullptr || count == 0) return false;
  std::string copy(text);
  char* save = nullptr;
  char* token = strtok_r(copy.data(), " \t,:", &save);
  for (unsigned i = 0; i < count; ++i, token = strtok_r(nullptr, " \t,:", &save)) {
    long v = 0;
    if (token == nullptr) {
      LUMOFW_LOG(kLogError, "missing %d timeout values\n\n", int(count - i));
      return false;
    }
    if (!Str2Long(token, 10, &v) || v < 0) {
      LUMOFW_LOG(kLogError, "bad timeout value: %s\n\n", token);
      return false;
    }
    values[i] = uint32_t(v);
  }
  if (token != nullptr) {
    LUMOFW_LOG(kLogError, "too many timeout values\n\n");
    return false;
  }
  return true;
}

CLumoFWCmdSetTimeout::CLumoFWCmdSetTimeout(marrow_port_* port, const char* name, unsigned value)
    : CLumoFWRecordCmd(port, nullptr) {
  setTimeout(TimeoutName2ID(name), value);
}

void CLumoFWCmdSetTimeout::setTimeout(unsigned id, unsigned value) {
  if (id >= FW_TIMEOUT_COUNT) throw CInvalidTimeoutException(id);
  m_record.valid[id] = 1;
  m_record.value[id] = value;
}

CLumoFWCmdGetTimeout::CLumoFWCmdGetTimeout(marrow_port_* port, unsigned id) : CLumoFWRecordCmd(port, nullptr) {
  if (id >= FW_TIMEOUT_COUNT) throw CInvalidTimeoutException(id);
  m_record.valid[id] = 1;
}

void CLumoFWCmdGetTimeout::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < sizeof(FWInstTimeout_)) return;
  const auto t = ReadAt<FWInstTimeout_>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("Connection Timeouts:\n");
  for (unsigned id = 0; id < FW_TIMEOUT_COUNT; ++id) {
    if (t.valid[id]) Print("   %-22s: %u\n", g_lumofw_timeout_name[id], unsigned(t.value[id]));
  }
}

CLumoFWCmdSetFailPolicy::CLumoFWCmdSetFailPolicy(marrow_port_* port, FWFailPolicy_t policy)
    : CLumoFWFixedCmd(port, 31, 1), m_policy(uint8_t(policy)) {
  if (m_policy >= 2) throw CUnsupportedException("invalid fail policy");
}

std::string CLumoFWCmdSetFailPolicy::toString() const {
  return std::string(" ") + "failure policy: " + (m_policy ? "fail close" : "fail open");
}

void CLumoFWCmdSetFailPolicy::fill(uint8_t* body) const {
  if (Verbose(kLogCmd, 1)) {
    Logger(kLogDebug, "lumofw:%s %s:%s():%d %s: fail policy %d\n", g_lumofw_verbose[kLogCmd].name,
           "LumoFWCmdSetFailPolicy", "writeCmdBody", __LINE__, "writeCmdBody", int(m_policy));
  }
  body[0] = m_policy;
}

void CLumoFWCmdGetFailPolicy::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < 1) return;
  const uint8_t p = *static_cast<const uint8_t*>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  Print("filter fail policy: %s\n", p == 0 ? "fail open" : p == 1 ? "fail close" : "undefined");
}

}  // namespace LumoFirewall

using namespace LumoFirewall;

#define LUMOFW_ENTER_LIB() LUMOFW_DEBUG(kLogApi, 0, "%s called: lib %p.\n", __func__, static_cast<void*>(h))
#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

extern "C" {

FWStatus_t FW_SetTimeout(fwlibhandle_* h, marrow_port_* port, void* arg, FWInstTimeout_* t) {
  LUMOFW_ENTER_LIB();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (t == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetTimeout cmd(port, t);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_GetTimeout(fwlibhandle_* h, marrow_port_* port, void* arg, FWInstTimeout_* t) {
  LUMOFW_ENTER_LIB();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (t == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetTimeout cmd(port, t);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length < sizeof(FWInstTimeout_)) return;
      const auto reply = ReadAt<FWInstTimeout_>(r);
      std::memcpy(t->value, reply.value, sizeof t->value);
      std::memcpy(t->valid, reply.valid, sizeof t->valid);
    });
  });
}

FWStatus_t FW_SetFloodCfg(fwlibhandle_* h, marrow_port_* port, void* arg, FWFloodCfg_t* cfg) {
  LUMOFW_ENTER_LIB();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (cfg == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetFloodCfg cmd(port, cfg);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_GetFloodStat(fwlibhandle_* h, marrow_port_* port, void* arg, FWFloodStat_t* st) {
  LUMOFW_ENTER_LIB();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (st == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetFloodStat cmd(port, st);
    const unsigned room = std::min<unsigned>(st->buckets, FW_FLOOD_BUCKETS_MAX);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length < sizeof(FWFloodStat_t)) return;
      const auto reply = ReadAt<FWFloodStat_t>(r);
      std::memcpy(st->words, reply.words, sizeof st->words);
      st->synCacheInUse = reply.synCacheInUse;
      st->synCachePurged = reply.synCachePurged;
      st->synCacheNotFound = reply.synCacheNotFound;
      std::memcpy(st->denied, reply.denied, sizeof st->denied);
      st->ackSpoofs = reply.ackSpoofs;
      st->rstSpoofs = reply.rstSpoofs;
      // Never more entries than the record holds or the caller offered.
      st->buckets = std::min(reply.buckets, room);
      std::memcpy(st->bucket, reply.bucket, size_t(st->buckets) * sizeof(FWFloodBucket_));
    });
  });
}

FWStatus_t FW_SetFailPolicy(fwlibhandle_* h, marrow_port_* port, void* arg, FWFailPolicy_t policy) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetFailPolicy cmd(port, policy);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_GetFailPolicy(fwlibhandle_* h, marrow_port_* port, void* arg, FWFailPolicy_t* policy) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (policy == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetFailPolicy cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length >= 1) *policy = FWFailPolicy_t(r[0]);
    });
  });
}

}  // extern "C"
