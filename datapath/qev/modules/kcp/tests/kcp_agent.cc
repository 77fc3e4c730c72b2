#include "kcp_agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "hxkuser/hxku.h"

namespace ozn::kcp::testing {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

void PutText(Bytes& b, const std::string& s, size_t width) {
  size_t n = std::min(s.size(), width);
  b.insert(b.end(), s.begin(), s.begin() + static_cast<long>(n));
  b.insert(b.end(), width - n, 0);
}

std::string Text(const uint8_t* p, size_t width) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    std::snprintf(t, sizeof t, "%02x ", c);
    s += t;
  }
  return s;
}

Bytes Message(uint16_t type, const Bytes& body) {
  Bytes m;
  Put16(m, type);
  Put16(m, static_cast<uint16_t>(4 + body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes SessionCtrl(uint8_t ctl, uint32_t id, uint16_t maxLen) {
  Bytes body;
  Put16(body, KCP_SESSION_CTRL_VIF);
  Put16(body, 11);
  body.push_back(ctl);
  Put32(body, id);
  Put16(body, maxLen);
  return Message(KCP_MSG_SESSION_CTRL, body);
}

Bytes Query() { return Message(KCP_MSG_QUERY, Element(KCP_QUERY_DP_STATUS, {})); }

Bytes Element(uint16_t type, const Bytes& payload) {
  Bytes e;
  Put16(e, type);
  Put16(e, static_cast<uint16_t>(4 + payload.size()));
  e.insert(e.end(), payload.begin(), payload.end());
  return e;
}

Bytes Update(const std::vector<Bytes>& elements, bool more) {
  Bytes body{static_cast<uint8_t>(more ? KCP_UPDATE_FLAG_MORE : 0)};
  for (const Bytes& e : elements) body.insert(body.end(), e.begin(), e.end());
  return Message(KCP_MSG_UPDATE, body);
}

Bytes Props(const std::vector<Prop>& props) {
  Bytes b;
  for (const Prop& p : props) {
    Put16(b, p.key);
    Put16(b, static_cast<uint16_t>(4 + p.value.size()));
    b.insert(b.end(), p.value.begin(), p.value.end());
  }
  return b;
}

Bytes PropElement(uint16_t type, uint8_t op, const std::vector<PortRecord>& records) {
  size_t width = type == KCP_UPDATE_HXKNIC_PROP ? KCP_HXKNIC_NAME_LEN : KCP_ID_LEN;
  Bytes payload{op};
  for (const PortRecord& r : records) {
    Bytes entries = Props(r.props);
    PutText(payload, r.id, width);
    Put16(payload, static_cast<uint16_t>(width + 2 + entries.size()));
    payload.insert(payload.end(), entries.begin(), entries.end());
  }
  return Element(type, payload);
}

Bytes ListElement(uint16_t type, size_t width, const std::vector<std::string>& ids) {
  Bytes payload;
  for (const std::string& id : ids) PutText(payload, id, width);
  return Element(type, payload);
}

Bytes PortContainerListElement(const std::string& vm, const std::vector<std::string>& ids) {
  Bytes payload;
  PutText(payload, vm, KCP_ID_LEN);
  for (const std::string& id : ids) PutText(payload, id, KCP_ID_LEN);
  return Element(KCP_UPDATE_PORT_CONTAINER_LIST, payload);
}

Bytes GnsElement(const std::string& gnsId, uint8_t op, const std::vector<Prop>& props) {
  Bytes entries = Props(props);
  Bytes payload;
  PutText(payload, gnsId, KCP_GNS_ID_LEN);
  payload.push_back(op);
  Put16(payload, static_cast<uint16_t>(KCP_GNS_BLOCK_HDR_LEN + entries.size()));
  payload.insert(payload.end(), entries.begin(), entries.end());
  return Element(KCP_UPDATE_GNS_PROP, payload);
}

Bytes ContainerElement(const std::vector<ContainerRecord>& records) {
  Bytes payload;
  for (const ContainerRecord& r : records) {
    PutText(payload, r.cifId, KCP_ID_LEN);
    PutText(payload, r.zvPortId, KCP_ID_LEN);
    PutText(payload, r.vmZvPortId, KCP_ID_LEN);
    Put16(payload, r.vlan);
    payload.insert(payload.end(), r.mac.begin(), r.mac.end());
  }
  return Element(KCP_UPDATE_CONTAINER, payload);
}

Bytes ShaRegister(uint16_t op, uint8_t eventType) {
  Bytes body;
  Put16(body, op);
  Put16(body, 5);
  body.push_back(eventType);
  return Message(KCP_SHA_MSG_REGISTER, body);
}

namespace {

bool DecodeVifRecords(const uint8_t* p, const uint8_t* end, Decoded* d) {
  while (p < end) {
    if (end - p < KCP_VIF_RECORD_LEN) return false;
    VifRecord r;
    r.vifId = Text(p, KCP_ID_LEN);
    r.zvPortId = Text(p + 48, KCP_ID_LEN);
    r.switchId = Text(p + 96, KCP_GNS_ID_LEN);
    r.parentVifId = Text(p + 160, KCP_ID_LEN);
    r.type = p[208];
    r.recordLen = Get16(p + 209);
    if (r.recordLen < KCP_VIF_RECORD_LEN || p + r.recordLen > end) return false;
    for (const uint8_t* q = p + KCP_VIF_RECORD_LEN; q < p + r.recordLen;) {
      if (p + r.recordLen - q < 4) return false;
      uint16_t key = Get16(q), len = Get16(q + 2);
      if (len < 4 || q + len > p + r.recordLen) return false;
      if (key == KCP_VIF_PROP_STATUS) {
        if (len != 5) return false;
        r.status = q[4];
      } else if (key == KCP_VIF_PROP_MAC) {
        if ((len - 4) % 6) return false;
        std::vector<Mac> macs((len - 4) / 6);
        for (size_t i = 0; i < macs.size(); ++i) std::memcpy(macs[i].data(), q + 4 + 6 * i, 6);
        r.macs = macs;
      } else if (key == KCP_VIF_PROP_DISC_BINDINGS) {
        if ((len - 4) % KCP_DISC_BINDING_LEN) return false;
        std::vector<Binding> bs((len - 4) / KCP_DISC_BINDING_LEN);
        for (size_t i = 0; i < bs.size(); ++i) {
          const uint8_t* b = q + 4 + KCP_DISC_BINDING_LEN * i;
          bs[i].v4 = b[0] != 0;
          std::memcpy(bs[i].addr.data(), b + 1, 16);
          std::memcpy(bs[i].mac.data(), b + 17, 6);
          bs[i].vlan = Get16(b + 23);
          bs[i].method = b[25];
          std::memcpy(&bs[i].learnedMs, b + 26, 8);
        }
        r.bindings = bs;
      } else {
        return false;
      }
      q += len;
    }
    d->vifs.push_back(r);
    p += r.recordLen;
  }
  return true;
}

}  // namespace

Decoded Decode(const Bytes& m) {
  Decoded d;
  auto fail = [&d](const std::string& why) {
    d.ok = false;
    d.error = why;
    return d;
  };
  if (m.size() < 4) return fail("shorter than a header");
  d.type = Get16(m.data());
  d.length = Get16(m.data() + 2);
  if (d.length != m.size()) return fail("length field differs from the bytes");
  const uint8_t* p = m.data();
  const uint8_t* end = p + m.size();
  switch (d.type) {
    case KCP_MSG_SESSION_CTRL:
      if (m.size() != KCP_SESSION_CTRL_LEN || Get16(p + 4) != 1 || Get16(p + 6) != 11) return fail("session control");
      d.ctl = p[8];
      d.sessionId = Get32(p + 9);
      d.maxLen = Get16(p + 13);
      break;
    case KCP_MSG_UPDATE: {
      if (m.size() < 10) return fail("update too short");
      d.more = (p[4] & KCP_UPDATE_FLAG_MORE) != 0;
      d.elemType = Get16(p + 5);
      uint16_t elen = Get16(p + 7);
      if (5u + elen != m.size()) return fail("one element filling the message");
      d.op = p[9];
      if (d.elemType == KCP_UPDATE_VIF) {
        if (!DecodeVifRecords(p + 10, end, &d)) return fail("VIF records");
      } else if (d.elemType == KCP_UPDATE_UPLINK) {
        if ((m.size() - 10) % KCP_UPLINK_RECORD_LEN) return fail("uplink records");
        for (const uint8_t* r = p + 10; r < end; r += KCP_UPLINK_RECORD_LEN)
          d.uplinks.push_back(
              {Text(r, KCP_ID_LEN), Text(r + 48, KCP_GNS_ID_LEN), Text(r + 112, KCP_UPLINK_CLIENT_LEN), Text(r + 132, 81)});
      } else {
        return fail("element the module does not send");
      }
      break;
    }
    case KCP_MSG_NOTIFICATION: {
      if (m.size() < 8) return fail("notification too short");
      d.note = Get16(p + 4);
      uint16_t elen = Get16(p + 6);
      if (4u + elen != m.size()) return fail("one sub-element filling the message");
      if (d.note == KCP_NOTIFY_DP_STATUS && m.size() == 9) d.dpStatus = p[8];
      else if (d.note == KCP_NOTIFY_PORT_PROP_OUT_OF_SYNC && m.size() == 56) d.name = Text(p + 8, KCP_ID_LEN);
      else if (d.note == KCP_NOTIFY_HXKNIC_PROP_OUT_OF_SYNC && m.size() == 24) d.name = Text(p + 8, 16);
      else if (d.note == KCP_NOTIFY_PORT_CONTAINER_FULL_SYNC && m.size() == 58) {
        d.name = Text(p + 8, KCP_ID_LEN);
        d.syncType = Get16(p + 56);
      } else {
        return fail("notification shape");
      }
      break;
    }
    default:
      return fail("message type the module does not send");
  }
  d.ok = true;
  return d;
}

Decoded DecodeSha(const Bytes& m) {
  Decoded d;
  if (m.size() < 8) return d;
  d.type = Get16(m.data());
  d.length = Get16(m.data() + 2);
  const uint8_t* e = m.data() + 4;
  uint16_t et = Get16(e), el = Get16(e + 2);
  if (d.length != m.size() || 4u + el != m.size()) return d;
  if (et == 1 && m.size() == KCP_SHA_UPLINK_MSG_LEN) {
    d.shaUplink = Text(e + 4, 32);
    d.shaPortset = Text(e + 36, 128);
    d.shaGnsName = Text(e + 164, 81);
    d.shaGnsId = Text(e + 245, 64);
    d.shaEvent = Get16(e + 309);
  } else if (et == 2 && m.size() == KCP_SHA_LAG_MSG_LEN) {
    d.shaUplink = Text(e + 4, 32);
    d.shaLag = Text(e + 36, 65);
    d.shaPortset = Text(e + 101, 128);
    d.shaGnsName = Text(e + 229, 81);
    d.shaGnsId = Text(e + 310, 64);
    d.shaEvent = Get16(e + 374);
  } else {
    return d;
  }
  d.elemType = et;
  d.ok = true;
  return d;
}

Channel::Channel(const std::string& name) {
  int fd = hxku_socket(27, SOCK_DGRAM, 0);
  if (fd < 0) return;
  uint8_t addr[110] = {};
  uint16_t family = 27;
  std::memcpy(addr, &family, 2);
  std::memcpy(addr + 2, name.data(), std::min<size_t>(name.size(), 107));
  if (hxku_connect(fd, reinterpret_cast<sockaddr*>(addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  reader_ = std::thread([this] { Read(); });
}

Channel::~Channel() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool Channel::Send(const Bytes& m) {
  size_t off = 0;
  while (off < m.size()) {
    ssize_t n = ::send(fd_, m.data() + off, m.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Channel::Read() {
  auto readAll = [this](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  for (;;) {
    uint8_t hdr[4];
    if (!readAll(hdr, 4)) break;
    uint16_t len = Get16(hdr + 2);
    Bytes m(hdr, hdr + 4);
    if (len < 4) break;
    m.resize(len);
    if (!readAll(m.data() + 4, len - 4u)) break;
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(m));
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<Bytes> Channel::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, timeout, [this] { return !queue_.empty() || closed_; }) || queue_.empty())
    return std::nullopt;
  Bytes m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

size_t Channel::Pending() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

std::vector<Bytes> Channel::Until(const std::function<bool(const Decoded&)>& stop, std::chrono::milliseconds timeout) {
  std::vector<Bytes> out;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    std::optional<Bytes> m = Next(left);
    if (!m) return out;
    out.push_back(*m);
    if (stop(Decode(*m))) return out;
  }
}

std::vector<Decoded> Channel::OpenSession(uint32_t id, uint16_t maxLen) {
  std::vector<Decoded> out;
  if (!Send(SessionOpen(id, maxLen))) return out;
  bool ended = false;
  for (const Bytes& m : Until([id](const Decoded& d) {
         return d.type == KCP_MSG_SESSION_CTRL && d.ctl == KCP_SESSION_FULL_SYNC_END && d.sessionId == id;
       })) {
    out.push_back(Decode(m));
    ended = out.back().type == KCP_MSG_SESSION_CTRL && out.back().ctl == KCP_SESSION_FULL_SYNC_END;
  }
  if (!ended) out.clear();
  return out;
}

int Channel::DpStatus() {
  if (!Send(Query())) return -1;
  for (const Bytes& m : Until([](const Decoded& d) { return d.type == KCP_MSG_NOTIFICATION && d.note == 1; })) {
    Decoded d = Decode(m);
    if (d.type == KCP_MSG_NOTIFICATION && d.note == KCP_NOTIFY_DP_STATUS) return d.dpStatus;
  }
  return -1;
}

std::vector<VifRecord> JoinVifs(const std::vector<Decoded>& messages) {
  std::vector<VifRecord> out;
  bool joining = false;
  for (const Decoded& d : messages) {
    if (d.type != KCP_MSG_UPDATE || d.elemType != KCP_UPDATE_VIF) continue;
    for (const VifRecord& r : d.vifs) {
      if (joining && !out.empty() && out.back().vifId == r.vifId && r.bindings) {
        if (!out.back().bindings) out.back().bindings = std::vector<Binding>{};
        out.back().bindings->insert(out.back().bindings->end(), r.bindings->begin(), r.bindings->end());
      } else {
        out.push_back(r);
      }
    }
    joining = d.more;
  }
  return out;
}

}  // namespace ozn::kcp::testing
