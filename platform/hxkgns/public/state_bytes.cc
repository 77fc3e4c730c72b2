// The state bytes (see gns/state.h).
#include <algorithm>
#include <cstring>

#include "gns/state.h"
#include "byte_codec.h"

namespace hxk::gns {
namespace {

constexpr char kMagic[7] = {'H', 'X', 'K', 'G', 'N', 'S', 0};

void WriteProps(Writer& w, const std::vector<Prop>& v) {
  w.U32(static_cast<uint32_t>(v.size()));
  for (auto& p : v) {
    w.Str(p.key);
    w.U32(p.type);
    w.Str(p.value);
  }
}

bool ReadProps(Reader& r, std::vector<Prop>* v) {
  uint32_t n = 0;
  if (!r.Count(&n, 12)) return false;
  v->resize(n);
  for (auto& p : *v)
    if (!r.Str(&p.key) || !r.U32(&p.type) || !r.Bytes(&p.value)) return false;
  return true;
}

}  // namespace

std::vector<uint8_t> Serialize(const State& state) {
  Writer w;
  for (char c : kMagic) w.U8(static_cast<uint8_t>(c));
  w.U8(kStateVersion);
  w.U32(static_cast<uint32_t>(state.switches.size()));
  for (auto& sw : state.switches) {
    w.Str(sw.name);
    w.Str(sw.gnsId);
    w.Str(sw.className);
    w.Str(sw.alias);
    w.U32(sw.maxPorts);
    w.U32(sw.version);
    WriteProps(w, sw.props);
    WriteProps(w, sw.global);
    w.U32(static_cast<uint32_t>(sw.zvPorts.size()));
    for (auto& z : sw.zvPorts) w.Str(z);
    w.U32(static_cast<uint32_t>(sw.ports.size()));
    for (auto& p : sw.ports) {
      w.U32(p.port);
      w.Str(p.zvPortId);
      w.U32(p.flags);
      WriteProps(w, p.data);
    }
  }
  WriteProps(w, state.global);
  return std::move(w.out);
}

bool Deserialize(std::span<const uint8_t> bytes, State* state, std::string* error) {
  *state = State{};
  Reader r(bytes);
  State s;
  auto fail = [&](const char* why) {
    if (error) *error = r.error.empty() ? why : r.error;
    return false;
  };
  if (bytes.size() < sizeof kMagic + 1 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    if (error) *error = "not a switch state";
    return false;
  }
  for (size_t i = 0; i < sizeof kMagic; ++i) {
    uint8_t b = 0;
    r.U8(&b);
  }
  uint8_t version = 0;
  r.U8(&version);
  if (version != kStateVersion) return fail("unknown version");
  uint32_t n = 0;
  if (!r.Count(&n, 44)) return fail("");
  s.switches.resize(n);
  for (auto& sw : s.switches) {
    uint32_t zn = 0, pn = 0;
    if (!r.Str(&sw.name) || !r.Str(&sw.gnsId) || !r.Str(&sw.className) || !r.Str(&sw.alias) || !r.U32(&sw.maxPorts) || !r.U32(&sw.version) ||
        !ReadProps(r, &sw.props) || !ReadProps(r, &sw.global) || !r.Count(&zn, 4))
      return fail("");
    sw.zvPorts.resize(zn);
    for (auto& z : sw.zvPorts)
      if (!r.Str(&z)) return fail("");
    if (!r.Count(&pn, 16)) return fail("");
    sw.ports.resize(pn);
    for (auto& p : sw.ports)
      if (!r.U32(&p.port) || !r.Str(&p.zvPortId) || !r.U32(&p.flags) || !ReadProps(r, &p.data)) return fail("");
  }
  if (!ReadProps(r, &s.global)) return fail("");
  if (!r.AtEnd()) return fail("bytes after the end");
  *state = std::move(s);
  return true;
}

std::vector<uint8_t> SerializeProps(const std::vector<Prop>& props) {
  Writer w;
  WriteProps(w, props);
  return std::move(w.out);
}

bool DeserializeProps(std::span<const uint8_t> bytes, std::vector<Prop>* props) {
  Reader r(bytes);
  std::vector<Prop> got;
  if (!ReadProps(r, &got) || !r.AtEnd()) return false;
  *props = std::move(got);
  return true;
}

bool DeserializeFilledProps(std::span<const uint8_t> bytes, std::vector<Prop>* props) {
  Reader r(bytes);
  std::vector<Prop> got;
  if (!ReadProps(r, &got)) return false;
  const auto rest = r.Rest();
  if (std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; })) return false;
  *props = std::move(got);
  return true;
}

}  // namespace hxk::gns
