/*
 * Serves a Unix stream socket on a background thread, cuts the incoming bytes into messages by the
 * length in their headers, and answers session opens and status queries. Update messages pass from
 * OnMessage to KcpModel::Receive, which holds them until one comes without the more flag; Apply
 * then parses the batch into records and lists and folds them into the model's maps. The builders
 * work the other way, nesting type-length-value blocks into messages for Send. The serving thread
 * and the test share the descriptor, the model and the received messages under mutex_, and
 * changed_ wakes WaitFor.
 */
#include "agents/config/tests/kcp_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace CfgAgent::testing {

namespace {

// The peer reads the format on its own, apart from the agent's helpers.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
// A shorter string is padded with zeros, a longer one is cut, and one of exactly `width` bytes has
// no terminator, so ReadText stops at the width as well as at the first zero.
void Text(Bytes& b, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}
std::string ReadText(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}
// The length counts the four header bytes, so 7 bytes of data give 11. Its 16 bits limit `data` to
// 65531 bytes.
Bytes Tlv(uint16_t type, const Bytes& data) {
  Bytes b;
  b.reserve(data.size() + 4);  // one allocation (and no false overread warning at -O3)
  Put16(b, type);
  Put16(b, static_cast<uint16_t>(data.size() + 4));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes Message(uint16_t type, const Bytes& body) { return Tlv(type, body); }

struct Record {
  std::string id;
  uint8_t op;
  std::vector<std::pair<uint16_t, std::string>> props;
};

// Records of a port (idWidth 48) or hxknic (16) element, joined by the
// continuation rule, appended to `out`.
void ReadRecords(const uint8_t* e, size_t idWidth, std::vector<Record>& out) {
  const size_t len = Get16(e + 2);
  if (len < 5) return;
  const uint8_t op = e[4];
  for (size_t at = 5; at + idWidth + 2 <= len;) {
    const uint8_t* r = e + at;
    const size_t rlen = Get16(r + idWidth);
    // The length counts the id and the length field itself. A zero would leave `at` in place for
    // ever and a large one would lead past the element, so both end the walk.
    if (rlen < idWidth + 2 || at + rlen > len) break;
    Record rec{ReadText(r, idWidth), op, {}};
    for (size_t p = idWidth + 2; p + 4 <= rlen;) {
      const size_t plen = Get16(r + p + 2);
      if (plen < 4 || p + plen > rlen) break;
      rec.props.emplace_back(Get16(r + p), std::string(reinterpret_cast<const char*>(r + p + 4), plen - 4));
      p += plen;
    }
    // `out` runs on across the batch's messages, so a value cut at a message border is joined
    // here. The joined record still has one property, which lets a third slice follow: 10176 +
    // 10176 + 4648 bytes become one value of 25000.
    if (!out.empty() && out.back().id == rec.id && out.back().props.size() == 1 && !rec.props.empty() &&
        rec.props.front().first == out.back().props.back().first) {
      out.back().props.back().second += rec.props.front().second;  // a continued value
    } else {
      out.push_back(std::move(rec));
    }
    at += rlen;
  }
}

// Looking up a new id creates its entry, and the last line removes it again if no property is
// left. A full sync without properties thus deletes the entity, unless a cleared block remains.
void ApplyRecord(std::map<std::string, KcpModel::Properties>& table, const Record& r, bool port) {
  KcpModel::Properties& props = table[r.id];
  if (r.op == 3) {
    // A full-sync record replaces the set; a port's cleared block reads
    // "false", as after any clear.
    const bool blocked = port && props.count(101) != 0;
    props.clear();
    // Written before the record's own properties, so a 101 among them still overrides it. The size
    // 6 includes the terminating zero.
    if (blocked) props[101] = std::string("false", 6);
  }
  for (const auto& [key, value] : r.props) {
    if (r.op == 2) {
      if (port && key == 101) {
        props[key] = std::string("false", 6);
      } else {
        props.erase(key);
      }
    } else {
      props[key] = value;
    }
  }
  if (props.empty()) table.erase(r.id);
}

// List elements have no operation byte, so entries start right after the header. Appending lets a
// list cut over several messages come out whole.
void ReadList(const uint8_t* e, size_t width, std::vector<std::string>& out) {
  const size_t len = Get16(e + 2);
  for (size_t at = 4; at + width <= len; at += width) out.push_back(ReadText(e + at, width));
}

}  // namespace

void KcpModel::Receive(const Bytes& msg) {
  if (msg.size() < 5 || Get16(msg.data()) != 2) return;
  pending.push_back(msg);
  if ((msg[4] & 0x80) != 0) return;
  std::vector<Bytes> batch;
  batch.swap(pending);
  Apply(batch);
}

void KcpModel::Apply(const std::vector<Bytes>& batch) {
  std::vector<Record> portRecords, hxknicRecords;
  std::vector<std::string> newPorts, newHxknics, newContainers, newGns;
  // The flags tell an empty list, which clears the model's, from one that did not come, which
  // leaves it alone.
  bool hasPorts = false, hasHxknics = false, hasContainers = false, hasGns = false;
  std::map<std::string, std::vector<std::string>> newPortContainers;
  struct GnsSet {
    uint8_t op = 0;
    std::vector<std::pair<uint16_t, std::string>> props;
  };
  std::map<std::string, GnsSet> gnsSets;
  // Keeps the order of arrival, which the sorted map loses; the last switch to carry key 1, 7 or 8
  // decides the value under "".
  std::vector<std::string> gnsOrder;
  for (const Bytes& msg : batch) {
    // The smaller of the bytes held and the length claimed, so an overlong header cannot lead the
    // walk past the buffer.
    const size_t len = std::min<size_t>(msg.size(), Get16(msg.data() + 2));
    for (size_t at = 5; at + 4 <= len;) {
      const uint8_t* e = msg.data() + at;
      const size_t elen = Get16(e + 2);
      if (elen < 4 || at + elen > len) break;
      switch (Get16(e)) {
        case 2: ReadRecords(e, 48, portRecords); break;
        case 3: hasPorts = true; ReadList(e, 48, newPorts); break;
        case 4: ReadRecords(e, 16, hxknicRecords); break;
        case 5: hasHxknics = true; ReadList(e, 16, newHxknics); break;
        case 6: {
          // This leaves the switch, not the loop: the element is skipped and the next one is still
          // read.
          if (elen < 4 + 64 + 3) break;
          const std::string id = ReadText(e + 4, 64);
          // The block starts at offset 4 and its length counts the id, the operation and itself,
          // 64 + 1 + 2 = 67; properties run from 71 to 4 + block. One 5-byte value gives a block
          // of 76 in an element of 80.
          const size_t block = Get16(e + 69);
          if (block < 67 || 4 + block > elen) break;
          if (!gnsSets.count(id)) gnsOrder.push_back(id);
          GnsSet& set = gnsSets[id];
          set.op = e[68];
          for (size_t p = 71; p + 4 <= 4 + block;) {
            const size_t plen = Get16(e + p + 2);
            if (plen < 4 || p + plen > 4 + block) break;
            const uint16_t key = Get16(e + p);
            std::string value(reinterpret_cast<const char*>(e + p + 4), plen - 4);
            if (!set.props.empty() && set.props.back().first == key) {
              set.props.back().second += value;
            } else {
              set.props.emplace_back(key, std::move(value));
            }
            p += plen;
          }
          break;
        }
        case 7:
          for (size_t c = 4; c + 152 <= elen; c += 152) containers.emplace_back(e + c, e + c + 152);
          break;
        case 8: hasContainers = true; ReadList(e, 48, newContainers); break;
        case 9:
          if (elen >= 52) {
            // Naming a port creates its list, so an element without container ports empties that
            // port's list. Ports not named keep theirs.
            std::vector<std::string>& list = newPortContainers[ReadText(e + 4, 48)];
            for (size_t c = 52; c + 48 <= elen; c += 48) list.push_back(ReadText(e + c, 48));
          }
          break;
        case 10: hasGns = true; ReadList(e, 64, newGns); break;
        default: break;
      }
      at += elen;
    }
  }
  for (const Record& r : portRecords) ApplyRecord(ports, r, true);
  for (const Record& r : hxknicRecords) ApplyRecord(hxknics, r, false);
  if (hasPorts) portList = newPorts;
  if (hasHxknics) hxknicList = newHxknics;
  if (hasContainers) containerList = newContainers;
  for (auto& [port, list] : newPortContainers) portContainers[port] = list;
  if (hasGns) gnsList = newGns;
  for (const std::string& id : gnsOrder) {
    const GnsSet& set = gnsSets[id];
    Record r{id, set.op, set.props};
    ApplyRecord(gns, r, false);
    for (const auto& [key, value] : set.props) {
      // Keys 1, 7 and 8 hold for every switch of the host.
      if (!id.empty() && (key == 1 || key == 7 || key == 8)) ApplyRecord(gns, Record{"", set.op, {{key, value}}}, false);
    }
  }
  ++batches;
}

// ---- builders --------------------------------------------------------------------------

Bytes KcpSessionCtrl(uint8_t control, uint32_t id) {
  Bytes data{control};
  Put32(data, id);
  Put16(data, 0);
  return Message(5, Tlv(1, data));
}

Bytes KcpDpStatus(bool outOfSync) { return Message(3, Tlv(1, Bytes{static_cast<uint8_t>(outOfSync ? 1 : 0)})); }

// The properties are built first because the record's length counts them. Status, two MACs and one
// binding take 5 + 16 + 38 bytes, which makes the element 4 + 1 + 211 + 59 = 275.
Bytes KcpVifUpdate(uint8_t op, const std::string& vif, const std::string& port, const std::string& sw, uint8_t type,
                   uint8_t status, const std::vector<Bytes>& macs, size_t bindings, bool more) {
  Bytes props;
  if (status != 0) {
    Bytes s = Tlv(1, Bytes{status});
    props.insert(props.end(), s.begin(), s.end());
  }
  if (!macs.empty()) {
    Bytes data;
    for (const Bytes& m : macs) data.insert(data.end(), m.begin(), m.end());
    Bytes m = Tlv(2, data);
    props.insert(props.end(), m.begin(), m.end());
  }
  if (bindings > 0) {
    Bytes data;
    for (size_t i = 0; i < bindings; ++i) {
      data.push_back(1);
      const uint8_t address[16] = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      data.insert(data.end(), address, address + 16);
      const uint8_t mac[6] = {0, 0x50, 0x56, 1, 2, 3};
      data.insert(data.end(), mac, mac + 6);
      Put16(data, 100);
      data.push_back(2);
      uint64_t stamp = 1000 + i;
      // Copied as it lies in memory, so in the host's byte order, unlike the other numbers.
      const auto* s = reinterpret_cast<const uint8_t*>(&stamp);
      data.insert(data.end(), s, s + 8);
    }
    Bytes b = Tlv(3, data);
    props.insert(props.end(), b.begin(), b.end());
  }
  Bytes record;
  Text(record, vif, 48);
  Text(record, port, 48);
  Text(record, sw, 64);
  Text(record, "", 48);
  record.push_back(type);
  // 211 is the fixed part: 48 + 48 + 64 + 48 for the texts, one byte for the type and two for this
  // length.
  Put16(record, static_cast<uint16_t>(211 + props.size()));
  record.insert(record.end(), props.begin(), props.end());
  Bytes elem{op};
  elem.insert(elem.end(), record.begin(), record.end());
  Bytes body{static_cast<uint8_t>(more ? 0x80 : 0)};
  Bytes t = Tlv(1, elem);
  body.insert(body.end(), t.begin(), t.end());
  return Message(2, body);
}

// Each uplink must hold four strings. Their fields take 48 + 64 + 20 + 81 = 213 bytes, so one
// uplink makes an element of 218.
Bytes KcpUplinkUpdate(uint8_t op, const std::vector<std::vector<std::string>>& uplinks) {
  Bytes elem{op};
  for (const auto& u : uplinks) {
    Text(elem, u[0], 48);
    Text(elem, u[1], 64);
    Text(elem, u[2], 20);
    Text(elem, u[3], 81);
  }
  Bytes body{0};
  Bytes t = Tlv(11, elem);
  body.insert(body.end(), t.begin(), t.end());
  return Message(2, body);
}

Bytes KcpNotification(uint16_t type, const Bytes& data) { return Message(3, Tlv(type, data)); }

// ---- the peer ------------------------------------------------------------------------------

KcpPeer::KcpPeer(const std::string& name) {
  const char* root = std::getenv("HXK_ROOT");
  std::filesystem::create_directories(std::string(root ? root : "/tmp/hxk-root") + "/hxklink");
  path_ = std::string(root ? root : "/tmp/hxk-root") + "/hxklink/" + name;
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 4) != 0) {
    ::close(listenFd_);
    // poll ignores a negative descriptor, so the thread still runs and can be stopped, but no
    // agent can connect.
    listenFd_ = -1;
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, as Run uses the descriptors set above. The socket already listens, so an agent
  // may connect as soon as the constructor returns.
  thread_ = std::thread([this] { Run(); });
}

