// The two forms of a flow exclusion: fields closed by "|" (short), or
// blank-padded columns under the tool's headings (long).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lumofw/exceptions.h"
#include "lumofw/flow_exclusion.h"
#include "lumofw/util.h"

namespace {

using LumoFirewall::FormatText;

// Column widths of the long form, in field order.
constexpr size_t kWidths[] = {37, 37, 29, 79, 79, 34, 13, 13, 49, 49};
constexpr size_t kFields = sizeof kWidths / sizeof kWidths[0];

std::string Mac(const uint8_t* a, const uint8_t* m) {
  return FormatText("%02x:%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5],
                    m[0], m[1], m[2], m[3], m[4], m[5]);
}

std::string EtherTypes(const FWFlowExclusion& r) {
  // The first type stands even with a count of 0.
  std::string s = FormatText("0x%04x", ntohs(r.etherTypes[0]));
  for (unsigned i = 1; i < r.etherCount && i < 4; ++i) s += FormatText(",0x%04x", ntohs(r.etherTypes[i]));
  return s;
}

std::string Address(bool v6, const uint8_t* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
  return buf;
}

std::string Ip(const FWFlowExclusion& r, const uint8_t* ip, const uint8_t* end, bool range) {
  const bool v6 = r.present & FW_FLOWEXCL_IPV6;
  // An IPv4 mask or range end lies right after its address.
  return Address(v6, ip) + (range ? "-" : "/") + Address(v6, v6 ? end : ip + 4);
}

std::string Protos(const FWFlowExclusion& r) {
  std::string s;
  unsigned n = r.protoCount ? r.protoCount : 1;
  for (unsigned i = 0; i < n && i < 8; ++i) {
    if (i) s += ",";
    const protoent* p = getprotobynumber(r.protos[i]);
    s += p ? std::string(p->p_name) : FormatText("%d", int(r.protos[i]));
  }
  return s;
}

std::string Ports(uint16_t low, uint16_t high) {
  unsigned lo = ntohs(low), hi = ntohs(high);
  return lo < hi ? FormatText("%u-%u", lo, hi) : FormatText("%u", lo);
}

std::string Endpoint(const FWFlowExclusion& r, uint32_t vnicBit, uint32_t vmBit, const uint8_t* uuid,
                     uint32_t vnic) {
  char buf[64] = {};
  if (r.present & vnicBit) {
    uuid2vnicstr(uuid, int(vnic), buf, sizeof buf);
  } else if (r.present & vmBit) {
    uuid2gcxfstr(uuid, buf, sizeof buf);
  }
  return buf;
}

// The ten fields: present or not, negated or not, and their text.
struct Field {
  bool present;
  bool negated;
  std::string text;
  bool closedWhenAbsent;  // the short form prints "|" for it anyway
};

void Fields(const FWFlowExclusion& r, Field (&f)[kFields]) {
  auto has = [&](uint32_t bit) { return (r.present & bit) != 0; };
  auto neg = [&](uint32_t bit) { return (r.negated & bit) != 0; };
  f[0] = {has(FW_FLOWEXCL_SRC_MAC), neg(FW_FLOWEXCL_SRC_MAC), Mac(r.srcMac, r.srcMacMask), true};
  f[1] = {has(FW_FLOWEXCL_DST_MAC), neg(FW_FLOWEXCL_DST_MAC), Mac(r.dstMac, r.dstMacMask), true};
  f[2] = {has(FW_FLOWEXCL_ETHER), neg(FW_FLOWEXCL_ETHER), EtherTypes(r), true};
  f[3] = {has(FW_FLOWEXCL_SRC_IP), neg(FW_FLOWEXCL_SRC_IP), Ip(r, r.srcIp, r.srcIpEnd, has(FW_FLOWEXCL_SRC_IP_RANGE)),
          true};
  f[4] = {has(FW_FLOWEXCL_DST_IP), neg(FW_FLOWEXCL_DST_IP), Ip(r, r.dstIp, r.dstIpEnd, has(FW_FLOWEXCL_DST_IP_RANGE)),
          true};
  f[5] = {has(FW_FLOWEXCL_PROTO), neg(FW_FLOWEXCL_PROTO), Protos(r), true};
  f[6] = {has(FW_FLOWEXCL_SRC_PORT), neg(FW_FLOWEXCL_SRC_PORT), Ports(r.srcPorts[0], r.srcPorts[1]), true};
  f[7] = {has(FW_FLOWEXCL_DST_PORT), neg(FW_FLOWEXCL_DST_PORT), Ports(r.dstPorts[0], r.dstPorts[1]), true};
  uint32_t srcBit = has(FW_FLOWEXCL_SRC_VNIC) ? FW_FLOWEXCL_SRC_VNIC : FW_FLOWEXCL_SRC_VM;
  uint32_t dstBit = has(FW_FLOWEXCL_DST_VNIC) ? FW_FLOWEXCL_DST_VNIC : FW_FLOWEXCL_DST_VM;
  f[8] = {has(FW_FLOWEXCL_SRC_VNIC | FW_FLOWEXCL_SRC_VM), neg(srcBit),
          Endpoint(r, FW_FLOWEXCL_SRC_VNIC, FW_FLOWEXCL_SRC_VM, r.srcUuid, r.srcVnic), true};
  f[9] = {has(FW_FLOWEXCL_DST_VNIC | FW_FLOWEXCL_DST_VM), neg(dstBit),
          Endpoint(r, FW_FLOWEXCL_DST_VNIC, FW_FLOWEXCL_DST_VM, r.dstUuid, r.dstVnic), false};
}

std::string Shown(const Field& f) { return (f.negated ? "!" : "") + f.text; }

}  // namespace

extern "C" void PrintFlowExclusion(FWTextPrinter_t printer, void* ctx, const FWFlowExclusion* record) {
  if (!printer || !record) return;
  Field f[kFields];
  Fields(*record, f);
  std::string line;
  for (const Field& field : f) {
    if (field.present) line += Shown(field);
    if (field.closedWhenAbsent) line += "|";
  }
  printer(ctx, "%s\n", line.c_str());
}

extern "C" void PrintLongFlowExclusion(FWTextPrinter_t printer, void* ctx, const FWFlowExclusion* record) {
  if (!printer || !record) return;
  Field f[kFields];
  Fields(*record, f);
  std::string line;
  for (size_t i = 0; i < kFields; ++i) {
    // A MAC column's value ends with a blank of its own.
    std::string text = f[i].present ? Shown(f[i]) + (i < 2 ? " " : "") : "*";
    text = text.substr(0, kWidths[i] - 1);
    text.resize(kWidths[i], ' ');
    line += text;
  }
  printer(ctx, "%s\n", line.c_str());
}
