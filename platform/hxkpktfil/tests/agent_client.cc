/*
 * Builds and takes apart type-length-value messages and runs one stream connection with a
 * background reader thread. The thread cuts received bytes into messages, replies to filter
 * creations and echoes itself, then appends the message to a queue under a mutex. Next and Closed
 * wait on the condition variable that goes with the queue, so the calling thread does not read the
 * socket. The thread starts only once the socket is connected and is joined before the descriptor
 * is closed.
 */
#include "platform/hxkpktfil/tests/agent_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/testing/ports.h"
#include "hxkuser/hxku.h"

namespace hxk::pktfil::testing {

uint32_t Received::type() const {
  uint32_t t = 0;
  if (bytes.size() >= 4) std::memcpy(&t, bytes.data(), 4);
  return t;
}

// A message that does not parse gives the same empty vector as a missing TLV; the result is a
// copy, so it outlives the parsed message.
std::vector<uint8_t> Received::Value(uint32_t tlv, bool* present) const {
  Msg m(::pktfil::MsgFromBytes(bytes));
  uint32_t len = 0;
  const uint8_t* v = m && ::pktfil::ParseMsg(m.get()) ? ::pktfil::Value(m.get(), tlv, &len) : nullptr;
  if (present) *present = v != nullptr;
  return v ? std::vector<uint8_t>(v, v + len) : std::vector<uint8_t>{};
}

std::vector<uint8_t> Build(uint32_t type, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& tlvs) {
  // Eight bytes are kept for the type and the total length, known only once the TLVs are in. The
  // total counts them too, and values are not padded: one 2-byte value gives 8 + 8 + 2 = 18.
  std::vector<uint8_t> out(8);
  for (auto& [t, v] : tlvs) {
    const uint32_t len = uint32_t(v.size());
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&t), reinterpret_cast<const uint8_t*>(&t) + 4);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
    out.insert(out.end(), v.begin(), v.end());
  }
  const uint32_t total = uint32_t(out.size());
  std::memcpy(out.data(), &type, 4);
  std::memcpy(out.data() + 4, &total, 4);
  return out;
}

std::vector<uint8_t> RegisterRequest(const std::string& name, uint16_t msgId, bool shmDirect, uint32_t protocol) {
  PktfilRegisterRequest r{};
  r.variant = shmDirect ? PKTFIL_REGISTER_VARIANT_SHM_DIRECT : PKTFIL_REGISTER_VARIANT;
  // The record starts zeroed, so a short name is zero-padded; one that fills the field or is
  // longer is cut to it and has no terminator.
  std::memcpy(r.agentName, name.data(), std::min(name.size(), sizeof r.agentName));
  r.protocolVersion = protocol;
  r.apiVersion = 3;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tlvs = {{PKFT_MSGID, Bytes(msgId)},
                                                                 {PKFT_REGISTER_REQUEST, Bytes(r)}};
  if (shmDirect) tlvs.push_back({PKFT_REGISTER_REQUEST_FLAGS, Bytes(uint32_t(PKFT_REGISTER_FLAG_SHM_DIRECT))});
  return Build(PKTFIL_G2K_REGISTER_REQUEST, tlvs);
}

std::vector<uint8_t> PacketMsg(uint32_t type, uint32_t filterId, uint8_t code, const std::vector<uint8_t>& frame) {
  PktfilPktHdr h{};
  h.type = type;
  h.length = uint32_t(sizeof h + frame.size());
  h.filterId = filterId;
  h.code = code;
  h.frameLen = uint32_t(frame.size());
  h.mark0 = 0xFFFF;
  h.mark2 = 0xFFFF;
  // Sized once: GCC 12 at -O3 misjudges the bounds of an insert after Bytes(h).
  std::vector<uint8_t> out(sizeof h + frame.size());
  std::memcpy(out.data(), &h, sizeof h);
  std::copy(frame.begin(), frame.end(), out.begin() + sizeof h);
  return out;
}

AgentClient::AgentClient(uint32_t gricomPort, uint16_t tcpPort) {
  if (tcpPort != 0) {
    fd_ = ozn::testing::DialLoopbackTcp(tcpPort);
  } else {
    // As the library does: {family, reserved, port, context 2, zero}.
    struct __attribute__((packed)) {
      uint16_t family = 40, reserved = 0;
      uint32_t port, context = 2;
      uint8_t zero[4] = {};
    } addr;
    addr.port = gricomPort;
    sockaddr_storage sa{};
    std::memcpy(&sa, &addr, sizeof addr);
    fd_ = hxku_socket(40, SOCK_STREAM, 0);
    if (fd_ >= 0 && hxku_connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof addr) != 0) {
      hxku_close(fd_);
      fd_ = -1;
    }
  }
  // Started last because the loop reads fd_ without a lock.
  if (fd_ >= 0) reader_ = std::thread([this] { ReadLoop(); });
}

AgentClient::~AgentClient() {
  // Shutting down first wakes a reader blocked in recv, so the join can end; closing before it
  // could leave the reader on a reused descriptor number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) hxku_close(fd_);
}

bool AgentClient::Send(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into a false return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

void AgentClient::ReadLoop() {
  MsgReader reader(1u << 24);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.Feed(std::span<const uint8_t>(buf.data(), size_t(n)));
    Msg m;
    // One recv can bring several messages or only part of one; the rest stays in the reader for
    // the next round.
    while (reader.Take(&m) == MsgReader::Next::kMessage) {
      Received r{std::vector<uint8_t>(m->bytes, m->bytes + ::pktfil::MsgLength(m.get()))};
      // Replies go out before the request is queued and without mu_, so a test that sees a
      // creation request knows its reply was already tried, and a slow send does not block Next.
      if (r.type() == PKTFIL_K2G_CREATE_FILTER_REQUEST) {
        Send(Build(PKTFIL_G2K_CREATE_FILTER_REPLY, {{PKFT_MSGID, r.Value(PKFT_MSGID)},
                                                    {PKFT_FILTERID, r.Value(PKFT_FILTERID)},
                                                    {PKFT_STATUS, Bytes(createStatus_)}}));
      }
      if (r.type() == PKTFIL_K2G_ECHO_REQUEST && answerEchoes_.load())
        Send(Build(PKTFIL_G2K_ECHO_REPLY, {{PKFT_MSGID, r.Value(PKFT_MSGID)}, {PKFT_DATA, r.Value(PKFT_DATA)}}));
      std::lock_guard<std::mutex> g(mu_);
      queue_.push_back(std::move(r));
      cv_.notify_all();
    }
  }
  // Set after the last message is queued.
  std::lock_guard<std::mutex> g(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool AgentClient::Next(uint32_t type, Received* out, int timeoutMs) {
  std::unique_lock<std::mutex> g(mu_);
  bool found = false;
  auto find = [&] {
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (type == 0 || it->type() == type) {
        *out = std::move(*it);
        queue_.erase(it);
        return found = true;
      }
    return false;
  };
  // The search runs before eof_ is looked at, so messages left in the queue can still be taken
  // after the stream ends. With a timeout of 0 it still searches once.
  cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return find() || eof_; });
  return found;
}

bool AgentClient::Closed(int timeoutMs) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return eof_; });
}

bool AgentClient::Register(const std::string& name, Received* reply, bool shmDirect) {
  Received hello;
  // True means only that a reply came, even a refusal; the caller checks its status.
  return Next(PKTFIL_K2G_HELLO, &hello) && Send(RegisterRequest(name, 7, shmDirect)) &&
         Next(PKTFIL_K2G_REGISTER_REPLY, reply);
}

}  // namespace hxk::pktfil::testing
