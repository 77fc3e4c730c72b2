// A library handle ties a message buffer to an IO channel. The default
// handle, on the firewall device, lives until the process ends.
#pragma once

#include <memory>

#include "lumofw/io_channel.h"
#include "lumofw/msgbuf.h"

namespace LumoFirewall {

class CLumoFWLibHandle {
 public:
  ~CLumoFWLibHandle();
  static CLumoFWLibHandle* GetInstance();
  // The default handle; a failure to make it is the returned status.
  static FWStatus_t GetIoctlInstance(CLumoFWLibHandle** handle);
  static CLumoFWLibHandle* DefaultIfMade();

  FWStatus_t setIOChannel(CLumoFWIOChannel* channel);
  FWStatus_t getCommandBuffer(void** body, unsigned size);
  FWStatus_t addCommand(void* body, unsigned length);
  FWStatus_t flushCommandBuffer(void* body, unsigned size, marrow_port_* port, void* argument);
  FWStatus_t releaseCommandBuffer(void* body);
  FWStatus_t resetCommandBuffer(void* body);

 private:
  CLumoFWLibHandle();
  std::unique_ptr<CLumoFWMsgBuf> msgbuf_;
  std::unique_ptr<CLumoFWIOChannel> channel_;
};

}  // namespace LumoFirewall
