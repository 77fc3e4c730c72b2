/*
 * Builds configuration-update messages as one flat byte vector: a message header, then entries in
 * the order the calls were made. Each public builder fills a zeroed record, puts variable-length
 * lists in a tail, and passes both to Append, which alone adds entries and keeps the header's
 * count. Builders return the message itself so calls chain, and nothing is checked here, so tests
 * can also form bad messages.
 */
#include "lb_support.h"

#include <cstring>

#include "engine_support.h"

namespace lumo::testing {

// The kind lands in the top hex digit of the first word, so LbUuid(2, 1) starts with 0x20000001; n
// must stay below 0x10000000 or it runs into the kind.
l4lb_uuid LbUuid(uint32_t kind, uint32_t n) { return l4lb_uuid{{0x10000000u * kind + n, 0xa1b2c3d4, 0x8000abcd, n}}; }

std::string LbUuidText(const l4lb_uuid& u) {
  char text[kLbUuidTextLen + 1];
  l4lb_uuid_str(u, text, sizeof text);
  return text;
}

// The vector starts zero-filled, so the entry count Append increments begins at 0.
LbMsg::LbMsg(bool full_sync) : bytes_(sizeof(pflb_msg_hdr)) { bytes_[12] = full_sync; }

void LbMsg::Append(uint8_t type, const void* rec, size_t len, const std::vector<uint8_t>& tail) {
  size_t at = bytes_.size();
  bytes_.resize(at + len);
  memcpy(bytes_.data() + at, rec, len);
  bytes_.insert(bytes_.end(), tail.begin(), tail.end());
  // The head overlays the record's first bytes, so it must be written after the record is copied.
  // Its length covers head, record and tail together.
  pflb_entry_hdr h{};
  h.type = type;
  h.len = uint32_t(len + tail.size());
  memcpy(bytes_.data() + at, &h, sizeof h);
  int32_t count;
  memcpy(&count, bytes_.data(), 4);
  ++count;
  memcpy(bytes_.data(), &count, 4);
}

namespace {

void PutUuids(std::vector<uint8_t>& out, const std::vector<l4lb_uuid>& uuids) {
  for (const auto& u : uuids) {
    auto* p = reinterpret_cast<const uint8_t*>(&u);
    out.insert(out.end(), p, p + sizeof u);
  }
}

// Copies at most kLbNameLen - 1 bytes; a longer name stays terminated only because callers zero
// the record first.
void PutName(char* to, const std::string& name) { strncpy(to, name.c_str(), kLbNameLen - 1); }

}  // namespace

LbMsg& LbMsg::Lbs(const l4lb_uuid& u, uint64_t ctime, const std::vector<l4lb_uuid>& lsps, bool is_default,
                  const std::string& name) {
  pflb_lbs_rec r{};
  r.uuid = u;
  r.mgr_ctime = ctime;
  PutName(r.name, name);
  r.lsp_count = uint32_t(lsps.size());
  r.flags = is_default ? 1 : 0;
  std::vector<uint8_t> tail;
  PutUuids(tail, lsps);
  Append(LB_UPD_LBS, &r, sizeof r, tail);
  return *this;
}

LbMsg& LbMsg::LbsDel(const l4lb_uuid& u) {
  pflb_lbs_del_rec r{};
  r.uuid = u;
  Append(LB_UPD_LBS_DEL, &r, sizeof r);
  return *this;
}

LbMsg& LbMsg::Vs(const LbVsDesc& d) {
  pflb_vs_rec r{};
  r.uuid = d.uuid;
  r.lbs_uuid = d.lbs;
  r.pool_uuid = d.pool;
  pf_addr a = Addr(d.addr);
  memcpy(r.addr, &a, 16);
  // A colon appears only in IPv6 text, so its absence marks the address as IPv4.
  r.ipv4 = d.addr.find(':') == std::string::npos;
  r.persist_timeout = d.persist;
  r.idle_timeout = d.idle;
  r.close_timeout = d.close;
  r.port = pf_htons(d.port);
  r.proto = d.proto;
  PutName(r.name, d.name);
  r.access_log = d.access_log;
  r.access_log_sig = d.significant_only;
  Append(LB_UPD_VS, &r, sizeof r);
  return *this;
}

LbMsg& LbMsg::VsDel(const l4lb_uuid& u, const l4lb_uuid& lbs) {
  pflb_vs_del_rec r{};
  r.uuid = u;
  r.lbs_uuid = lbs;
  Append(LB_UPD_VS_DEL, &r, sizeof r);
  return *this;
}

LbMsg& LbMsg::Pool(const l4lb_uuid& u, const std::vector<l4lb_uuid>& lbs, const std::vector<LbMember>& pms,
                   const std::string& name) {
  pflb_pool_rec r{};
  r.uuid = u;
  PutName(r.name, name);
  r.lbs_count = uint32_t(lbs.size());
  r.pm_count = uint32_t(pms.size());
  std::vector<uint8_t> tail;
  // Service uuids go before the members; the two counts above are what divide the tail.
  PutUuids(tail, lbs);
  for (const auto& m : pms) {
    pflb_pm_rec pm{};
    pf_addr a = Addr(m.addr);
    pm.ipv4 = m.addr.find(':') == std::string::npos;
    memcpy(pm.addr, &a, 16);
    pm.port = pf_htons(m.port);
    auto* p = reinterpret_cast<const uint8_t*>(&pm);
    tail.insert(tail.end(), p, p + sizeof pm);
  }
  Append(LB_UPD_POOL, &r, sizeof r, tail);
  return *this;
}

LbMsg& LbMsg::PoolDel(const l4lb_uuid& u, const std::vector<l4lb_uuid>& lbs) {
  pflb_pool_del_rec r{};
  r.uuid = u;
  r.lbs_count = uint32_t(lbs.size());
  std::vector<uint8_t> tail;
  PutUuids(tail, lbs);
  Append(LB_UPD_POOL_DEL, &r, sizeof r, tail);
  return *this;
}

LbMsg& LbMsg::Raw(uint8_t type, const std::vector<uint8_t>& body) {
  // This blank head only reserves space, and Append overwrites it with the type and length.
  pflb_entry_hdr h{};
  Append(type, &h, sizeof h, body);
  return *this;
}

}  // namespace lumo::testing
