// The small blocking socket wrapper of the TCP debug channel.
#pragma once

#include <exception>
#include <string>

namespace Sockets {

// The pure what() makes this a base that cannot be thrown by itself. One handler for it catches
// both a failed call (SocketError) and a peer that closed (SocketShutdown).
class SocketException : public std::exception {
 public:
  const char* what() const noexcept override = 0;
};

class SocketError : public SocketException {
 public:
  SocketError(const char* operation, int error, int descriptor = -1);
  // The pointer refers to text_, so it is valid only while the exception object lives.
  const char* what() const noexcept override { return text_.c_str(); }
  int error() const { return error_; }

 private:
  int error_;
  std::string text_;
};

// The peer closed the connection.
class SocketShutdown : public SocketException {
 public:
  const char* what() const noexcept override { return "SocketShutdown"; }
};

enum SocketType_t { kSocketTcp = 0, kSocketGricom = 1 };

class Socket {
 public:
  Socket() = default;
  Socket(const char* host, const char* port) { Connect(host, port); }
  explicit Socket(int descriptor) : fd_(descriptor) {}
  virtual ~Socket();
  // Two copies would hold the same descriptor number, and closing it through one would leave the
  // other with a stale number.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Forwards to the three-argument overload with blocking set. When the host and port constructor
  // calls it, a derived class's override is not reached, because the derived part does not exist
  // yet.
  virtual void Connect(const char* host, const char* port) { Connect(host, port, true); }
  virtual void Connect(const char* host, const char* port, bool blocking);
  void Close();
  void Shutdown();
  // One call each; a call that would block returns 0 with the flag set.
  unsigned long Send(const unsigned char* data, unsigned long length, bool& wouldBlock);
  unsigned long SendAll(const unsigned char* data, unsigned long length);
  unsigned long Recv(unsigned char* data, unsigned long length, bool& wouldBlock);
  unsigned long RecvAll(unsigned char* data, unsigned long length);
  void SetBlockingMode(bool blocking);
  void SetBlocking() { SetBlockingMode(true); }
  void SetNonBlocking() { SetBlockingMode(false); }
  void SetNoDelay();
  int GetErrorStatus();
  int GetDescriptor() const { return fd_; }

 private:
  // -1 means no descriptor, since 0 is a valid one.
  int fd_ = -1;
};

class SocketFactory {
 public:
  static Socket* createSocket(SocketType_t type, const char* host, const char* port);
};

}  // namespace Sockets
