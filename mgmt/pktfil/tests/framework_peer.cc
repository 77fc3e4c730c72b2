#include "mgmt/pktfil/tests/framework_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/testing/ports.h"

namespace pktfil::testing {

std::string MsgBytes(uint32_t type, const std::vector<Tlv>& tlvs) {
  std::string body;
  for (const Tlv& t : tlvs) body += Raw(t.type) + Raw(uint32_t(t.value.size())) + t.value;
  return Raw(type) + Raw(uint32_t(8 + body.size())) + body;
}

Msg Parse(const std::string& bytes) {
  PktfilMsg* m = MsgFromBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (m != nullptr && !IsPacketType(MsgType(m)) && !ParseMsg(m)) {
    PktfilFreeMsg(m);
    m = nullptr;
  }
  return Msg(m, PktfilFreeMsg);
}

std::string DataOf(const PktfilMsg* m) {
  uint32_t len = 0;
  const uint8_t* p = Value(m, PKFT_DATA, &len);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), len);
}

FrameworkPeer::FrameworkPeer() {
  port_ = ozn::testing::FreeTcpPort();
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = ozn::testing::LoopbackAddress(port_);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 4) != 0)
    throw std::runtime_error("framework peer: cannot listen");
}

FrameworkPeer::~FrameworkPeer() {
  if (registration_.joinable()) registration_.join();
  if (conn_ >= 0) ::close(conn_);
  ::close(listener_);
}

void FrameworkPeer::ServeRegistration(const RegisterAnswer& a) {
  registration_ = std::thread([this, a] {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    if (a.hangUp) {
      CloseConnection();
      return;
    }
    Send(MsgBytes(a.firstType, {}));
    if (a.firstType != PKTFIL_K2G_HELLO) return;
    std::optional<std::string> req = Recv();
    if (!req) return;
    request_ = *req;
    Msg m = Parse(request_);
    PktfilRegisterReply r{a.maxMessage, a.filterSlots, a.registrationId, a.tokenWord, a.capabilities};
    const uint16_t id = m ? ValueOf<uint16_t>(m.get(), PKFT_MSGID) : 0;
    std::vector<Tlv> tlvs = {{PKFT_MSGID, Raw(id)}, {PKFT_STATUS, Raw(a.status)}, {PKFT_REGISTER_REPLY, Raw(r)}};
    if (a.gricomId >= 0) tlvs.push_back({PKFT_REGISTER_REPLY_GRICOM, Raw(uint32_t(a.gricomId))});
    Send(MsgBytes(PKTFIL_K2G_REGISTER_REPLY, tlvs));
  });
}

const std::string& FrameworkPeer::Registered() {
  if (registration_.joinable()) registration_.join();
  return request_;
}

void FrameworkPeer::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

bool FrameworkPeer::ReadAll(void* to, size_t n, std::chrono::milliseconds timeout) {
  auto* p = static_cast<uint8_t*>(to);
  const auto end = std::chrono::steady_clock::now() + timeout;
  size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pf{conn_, POLLIN, 0};
    if (left.count() <= 0 || poll(&pf, 1, int(left.count())) != 1) return false;
    const ssize_t r = ::recv(conn_, p + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

std::optional<std::string> FrameworkPeer::Recv(std::chrono::milliseconds timeout) {
  uint8_t hdr[8];
  if (conn_ < 0 || !ReadAll(hdr, sizeof hdr, timeout)) return std::nullopt;
  uint32_t total;
  std::memcpy(&total, hdr + 4, 4);
  if (total < 8) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(hdr), 8);
  out.resize(total);
  if (!ReadAll(out.data() + 8, total - 8, timeout)) return std::nullopt;
  return out;
}

std::optional<std::string> FrameworkPeer::RecvType(uint32_t type, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto m = Recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    uint32_t t;
    std::memcpy(&t, m->data(), 4);
    if (t == type) return m;
  }
  return std::nullopt;
}

void FrameworkPeer::CloseConnection() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

}  // namespace pktfil::testing

