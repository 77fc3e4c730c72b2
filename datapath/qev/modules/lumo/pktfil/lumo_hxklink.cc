// The link to the user-space agent of the host's control plane: it hears
// of every new firewall filter over the channel "ozn_lumo_hxklink".
#include <cstring>

#include "hxk/hxklink.h"
#include "lumo_cpworld.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pktfil.h"
#include "ozn_wire_order.h"

namespace lumo {

namespace {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------------------------------+-------------------------------+
// |           Type (1)            |          Length (384)         |
// +-------------------------------+-------------------------------+
// |                  vNIC index (host byte order)                 |
// +---------------------------------------------------------------+
// |               Agent name (100 bytes, NUL-padded)              |
// |               VM UUID text (128 bytes)                        |
// |               Filter name (100 bytes)                         |
// |               VIF id (48 bytes)                               |
// +---------------------------------------------------------------+
struct __attribute__((packed)) LumoFilterCreatedMsg {
  OZN_Be16 type;
  // Counts the whole message, type and length fields included; SendMsg reads it back from offset 2
  // to size the send.
  OZN_Be16 length;
  uint32_t vnicIndex;
  char agent[kLumoNameLen];
  char vmUuid[128];
  char filter[kLumoNameLen];
  char vifId[kLumoVifIdLen];
};
// 2 + 2 + 4 + 100 + 128 + 100 + 48 = 384, so a change to kLumoNameLen or kLumoVifIdLen that alters
// the wire layout stops the build here.
static_assert(sizeof(LumoFilterCreatedMsg) == 384);
constexpr uint16_t kMsgFilterCreated = 1;

constexpr const char* kLinkName = "ozn_lumo_hxklink";

hxk_Socket gLinkSocket = nullptr;
bool gLinkActive = false;  // atomic
// Raised for reports that never became a task, that the world refused, or that the socket did not
// take whole.
uint64_t gReportsLost = 0;  // atomic

void LinkReceive(hxk_Socket, uint64_t readable, void*) {
  hxk_LogLevel(gLumo.log, 4, "Hxklink callback invoked: len=%d\n", int(readable));
}

bool LinkActive() { return __atomic_load_n(&gLinkActive, __ATOMIC_ACQUIRE); }
HXK_ReturnStatus SendMsg(const uint8_t* msg, uint32_t length);
// Has static storage because the control-plane world is handed its address, not a copy made here.
const LumoCpLink gCpLink = {LinkActive, {SendMsg, nullptr}};

}  // namespace

// Returns at once when the link is already up. Each failure path leaves gLinkSocket null, so a
// later LumoHxkLinkDeInit finds nothing to close.
HXK_ReturnStatus LumoHxkLinkInit() {
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Initializing lumo hxklink\n");
  if (gLinkActive) return HXK_OK;
  HXK_ReturnStatus st = hxk_SocketCreate(HXK_AF_HXKLINK, HXK_SOCK_DGRAM, 0, &gLinkSocket);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create hxklink socket : %s\n", hxk_StatusToString(st));
    gLinkSocket = nullptr;
    return st;
  }
  hxk_HxklinkAddr addr{};
  addr.len = HXK_HXKLINK_ADDR_LEN;
  addr.family = HXK_AF_HXKLINK;
  hxk_Strlcpy(addr.name, kLinkName, sizeof addr.name);
  addr.callback = LinkReceive;
  if ((st = hxk_SocketBind(gLinkSocket, &addr, sizeof addr)) != HXK_OK) {
    hxk_SocketClose(gLinkSocket);
    gLinkSocket = nullptr;
    hxk_LogLevel(gLumo.log, 4, "Failed to bind to hxklink socket : %s\n", hxk_StatusToString(st));
    return st;
  }
  // Raised only after the bind: a thread that reads true through LinkActive's acquire load also
  // sees the gLinkSocket written before it.
  __atomic_store_n(&gLinkActive, true, __ATOMIC_RELEASE);
  LumoCpWorldAttachLink(&gCpLink);
  hxk_LogLevel(gLumo.log, 5, "Initialized hxklink %s\n", kLinkName);
  return HXK_OK;
}

