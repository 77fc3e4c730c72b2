// Session tables built field by field, and a switch environment whose
// lookups a test sets, for the mirror table and filter tests and the fuzzer.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vs_mirror.h"

namespace ozn::vswitch::mirror::testing {

// Everything not set here is zero. The record is returned by value, so a test can change fields
// such as snapLen before passing it to Table::Add().
inline SessionRec Session(const char* sid, uint32_t type) {
  SessionRec s{};
  // A sid that fills the field has no terminator, and a longer one is cut; a shorter one is
  // zero-padded.
  std::memcpy(s.sid, sid, std::min(std::strlen(sid), sizeof s.sid));
  std::snprintf(s.dname, sizeof s.dname, "name-%s", sid);
  s.type = type;
  s.snapLen = 1500;
  s.samplingRate = 1;
  return s;
}
// Text shorter than the value field is zero-padded; longer text is cut and left without a
// terminator.
inline EntityRec Ent(uint32_t type, const std::string& text) {
  EntityRec e{};
  e.type = type;
  std::memcpy(e.value, text.data(), std::min(text.size(), sizeof e.value));
  return e;
}
inline EntityRec Vlan(uint16_t vid) {
  EntityRec e{};
  e.type = kEntVlan;
  // Stored in host byte order, unlike the addresses below, which are laid out byte by byte.
  std::memcpy(e.value, &vid, 2);
  return e;
}
// Six bytes are copied whatever the vector's size, so `m` must hold at least six.
inline EntityRec Mac(std::vector<uint8_t> m) {
  EntityRec e{};
  e.type = kEntMac;
  std::memcpy(e.value, m.data(), 6);
  return e;
}
inline EntityRec IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  EntityRec e{};
  e.type = kEntIP;
  // The IPv4 address sits in bytes 4 to 7 of the value; the bytes before it stay zero.
  e.value[4] = a, e.value[5] = b, e.value[6] = c, e.value[7] = d;
  return e;
}
inline IpPrefixRec Prefix4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t len) {
  IpPrefixRec p{};
  p.prefixLength = len;
  // The address starts at byte 0 and isIPv6 stays 0. Bits beyond the prefix length are stored as
  // given, not masked.
  p.addr[0] = a, p.addr[1] = b, p.addr[2] = c, p.addr[3] = d;
  return p;
}

// A rule over every port; `bits` says which parts it matches.
inline FilterRuleRec Rule(uint8_t bits, uint16_t proto, uint32_t action = 1) {
  FilterRuleRec r{};
  r.bits = bits;
  r.protocol = proto;
  r.action = action;
  r.srcPorts = {0, 65535};
  r.dstPorts = {0, 65535};
  return r;
}

// One session at a time: Add() appends the session with its entities (dst,
// then srcIn, then srcOut) and rules, fixing its indices.
struct Table {
  uint32_t version = 4;
  std::vector<SessionRec> sessions;
  std::vector<EntityRec> entities;
  std::vector<FilterRuleRec> rules;
  // Add() does not touch this. A test fills it directly and sets each rule's startIPIdx to match.
  std::vector<IpPrefixRec> ips;

