// The include table of the per-vNIC filters, one per host.
#include "hxk/pktfil_table.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/hxk/host.h"

namespace hxk::net {

namespace {

struct IncludeTable {
  IncludeTable() = default;
  explicit IncludeTable(hxk::Host&) {}
  std::mutex mu;
  std::vector<PktfilIncludeEntry> entries;
};

IncludeTable& T() {
  if (hxk::Host* h = hxk::Host::Current()) return h->service<IncludeTable>();
  static IncludeTable t;
  return t;
}

bool SameKey(const PktfilIncludeEntry& e, const std::string& agent, const VnicUuid& vnic, uint8_t index) {
  return e.agent == agent && e.vnicUuid == vnic && e.vnicIndex == index;
}

}  // namespace

HXK_ReturnStatus PktfilParseIncludeEntry(const uint8_t* data, size_t len, PktfilIncludeEntry* out) {
  PktfilIncludeHeader h;
  if (data == nullptr || len < sizeof h || len > kPktfilIncludeMaxLen) return HXK_BAD_PARAM;
  std::memcpy(&h, data, sizeof h);
  if (h.kind != kPktfilIncludeKind || size_t(h.lengthLess3) + 3 != len) return HXK_BAD_PARAM;
  if (h.paramCount > (len - sizeof h) / sizeof(PktfilIncludeParam) ||
      sizeof h + size_t(h.paramCount) * sizeof(PktfilIncludeParam) != len)
    return HXK_BAD_PARAM;
  std::memcpy(out->vnicUuid.data(), h.vnicUuid, sizeof h.vnicUuid);
  out->vnicIndex = h.vnicIndex;
  out->filterSlot = h.filterSlot;
  out->agentWord = h.agentWord;
  out->params.clear();
  for (uint32_t i = 0; i < h.paramCount; ++i) {
    PktfilIncludeParam p;
    std::memcpy(&p, data + sizeof h + i * sizeof p, sizeof p);
    out->params.emplace_back(p.text, strnlen(p.text, sizeof p.text));
  }
  return HXK_OK;
}

void PktfilIncludeAdd(PktfilIncludeEntry entry) {
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  for (auto& e : t.entries)
    if (SameKey(e, entry.agent, entry.vnicUuid, entry.vnicIndex)) {
      e = std::move(entry);
      return;
    }
  t.entries.push_back(std::move(entry));
}

HXK_ReturnStatus PktfilIncludeDelete(const std::string& agent, const VnicUuid& vnic, uint8_t vnicIndex) {
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it)
    if (SameKey(*it, agent, vnic, vnicIndex)) {
      t.entries.erase(it);
      return HXK_OK;
    }
  return HXK_NOT_FOUND;
}

std::vector<std::string> PktfilIncludedAgents(const std::string& vmUUID, uint32_t vnicIndex) {
  std::vector<std::string> out;
  VnicUuid vm;
  if (!PktfilUuidBytes(vmUUID, &vm)) return out;
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  for (auto& e : t.entries)
    if (e.vnicUuid == vm && e.vnicIndex == vnicIndex) out.push_back(e.agent);
  return out;
}

size_t PktfilIncludeCount() {
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  return t.entries.size();
}

bool PktfilUuidBytes(const std::string& text, VnicUuid* out) {
  size_t n = 0;
  int high = -1;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) {
      if (high >= 0) return false;  // a lone digit
      continue;
    }
    int v = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
      continue;
    }
    if (n == out->size()) return false;
    (*out)[n++] = uint8_t(high << 4 | v);
    high = -1;
  }
  return high < 0 && n == out->size();
}

}  // namespace hxk::net
