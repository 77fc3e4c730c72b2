// The store's state as bytes, and the admin requests on it.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxk/gns_host.h"
#include "hxk/port_host.h"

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

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s = "0x";
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool ParseValue(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 2; i < text.size(); i += 2) {
      char byte[3] = {text[i], text[i + 1], 0};
      char* end = nullptr;
      long v = std::strtol(byte, &end, 16);
      if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(byte[0]))) return false;
      out->push_back(static_cast<uint8_t>(v));
    }
    return true;
  }
  out->assign(text.begin(), text.end());
  out->push_back(0);
  return true;
}

bool ParsePort(const std::string& target, hxk_PortID* port) {
  if (target.rfind("port:", 0) != 0 || target.size() == 5) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(target.c_str() + 5, &end, 0);
  if (*end != '\0' || v == 0 || v > UINT32_MAX) return false;
  *port = static_cast<hxk_PortID>(v);
  return true;
}

std::string Reply(HXK_ReturnStatus st, const std::string& text = "") {
  if (st == HXK_OK) return text.empty() ? "ok" : "ok " + text;
  const char* name = hxk_StatusName(st);
  return std::string("error ") + (name ? name : "HXK_FAILURE") + " " + text;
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
    w.Props(sw.props);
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
  if (!r.Count(&n, 20)) return fail("");
  s.switches.resize(n);
  for (auto& sw : s.switches) {
    uint32_t zn = 0, pn = 0;
    if (!r.Str(&sw.name) || !r.Str(&sw.gnsId) || !r.Props(&sw.props) || !r.Count(&zn, 4)) return fail("");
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

std::string Admin(const std::vector<std::string>& words) {
  if (words.empty()) return Reply(HXK_BAD_PARAM, "empty request");
  if (words[0] == "state") {
    if (words.size() != 1) return Reply(HXK_BAD_PARAM, "state takes nothing");
    return Reply(HXK_OK, Hex(Serialize(Snapshot())));
  }
  if (words[0] != "property") return Reply(HXK_NOT_SUPPORTED, "unknown request \"" + words[0] + "\"");
  if (words.size() < 4) return Reply(HXK_BAD_PARAM, "property set|get|clear TARGET KEY [VALUE]");
  const std::string& verb = words[1];
  const std::string& target = words[2];
  const std::string& key = words[3];
  size_t want = verb == "set" ? 5 : 4;
  if ((verb != "set" && verb != "get" && verb != "clear") || words.size() != want)
    return Reply(HXK_BAD_PARAM, "property set TARGET KEY VALUE | get TARGET KEY | clear TARGET KEY");
  hxk_PortID port = 0;
  bool isPort = ParsePort(target, &port);
  if (!isPort && target.rfind("port:", 0) == 0) return Reply(HXK_BAD_PARAM, "bad port \"" + target + "\"");
  if (verb == "set") {
    std::vector<uint8_t> value;
    if (!ParseValue(words[4], &value)) return Reply(HXK_BAD_PARAM, "bad value \"" + words[4] + "\"");
    HXK_ReturnStatus st =
        isPort ? hxk_GNSPortDataSet(port, key.c_str(), value.data(), static_cast<uint32_t>(value.size()),
                                    HXK_GNS_PROP_POLICY)
               : hxk_GNSHostPropSet(target.c_str(), key.c_str(), value.data(), static_cast<uint32_t>(value.size()));
    return Reply(st, st == HXK_OK ? "" : "cannot set " + key + " on " + target);
  }
  if (verb == "clear") {
    HXK_ReturnStatus st = isPort ? hxk_GNSPortDataClear(port, key.c_str())
                                 : hxk_GNSHostPropClear(target.c_str(), key.c_str());
    return Reply(st, st == HXK_OK ? "" : "cannot clear " + key + " on " + target);
  }
  const void* v = nullptr;
  uint32_t len = 0;
  HXK_ReturnStatus st;
  if (isPort) {
    st = hxk_GNSPortDataGet(port, key.c_str(), &v, &len);
  } else {
    hxk_Portset* ps = hxk::net::Switch::Get().FindPortset(target);
    st = ps ? hxk_GNSPortsetDataGet(ps, key.c_str(), &v, &len, 0) : HXK_ReturnStatus(HXK_NOT_FOUND);
  }
  if (st != HXK_OK) return Reply(st, "no " + key + " on " + target);
  return Reply(HXK_OK, Hex({static_cast<const uint8_t*>(v), len}));
}

}  // namespace hxk::gns
