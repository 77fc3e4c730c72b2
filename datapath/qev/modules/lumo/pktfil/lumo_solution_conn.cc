// A filter's connections through its solution's engine commands, for the
// callers that hold the filter rather than an engine handle: counts, a
// listing, actions by list or for all, and firewall rule messages.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pktfil.h"

namespace lumo {

namespace {

enum : uint32_t {
  kEngineConnCount = 23,
  kEngineConnList = 24,
  kEngineSetByList = 37,
  kEngineSetAll = 38,
};

// Command 23's body: u32 | 4 u32 connections | 8 u32 [2].
constexpr uint32_t kCountBodyLen = 16;
constexpr uint32_t kCountAt = 4;

// A firewall rule message: 0 u32 body length | 4 u16 command | 6 u16 |
// 8 u32 status | 12 body.
struct __attribute__((packed)) RuleMessageHead {
  uint32_t length;
  uint16_t command;
  uint16_t reserved;
  uint32_t status;
};
static_assert(sizeof(RuleMessageHead) == 12);

// The engine's answer, its own status turned into a failure.
HXK_ReturnStatus Run(LumoPktfilFilter* f, uint32_t command, void* body, uint32_t len) {
  LumoSolution* s = f && f->agent ? f->agent->solution : nullptr;
  if (!s || !s->ops.processIoctl) return HXK_NOT_SUPPORTED;
  uint32_t status = 0;
  HXK_ReturnStatus st = s->ops.processIoctl(f->engine, command, body, len, &status);
  if (st == HXK_OK && status != 0) st = HXK_FAILURE;
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOFWGetConnCount(LumoPktfilFilter* f, uint32_t* count) {
  LumoSolution* s = f && f->agent ? f->agent->solution : nullptr;
  if (!s || !s->ops.processIoctl) return HXK_OK;
  uint8_t body[kCountBodyLen] = {};
  HXK_ReturnStatus st = Run(f, kEngineConnCount, body, sizeof body);
  if (st == HXK_OK) memcpy(count, body + kCountAt, sizeof *count);
  return st;
}

HXK_ReturnStatus LUMOFWGetConnInfo(LumoPktfilFilter* f, void* list, uint32_t size) {
  return Run(f, kEngineConnList, list, size);
}

HXK_ReturnStatus LUMOFWSetConnInfo(LumoPktfilFilter* f, void* request, uint32_t size) {
  return Run(f, kEngineSetByList, request, size);
}

HXK_ReturnStatus LUMOFWSetAllConnAction(LumoPktfilFilter* f, void* request) {
  return Run(f, kEngineSetAll, request, kLumoSetAllActionLen);
}

HXK_ReturnStatus LUMOFWPktfilIoctl(LumoSolution* s, LumoPktfilFilter* f, void* msg, uint32_t len) {
  if (!msg || len < sizeof(RuleMessageHead)) {
    hxk_LogLevel(gLumo.log, 4, "FW rule msg is too small: %u\n", len);
    return HXK_FAILURE;
  }
  RuleMessageHead h;
  memcpy(&h, msg, sizeof h);
  if (h.length > len - sizeof h) {
    hxk_LogLevel(gLumo.log, 4, "FW rule msg body length %u passes the msg of %u\n", h.length, len);
    return HXK_FAILURE;
  }
  if (!s || !s->ops.processIoctl) return HXK_NOT_SUPPORTED;
  uint32_t status = 0;
  HXK_ReturnStatus st =
      s->ops.processIoctl(f ? f->engine : nullptr, h.command, static_cast<uint8_t*>(msg) + sizeof h, h.length, &status);
  memcpy(static_cast<uint8_t*>(msg) + offsetof(RuleMessageHead, status), &status, sizeof status);
  return st;
}

}  // namespace lumo
