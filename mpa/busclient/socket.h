// IPv4 TCP stream sockets of the message bus: `Socket` is one connected
// stream, `ServerSocket` a listening one. Failed system calls throw
// `SocketError`; a peer that closed its end throws `SocketShutdown`;
// would-block is never an exception. No locking: one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mpa/busclient/mpa_exception.h"

namespace OznMpa {

class SocketException : public MpaException {
 public:
  const char* what() const noexcept override = 0;
};

// "SocketError on sd 7, in connect: Connection refused (111)".
class SocketError : public SocketException {
 public:
  SocketError(const char* operation, int code, int descriptor);
  const char* what() const noexcept override { return message_.c_str(); }
  const char* operation() const { return operation_; }
  int code() const { return code_; }
  int descriptor() const { return descriptor_; }

 private:
  const char* operation_;
  int code_;
  int descriptor_;
};

class SocketShutdown : public SocketException {
 public:
  const char* what() const noexcept override { return "SocketShutdown"; }
};

class Socket {
 public:
  Socket() = default;
  // Takes an existing connected descriptor (an accepted connection).
  explicit Socket(int descriptor) : descriptor_(descriptor) {}
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Blocking, without TCP_NODELAY.
  virtual void Connect(const char* host, const char* port);
  // Resolves host and port (IPv4), makes the descriptor unless one is held,
  // sets close-on-exec and connects; a non-blocking connect in progress
  // returns normally.
  virtual void Connect(const char* host, const char* port, bool blocking, bool noDelay);
  // Sends until all is sent or the socket would block; the count sent.
  virtual size_t SendAll(const uint8_t* data, size_t length);
  // SO_ERROR, which reading clears.
  virtual int GetErrorStatus();
  // Receives until `size` bytes or the socket would block; the count.
  virtual size_t RecvAll(uint8_t* buffer, size_t size);
  virtual void Close();
  virtual void Shutdown();
  virtual void SetNonBlocking();
  virtual void SetBlocking();
  virtual void SetNoDelay();

  // One send(); MSG_NOSIGNAL, so a reset peer raises no SIGPIPE.
  size_t Send(const uint8_t* data, size_t length, bool& wouldBlock);
  // One recv().
  size_t Recv(uint8_t* buffer, size_t size, bool& wouldBlock);
  void SetLinger(int onoff, int seconds);
  void SetSendBuffer(int size);
  void SetRecvBuffer(int size);
  void SetKeepalive();
  int GetDescriptor() const { return descriptor_; }

 private:
  void CheckDescriptor() const;
  void SetOption(int level, int option, const void* value, unsigned length, const char* what);

  int descriptor_ = -1;
};

// Destroying it leaves the descriptor open: its owner calls Close().
class ServerSocket {
 public:
  ServerSocket() = default;
  explicit ServerSocket(int descriptor) : descriptor_(descriptor) {}
  virtual ~ServerSocket() = default;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // host null: every local address.
  void Listen(const char* port, const char* host = nullptr, int backlog = 128);
  std::shared_ptr<Socket> Accept();
  void Close();
  void Shutdown();
  void SetLinger(int onoff, int seconds);
  void SetNonBlocking();
  void SetBlocking();
  int GetDescriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

}  // namespace OznMpa
