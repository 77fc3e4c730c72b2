// Device commands on switch connections (plumb, delete, report) and on the
// host's pMAC list.
#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "gnr_dev.h"
#include "hxk/gns.h"

namespace {

// A text field of the request copied out with its end, at most `width`
// bytes of it.
template <size_t N>
void Field(const GnrDevCall& c, uint32_t offset, uint32_t width, char (&out)[N]) {
  static_assert(N > 0);
  size_t n = std::min<size_t>({size_t{width}, N - 1, size_t{c.inLen > offset ? c.inLen - offset : 0u}});
  n = strnlen(reinterpret_cast<const char*>(c.in + offset), n);
  std::memcpy(out, c.in + offset, n);
  out[n] = '\0';
}

bool ParseMac(const char* text, uint8_t mac[6]) {
  return sscanf(text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                &mac[5]) == 6;
}

// The policy name compared with its end, so a longer name is no match.
bool PolicyOf(const char* name, uint32_t* code) {
  static const struct {
    const char* name;
    GnrTeamPolicy code;
  } kPolicies[] = {{"srcIp", kTeamSrcIp}, {"lacpV2", kTeamLacpV2}, {"srcMac", kTeamSrcMac}, {"srcPort", kTeamSrcPort}};
  if (name[0] == '\0') {
    *code = kTeamNone;
    return true;
  }
  for (const auto& p : kPolicies)
    if (strcasecmp(name, p.name) == 0) {
      *code = p.code;
      return true;
    }
  return false;
}

// Comma-separated uplink names into the description.
bool SplitUplinks(const char* text, GnrTeamDesc* team) {
  while (*text != '\0') {
    const char* end = std::strchr(text, ',');
    size_t len = end != nullptr ? static_cast<size_t>(end - text) : std::strlen(text);
    if (team->numUplinks == kTeamMaxUplinks || len >= kTeamUplinkNameLen) return false;
    std::memcpy(team->uplink[team->numUplinks++], text, len);
    if (end == nullptr) break;
    text = end + 1;
  }
  team->numConfigured = team->numUplinks;
  return true;
}

const char* TeamTypeStr(uint32_t code) {
  static const char* const kNames[] = {"Unknown", "SrcIp Hashing", "LACP v2", "SrcMac Hashing", "SrcPortId Hashing",
                                       "Default Teaming"};
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : kNames[0];
}

// Appends a formatted piece; false when it does not fit in what is left.
bool Append(GnrDevCall* c, const char* fmt, ...) HXK_PRINTF(2, 3);
bool Append(GnrDevCall* c, const char* fmt, ...) {
  uint32_t left = c->outLen - c->produced;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(reinterpret_cast<char*>(c->out) + c->produced, left, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<uint32_t>(n) >= left) return false;
  c->produced += static_cast<uint32_t>(n);
  return true;
}

bool ReportConnection(GnrDevCall* c, const GnrConnection* conn) {
  const uint8_t* m = conn->mac;
  return Append(c, "%-17s %-17s %-8ld %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n    Teaming Policy: %s\n",
                conn->switchName, conn->desc.portName, static_cast<long>(conn->lifCount.load()), m[0], m[1], m[2],
                m[3], m[4], m[5], TeamTypeStr(conn->hasTeam ? conn->team.policy : kTeamUnknown)) &&
         Append(c,
                "\n\n   Stats : %-15s  %-15s  %-15s\n   Input : %-15lu  %-15lu  %-15lu\n  Output : %-15lu  %-15lu  "
                "%-15lu\n",
                "Pkt Dropped", "Pkt Replaced", "Pkt Skipped", conn->inDropped.load(), conn->inReplaced.load(),
                conn->inSkipped.load(), conn->outDropped.load(), conn->outReplaced.load(), conn->outSkipped.load()) &&
         Append(c, "\n   Port Flags       : 0x%-8x\n   Mcast FRP Ref    : %-8lu\n   Mcast Lifs w/ VM : %-8lu\n\n\n",
                conn->flags.load(), conn->mcastFrpRefs.load(), conn->mcastVmLifs.load());
}

}  // namespace