  Table& Add(SessionRec s, std::vector<EntityRec> dst, std::vector<EntityRec> in, std::vector<EntityRec> out,
             std::vector<FilterRuleRec> rs = {}) {
    // Must be read before the entities are appended. If the first session has one destination and
    // two srcIn entities, it starts at 0 and the second at 3.
    s.startIdx = static_cast<uint32_t>(entities.size());
    s.numDstEntities = static_cast<uint32_t>(dst.size());
    s.numSrcInEntities = static_cast<uint32_t>(in.size());
    s.numSrcOutEntities = static_cast<uint32_t>(out.size());
    // One start index serves all three lists, so they must be appended in this order for the
    // counts above to divide them correctly.
    for (auto* v : {&dst, &in, &out}) entities.insert(entities.end(), v->begin(), v->end());
    // Rule indices and counts are 16 bits wide, so a table past 65535 rules would wrap.
    s.startRuleIdx = static_cast<uint16_t>(rules.size());
    s.numFilterRules = static_cast<uint16_t>(rs.size());
    rules.insert(rules.end(), rs.begin(), rs.end());
    sessions.push_back(s);
    return *this;
  }
  // Serialises the header and then the four arrays back to back, with counts taken from the
  // vectors, so that a test can corrupt the bytes afterwards.
  std::vector<uint8_t> Bytes() const {
    TableHeader h{0x4d495252, version, static_cast<uint32_t>(sessions.size()), static_cast<uint32_t>(entities.size()),
                  static_cast<uint16_t>(rules.size()), static_cast<uint16_t>(ips.size())};
    std::vector<uint8_t> b(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    // Copies records as raw memory, so they must stay trivially copyable. An empty vector adds
    // nothing: sizeof does not evaluate v[0].
    auto put = [&](const auto& v) {
      const auto* p = reinterpret_cast<const uint8_t*>(v.data());
      b.insert(b.end(), p, p + v.size() * sizeof(v[0]));
    };
    put(sessions);
    put(entities);
    put(rules);
    put(ips);
    return b;
  }
};

// Stands in for the switch: each lookup answers from the fields below, which a test changes to
// provoke a failure or a missing name.
struct FakeEnv final : CheckEnv {
  bool quillan = false;
  HXK_ReturnStatus stack = HXK_OK;
  HXK_ReturnStatus versionStatus = HXK_OK;
  uint32_t gnsVersion = 7;
  std::map<std::string, std::string> zvPortAlias;  // ZVPort ID -> alias
  std::map<std::string, std::string> deviceAlias;  // uplink device -> alias
  std::vector<std::string> uplinks = {"uplink1", "uplink2"};
  HXK_ReturnStatus uplinksStatus = HXK_OK;
  std::vector<std::pair<int, std::string>> lines;

  const char* PortsetName() override { return "DvsPortset-0"; }
  bool QuillanEnabled() override { return quillan; }
  HXK_ReturnStatus MirrorStackLookup() override { return stack; }
  HXK_ReturnStatus GNSVersion(uint32_t* v) override {
    *v = gnsVersion;
    // The version has been written even when this status is a failure, so callers must go by the
    // status.
    return versionStatus;
  }
  HXK_ReturnStatus ZVPortAlias(const uint8_t* id, char* alias) override {
    // The ID is at most 48 bytes and may lack a terminator, hence the bounded length.
    auto it = zvPortAlias.find(std::string(reinterpret_cast<const char*>(id), strnlen((const char*)id, 48)));
    if (it == zvPortAlias.end()) return HXK_NOT_FOUND;
    // Writes exactly kNameLen81 bytes, zero-padded, so the caller's buffer must be that large. A
    // failed lookup leaves it untouched.
    std::strncpy(alias, it->second.c_str(), kNameLen81);
    return HXK_OK;
  }
  HXK_ReturnStatus UplinkDeviceAlias(const char* dev, char* alias) override {
    auto it = deviceAlias.find(dev);
    if (it == deviceAlias.end()) return HXK_NOT_FOUND;
    std::strncpy(alias, it->second.c_str(), kNameLen81);
    return HXK_OK;
  }
  HXK_ReturnStatus UplinkPorts(char (*names)[kNameLen81], uint32_t max, uint32_t* n) override {
    // On failure neither the names nor the count is written.
    if (uplinksStatus != HXK_OK) return uplinksStatus;
    *n = 0;
    for (const auto& u : uplinks) {
      // Surplus uplinks are dropped silently and the call still succeeds with `*n` equal to `max`.
      if (*n == max) break;
      std::memset(names[*n], 0, kNameLen81);
      std::strncpy(names[(*n)++], u.c_str(), kNameLen81);
    }
    return HXK_OK;
  }
  void Log(int urgency, const char* line) override { lines.emplace_back(urgency, line); }
  std::string Last() const { return lines.empty() ? "" : lines.back().second; }
};

}  // namespace ozn::vswitch::mirror::testing
