// The state bytes (see gns/state.h).
#include <cstring>

#include "gns/state.h"

namespace hxk::gns {
namespace {

constexpr char kMagic[7] = {'H', 'X', 'K', 'G', 'N', 'S', 0};

class Writer {
 public:
  void U8(uint8_t v) { out.push_back(v); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Str(std::span<const uint8_t> b) {
    U32(static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  void Str(const std::string& s) { Str({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  void Props(const std::vector<Prop>& v) {
    U32(static_cast<uint32_t>(v.size()));
    for (auto& p : v) {
      Str(p.key);
      U32(p.type);
      Str(p.value);
    }
  }
  std::vector<uint8_t> out;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t* v) {
    if (b_.size() - at_ < 1) return Fail("cut short");
    *v = b_[at_++];
    return true;
  }
  bool U32(uint32_t* v) {
    if (b_.size() - at_ < 4) return Fail("cut short");
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= uint32_t{b_[at_ + i]} << (8 * i);
    at_ += 4;
    return true;
  }
  bool Bytes(std::vector<uint8_t>* v) {
    uint32_t n = 0;
    if (!U32(&n)) return false;
    if (b_.size() - at_ < n) return Fail("a length past the end");
    v->assign(b_.begin() + at_, b_.begin() + at_ + n);
    at_ += n;
    return true;
  }
  bool Str(std::string* s) {
    std::vector<uint8_t> v;
    if (!Bytes(&v)) return false;
    s->assign(v.begin(), v.end());
    return true;
  }
  // A count of records each at least `min` bytes long must fit what is left.
  bool Count(uint32_t* n, size_t min) {
    if (!U32(n)) return false;
    if (*n > (b_.size() - at_) / min) return Fail("a count past the end");
    return true;
  }
  bool Props(std::vector<Prop>* v) {
    uint32_t n = 0;
    if (!Count(&n, 12)) return false;
    v->resize(n);
    for (auto& p : *v)
      if (!Str(&p.key) || !U32(&p.type) || !Bytes(&p.value)) return false;
    return true;
  }
  bool Fail(const char* why) {
    if (error.empty()) error = why;
    return false;
  }
  bool AtEnd() const { return at_ == b_.size(); }
  std::string error;

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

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
    w.Props(sw.props);
    w.Props(sw.global);
    w.U32(static_cast<uint32_t>(sw.zvPorts.size()));
    for (auto& z : sw.zvPorts) w.Str(z);
    w.U32(static_cast<uint32_t>(sw.ports.size()));
    for (auto& p : sw.ports) {
      w.U32(p.port);
      w.Str(p.zvPortId);
      w.U32(p.flags);
      w.Props(p.data);
    }
  }
  w.Props(state.global);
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
  if (!r.Count(&n, 36)) return fail("");
  s.switches.resize(n);
  for (auto& sw : s.switches) {
    uint32_t zn = 0, pn = 0;
    if (!r.Str(&sw.name) || !r.Str(&sw.gnsId) || !r.Str(&sw.className) || !r.Str(&sw.alias) ||
        !r.Props(&sw.props) || !r.Props(&sw.global) || !r.Count(&zn, 4))
      return fail("");
    sw.zvPorts.resize(zn);
    for (auto& z : sw.zvPorts)
      if (!r.Str(&z)) return fail("");
    if (!r.Count(&pn, 16)) return fail("");
    sw.ports.resize(pn);
    for (auto& p : sw.ports)
      if (!r.U32(&p.port) || !r.Str(&p.zvPortId) || !r.U32(&p.flags) || !r.Props(&p.data)) return fail("");
  }
  if (!r.Props(&s.global)) return fail("");
  if (!r.AtEnd()) return fail("bytes after the end");
  *state = std::move(s);
  return true;
}

}  // namespace hxk::gns