KcpPeer::~KcpPeer() {
  uint64_t one = 1;
  // Wakes poll at once. The descriptors are closed after the join, since Run uses them until it
  // returns.
  if (::write(stopFd_, &one, sizeof one) < 0) {
  }
  thread_.join();
  if (peerFd_ >= 0) ::close(peerFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(stopFd_);
  ::unlink(path_.c_str());
}

void KcpPeer::SetFullSync(std::vector<Bytes> messages) {
  std::lock_guard<std::mutex> lock(mutex_);
  fullSync_ = std::move(messages);
}

bool KcpPeer::Send(const Bytes& msg) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = peerFd_;
  }
  if (fd < 0) return false;
  size_t off = 0;
  while (off < msg.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the
    // test process. A stream may take just part of the message, hence the loop.
    ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool KcpPeer::WaitFor(const std::function<bool(const KcpPeer&)>& ready, int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `ready` runs with the mutex held: it may read model() and Count(), which take no lock, but
  // must not call Lock() or Send(). False means the time ran out first.
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return ready(*this); });
}

size_t KcpPeer::Count(uint16_t type) const {
  size_t n = 0;
  for (const Bytes& m : received_) n += m.size() >= 2 && Get16(m.data()) == type;
  return n;
}

void KcpPeer::Run() {
  Bytes buffer;
  for (;;) {
    pollfd fds[3] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {peerFd_, POLLIN, 0}};
    if (::poll(fds, peerFd_ >= 0 ? 3 : 2, 1000) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peerFd_ >= 0) ::close(peerFd_);  // one peer: the newest
        peerFd_ = fd;
        ++connections_;
        // The start of a message cut off with the old connection must not become the head of the
        // new one's first message.
        buffer.clear();
        changed_.notify_all();
      }
      // `fds` still describes the old connection, so poll again before reading.
      continue;
    }
    if (peerFd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t chunk[65536];
      ssize_t n = ::recv(peerFd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        ::close(peerFd_);
        peerFd_ = -1;
        changed_.notify_all();
        continue;
      }
      buffer.insert(buffer.end(), chunk, chunk + n);
      while (buffer.size() >= 4) {
        const size_t len = Get16(buffer.data() + 2);
        // A length below the header's own size gives no next message start, so the buffered bytes
        // are dropped.
        if (len < 4) {
          buffer.clear();
          break;
        }
        if (buffer.size() < len) break;
        Bytes msg(buffer.begin(), buffer.begin() + static_cast<long>(len));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(len));
        OnMessage(msg);
      }
    }
  }
}

