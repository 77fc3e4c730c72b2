// IO channels: each takes a finished message and the filter it is meant for
// and delivers it; a reply, when the channel has one, comes back in place.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "lumofw/lumofw.h"

namespace Sockets {
class Socket;
}

namespace LumoFirewall {

class CLumoFWIOChannel {
 public:
  virtual ~CLumoFWIOChannel() = default;
  virtual FWStatus_t sendIOCTL(marrow_port_* port, void* message, unsigned length, void* argument) = 0;
  // Logs the fields of a message ("io" above 2); never refuses one.
  static void validateMessage(const void* message, unsigned length);
};

// ioctl 15 on the firewall device.
class CLumoFWIOChannelIOCTL : public CLumoFWIOChannel {
 public:
  CLumoFWIOChannelIOCTL();
  explicit CLumoFWIOChannelIOCTL(const char* path);
  explicit CLumoFWIOChannelIOCTL(int descriptor);
  ~CLumoFWIOChannelIOCTL() override;
  FWStatus_t sendIOCTL(marrow_port_* port, void* message, unsigned length, void* argument) override;
  static std::string ioctl_devname;

 private:
  std::string name_;
  int fd_ = -1;
};

// Writes the port (when given) and the message to a file; no reply.
class CLumoFWIOChannelFile : public CLumoFWIOChannel {
 public:
  explicit CLumoFWIOChannelFile(const char* path);
  ~CLumoFWIOChannelFile() override;
  FWStatus_t sendIOCTL(marrow_port_* port, void* message, unsigned length, void* argument) override;

 private:
  int fd_ = -1;
};

// Copies the port (when given) and the message into caller memory; no reply.
class CLumoFWIOChannelMemory : public CLumoFWIOChannel {
 public:
  CLumoFWIOChannelMemory(unsigned char* memory, unsigned capacity) : memory_(memory), capacity_(capacity) {}
  FWStatus_t sendIOCTL(marrow_port_* port, void* message, unsigned length, void* argument) override;

 private:
  unsigned char* memory_;
  unsigned capacity_;
};

// The caller's functions; its request may answer in place.
class CLumoFWIOChannelGeneric : public CLumoFWIOChannel {
 public:
  CLumoFWIOChannelGeneric(const FWLibGenericIO_* ops, void* initArgument, void** contextOut);
  ~CLumoFWIOChannelGeneric() override;
  FWStatus_t sendIOCTL(marrow_port_* port, void* message, unsigned length, void* argument) override;

 private:
  FWLibGenericIO_ ops_{};
  void* context_ = nullptr;
};

// A plain debug channel to a TCP peer: one command per message.
class CLumoFWIOChannelSocket : public CLumoFWIOChannel {
 public:
  CLumoFWIOChannelSocket(int socketType, const char* address, const char* port);
  ~CLumoFWIOChannelSocket() override;
  FWStatus_t sendIOCTL(marrow_port_* port, void* message, unsigned length, void* argument) override;
  // The reply size a peer sends for each command number (0 when unknown).
  static unsigned ReplySize(unsigned command);

 private:
  std::unique_ptr<Sockets::Socket> socket_;
};

class CLumoFWIOChannelFactory {
 public:
  static CLumoFWIOChannel* newIOChannel(int type, ...);
};

// Checks a channel parameter list and builds the channel it names.
CLumoFWIOChannel* create_io_channel(FWIOType_t type, unsigned count, const char** parameters);

}  // namespace LumoFirewall
