// One agent connection: the greeting, its registration, the reading of its
// messages and the requests the framework waits on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/hxk/host.h"
#include "platform/hxkpktfil/server_impl.h"

namespace hxk::pktfil {

namespace {

// Runs one agent's connection, from the greeting through registration to teardown. The reader
// thread cuts the stream into messages and handles them in order, passing replies to threads
// blocked in Ask through the `waits_` table. A control thread registers the agent's filters and an
// optional echo thread checks that it still answers; both wait for replies, which the reader must
// stay free to receive. Ending takes one route: others set `closed_` or shut the socket down, and
// the reader then leaves its loop and does the teardown.
constexpr size_t kReadChunk = 65536;

// The message must have been created with this TLV and with room for sizeof v, as nothing is
// checked here. The type of `v` sets how many bytes are written, so pass the exact field type.
template <typename T>
void Put(PktfilMsg* m, uint32_t tlv, const T& v) {
  std::memcpy(m->value[tlv - PKFT_FIRST], &v, sizeof v);
}

}  // namespace

Conn::Conn(AgentServer::Impl* server, int fd) : server_(server), fd_(fd) {}

// The reader is joined before the close, or the descriptor number could be reused while it still
// sits in recv.
Conn::~Conn() {
  Join();
  if (fd_ >= 0) ::close(fd_);
}

// The captured shared pointer keeps the object alive until ReadLoop returns, whatever the server's
// list does.
void Conn::Start() {
  reader_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
}

// Leaves the descriptor open, so other threads can still use the number; their recv returns 0 and
// their sends fail. Calling it again does no harm.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// The reader thread may itself drop the last reference, and a thread cannot join itself.
void Conn::Join() {
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

// One deadline covers the whole buffer, not each piece. If 6,000 of 10,000 bytes go out, the
// pointer moves on and the other 4,000 get only the time that is left. False may therefore mean
// that part was sent. MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
bool Conn::SendAll(const uint8_t* p, size_t n, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n > 0) {
    ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= size_t(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd w{fd_, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&w, 1, int(left.count())) <= 0) return false;
  }
  return true;
}

bool Conn::Send(const PktfilMsg* m) {
  if (closed_.load()) return false;
  // Several threads send on this socket; the lock keeps their messages from mixing on the stream.
  std::lock_guard<std::mutex> g(writeMu_);
  if (SendAll(m->bytes, ::pktfil::MsgLength(m), int(server_->config.replyTimeoutMs))) return true;
  // Half a message on the stream would frame the rest wrongly: end it.
  Shutdown();
  return false;
}

bool Conn::SendPacket(const std::vector<uint8_t>& bytes) {
  if (closed_.load() || !registered_.load()) return false;
  std::lock_guard<std::mutex> g(writeMu_);
  // A frame the agent has no room for now is dropped rather than stalling
  // the vNIC; once a byte of it is out, the rest must follow.
  pollfd w{fd_, POLLOUT, 0};
  // A false from here leaves the stream untouched and the connection usable, unlike the failure
  // below, which ends it.
  if (::poll(&w, 1, 0) != 1 || !(w.revents & POLLOUT)) return false;
  if (SendAll(bytes.data(), bytes.size(), int(server_->config.replyTimeoutMs))) return true;
  Shutdown();
  return false;
}

// Must not run on the reader thread, which is the one that delivers the reply. Returns null on
// timeout, failed send or closed connection.
Msg Conn::Ask(Msg request, uint32_t replyType, uint32_t timeoutMs) {
  if (timeoutMs == 0) timeoutMs = server_->config.replyTimeoutMs;
  Wait w{replyType, nullptr};
  uint16_t id;
  {
    std::lock_guard<std::mutex> g(waitMu_);
    if (closed_.load()) return nullptr;
    // Skips 0 and ids still being waited on, so a wrapped counter cannot give two waiters the same
    // id.
    do {
      ++lastMsgId_;
    } while (lastMsgId_ == 0 || waits_.count(lastMsgId_));
    id = lastMsgId_;
    // Entered before the send, since the reply may arrive before this thread starts to wait.
    waits_[id] = &w;
  }
  Put(request.get(), PKFT_MSGID, id);
  if (Send(request.get())) {
    std::unique_lock<std::mutex> g(waitMu_);
    waitCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return w.done || closed_.load(); });
  }
  std::lock_guard<std::mutex> g(waitMu_);
  // `w` lives on this stack frame, so its entry must go before returning; Answer touches it only
  // under the same lock. A reply that slipped in just after the timeout is still returned.
  waits_.erase(id);
  return std::move(w.reply);
}

