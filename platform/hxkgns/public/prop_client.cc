// The MARROWHXK_ calls: one request and its reply on the host's property
// socket. The connection is kept for the process's next call (tools issue a
// few, the statistics exporter many); a broken one is opened again once.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gns/gns_public.h"
#include "gns/prop_wire.h"

namespace hxk::gns {
namespace {

std::mutex g_mu;
int g_fd = -1;
pid_t g_pid = 0;     // a child must not share its parent's stream
std::string g_path;  // a caller that moves to another host's root gets it

std::string SocketPath() {
  const char* root = std::getenv("HXK_ROOT");
  return std::string(root && *root ? root : "/tmp/hxk-root") + "/gns.sock";
}

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& b) {
  for (size_t at = 0; at < b.size();) {
    ssize_t n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* p, size_t len) {
  for (size_t at = 0; at < len;) {
    ssize_t n = recv(fd, p + at, len - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// False when the host could not be asked or its answer was no reply.
bool Exchange(int fd, const std::vector<uint8_t>& request, PropReply* reply) {
  uint8_t head[4];
  if (!SendAll(fd, request) || !RecvAll(fd, head, sizeof head)) return false;
  const uint32_t len = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  if (len > kPropMessageMax) return false;
  std::vector<uint8_t> body(len);
  return RecvAll(fd, body.data(), len) && DecodeReply(body, reply, nullptr);
}

HXK_ReturnStatus Ask(const PropRequest& q, std::vector<uint8_t>* value = nullptr) {
  const std::vector<uint8_t> request = EncodeRequest(q);
  // The host drops a stream that announces more; say why instead.
  if (request.size() - 4 > kPropMessageMax) return HXK_LIMIT_EXCEEDED;
  std::lock_guard<std::mutex> g(g_mu);
  const std::string path = SocketPath();
  if (g_fd >= 0 && g_pid != getpid()) g_fd = -1;
  if (g_fd >= 0 && path != g_path) {
    close(g_fd);
    g_fd = -1;
  }
  PropReply reply;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_fd < 0) {
      g_fd = Connect(path);
      g_pid = getpid();
      g_path = path;
      if (g_fd < 0) return HXK_NOT_INITIALIZED;
    }
    if (Exchange(g_fd, request, &reply)) {
      if (value) *value = std::move(reply.value);
      return reply.status;
    }
    close(g_fd);
    g_fd = -1;
  }
  return HXK_NOT_INITIALIZED;
}

bool Named(const char* text) { return text != nullptr && *text != '\0'; }

// A heap copy of a value for the caller; one byte more, so an empty value is
// still a pointer the caller frees.
HXK_ReturnStatus HandOut(const std::vector<uint8_t>& got, void** value, uint32_t* length) {
  void* copy = std::malloc(got.size() + 1);
  if (copy == nullptr) return HXK_NO_MEMORY;
  std::memcpy(copy, got.data(), got.size());
  *value = copy;
  *length = static_cast<uint32_t>(got.size());
  return HXK_OK;
}

HXK_ReturnStatus Get(PropOp op, const char* switchId, const char* portId, const char* key, void** value,
                     uint32_t* length) {
  if (!Named(switchId) || !Named(key) || value == nullptr || length == nullptr) return HXK_BAD_PARAM;
  *value = nullptr;
  *length = 0;
  std::vector<uint8_t> got;
  HXK_ReturnStatus st = Ask({op, 0, switchId, portId ? portId : "", key, {}}, &got);
  return st == HXK_OK ? HandOut(got, value, length) : st;
}

HXK_ReturnStatus Set(PropOp op, const char* switchId, const char* portId, const char* key, const void* value,
                     uint32_t length, uint32_t type) {
  if (!Named(switchId) || !Named(key) || (value == nullptr && length != 0)) return HXK_BAD_PARAM;
  const auto* v = static_cast<const uint8_t*>(value);
  return Ask({op, type, switchId, portId ? portId : "", key, std::vector<uint8_t>(v, v + length)});
}

HXK_ReturnStatus Clear(PropOp op, const char* switchId, const char* portId, const char* key) {
  if (!Named(switchId) || !Named(key)) return HXK_BAD_PARAM;
  return Ask({op, 0, switchId, portId ? portId : "", key, {}});
}

HXK_ReturnStatus PortState(const char* switchId, const char* portId, uint32_t part, void** buffer,
                           uint32_t* length) {
  if (!Named(switchId) || !Named(portId) || buffer == nullptr || length == nullptr) return HXK_BAD_PARAM;
  *buffer = nullptr;
  *length = 0;
  std::vector<uint8_t> got;
  HXK_ReturnStatus st = Ask({PropOp::kPortState, part, switchId, portId, "", {}}, &got);
  return st == HXK_OK ? HandOut(got, buffer, length) : st;
}

HXK_ReturnStatus Lifecycle(PropOp op, const char* switchId) {
  if (!Named(switchId)) return HXK_BAD_PARAM;
  return Ask({op, 0, switchId, "", "", {}});
}

}  // namespace
}  // namespace hxk::gns

using hxk::gns::PropOp;

extern "C" {

HXK_ReturnStatus MARROWHXK_StateGet(void** buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr) return HXK_BAD_PARAM;
  *buffer = nullptr;
  *length = 0;
  std::vector<uint8_t> got;
  HXK_ReturnStatus st = hxk::gns::Ask({PropOp::kStateGet, 0, "", "", "", {}}, &got);
  return st == HXK_OK ? hxk::gns::HandOut(got, buffer, length) : st;
}

HXK_ReturnStatus MARROWHXK_PortDataGet(const char* switchId, const char* portId, const char* key, void** value,
                                       uint32_t* length) {
  if (!hxk::gns::Named(portId)) return HXK_BAD_PARAM;
  return hxk::gns::Get(PropOp::kPortGet, switchId, portId, key, value, length);
}
HXK_ReturnStatus MARROWHXK_PortDataSet(const char* switchId, const char* portId, const char* key, const void* value,
                                       uint32_t length, uint32_t type) {
  if (!hxk::gns::Named(portId)) return HXK_BAD_PARAM;
  return hxk::gns::Set(PropOp::kPortSet, switchId, portId, key, value, length, type);
}
HXK_ReturnStatus MARROWHXK_PortDataClear(const char* switchId, const char* portId, const char* key) {
  if (!hxk::gns::Named(portId)) return HXK_BAD_PARAM;
  return hxk::gns::Clear(PropOp::kPortClear, switchId, portId, key);
}
HXK_ReturnStatus MARROWHXK_HostPropGet(const char* switchId, const char* key, void** value, uint32_t* length) {
  return hxk::gns::Get(PropOp::kHostGet, switchId, nullptr, key, value, length);
}
HXK_ReturnStatus MARROWHXK_HostPropSet(const char* switchId, const char* key, const void* value, uint32_t length,
                                       uint32_t type) {
  return hxk::gns::Set(PropOp::kHostSet, switchId, nullptr, key, value, length, type);
}
HXK_ReturnStatus MARROWHXK_HostPropClear(const char* switchId, const char* key) {
  return hxk::gns::Clear(PropOp::kHostClear, switchId, nullptr, key);
}
HXK_ReturnStatus MARROWHXK_GlobalPropGet(const char* switchId, const char* key, void** value, uint32_t* length) {
  return hxk::gns::Get(PropOp::kGlobalGet, switchId, nullptr, key, value, length);
}
HXK_ReturnStatus MARROWHXK_GlobalPropSet(const char* switchId, const char* key, const void* value, uint32_t length,
                                         uint32_t type) {
  return hxk::gns::Set(PropOp::kGlobalSet, switchId, nullptr, key, value, length, type);
}
HXK_ReturnStatus MARROWHXK_GlobalPropClear(const char* switchId, const char* key) {
  return hxk::gns::Clear(PropOp::kGlobalClear, switchId, nullptr, key);
}
void MARROWHXK_DataFree(void* value) { std::free(value); }

HXK_ReturnStatus MARROWHXK_PortAdd(const char* switchId, const char* portId, const void* buffer, uint32_t length) {
  if (!hxk::gns::Named(portId)) return HXK_BAD_PARAM;
  if (!hxk::gns::Named(switchId) || (buffer == nullptr && length != 0)) return HXK_BAD_PARAM;
  const auto* b = static_cast<const uint8_t*>(buffer);
  return hxk::gns::Ask({PropOp::kPortAdd, 0, switchId, portId, "", std::vector<uint8_t>(b, b + length)});
}

HXK_ReturnStatus MARROWHXK_PortRemove(const char* switchId, const char* portId) {
  if (!hxk::gns::Named(switchId) || !hxk::gns::Named(portId)) return HXK_BAD_PARAM;
  return hxk::gns::Ask({PropOp::kPortRemove, 0, switchId, portId, "", {}});
}

HXK_ReturnStatus MARROWHXK_PortFind(const char* switchId, const char* portId) {
  if (!hxk::gns::Named(switchId) || !hxk::gns::Named(portId)) return HXK_BAD_PARAM;
  return hxk::gns::Ask({PropOp::kPortFind, 0, switchId, portId, "", {}});
}

HXK_ReturnStatus MARROWHXK_PortStateGet(const char* switchId, const char* portId, void** buffer, uint32_t* length) {
  return hxk::gns::PortState(switchId, portId, 0, buffer, length);
}

HXK_ReturnStatus MARROWHXK_PersistentPortStateGet(const char* switchId, const char* portId, uint32_t version,
                                                  void** buffer, uint32_t* length) {
  if (version != MARROW_VERSION_65 && version != MARROW_VERSION_100) return HXK_NOT_SUPPORTED;
  return hxk::gns::PortState(switchId, portId, hxk::gns::kLastingState, buffer, length);
}

HXK_ReturnStatus MARROWHXK_SwitchPortList(const char* switchId, void** buffer, uint32_t kind) {
  if (!hxk::gns::Named(switchId) || buffer == nullptr) return HXK_BAD_PARAM;
  *buffer = nullptr;
  if (kind != MARROW_PORT_LIST_ZVPORTS) return HXK_NOT_SUPPORTED;
  std::vector<uint8_t> got;
  HXK_ReturnStatus st = hxk::gns::Ask({PropOp::kPortList, 0, switchId, "", "", {}}, &got);
  std::vector<hxk::gns::PortEntry> ports;
  if (st == HXK_OK && !hxk::gns::DecodePortList(got, &ports, nullptr)) st = HXK_FAILURE;
  if (st != HXK_OK) return st;
  auto* list = static_cast<MarrowPortList*>(std::calloc(1, sizeof(MarrowPortList) + ports.size() * sizeof(MarrowPortListEntry)));
  if (list == nullptr) return HXK_NO_MEMORY;
  list->numPorts = static_cast<uint32_t>(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    MarrowPortListEntry& e = list->ports[i];
    std::memcpy(e.portId, ports[i].zvPortId.data(), std::min(ports[i].zvPortId.size(), sizeof e.portId - 1));
    e.portNumber = ports[i].port;
  }
  *buffer = list;
  return HXK_OK;
}

HXK_ReturnStatus MARROWHXK_SwitchAdd(const char* switchId, const char* className, uint32_t numPorts,
                                     uint32_t version) {
  if (!hxk::gns::Named(switchId) || !hxk::gns::Named(className)) return HXK_BAD_PARAM;
  std::vector<uint8_t> count(sizeof numPorts);
  for (size_t i = 0; i < count.size(); ++i) count[i] = static_cast<uint8_t>(numPorts >> (8 * i));
  return hxk::gns::Ask({PropOp::kSwitchAdd, version, switchId, "", className, std::move(count)});
}

HXK_ReturnStatus MARROWHXK_SwitchAssociate(const char* switchId) {
  return hxk::gns::Lifecycle(PropOp::kSwitchAssociate, switchId);
}
HXK_ReturnStatus MARROWHXK_SwitchDissociate(const char* switchId) {
  return hxk::gns::Lifecycle(PropOp::kSwitchDissociate, switchId);
}
HXK_ReturnStatus MARROWHXK_SwitchRemove(const char* switchId) {
  return hxk::gns::Lifecycle(PropOp::kSwitchRemove, switchId);
}

}  // extern "C"
