// The management user library: an interface of this process is called
// directly; another process's through its socket under $HXK_ROOT/mgmt.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hxkuser/hxkmgmt.h"
#include "platform/hxkdev/local.h"
#include "platform/hxkdev/wire.h"

struct hxk_MgmtUserRec {
  std::shared_ptr<hxk::dev::LocalMgmt> local;
  int fd = -1;
  std::mutex mu;  // one invocation at a time on the socket
  hxk_MgmtApiSignature sig{};
  std::vector<hxk_MgmtCallbackInfo> table;
};

namespace hxk::dev {
namespace {
std::atomic<LocalMgmtOpener> g_mgmtOpener{nullptr};
}  // namespace
void SetLocalMgmtOpener(LocalMgmtOpener opener) { g_mgmtOpener = opener; }
LocalMgmtOpener GetLocalMgmtOpener() { return g_mgmtOpener.load(); }
}  // namespace hxk::dev

using namespace hxk::dev;

extern "C" {

HXK_ReturnStatus hxk_MgmtUserInit(const hxk_MgmtApiSignature* signature, uint64_t cookie, hxk_MgmtUserHandle* out) {
  (void)cookie;
  if (signature == nullptr || out == nullptr || (signature->numCallbacks && signature->callbacks == nullptr))
    return HXK_BAD_PARAM;
  std::string name(signature->name, strnlen(signature->name, sizeof signature->name));
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return HXK_BAD_PARAM;
  auto h = std::make_unique<hxk_MgmtUserRec>();
  h->sig = *signature;
  h->table.assign(signature->callbacks, signature->callbacks + signature->numCallbacks);
  h->sig.callbacks = h->table.data();
  std::vector<uint8_t> b = wire::MgmtSignatureBytes(h->sig);
  std::string bytes(b.begin(), b.end());
  if (LocalMgmtOpener open = GetLocalMgmtOpener()) {
    uint32_t st = HXK_NOT_FOUND;
    h->local = open(name, bytes, &st);
    if (h->local) {
      *out = h.release();
      return HXK_OK;
    }
    if (st != HXK_NOT_FOUND) return st;
  }
  std::string path = wire::Path("mgmt", name);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return HXK_BAD_PARAM;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  h->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (h->fd < 0) return HXK_NO_RESOURCES;
  if (::connect(h->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(h->fd);
    return HXK_NOT_FOUND;
  }
  wire::Frame f;
  if (!wire::WriteFrame(h->fd, wire::kMgmtHello, bytes.data(), bytes.size()) || !wire::ReadFrame(h->fd, &f) ||
      f.type != wire::kMgmtHelloDone || f.payload.size() < 4) {
    ::close(h->fd);
    return HXK_IS_DISCONNECTED;
  }
  uint32_t st = wire::Get<uint32_t>(f.payload, 0);
  if (st != HXK_OK) {
    ::close(h->fd);
    return st;
  }
  *out = h.release();
  return HXK_OK;
}

HXK_ReturnStatus hxk_MgmtUserCallbackInvokeInt(hxk_MgmtUserHandle h, uint64_t instanceId, uint64_t callbackId,
                                               uint32_t numParams, void* param1, void* param2) {
  if (h == nullptr) return HXK_BAD_PARAM;
  if (h->local) return h->local->Invoke(instanceId, callbackId, numParams, param1, param2);
  const hxk_MgmtCallbackInfo* c = nullptr;
  for (const auto& e : h->table)
    if (e.callbackId == callbackId) c = &e;
  if (c == nullptr) return HXK_NOT_FOUND;
  if (numParams != c->numParams || numParams > 2) return HXK_BAD_PARAM;
  void* user[2] = {param1, param2};
  std::vector<uint8_t> req(20);
  std::memcpy(req.data(), &instanceId, 8);
  std::memcpy(req.data() + 8, &callbackId, 8);
  std::memcpy(req.data() + 16, &numParams, 4);
  for (uint32_t k = 0; k < numParams; ++k) {
    if (c->paramTypes[k] != HXK_MGMT_PARAM_IN && c->paramTypes[k] != HXK_MGMT_PARAM_INOUT) continue;
    if (user[k] == nullptr) return HXK_BAD_PARAM;
    const auto* b = static_cast<const uint8_t*>(user[k]);
    req.insert(req.end(), b, b + c->paramSizes[k]);
  }
  std::lock_guard<std::mutex> g(h->mu);
  wire::Frame f;
  if (!wire::WriteFrame(h->fd, wire::kMgmtInvoke, req.data(), req.size()) || !wire::ReadFrame(h->fd, &f) ||
      f.type != wire::kMgmtResult || f.payload.size() < 4)
    return HXK_IS_DISCONNECTED;
  uint32_t st = wire::Get<uint32_t>(f.payload, 0);
  size_t used = 4;
  for (uint32_t k = 0; k < numParams; ++k) {
    if (c->paramTypes[k] != HXK_MGMT_PARAM_OUT && c->paramTypes[k] != HXK_MGMT_PARAM_INOUT) continue;
    if (used + c->paramSizes[k] > f.payload.size()) return HXK_IS_DISCONNECTED;
    if (user[k] != nullptr) std::memcpy(user[k], f.payload.data() + used, c->paramSizes[k]);
    used += c->paramSizes[k];
  }
  return st;
}

HXK_ReturnStatus hxk_MgmtUserDestroy(hxk_MgmtUserHandle h) {
  if (h == nullptr) return HXK_BAD_PARAM;
  if (h->fd >= 0) ::close(h->fd);
  delete h;
  return HXK_OK;
}

}  // extern "C"