namespace pktfil::testing {
namespace {

// Each filter's private pointer is its id.
uintptr_t IdOf(void* priv) { return reinterpret_cast<uintptr_t>(priv); }

Pktfil_Status Create(PktfilFilter* f, void** priv, PktfilDevice*) {
  *priv = reinterpret_cast<void*>(uintptr_t(f->id));
  Agent().events.push_back("create " + std::to_string(f->id) + " " + f->name);
  return Agent().createStatus;
}
Pktfil_Status Destroy(void* priv) {
  Agent().events.push_back("destroy " + std::to_string(IdOf(priv)));
  return PKTFIL_OK;
}
Pktfil_Status StateLength(void* priv, uint32_t* len) {
  Agent().events.push_back("state length " + std::to_string(IdOf(priv)));
  *len = Agent().stateLength;
  return PKTFIL_OK;
}
Pktfil_Status Save(void* priv, void* buf, uint32_t* len) {
  Agent().events.push_back("save " + std::to_string(IdOf(priv)) + " room " + std::to_string(*len));
  Agent().saveGotNull = buf == nullptr;
  const size_t n = std::min<size_t>(*len, Agent().state.size());
  if (n > 0) std::memcpy(buf, Agent().state.data(), n);
  *len = uint32_t(n);
  return PKTFIL_OK;
}
Pktfil_Status Restore(void* priv, const void* data, uint32_t len) {
  Agent().events.push_back("restore " + std::to_string(IdOf(priv)) + " " +
                           (data ? std::string(static_cast<const char*>(data), len) : "(null)"));
  return PKTFIL_OK;
}
void Process(void* priv, Pktfil_Pkt* p, uint8_t code, PktfilDevice*) {
  Agent().events.push_back("packet " + std::to_string(IdOf(priv)) + " code " + std::to_string(code));
  Agent().packets.push_back(p);
}
void FilterIoctl(void* priv, uint16_t id, const void* data, uint32_t len, PktfilDevice*) {
  Agent().events.push_back("ioctl " + std::to_string(IdOf(priv)) + " #" + std::to_string(id) + " " +
                           (data ? std::string(static_cast<const char*>(data), len) : "(null)"));
}
void SlowPathIoctl(uint16_t id, const void* data, uint32_t len, PktfilDevice*) {
  Agent().events.push_back("slow ioctl #" + std::to_string(id) + " " +
                           (data ? std::string(static_cast<const char*>(data), len) : "(null)"));
}
void ConfigChanged(void* priv) { Agent().events.push_back("config " + std::to_string(IdOf(priv))); }

constexpr const char* kLibraryVars[] = {
    "PKTFILLIB_IP_ADDR",   "PKTFILLIB_PORT",       "PKTFILLIB_LOGLEVEL",   "PKTFILLIB_RCVBUF",
    "PKTFILLIB_KLIBDEV",   "PKTFILLIB_LOG_MSGS",   "PKTFILLIB_LOG_PKTS",   "PKTFILLIB_NOT_SHMDEV",
    "PKTFILLIB_QEV_SHMDEV", "PKTFILLIB_NUM_SHMDEV",
};

}  // namespace

AgentLog& Agent() {
  static AgentLog log;
  return log;
}

const Pktfil_Callbacks* AgentCallbacks() {
  static const Pktfil_Callbacks cb = {Create, Destroy, StateLength, Save, Restore,
                                      Process, FilterIoctl, SlowPathIoctl, ConfigChanged};
  return &cb;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
  for (auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    auto& [name, value] = *it;
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

std::unique_ptr<ScopedEnv> LibraryEnv(std::vector<std::pair<std::string, std::string>> vars) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const char* v : kLibraryVars) all.push_back({v, ""});
  for (auto& kv : vars) all.push_back(kv);
  return std::make_unique<ScopedEnv>(std::move(all));
}

bool Pump(PktfilDevice* d, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int maxFd = Pktfil_AddReadyReadFdset(&r, -1, d);
    maxFd = Pktfil_AddReadyWriteFdset(&w, maxFd, d);
    int wait = 0;
    Pktfil_GetTimeoutMS(20, d, &wait);
    timeval tv{0, std::max(wait, 1) * 1000};
    if (select(maxFd + 1, &r, &w, nullptr, &tv) <= 0) {
      FD_ZERO(&r);
      FD_ZERO(&w);
    }
    Pktfil_ProcessSelectEvent(&r, &w, 0, 0, d);
  }
  return true;
}

}  // namespace pktfil::testing