HXK_ReturnStatus GNRDevSetConnection(GnrDevCall* c) {
  char idText[GNR_CONN_SWITCH_ID_LEN], portText[GNR_CONN_PORT_ID_LEN + 1], macText[GNR_CONN_VMAC_LEN + 1];
  char policy[GNR_CONN_TEAM_POLICY_LEN + 1], uplinks[GNR_CONN_UPLINKS_LEN + 1];
  if (GnrDevText(*c, GNR_REQ_CONN_SWITCH_ID, GNR_CONN_SWITCH_ID_LEN) == nullptr) return HXK_BAD_PARAM;
  Field(*c, GNR_REQ_CONN_SWITCH_ID, GNR_CONN_SWITCH_ID_LEN, idText);
  Field(*c, GNR_REQ_CONN_PORT_ID, GNR_CONN_PORT_ID_LEN, portText);
  GnrPortDesc desc{};
  snprintf(desc.portName, sizeof desc.portName, "%s", portText);
  if (hxk_NetParseZVPortInfo(idText, desc.portName, "0") != HXK_OK || !GnrParseSwitchId(idText, desc.switchId))
    return HXK_BAD_PARAM;
  Field(*c, GNR_REQ_CONN_VMAC, GNR_CONN_VMAC_LEN, macText);
  uint8_t vmac[6];
  const bool haveMac = ParseMac(macText, vmac);
  auto* team = static_cast<GnrTeamDesc*>(GNR_Alloc(sizeof(GnrTeamDesc)));
  if (team == nullptr) return HXK_NO_MEMORY;
  std::memcpy(team->switchId, desc.switchId, kSwitchIdLen);
  Field(*c, GNR_REQ_CONN_TEAM_POLICY, GNR_CONN_TEAM_POLICY_LEN, policy);
  Field(*c, GNR_REQ_CONN_UPLINKS, GNR_CONN_UPLINKS_LEN, uplinks);
  HXK_ReturnStatus st = HXK_BAD_PARAM;
  if (PolicyOf(policy, &team->policy) && (team->policy == kTeamNone || SplitUplinks(uplinks, team))) {
    st = GnrConnectionInfoSet(&desc, haveMac ? vmac : nullptr, team);
    if (st == HXK_OK) GnrSetCfgStatusBit(1);
  }
  GNR_Free(team);
  return st;
}

HXK_ReturnStatus GNRDevDelConnection(GnrDevCall* c) {
  const char* id = GnrDevText(*c, GNR_REQ_CONN_SWITCH_ID, GNR_CONN_SWITCH_ID_LEN);
  if (id == nullptr) return HXK_BAD_PARAM;
  return GnrConnectionInfoDelete(id);
}

HXK_ReturnStatus GNRDevGetConnections(GnrDevCall* c) {
  std::memset(c->out, 0, c->outLen);
  GnrReadLock(gnrConnectionLock);
  bool fits = true;
  for (ozn_ListLink* l = gnrConnectionList.next; fits && l != &gnrConnectionList; l = l->next)
    fits = ReportConnection(c, reinterpret_cast<GnrConnection*>(reinterpret_cast<char*>(l) -
                                                                offsetof(GnrConnection, link)));
  GnrReadUnlock(gnrConnectionLock);
  if (fits) return HXK_OK;
  std::memset(c->out, 0, c->outLen);
  c->produced = 0;
  return HXK_BUF_TOO_SMALL;
}

HXK_ReturnStatus GNRDevGetPmacs(GnrDevCall* c) {
  std::memset(c->out, 0, c->outLen);
  return GnrGetPmacList(reinterpret_cast<char*>(c->out), c->outLen, &c->produced);
}

HXK_ReturnStatus GNRDevAddPmac(GnrDevCall* c) {
  return GnrAddPmactoList(GnrDevU32(*c, GNR_REQ_PMAC_LABEL), c->in + GNR_REQ_PMAC);
}

HXK_ReturnStatus GNRDevDelPmac(GnrDevCall* c) { return GnrRemovePmacFromList(c->in + GNR_REQ_PMAC); }
