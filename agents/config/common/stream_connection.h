// Framed stream connections over boost.asio. A frame is a fixed-size header
// and a payload whose length the derived class reads from the header; each
// complete frame goes to the connection's end point as one block.
//
// Concurrency contract:
// - Completion handlers run on the thread(s) running the io service given at
//   construction; Send, SyncWrite and Stop may be called from any thread.
// - One recursive mutex, owned by the user and shared with the end point and
//   its other connections, guards the write queue, the read state, the buffer
//   and the socket. Frames and up/down notices are handed on after it is
//   released, so the end point may call back in.
// - Every pending read or write holds a shared pointer to its connection.
//   The connection holds a weak reference to an end point that lives under a
//   shared pointer, so a late completion never reaches a freed end point.
#pragma once

#include "agents/config/common/folders.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Common {

class TcpEndPoint;
class UdsEndPoint;

// The toolkit's one log sink: (level, text). Levels: 2 error, 3 warn, 5 debug.
class TcpServer {
 public:
  static std::function<void(int, const char*)> logger_;
  // printf-style into 1024 bytes; without a sink the line is dropped.
  static void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  // Frames announcing more payload than this close the connection.
  static constexpr size_t kDefaultMaxPayload = 16u << 20;

  TcpConnection(boost::asio::io_context& io, TcpEndPoint* end_point, std::recursive_mutex* lock);
  virtual ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  virtual int NativeHandle();
  virtual void Start();
  virtual boost::asio::ip::tcp::endpoint RemoteEndpoint();
  virtual bool IsDataAvailable();
  virtual bool IsOpen();
  virtual int Bind(const boost::asio::ip::tcp::endpoint& address, boost::system::error_code& error);
  virtual void Open(boost::system::error_code& error);
  virtual void SendProbe() {}
  virtual std::string ToString();
  virtual size_t GetHeaderSize() = 0;
  virtual size_t GetPayloadSize(const char* header, size_t header_size) = 0;
  virtual bool IsProbe(const char*, size_t) { return false; }
  virtual void Close();

  void Send(const std::string& message);
  void Stop();
  void ReadCallback(const boost::system::error_code& error, size_t bytes);
  void WriteCallback(const boost::system::error_code& error, size_t bytes);

  uint64_t id() const { return id_; }
  size_t buffer_capacity() const { return capacity_; }
  void set_max_payload(size_t bytes) { max_payload_ = bytes; }

 protected:
  virtual void AsyncWrite(const std::string& message);
  virtual void AsyncRead(size_t offset, size_t length);
  // Grows the receive buffer to hold `needed` bytes, keeping the first
  // `offset`; returns the address of byte `offset`.
  char* GetBuffer(size_t offset, size_t needed);
  void NotifyUpDown(bool up);
  void DeliverFrame(const std::string& frame);

  boost::asio::io_context& io_;
  TcpEndPoint* end_point_;
  std::weak_ptr<TcpEndPoint> end_point_ref_;
  bool end_point_shared_ = false;
  boost::asio::ip::tcp::socket socket_;
  std::deque<std::string> write_queue_;
  bool expecting_header_ = false;
  std::unique_ptr<char[]> buffer_;
  uint64_t capacity_ = 0;
  uint64_t id_;
  std::recursive_mutex* lock_;
  size_t max_payload_ = kDefaultMaxPayload;
};

class UdsConnection : public TcpConnection {
 public:
  UdsConnection(boost::asio::io_context& io, UdsEndPoint* end_point, std::recursive_mutex* lock);
  ~UdsConnection() override;

  int NativeHandle() override;
  boost::asio::ip::tcp::endpoint RemoteEndpoint() override { return {}; }
  bool IsDataAvailable() override { return false; }
  bool IsOpen() override;
  int Bind(const boost::asio::ip::tcp::endpoint&, boost::system::error_code&) override { return 0; }
  void Open(boost::system::error_code&) override {}
  std::string ToString() override;
  void Close() override;

  // Writes all of `message` now, blocking; throws boost::system::system_error ("write").
  void SyncWrite(const std::string& message);

  boost::asio::local::stream_protocol::socket& socket() { return uds_socket_; }

 protected:
  void AsyncWrite(const std::string& message) override;
  void AsyncRead(size_t offset, size_t length) override;

  boost::asio::local::stream_protocol::socket uds_socket_;
};

}  // namespace Common
