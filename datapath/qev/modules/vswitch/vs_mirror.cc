// The switch side of mirroring: session tables from the port and uplink
// properties pass the table check against this portset before anything
// else sees them.
#include <cstring>

#include "hxk/gns.h"
#include "hxk/netstack.h"
#include "vs_mirror.h"
#include "vswitch_int.h"

namespace mirror = ozn::vswitch::mirror;

namespace {

constexpr uint32_t kZVPortIDLen = 48;

struct PortIDSearch {
  const uint8_t* id;
  hxk_PortID found;
};

// A walk over the ports ends at the port with the searched ZVPort ID.
HXK_ReturnStatus MirrorGetPortIDCB(hxk_Portset*, hxk_PortID port, void* data) {
  auto* s = static_cast<PortIDSearch*>(data);
  if (port == 0) return HXK_OK;
  char id[kZVPortIDLen + 1] = {};
  if (hxk_PortLookupGNSPortID(port, id, sizeof id) != HXK_OK) return HXK_OK;  // not a distributed-switch port
  if (std::strncmp(id, reinterpret_cast<const char*>(s->id), kZVPortIDLen) != 0) return HXK_OK;
  s->found = port;
  return HXK_EXISTS;
}

class PortsetEnv final : public mirror::CheckEnv {
 public:
  explicit PortsetEnv(hxk_Portset* ps) : ps_(ps) {}
  const char* PortsetName() override { return hxk_PortsetName(ps_); }
  bool QuillanEnabled() override { return hxk_QuillanIsEnabled(ps_) != HXK_FALSE; }
  HXK_ReturnStatus MirrorStackLookup() override {
    hxk_TcpipInstance inst = nullptr;
    HXK_ReturnStatus st = hxk_TcpipInstanceLookupByName("mirror", &inst);
    if (st == HXK_OK) hxk_TcpipInstanceRelease(inst);
    return st;
  }
  HXK_ReturnStatus GNSVersion(uint32_t* v) override { return hxk_PortsetLookupGNSVersion(ps_, v); }
  HXK_ReturnStatus ZVPortAlias(const uint8_t* id, char* alias) override {
    PortIDSearch s{id, 0};
    HXK_ReturnStatus st = hxk_PortsetForAllPorts(ps_, MirrorGetPortIDCB, &s);
    if (st == HXK_OK) return HXK_NOT_FOUND;
    if (st != HXK_EXISTS || s.found == 0) return st;
    return hxk_PortLookupGNSPortAlias(s.found, alias, mirror::kNameLen81);
  }
  HXK_ReturnStatus UplinkDeviceAlias(const char* device, char* alias) override {
    hxk_Uplink up = nullptr;
    HXK_ReturnStatus st = hxk_UplinkGetByName(device, &up);
    if (st != HXK_OK) return st;
    hxk_PortID port = 0;
    st = hxk_UplinkGetPortID(up, &port);
    if (st != HXK_OK) {
      VS_LOG_AS("ZVMirrorEntityIsUplink", 1, "Failed to get portID, uplink: %s:%s", device, hxk_StatusToString(st));
    } else if ((st = hxk_PortLookupGNSPortAlias(port, alias, mirror::kNameLen81)) != HXK_OK) {
      VS_LOG_AS("ZVMirrorEntityIsUplink", 1, "Failed to query port alias for %s:%s", device, hxk_StatusToString(st));
    }
    hxk_UplinkRelease(up);
    return st;
  }
  HXK_ReturnStatus UplinkPorts(char (*names)[mirror::kNameLen81], uint32_t max, uint32_t* n) override {
    const void* v = nullptr;
    uint32_t len = 0;
    HXK_ReturnStatus st = hxk_GNSPortsetDataGet(ps_, "com.talvor.common.uplinkPorts", &v, &len, 0);
    if (st != HXK_OK) return st;
    if (v == nullptr || len < 4) return HXK_NOT_FOUND;
    const auto* b = static_cast<const uint8_t*>(v);
    uint32_t count = 0;
    std::memcpy(&count, b, 4);
    // Only the names the value really holds.
    uint32_t have = (len - 4) / mirror::kNameLen81;
    *n = count < have ? count : have;
    if (*n > max) *n = max;
    for (uint32_t i = 0; i < *n; ++i) std::memcpy(names[i], b + 4 + i * mirror::kNameLen81, mirror::kNameLen81);
    return HXK_OK;
  }
  void Log(int urgency, const char* line) override {
    VS_LOG_AS("MirrorSessionTableSanityCheck", urgency, "%s", line);
  }

 private:
  hxk_Portset* ps_;
};

HXK_ReturnStatus CheckTable(hxk_Portset* ps, const void* table, uint32_t len) {
  if (len < sizeof(mirror::TableHeader)) {
    VS_LOG_AS("Mirror_UpdateSessionsFromZVPortData", 1, "ps %s: error, bad session table size %u",
              hxk_PortsetName(ps), len);
    return HXK_BAD_PARAM;
  }
  PortsetEnv env(ps);
  return mirror::SessionTableSanityCheck(env, static_cast<const uint8_t*>(table), len);
}

void AgentLog(int urgency, const char* line) { VS_LOG_AS("MirrorAgentWorldFunc", urgency, "%s", line); }

}  // namespace

// The agent world lives from the module's start to its end.
HXK_ReturnStatus Mirror_Init(const char*) { return mirror::AgentWorldInit(vswitchModID, AgentLog); }
void Mirror_Cleanup() { mirror::AgentWorldDestroy(); }

HXK_ReturnStatus Mirror_UpdateUplinkSessions(hxk_Portset* ps, const void* table, uint32_t len) {
  if (table == nullptr) return HXK_OK;
  return CheckTable(ps, table, len);
}

HXK_ReturnStatus Mirror_UpdateSessionsFromZVPortData(hxk_Portset* ps, hxk_PortID, const void* table, uint32_t len) {
  if (table == nullptr) return HXK_OK;
  return CheckTable(ps, table, len);
}

extern "C" HXK_ReturnStatus Mirror_PktSetMirrorAttr(hxk_Pkt* pkt, const hxk_uint8* mac) {
  return ozn_PktSetGeneveHeaderData(pkt, mirror::MirrorMarkValue(mac));
}

extern "C" HXK_EXPORT hxk_Bool Mirror_PktIsMirrored(hxk_Pkt* pkt) {
  hxk_uint64 v = 0;
  return ozn_PktGetGeneveHeader(pkt, &v) == HXK_OK && mirror::IsMirrorMarkValue(v) ? HXK_TRUE : HXK_FALSE;
}
