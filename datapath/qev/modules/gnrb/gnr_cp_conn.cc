// The agent's switch-side configuration: the router's connections to
// distributed switches and the pMACs other hosts' tunnel endpoints use for
// the router. Counts are checked against the bytes the TLV holds before a
// record is read; records past them are not there and are not taken.
#include "gnr_hxklink.h"
#include "hxk/gns.h"

namespace {

//  0      2      4      5      6      8
//  | type | len  | adds | dels | 2 bytes | adds x 2615 | dels x 16
struct __attribute__((packed)) ConnectionTlv {
  GnrCpHdr hdr;
  uint8_t numAdd, numDel;
  uint8_t reserved[2];
};

//  0          16   17        18         19      23
//  | UUID (16) | -  | uplinks | second   | type  | uplink names (32 x 81)
struct __attribute__((packed)) ConnectionAdd {
  uint8_t switchId[kSwitchIdLen];
  uint8_t reserved;
  uint8_t numUplinks, numConfigured;
  uint32_t policy;
  char uplink[kTeamMaxUplinks][kTeamUplinkNameLen];
};

//  0      2      4      5      6       8
//  | type | len  | dels | adds | 2 bytes | (dels + adds) x {VTEP (4), pMAC (6)}
struct __attribute__((packed)) PmacTlv {
  GnrCpHdr hdr;
  uint8_t numDel, numAdd;
  uint8_t reserved[2];
};
struct __attribute__((packed)) PmacEntry {
  uint32_t vtep;
  uint8_t mac[6];
};
static_assert(sizeof(ConnectionTlv) == 8 && sizeof(ConnectionAdd) == 2615 && sizeof(PmacTlv) == 8 &&
              sizeof(PmacEntry) == 10);

#define IP4(a) reinterpret_cast<const uint8_t*>(&(a))[0], reinterpret_cast<const uint8_t*>(&(a))[1], \
               reinterpret_cast<const uint8_t*>(&(a))[2], reinterpret_cast<const uint8_t*>(&(a))[3]
#define MAC6(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// How many of n records of size bytes lie wholly at off; a shortfall is a
// malformed TLV.
uint32_t RecordsThere(const GnrCpView& tlv, uint32_t off, uint32_t n, uint32_t size) {
  if (tlv.FitsRecords(off, n, size)) return n;
  GnrCpMalformed();
  return off <= tlv.len ? (tlv.len - off) / size : 0;
}

void AddConnection(const ConnectionAdd& rec) {
  GnrPortDesc desc{};
  char idText[kSwitchIdTextLen];
  GnrSwitchIdText(rec.switchId, idText);
  snprintf(desc.portName, sizeof desc.portName, "gnrPort");
  if (hxk_NetParseZVPortInfo(idText, desc.portName, "0") != HXK_OK) {
    GNR_LOG(2, "Error: Connection Creation requires marrowId/portId/cnId, skipping ..\n");
    return;
  }
  std::memcpy(desc.switchId, rec.switchId, kSwitchIdLen);
  auto* team = static_cast<GnrTeamDesc*>(GNR_Alloc(sizeof(GnrTeamDesc)));
  if (team == nullptr) return;
  std::memcpy(team->switchId, rec.switchId, kSwitchIdLen);
  team->policy = Be32(rec.policy);
  team->numUplinks = rec.numUplinks;
  team->numConfigured = rec.numConfigured;
  for (uint32_t i = 0; i < kTeamMaxUplinks; ++i) {
    std::memcpy(team->uplink[i], rec.uplink[i], kTeamUplinkNameLen);
    team->uplink[i][kTeamUplinkNameLen - 1] = '\0';
  }
  GnrConnectionInfoSet(&desc, nullptr, team);
  GNR_Free(team);
}

}  // namespace

void GnrCpProcessConnectionUpdateMessage(const GnrCpView& tlv) {
  const auto* t = tlv.At<ConnectionTlv>();
  if (t == nullptr) {
    GnrCpMalformed();
    return;
  }
  GNR_LOG(1, "CP:Received Connection Update: numAdd=%d, numDel= %d", t->numAdd, t->numDel);
  if (t->numAdd == 0 && t->numDel == 0) {
    GNR_LOG(2, "CP:Connection Update: Received Empty message");
    return;
  }
  uint32_t off = sizeof(ConnectionTlv);
  const uint32_t adds = RecordsThere(tlv, off, t->numAdd, sizeof(ConnectionAdd));
  for (uint32_t i = 0; i < adds; ++i, off += sizeof(ConnectionAdd)) AddConnection(*tlv.At<ConnectionAdd>(off));
  if (adds < t->numAdd) return;
  const uint32_t dels = RecordsThere(tlv, off, t->numDel, kSwitchIdLen);
  for (uint32_t i = 0; i < dels; ++i, off += kSwitchIdLen) {
    char idText[kSwitchIdTextLen];
    GnrSwitchIdText(tlv.p + off, idText);
    GNR_LOG(1, "CP:Connection Update: Deleting Connection for MARROW = %s\n", idText);
    GnrConnectionInfoDelete(idText);
  }
}

void GnrCpProcessPmacInfoUpdateMessage(const GnrCpView& tlv) {
  const auto* t = tlv.At<PmacTlv>();
  if (t == nullptr) {
    GnrCpMalformed();
    return;
  }
  GNR_LOG(1, "CP:Received Pmac Info Update: numAdd=%d, numDel= %d", t->numAdd, t->numDel);
  if (t->numAdd == 0 && t->numDel == 0) {
    GNR_LOG(2, "CP:Pmac Info Update: Received Empty message");
    return;
  }
  const uint32_t n = RecordsThere(tlv, sizeof(PmacTlv), uint32_t{t->numDel} + t->numAdd, sizeof(PmacEntry));
  for (uint32_t i = 0; i < n; ++i) {
    const PmacEntry& e = *tlv.At<PmacEntry>(static_cast<uint32_t>(sizeof(PmacTlv) + i * sizeof(PmacEntry)));
    const bool del = i < t->numDel;
    GNR_LOG(1, "CP:PMAC Info %s VTEP IP:%u.%u.%u.%u\tPMAC:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n",
            del ? "DELETE" : "ADD", IP4(e.vtep), MAC6(e.mac));
    HXK_ReturnStatus st = del ? GnrRemovePmacFromList(e.mac) : GnrAddPmactoList(e.vtep, e.mac);
    if (st != HXK_OK)
      GNR_LOGST(2, st, "CP:Pmac Info Update: Unable to %s pmac entrypMac: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx status: %s",
                del ? "Delete" : "Add", MAC6(e.mac), St(st));
  }
}
