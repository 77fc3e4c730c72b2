// Host side of the socket calls: families other than hxklink plug in here,
// so hxk_SocketSendTo and the rest serve every kind of hxk_Socket.
#pragma once

#include <cstdint>
#include <memory>

#include "hxk/hxklink.h"

namespace hxk::dev {

class SocketImpl {
 public:
  virtual ~SocketImpl() = default;
  virtual HXK_ReturnStatus Bind(const void* addr, uint32_t len) = 0;
  virtual HXK_ReturnStatus SendTo(uint32_t flags, const void* addr, const void* buf, uint32_t len,
                                  uint32_t* sent) = 0;
  virtual HXK_ReturnStatus RecvFrom(uint32_t flags, void* addr, void* buf, uint32_t len,
                                    uint32_t* received) = 0;
  virtual HXK_ReturnStatus SetSockOpt(int level, int option, const void* value, uint32_t len) = 0;
  // The BSD interface requests (hxk_SocketIoctl); families without them
  // keep this.
  virtual HXK_ReturnStatus Ioctl(uint32_t cmd, void* arg) { return HXK_NOT_SUPPORTED; }
  // hxk_SocketRegisterRecvCallback; `self` is the handle the callback gets.
  virtual HXK_ReturnStatus SetRecvCallback(hxk_Socket /*self*/, hxk_SocketRecvCallback, void*) {
    return HXK_NOT_SUPPORTED;
  }
};

// Makes the socket of one family; `instance` is the family's own context
// (a netstack), null for its default.
using SocketFactory = HXK_ReturnStatus (*)(int family, int type, int protocol, void* instance,
                                           std::unique_ptr<SocketImpl>* out);

// Process-wide; a later registration of a family replaces the earlier.
void RegisterSocketFamily(int family, SocketFactory factory);
HXK_ReturnStatus CreateSocket(int family, int type, int protocol, void* instance, hxk_Socket* out);

}  // namespace hxk::dev