bool Conn::Answer(Msg m) {
  std::lock_guard<std::mutex> g(waitMu_);
  auto it = waits_.find(MsgId(m.get()));
  // Id and type must both match, and the first reply wins; a duplicate is turned away.
  if (it == waits_.end() || it->second->type != ::pktfil::MsgType(m.get()) || it->second->done) return false;
  it->second->reply = std::move(m);
  it->second->done = true;
  // Waiters for different ids and the echo thread's sleep share this condition, so waking just one
  // could wake the wrong one.
  waitCv_.notify_all();
  return true;
}

void Conn::ReadLoop() {
  hxk::Host::Scope scope(*server_->host);
  Msg hello(PktfilCreateMsg(nullptr, PKTFIL_K2G_HELLO, 0));
  MsgReader reader(server_->config.maxMessage);
  std::vector<uint8_t> buf(kReadChunk);
  bool ok = hello && Send(hello.get());
  while (ok) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A chunk may hold several messages or part of one. The reader keeps the remainder, and the
    // loop below drains what is complete before the next recv.
    reader.Feed(std::span<const uint8_t>(buf.data(), size_t(n)));
    Msg m;
    MsgReader::Next next;
    while ((next = reader.Take(&m)) == MsgReader::Next::kMessage && !closed_.load()) Dispatch(std::move(m));
    ok = next != MsgReader::Next::kBroken && !closed_.load();
    if (next == MsgReader::Next::kBroken) server_->refused.fetch_add(1);
  }
  // Teardown comes before `finished_`, because that flag lets the acceptor drop and join this
  // connection.
  TakeDown();
  finished_.store(true);
}

void Conn::Dispatch(Msg m) {
  const Inbound what = Classify(m.get());
  // Nothing but a registration before one; no second one after it.
  if (what == Inbound::kRegister ? registered_.load() : !registered_.load()) {
    server_->refused.fetch_add(1);
    closed_.store(true);
    return;
  }
  switch (what) {
    case Inbound::kRegister: OnRegister(m.get()); return;
    case Inbound::kUnregister: closed_.store(true); return;
    case Inbound::kIoctlRequest: OnIoctlRequest(m.get()); return;
    case Inbound::kInject: OnInject(m.get()); return;
    case Inbound::kEchoRequest: OnEchoRequest(m.get()); return;
    case Inbound::kCreateReply:
    case Inbound::kIoctlReply:
    case Inbound::kRestoreReply:
    case Inbound::kRetrieveReply:
    case Inbound::kEchoReply:
      if (!Answer(std::move(m))) server_->refused.fetch_add(1);  // late, or never asked
      return;
    case Inbound::kRefused: server_->refused.fetch_add(1); return;
  }
}

void Conn::OnRegister(const PktfilMsg* m) {
  Registration r{};
  uint32_t status = PKTFIL_OK;
  if (!ParseRegistration(m, &r)) {
    status = PKTFIL_PROTOCOL_ERROR;
  } else {
    // Check and claim happen under one hold of the server's lock, so two agents registering
    // together cannot both get the name. The block ends before NewRegistrationId, which takes the
    // same lock.
    std::lock_guard<std::mutex> g(server_->mu);
    for (auto& c : server_->conns)
      if (c.get() != this && c->registered() && !c->Finished() && c->name() == r.name) status = PKTFIL_ERROR;
    if (status == PKTFIL_OK) {
      name_ = r.name;
      registered_.store(true);
    }
  }
  registrationId_ = server_->NewRegistrationId();
  tokenWord_ = std::random_device{}() | (uint64_t(std::random_device{}()) << 32);
  Msg reply(r.shmDirect ? PktfilCreateMsg(nullptr, PKTFIL_K2G_REGISTER_REPLY, 4, PKFT_MSGID, 0, PKFT_STATUS, 0,
                                          PKFT_REGISTER_REPLY, 0, PKFT_REGISTER_REPLY_GRICOM, 0)
                        : PktfilCreateMsg(nullptr, PKTFIL_K2G_REGISTER_REPLY, 3, PKFT_MSGID, 0, PKFT_STATUS, 0,
                                          PKFT_REGISTER_REPLY, 0));
  if (!reply) {
    closed_.store(true);
    return;
  }
  const AgentServerConfig& cfg = server_->config;
  PktfilRegisterReply body{cfg.maxMessage, cfg.filterSlots, registrationId_, tokenWord_, cfg.capabilities};
  Put(reply.get(), PKFT_MSGID, MsgId(m));
  Put(reply.get(), PKFT_STATUS, status);
  Put(reply.get(), PKFT_REGISTER_REPLY, body);
  if (r.shmDirect) Put(reply.get(), PKFT_REGISTER_REPLY_GRICOM, gricomId());
  // A refused agent still gets a reply carrying the status, and is closed only after that. The
  // reply also goes out before the control thread starts, so the agent learns of its registration
  // before the first filter request.
  if (!Send(reply.get()) || status != PKTFIL_OK) {
    registered_.store(false);
    closed_.store(true);
    return;
  }
  // Off the reader: the agent's filters are asked of it at once, and their
  // replies come through here.
  control_ = std::thread([this] {
    hxk::Host::Scope scope(*server_->host);
    RegisterFastPath();
  });
  if (server_->config.echoIntervalMs != 0) echo_ = std::thread([this] { EchoLoop(); });
}

