// Management interfaces of kernel modules: one listening socket per
// interface under $root/mgmt, one thread per user connection; callbacks run
// under the registering module in its host, on the connection's thread (or,
// in process, on the caller's).
#include "hxk/mgmt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxk/module.h"
#include "platform/hxk/host.h"
#include "platform/hxkdev/local.h"
#include "platform/hxkdev/wire.h"

struct hxk_MgmtRec {
  std::string name;
  std::string path;
  hxk_MgmtApiSignature sig{};
  std::vector<hxk_MgmtCallbackInfo> table;
  std::string sigBytes;
  uint64_t cookie = 0;
  hxk::Host* host = nullptr;
  uint32_t module = 0;
  int listenFd = -1;
  int stopFd = -1;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // callbacks running now
  bool closing = false;
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<std::unique_ptr<Conn>> conns;
};

namespace hxk::dev {
namespace {

std::mutex g_mu;
std::map<std::string, hxk_MgmtRec*> g_ifaces;

constexpr size_t kMaxConns = 64;

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
}

const hxk_MgmtCallbackInfo* Find(const hxk_MgmtRec* r, uint64_t id) {
  for (const auto& c : r->table)
    if (c.callbackId == id) return &c;
  return nullptr;
}

// Runs one callback with private copies of its parameters: inputs from
// `in` (declared sizes, in order), outputs gathered into `out`.
uint32_t Run(hxk_MgmtRec* r, uint64_t instance, uint64_t id, uint32_t numParams, const uint8_t* in, size_t inLen,
             std::vector<uint8_t>* out) {
  const hxk_MgmtCallbackInfo* c = Find(r, id);
  if (c == nullptr || c->callback == nullptr) return HXK_NOT_FOUND;
  if (numParams != c->numParams) return HXK_BAD_PARAM;
  std::vector<std::vector<uint8_t>> params(c->numParams);
  size_t used = 0;
  for (uint32_t k = 0; k < c->numParams; ++k) {
    params[k].assign(c->paramSizes[k], 0);
    if (c->paramTypes[k] == HXK_MGMT_PARAM_IN || c->paramTypes[k] == HXK_MGMT_PARAM_INOUT) {
      if (used + c->paramSizes[k] > inLen) return HXK_BAD_PARAM;
      std::memcpy(params[k].data(), in + used, c->paramSizes[k]);
      used += c->paramSizes[k];
    }
  }
  if (used != inLen) return HXK_BAD_PARAM;
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->closing) return HXK_NOT_FOUND;
    r->running++;
  }
  uint32_t st;
  {
    std::unique_ptr<hxk::Host::Scope> hs;
    if (r->host) hs = std::make_unique<hxk::Host::Scope>(*r->host);
    hxk_ModulePushId(r->module, reinterpret_cast<const void*>(c->callback), nullptr);
    st = c->callback(r->cookie, instance, c->numParams > 0 ? params[0].data() : nullptr,
                     c->numParams > 1 ? params[1].data() : nullptr);
    hxk_ModulePopId();
  }
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (--r->running == 0) r->idle.notify_all();
  }
  out->clear();
  for (uint32_t k = 0; k < c->numParams; ++k)
    if (c->paramTypes[k] == HXK_MGMT_PARAM_OUT || c->paramTypes[k] == HXK_MGMT_PARAM_INOUT)
      out->insert(out->end(), params[k].begin(), params[k].end());
  return st;
}

// What a client may send: its copy of the signature, then invocations that
// carry the input parameters of one callback.
size_t MgmtPayloadLimit(uint32_t type, size_t context) {
  const auto* r = reinterpret_cast<const hxk_MgmtRec*>(context);
  if (type == wire::kMgmtHello) return r->sigBytes.size();
  if (type != wire::kMgmtInvoke) return 0;
  uint64_t most = 0;
  for (const hxk_MgmtCallbackInfo& c : r->table) {
    uint64_t in = 0;
    if (wire::MgmtParamBytes(r->sig, c.callbackId, false, &in) && in > most) most = in;
  }
  return 20 + static_cast<size_t>(most);
}

