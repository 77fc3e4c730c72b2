// The agent's Mcast UPDATE: an instance's multicast routing switched on
// with its group range, or off. The change itself runs in the dispatcher of
// the connection chosen here.
#include "gnr_hxklink.h"
#include "gnr_mcast.h"

namespace {

//  0      2      4                 52     56       57          61       62
//  | type | len  | domain id (text) | inst | enable | group      | prefix | 3 x u16 |
struct __attribute__((packed)) McastTlv {
  GnrCpHdr hdr;
  char domainId[48];
  uint32_t instId;
  uint8_t enable;
  uint32_t group;  // network order
  uint8_t prefixLen;
  uint16_t param[3];
};
// The fields add up to 4 + 48 + 4 + 1 + 4 + 1 + 6 = 68 bytes; group sits at the odd offset 57, so
// the layout holds only while the struct stays packed.
static_assert(sizeof(McastTlv) == 68);
constexpr uint8_t kMaxPrefixLen = 32;

GnrConnection* ConnectionFor(GnrInstance* inst) {
  // The first LIF decides, even when its connection is null; the first listed connection serves
  // only an instance without LIFs.
  if (!ozn_ListEmpty(&inst->lifList)) {
    auto* lif = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(inst->lifList.next) - offsetof(GnrLif, instLink));
    return lif->conn;
  }
  if (ozn_ListEmpty(&gnrConnectionList)) return nullptr;
  return reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(gnrConnectionList.next) -
                                          offsetof(GnrConnection, link));
}

HXK_ReturnStatus Apply(const McastTlv& t, uint32_t instId, GnrInstance* inst) {
  GnrConnection* conn = ConnectionFor(inst);
  if (conn == nullptr) {
    GNR_LOGST(2, HXK_NOT_FOUND, "CP:Mcast update: [0x%x] Active connection doesnt exist  status: %s", instId,
              St(HXK_NOT_FOUND));
    return HXK_NOT_FOUND;
  }
  // The id text may fill all 48 bytes without a terminator, so it is copied into 49 and ended here
  // before parsing.
  char text[sizeof t.domainId + 1];
  std::memcpy(text, t.domainId, sizeof t.domainId);
  text[sizeof t.domainId] = '\0';
  uint8_t id[16];
  if (!GnrParseUuid(text, id)) return HXK_BAD_PARAM;
  // Any value but 1 switches off. This stands ahead of the prefix check, so a switch-off is not
  // refused for the prefix it carries.
  if (t.enable != 1) return GnrDeferMcastStatusSet(conn, instId, id, 0, 0, 0, nullptr);
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&t.group);
  GNR_LOG(1, "CP:Mcast update: GNR instance [0x%x] Params GrpStartIp %u.%u.%u.%u prefix len %d", instId, g[0], g[1],
          g[2], g[3], t.prefixLen);
  if (t.prefixLen > kMaxPrefixLen) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Mcast update: [0x%x] Invalid prefix len %d status: %s", instId, t.prefixLen,
              St(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  // The three words are handed on as they stand, in the leading slots.
  GnrIgmpParams p{};
  p.queryInterval = Be16(t.param[0]);
  p.respTime = Be16(t.param[1]);
  p.unused = Be16(t.param[2]);
  // The group goes on in network order, unswapped, beside a mask made from a length already held
  // to 0 to 32.
  return GnrDeferMcastStatusSet(conn, instId, id, 1, t.group, GnrLenToMask(t.prefixLen), &p);
}

}  // namespace

void GnrCpProcessGnrMcastUpdateMessage(const GnrCpView& tlv) {
  const auto* t = tlv.At<McastTlv>();
  if (t == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t instId = Be32(t->instId);
  GNR_LOG(1, "CP:Received GNR Mcast Update: [I:0x%x], Enable = %d\n", instId, t->enable);
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(instId);
  if (inst == nullptr) {
    GNR_LOGST(2, HXK_NOT_FOUND, "CP:Mcast Update: GNR instance for [I:0x%x] not found status: %s", instId,
              St(HXK_NOT_FOUND));
    GnrReadUnlock(gnrListLock);
    return;
  }
  GnrCountCp(inst, kCpMcastUpdate);
  // Lock order is list, connection, instance. The list lock is dropped only once the instance's
  // own lock is held, so there is no gap in which neither covers the instance.
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(inst->lock);
  GnrReadUnlock(gnrListLock);
  const HXK_ReturnStatus st = Apply(*t, instId, inst);
  // HXK_EXISTS counts as success: an update that changes nothing is neither logged nor added to
  // the instance's error count.
  if (st != HXK_OK && st != HXK_EXISTS) {
    GnrCountCp(inst, kCpMcastErr);
    GNR_LOGST(2, st, "CP:Mcast Update: Failed for GNR [I:0x%x] status: %s", instId, St(st));
  }
  GnrWriteUnlock(inst->lock);
  GnrWriteUnlock(gnrConnectionLock);
}