void Conn::OnIoctlRequest(const PktfilMsg* m) {
  // The framework itself has no commands for its agents: every request is
  // answered, with no data.
  Msg reply(PktfilCreateMsg(nullptr, PKTFIL_K2G_IOCTL_REPLY, 3, PKFT_FILTERID, 0, PKFT_MSGID, 0, PKFT_DATA, 0));
  if (!reply) return;
  Put(reply.get(), PKFT_FILTERID, FilterId(m));
  Put(reply.get(), PKFT_MSGID, MsgId(m));
  Send(reply.get());
}

// The payload and message id go back unchanged, so the agent can match the answer to its request.
void Conn::OnEchoRequest(const PktfilMsg* m) {
  uint32_t len = 0;
  const uint8_t* data = ::pktfil::Value(m, PKFT_DATA, &len);
  Msg reply(PktfilCreateMsg(nullptr, PKTFIL_K2G_ECHO_REPLY, 2, PKFT_MSGID, 0, PKFT_DATA, len));
  if (!reply) return;
  Put(reply.get(), PKFT_MSGID, MsgId(m));
  if (len) std::memcpy(reply->value[PKFT_DATA - PKFT_FIRST], data, len);
  Send(reply.get());
}

void Conn::EchoLoop() {
  const AgentServerConfig& cfg = server_->config;
  uint32_t counter = 0, missed = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(waitMu_);
      // Sleeping on the condition instead of a plain sleep lets TakeDown end the thread without
      // waiting out the interval.
      if (waitCv_.wait_for(g, std::chrono::milliseconds(cfg.echoIntervalMs), [&] { return closed_.load(); })) return;
    }
    Msg m(PktfilCreateMsg(nullptr, PKTFIL_K2G_ECHO_REQUEST, 2, PKFT_MSGID, 0, PKFT_DATA, uint32_t(sizeof counter)));
    if (!m) continue;
    ++counter;
    Put(m.get(), PKFT_DATA, counter);
    if (Ask(std::move(m), PKTFIL_G2K_ECHO_REPLY, cfg.echoReplyMs)) {
      missed = 0;
      continue;
    }
    if (closed_.load()) return;
    // Only misses in a row count. With an interval of 1000 ms, a reply time of 500 ms and 3
    // misses, a silent agent is cut off after about 4.5 seconds. Shutdown wakes the reader to do
    // the teardown; calling TakeDown here would make this thread join itself.
    if (++missed >= cfg.echoMisses) {
      // The agent no longer answers: its filters go with it, the vNICs stay.
      Shutdown();
      return;
    }
  }
}

// Returns a shared pointer, so the filter outlives a DestroyFilter that runs while the caller uses
// it.
std::shared_ptr<Filter> Conn::FindFilter(uint32_t id) {
  std::lock_guard<std::mutex> g(filterMu_);
  auto it = filters_.find(id);
  return it == filters_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Filter>> Conn::Filters() {
  std::lock_guard<std::mutex> g(filterMu_);
  std::vector<std::shared_ptr<Filter>> out;
  for (auto& [id, f] : filters_) out.push_back(f);
  return out;
}

// Runs on the reader thread. `closed_` is set under the wait lock so that a thread about to sleep
// in Ask cannot miss the wake-up; without it the joins below could last a full timeout.
void Conn::TakeDown() {
  {
    std::lock_guard<std::mutex> g(waitMu_);
    closed_.store(true);
    waitCv_.notify_all();
  }
  // Joined before `fastPath_` is read, since the control thread writes that field without a lock.
  if (control_.joinable()) control_.join();
  if (echo_.joinable()) echo_.join();
  // The agent's filters go with it (each destroy is told to nobody now).
  if (ShmDevice* d = shm.exchange(nullptr)) d->Detach(this);
  if (fastPath_ != nullptr) hxk_PktfilUnregisterFastPath(fastPath_);
  fastPath_ = nullptr;
  ready_.store(false);
  registered_.store(false);
  Shutdown();
}

}  // namespace hxk::pktfil