void Serve(hxk_MgmtRec* r, hxk_MgmtRec::Conn* conn) {
  wire::Frame f;
  bool greeted = false;
  while (wire::ReadFrame(conn->fd, &f, MgmtPayloadLimit, reinterpret_cast<size_t>(r))) {
    if (!greeted) {
      uint32_t st = f.type == wire::kMgmtHello &&
                            std::string(f.payload.begin(), f.payload.end()) == r->sigBytes
                        ? uint32_t(HXK_OK)
                        : uint32_t(HXK_VERSION_MISMATCH_MAJOR);
      if (!wire::WriteFrame(conn->fd, wire::kMgmtHelloDone, &st, 4) || st != HXK_OK) break;
      greeted = true;
      continue;
    }
    if (f.type != wire::kMgmtInvoke || f.payload.size() < 20) break;
    uint64_t instance = wire::Get<uint64_t>(f.payload, 0), id = wire::Get<uint64_t>(f.payload, 8);
    uint32_t n = wire::Get<uint32_t>(f.payload, 16);
    std::vector<uint8_t> out;
    uint32_t st = Run(r, instance, id, n, f.payload.data() + 20, f.payload.size() - 20, &out);
    // Outputs travel whatever the status, as the declared sizes say.
    uint64_t want = 0;
    wire::MgmtParamBytes(r->sig, id, true, &want);
    out.resize(want, 0);
    if (!wire::WriteFrame2(conn->fd, wire::kMgmtResult, &st, 4, out.data(), out.size())) break;
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  conn->done = true;
}

void Accept(hxk_MgmtRec* r) {
  for (;;) {
    pollfd p[2] = {{r->listenFd, POLLIN, 0}, {r->stopFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(r->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t clen = sizeof cred;
    bool allowed = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 &&
                   (cred.uid == 0 || cred.uid == ::getuid());
    std::lock_guard<std::mutex> g(r->mu);
    for (auto it = r->conns.begin(); it != r->conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = r->conns.erase(it);
      } else {
        ++it;
      }
    }
    if (!allowed || r->conns.size() >= kMaxConns) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<hxk_MgmtRec::Conn>();
    c->fd = fd;
    hxk_MgmtRec::Conn* raw = c.get();
    r->conns.push_back(std::move(c));
    raw->thread = std::thread(Serve, r, raw);
  }
}

class Local : public LocalMgmt {
 public:
  explicit Local(hxk_MgmtRec* r) : r_(r) {}
  uint32_t Invoke(uint64_t instance, uint64_t id, uint32_t numParams, void* p1, void* p2) override {
    std::lock_guard<std::mutex> g(g_mu);  // the interface stays while it runs
    auto it = g_ifaces.find(name_);
    if (it == g_ifaces.end() || it->second != r_) return HXK_NOT_FOUND;
    const hxk_MgmtCallbackInfo* c = Find(r_, id);
    if (c == nullptr) return HXK_NOT_FOUND;
    if (numParams != c->numParams) return HXK_BAD_PARAM;
    void* user[2] = {p1, p2};
    std::vector<uint8_t> in;
    for (uint32_t k = 0; k < c->numParams && k < 2; ++k) {
      if (c->paramTypes[k] != HXK_MGMT_PARAM_IN && c->paramTypes[k] != HXK_MGMT_PARAM_INOUT) continue;
      if (user[k] == nullptr) return HXK_BAD_PARAM;
      const auto* b = static_cast<const uint8_t*>(user[k]);
      in.insert(in.end(), b, b + c->paramSizes[k]);
    }
    std::vector<uint8_t> out;
    uint32_t st = Run(r_, instance, id, numParams, in.data(), in.size(), &out);
    size_t used = 0;
    for (uint32_t k = 0; k < c->numParams && k < 2; ++k) {
      if (c->paramTypes[k] != HXK_MGMT_PARAM_OUT && c->paramTypes[k] != HXK_MGMT_PARAM_INOUT) continue;
      if (user[k] != nullptr && used + c->paramSizes[k] <= out.size())
        std::memcpy(user[k], out.data() + used, c->paramSizes[k]);
      used += c->paramSizes[k];
    }
    return st;
  }

 private:
  hxk_MgmtRec* r_;
  std::string name_ = r_->name;
};

std::shared_ptr<LocalMgmt> OpenLocal(const std::string& name, const std::string& sigBytes, uint32_t* status) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_ifaces.find(name);
  if (it == g_ifaces.end()) {
    *status = HXK_NOT_FOUND;
    return nullptr;
  }
  if (it->second->sigBytes != sigBytes) {
    *status = HXK_VERSION_MISMATCH_MAJOR;
    return nullptr;
  }
  *status = HXK_OK;
  return std::make_shared<Local>(it->second);
}

}  // namespace
}  // namespace hxk::dev