void KcpPeer::OnMessage(const Bytes& msg) {
  // Answers are collected under the lock and sent after its release, because Send takes the same
  // mutex. Waiters are notified before that, so a test may wake while the answers are still to go.
  std::vector<Bytes> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (observer_) observer_(msg);
    if (keep_) received_.push_back(msg);
    const uint16_t type = Get16(msg.data());
    if (type == 2 && keep_) model_.Receive(msg);
    // Offset 8 is the control byte, behind two headers of four bytes; 15 bytes is the whole length
    // of a session control.
    if (type == 5 && msg.size() >= 15 && msg[8] == 1) {
      lastOpenId_ = (static_cast<uint32_t>(msg[9]) << 24) | (msg[10] << 16) | (msg[11] << 8) | msg[12];
      model_.pending.clear();  // an open drops a batch left incomplete
      if (autoSession_) {
        answers.push_back(KcpSessionCtrl(2, lastOpenId_));
        answers.insert(answers.end(), fullSync_.begin(), fullSync_.end());
        answers.push_back(KcpSessionCtrl(3, lastOpenId_));
      }
    }
    if (type == 4) answers.push_back(KcpDpStatus(outOfSync_));
    changed_.notify_all();
  }
  for (const Bytes& a : answers) Send(a);
}

}  // namespace CfgAgent::testing
