// The include table of the per-vNIC filters, one per host.
#include "hxk/pktfil_table.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/hxk/host.h"

namespace hxk::net {

namespace {

struct IncludeTable {
  IncludeTable() = default;
  explicit IncludeTable(hxk::Host&) {}
  std::mutex mu;
  std::vector<PktfilIncludeEntry> entries;
  // By agent, under the same lock.
  std::map<std::string, std::vector<uint8_t>> defaultInclude;
  std::map<std::string, std::vector<uint8_t>> exclude;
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

namespace {

// Whole entries of `size` bytes, each of `kind` with the length the kind has.
bool WholeEntries(const uint8_t* data, size_t len, size_t size, uint8_t kind) {
  if (len % size != 0 || (len != 0 && data == nullptr)) return false;
  for (size_t at = 0; at < len; at += size) {
    uint16_t length;
    std::memcpy(&length, data + at + 1, sizeof length);
    if (data[at] != kind || size_t(length) + 3 != size) return false;
  }
  return true;
}

HXK_ReturnStatus Replace(std::map<std::string, std::vector<uint8_t>> IncludeTable::*table, const std::string& agent,
                         const uint8_t* data, size_t len) {
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  (t.*table)[agent].assign(data, data + len);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus PktfilReplaceDefaultInclude(const std::string& agent, const uint8_t* data, size_t len) {
  if (!WholeEntries(data, len, sizeof(PktfilDefaultIncludeEntry), kPktfilDefaultIncludeKind)) return HXK_BAD_PARAM;
  return Replace(&IncludeTable::defaultInclude, agent, data, len);
}

HXK_ReturnStatus PktfilReplaceExclude(const std::string& agent, const uint8_t* data, size_t len) {
  if (len > kPktfilExcludeMaxEntries * sizeof(PktfilExcludeEntry)) return HXK_LIMIT_EXCEEDED;
  if (!WholeEntries(data, len, sizeof(PktfilExcludeEntry), kPktfilExcludeKind)) return HXK_BAD_PARAM;
  return Replace(&IncludeTable::exclude, agent, data, len);
}

HXK_ReturnStatus PktfilExcludeTable(const std::string& agent, std::vector<uint8_t>* out) {
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.exclude.find(agent);
  if (it == t.exclude.end()) return HXK_NOT_FOUND;
  *out = it->second;
  return HXK_OK;
}

bool PktfilDefaultIncluded(const std::string& agent) {
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.defaultInclude.find(agent);
  return it != t.defaultInclude.end() && !it->second.empty();
}

std::vector<std::string> PktfilDefaultAgents() {
  std::vector<std::string> out;
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  for (auto& [agent, bytes] : t.defaultInclude)
    if (!bytes.empty()) out.push_back(agent);
  return out;
}

bool PktfilExcluded(const std::string& agent, const std::string& vmUUID, uint32_t vnicIndex) {
  VnicUuid vm;
  if (!PktfilUuidBytes(vmUUID, &vm)) return false;
  IncludeTable& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.exclude.find(agent);
  if (it == t.exclude.end()) return false;
  const std::vector<uint8_t>& bytes = it->second;
  for (size_t at = 0; at + sizeof(PktfilExcludeEntry) <= bytes.size(); at += sizeof(PktfilExcludeEntry)) {
    PktfilExcludeEntry e;
    std::memcpy(&e, bytes.data() + at, sizeof e);
    if (e.vnicIndex == vnicIndex && std::memcmp(e.vmUuid, vm.data(), vm.size()) == 0) return true;
  }
  return false;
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
