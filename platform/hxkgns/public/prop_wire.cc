// The property socket's messages (see gns/prop_wire.h).
#include "gns/prop_wire.h"

#include "byte_codec.h"

namespace hxk::gns {
namespace {

std::vector<uint8_t> Framed(Writer& w) {
  const uint32_t len = static_cast<uint32_t>(w.out.size() - 4);
  for (int i = 0; i < 4; ++i) w.out[i] = static_cast<uint8_t>(len >> (8 * i));
  return std::move(w.out);
}

bool Done(Reader& r, std::string* error) {
  if (r.error.empty() && !r.AtEnd()) r.Fail("bytes after the end");
  if (r.error.empty()) return true;
  if (error) *error = r.error;
  return false;
}

}  // namespace

std::vector<uint8_t> EncodeRequest(const PropRequest& q) {
  Writer w;
  w.U32(0);
  w.U8(static_cast<uint8_t>(q.op));
  w.U32(q.type);
  w.Str(q.switchId);
  w.Str(q.portId);
  w.Str(q.key);
  w.Str(q.value);
  return Framed(w);
}

std::vector<uint8_t> EncodeReply(const PropReply& a) {
  Writer w;
  w.U32(0);
  w.U32(a.status);
  w.Str(a.value);
  return Framed(w);
}

bool DecodeRequest(std::span<const uint8_t> body, PropRequest* q, std::string* error) {
  Reader r(body);
  PropRequest got;
  uint8_t op = 0;
  if (r.U8(&op) && (op == 0 || op > kPropOpLast)) r.Fail("unknown operation");
  got.op = static_cast<PropOp>(op);
  if (r.error.empty() && r.U32(&got.type) && r.Str(&got.switchId) && r.Str(&got.portId) && r.Str(&got.key))
    r.Bytes(&got.value);
  if (!Done(r, error)) return false;
  *q = std::move(got);
  return true;
}

bool DecodeReply(std::span<const uint8_t> body, PropReply* a, std::string* error) {
  Reader r(body);
  PropReply got;
  if (r.U32(&got.status)) r.Bytes(&got.value);
  if (!Done(r, error)) return false;
  *a = std::move(got);
  return true;
}

std::vector<uint8_t> EncodePortList(const std::vector<PortEntry>& ports) {
  Writer w;
  w.U32(static_cast<uint32_t>(ports.size()));
  for (const PortEntry& p : ports) {
    w.Str(p.zvPortId);
    w.U32(p.port);
  }
  return std::move(w.out);
}

bool DecodePortList(std::span<const uint8_t> bytes, std::vector<PortEntry>* ports, std::string* error) {
  Reader r(bytes);
  std::vector<PortEntry> got;
  uint32_t n = 0;
  // An entry is at least its empty id's length and its port number.
  constexpr size_t kEntryMin = 8;
  if (r.Count(&n, kEntryMin)) {
    got.resize(n);
    for (PortEntry& p : got)
      if (!r.Str(&p.zvPortId) || !r.U32(&p.port)) break;
  }
  if (!Done(r, error)) return false;
  *ports = std::move(got);
  return true;
}

}  // namespace hxk::gns