using namespace hxk::dev;

extern "C" {

HXK_ReturnStatus hxk_MgmtInit(const hxk_MgmtProps* props, hxk_MgmtHandle* out) {
  if (props == nullptr || props->sig == nullptr || out == nullptr) return HXK_BAD_PARAM;
  const hxk_MgmtApiSignature& sig = *props->sig;
  std::string name(sig.name, strnlen(sig.name, sizeof sig.name));
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      (sig.numCallbacks && sig.callbacks == nullptr))
    return HXK_BAD_PARAM;
  for (uint32_t i = 0; i < sig.numCallbacks; ++i) {
    const hxk_MgmtCallbackInfo& c = sig.callbacks[i];
    if (c.callback == nullptr || c.numParams > 2) return HXK_BAD_PARAM;
    for (uint32_t k = 0; k < c.numParams; ++k)
      if (c.paramTypes[k] > HXK_MGMT_PARAM_INOUT || c.paramSizes[k] > HXK_MGMT_MAX_PARAM_SIZE) return HXK_BAD_PARAM;
  }
  auto r = std::make_unique<hxk_MgmtRec>();
  r->name = name;
  r->host = hxk::Host::Current();
  r->module = props->moduleID ? props->moduleID : hxk_ModuleCurrentID();
  r->cookie = props->cookie;
  r->sig = sig;
  r->table.assign(sig.callbacks, sig.callbacks + sig.numCallbacks);
  r->sig.callbacks = r->table.data();
  std::vector<uint8_t> b = wire::MgmtSignatureBytes(r->sig);
  r->sigBytes.assign(b.begin(), b.end());
  r->path = wire::Path("mgmt", name, r->host ? r->host->config().root.string() : std::string());
  std::lock_guard<std::mutex> g(g_mu);
  if (g_ifaces.count(name)) return HXK_EXISTS;
  MakeDirs(r->path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (r->path.size() >= sizeof sa.sun_path) return HXK_BAD_PARAM;
  std::memcpy(sa.sun_path, r->path.c_str(), r->path.size() + 1);
  ::unlink(r->path.c_str());
  r->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listenFd < 0 || ::bind(r->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(r->listenFd, 16) != 0) {
    if (r->listenFd >= 0) ::close(r->listenFd);
    return HXK_FAILURE;
  }
  ::chmod(r->path.c_str(), 0600);
  r->stopFd = ::eventfd(0, EFD_CLOEXEC);
  hxk_MgmtRec* raw = r.release();
  raw->acceptor = std::thread(Accept, raw);
  g_ifaces[name] = raw;
  SetLocalMgmtOpener(OpenLocal);
  *out = raw;
  return HXK_OK;
}

HXK_ReturnStatus hxk_MgmtDestroy(hxk_MgmtHandle r) {
  if (r == nullptr) return HXK_BAD_PARAM;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_ifaces.find(r->name);
    if (it == g_ifaces.end() || it->second != r) return HXK_NOT_FOUND;
    g_ifaces.erase(it);
  }
  uint64_t one = 1;
  ssize_t w = ::write(r->stopFd, &one, sizeof one);
  (void)w;
  r->acceptor.join();
  ::close(r->listenFd);
  ::unlink(r->path.c_str());
  {
    std::unique_lock<std::mutex> lk(r->mu);
    r->closing = true;
    for (auto& c : r->conns) ::shutdown(c->fd, SHUT_RDWR);
    r->idle.wait(lk, [r] { return r->running == 0; });
  }
  for (auto& c : r->conns) {
    c->thread.join();
    ::close(c->fd);
  }
  ::close(r->stopFd);
  delete r;
  return HXK_OK;
}

}  // extern "C"