// Takes down in the reverse order of the start: the flag drops first so that new reports stop at
// LinkActive, then the world loses the link, and only then is the socket closed.
void LumoHxkLinkDeInit() {
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Closing lumo hxklink\n");
  __atomic_store_n(&gLinkActive, false, __ATOMIC_RELEASE);
  LumoCpWorldAttachLink(nullptr);
  if (!gLinkSocket) return;
  HXK_ReturnStatus st = hxk_SocketClose(gLinkSocket);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to close hxklink socket : %s\n", hxk_StatusToString(st));
    return;
  }
  hxk_LogLevel(gLumo.log, 5, "Closed lumo hxklink\n");
  gLinkSocket = nullptr;
}

namespace {

// The control-plane world's sender of the firewall channel. A report the
// link cannot take (no agent, or only part of it) is not sent again: the
// agent learns of the filter from its own query, and the loss is counted.
HXK_ReturnStatus SendMsg(const uint8_t* msg, uint32_t length) {
  // The message's own big-endian length decides how much goes out, capped by the bytes really
  // there: a header saying 384 in a 200-byte buffer sends 200. The buffer must hold at least the
  // 4-byte head.
  uint16_t len = OZN_HdrAt<OZN_Be16>(msg, 2)->Get();
  if (len > length) len = uint16_t(length);
  hxk_LogLevel(gLumo.logDatapathThr, 6, "lumo hxklink sending %d byte message\n", int(len));
  uint32_t sent = 0;
  HXK_ReturnStatus st = hxk_SocketSendTo(gLinkSocket, 0, nullptr, msg, len, &sent);
  // A datagram taken only in part still comes back as HXK_OK, say 100 of 384 bytes, so it is
  // turned into an error here to reach the loss count below.
  if (st == HXK_OK && sent < len) {
    hxk_LogLevel(gLumo.log, 4,
                 "Failed to send complete message to UW agent - packet has %d bytes, sent %d bytes\n", int(len),
                 int(sent));
    st = HXK_BAD_PARAM;
  } else if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to send message to UW agent - %s\n", hxk_StatusToString(st));
  }
  if (st != HXK_OK) {
    __atomic_add_fetch(&gReportsLost, 1, __ATOMIC_RELAXED);
    return st;
  }
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Sent lumo hxklink message successfully\n");
  return HXK_OK;
}

}  // namespace

// Builds the message inside a control-plane task and posts it. HXK_OK means the task was accepted;
// a socket failure in SendMsg shows up only in the loss count.
HXK_ReturnStatus LumoCpReportFilter(LumoPktfilFilter* f) {
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Reporting filter creation event\n");
  // A link that is down and a failed allocation end alike, counted as lost and returned as
  // HXK_NO_MEMORY.
  LumoCpTask* task = LinkActive() ? LumoCpTaskAlloc(LUMO_CP_TASK_FW, sizeof(LumoFilterCreatedMsg)) : nullptr;
  if (!task) {
    __atomic_add_fetch(&gReportsLost, 1, __ATOMIC_RELAXED);
    return HXK_NO_MEMORY;
  }
  auto* msg = reinterpret_cast<LumoFilterCreatedMsg*>(task->message);
  msg->type.Set(kMsgFilterCreated);
  msg->length.Set(uint16_t(sizeof *msg));
  msg->vnicIndex = f->vnicIndex;
  hxk_Strlcpy(msg->agent, f->agent->name, sizeof msg->agent);
  hxk_Strlcpy(msg->vmUuid, f->vmUuidText, sizeof msg->vmUuid);
  hxk_Strlcpy(msg->filter, f->name, sizeof msg->filter);
  // Bounded by the field, not by a terminator: an id of 48 characters goes out whole, where
  // hxk_Strlcpy would cut it to 47. For "vif-1" 5 bytes are written and the rest of the field
  // stays as allocated.
  memcpy(msg->vifId, f->vifId, strnlen(f->vifId, sizeof msg->vifId));
  // The task, and msg inside it, belongs to the world from here on whatever the result, so neither
  // may be touched below.
  HXK_ReturnStatus st = LumoCpWorldPostTask(task);  // the world frees a task it refuses
  if (st != HXK_OK) {
    __atomic_add_fetch(&gReportsLost, 1, __ATOMIC_RELAXED);
    hxk_LogLevel(gLumo.log, 4, "Filter create report: Failed to post message %d\n", int(st));
    return st;
  }
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Filter create report: Succeeded posting message\n");
  return HXK_OK;
}

uint64_t LumoCpReportsLost() { return __atomic_load_n(&gReportsLost, __ATOMIC_RELAXED); }

}  // namespace lumo
