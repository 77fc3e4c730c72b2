/*
 * Drives each framed connection as a chain of asynchronous operations. Start asks for a header,
 * ReadCallback uses it to ask for the payload, and a finished payload is copied out, the next
 * header read is begun and the frame goes to the end point. Sending works from a queue whose front
 * is the message being written; WriteCallback removes it and starts the next. The Unix-socket
 * class swaps in its own socket and reuses the same chain. Stop only closes the socket: the down
 * notice comes from the read that this aborts.
 */
#include "agents/config/common/stream_connection.h"

#include "agents/config/common/uds_server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Common {

std::function<void(int, const char*)> TcpServer::logger_;

void TcpServer::Log(int level, const char* format, ...) {
  // A line before the sink is installed is dropped: a throw here would leave
  // the io thread from inside a completion handler.
  if (!logger_) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Output longer than 1023 characters is cut, and the text stays terminated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logger_(level, text);
}

namespace {
constexpr int kError = 2;
constexpr int kWarn = 3;
constexpr int kDebug = 5;

// Falls back to a placeholder instead of failing, so a connection that is closed or was never
// connected can still be named in a log line.
std::string AddressText(const boost::asio::ip::tcp::endpoint& ep, const boost::system::error_code& error) {
  if (error) return "0.0.0.0";
  boost::system::error_code ignored;
  std::string text = ep.address().to_string(ignored);
  return ignored ? "0.0.0.0" : text;
}
}  // namespace

TcpConnection::TcpConnection(boost::asio::io_context& io, TcpEndPoint* end_point, std::recursive_mutex* lock)
    : io_(io), end_point_(end_point), socket_(io), id_(end_point ? end_point->NextConnectionId() : 0), lock_(lock) {
  if (end_point_) {
    std::shared_ptr<TcpEndPoint> shared = end_point_->SharedEndPoint();
    // An expired weak reference looks the same as one that was never set. This flag tells them
    // apart: when it is true a vanished end point is skipped, and the raw pointer is used only for
    // end points that were not shared at construction.
    end_point_shared_ = shared != nullptr;
    end_point_ref_ = shared;
  }
}

TcpConnection::~TcpConnection() = default;

int TcpConnection::NativeHandle() { return socket_.native_handle(); }

boost::asio::ip::tcp::endpoint TcpConnection::RemoteEndpoint() { return socket_.remote_endpoint(); }

bool TcpConnection::IsDataAvailable() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return socket_.available() > 0;
}

bool TcpConnection::IsOpen() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return socket_.is_open();
}

int TcpConnection::Bind(const boost::asio::ip::tcp::endpoint& address, boost::system::error_code& error) {
  socket_.bind(address, error);
  return error ? -1 : 0;
}

void TcpConnection::Open(boost::system::error_code& error) { socket_.open(boost::asio::ip::tcp::v4(), error); }

std::string TcpConnection::ToString() {
  boost::system::error_code remote_error, local_error;
  auto remote = socket_.remote_endpoint(remote_error);
  auto local = socket_.local_endpoint(local_error);
  return "TcpConnection(" + std::to_string(id_) + ")(remote=" + AddressText(remote, remote_error) +
         ",local=" + AddressText(local, local_error) + "):";
}

void TcpConnection::Close() {
  boost::system::error_code ignored, error;
  // Shutdown fails on a socket that is not connected, which is no obstacle to closing it, so only
  // the result of close itself is reported.
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
  socket_.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

// Capacity starts at 1024 and doubles until it fits: 3000 needed bytes give 4096. It never
// shrinks, so later small frames reuse the grown block. Growing moves the buffer and invalidates
// earlier addresses, so no read may be pending when this is called; the read chain ensures that by
// having one read outstanding at a time.
char* TcpConnection::GetBuffer(size_t offset, size_t needed) {
  uint64_t capacity = buffer_ ? capacity_ : 1024;
  while (capacity < needed) capacity *= 2;
  if (capacity != capacity_) {
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (buffer_ && offset > 0) std::memcpy(grown.get(), buffer_.get(), offset);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  return buffer_.get() + offset;
}

// The handler runs once all `length` bytes are in or the read has failed, so ReadCallback never
// sees a partial header or payload.
void TcpConnection::AsyncRead(size_t offset, size_t length) {
  char* at = GetBuffer(offset, offset + length);
  boost::asio::async_read(socket_, boost::asio::buffer(at, length),
                          [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
                            self->ReadCallback(error, bytes);
                          });
}

// The buffer refers to `message` without copying it, so the string must live until WriteCallback.
// Callers pass the front of write_queue_, which stays in place while others are appended behind
// it.
void TcpConnection::AsyncWrite(const std::string& message) {
  boost::asio::async_write(socket_, boost::asio::buffer(message),
                           [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
                             self->WriteCallback(error, bytes);
                           });
}

void TcpConnection::NotifyUpDown(bool up) {
  if (end_point_shared_) {
    // Besides testing that the end point still exists, the locked pointer keeps it alive until the
    // notice returns.
    if (std::shared_ptr<TcpEndPoint> end_point = end_point_ref_.lock()) end_point->ConnectionNotify(shared_from_this(), up);
  } else if (end_point_) {
    end_point_->ConnectionNotify(shared_from_this(), up);
  }
}

void TcpConnection::DeliverFrame(const std::string& frame) {
  if (end_point_shared_) {
    if (std::shared_ptr<TcpEndPoint> end_point = end_point_ref_.lock())
      end_point->DoDataNotify(id_, frame.data(), frame.size());
  } else if (end_point_) {
    end_point_->DoDataNotify(id_, frame.data(), frame.size());
  }
}

void TcpConnection::Start() {
  TcpServer::Log(kDebug, "%s start", ToString().c_str());
  {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    // The read may complete on another thread at once, but ReadCallback needs the lock before it
    // looks at expecting_header_, so it cannot see the flag unset.
    AsyncRead(0, GetHeaderSize());
    expecting_header_ = true;
  }
  NotifyUpDown(true);
}

void TcpConnection::ReadCallback(const boost::system::error_code& error, size_t bytes) {
  TcpServer::Log(kDebug, "%s%s error=%s, bytes=%u", ToString().c_str(), "ReadCallback", error.message().c_str(),
                 static_cast<unsigned>(bytes));
  // The second test catches a read that succeeded just before the socket was closed: its handler
  // still runs, and must end the chain instead of starting another read.
  if (error || !IsOpen()) {
    TcpServer::Log(kWarn, "%s read error %s", ToString().c_str(), error.message().c_str());
    NotifyUpDown(false);
    return;
  }
  std::string frame;
  bool over_limit = false;
  {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    size_t header = GetHeaderSize();
    // Computed on both passes: the payload is stored behind the header, so the header bytes are
    // still at the front when the payload completes.
    size_t payload = GetPayloadSize(buffer_.get(), header);
    if (expecting_header_) {
      expecting_header_ = false;
      TcpServer::Log(kDebug, "%s%s expected payload size=%lu", ToString().c_str(), "ReadCallback",
                     static_cast<unsigned long>(payload));
      if (payload <= max_payload_) {
        // The offset puts the payload after the header and makes GetBuffer keep those bytes if it
        // has to grow. An empty payload takes the same path and completes with 0 bytes.
        AsyncRead(header, payload);
        return;
      }
      // The peer announced more than any frame of ours holds: no buffer is
      // grown for it, and the stream cannot be resynchronised.
      TcpServer::Log(kError, "%s payload size %lu over the limit %lu, closing", ToString().c_str(),
                     static_cast<unsigned long>(payload), static_cast<unsigned long>(max_payload_));
      over_limit = true;
      try {
        Close();
      } catch (const boost::system::system_error&) {
      }
    } else {
      expecting_header_ = true;
      // The copy must come before the next read, which overwrites the buffer from its start.
      frame.assign(buffer_.get(), header + payload);
      AsyncRead(0, header);
    }
  }
  if (over_limit) {
    // No read is pending on this path, so no aborted read would report the connection down later.
    NotifyUpDown(false);
    return;
  }
  DeliverFrame(frame);
}

void TcpConnection::Send(const std::string& message) {
  // The mutex has to be recursive: IsOpen locks it again.
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!IsOpen()) return;
  write_queue_.push_back(message);
  // A size of 1 means nothing was being written. Otherwise a write is in flight, and WriteCallback
  // will reach this message in its turn; starting a second write here could mix the bytes of two
  // messages.
  if (write_queue_.size() == 1) AsyncWrite(write_queue_.front());
}

void TcpConnection::WriteCallback(const boost::system::error_code& error, size_t bytes) {
  TcpServer::Log(kDebug, "%s%s error=%s, bytes=%u", ToString().c_str(), "WriteCallback", error.message().c_str(),
                 static_cast<unsigned>(bytes));
  if (!error && IsOpen()) {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    // The finished message is dropped only now because the write was reading from its storage.
    write_queue_.pop_front();
    if (!write_queue_.empty()) AsyncWrite(write_queue_.front());
    return;
  }
  TcpServer::Log(kWarn, "%s write error %s", ToString().c_str(), error.message().c_str());
  NotifyUpDown(false);
}

void TcpConnection::Stop() {
  TcpServer::Log(kDebug, "%s Stop()", ToString().c_str());
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  try {
    // Closing aborts the pending read, and ReadCallback then gives the down notice. A failure to
    // close is logged and does not reach the caller.
    Close();
  } catch (const boost::system::system_error& e) {
    TcpServer::Log(kWarn, "%s stop error %s", ToString().c_str(), e.code().message().c_str());
  }
}

// The inherited TCP socket is never opened; the overrides use uds_socket_ in its place.
UdsConnection::UdsConnection(boost::asio::io_context& io, UdsEndPoint* end_point, std::recursive_mutex* lock)
    : TcpConnection(io, end_point, lock), uds_socket_(io) {}

UdsConnection::~UdsConnection() = default;

int UdsConnection::NativeHandle() { return uds_socket_.native_handle(); }

bool UdsConnection::IsOpen() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return uds_socket_.is_open();
}

std::string UdsConnection::ToString() {
  // Errors leave the path empty, as does a peer that never bound its socket to a name.
  boost::system::error_code ignored;
  std::string remote = uds_socket_.remote_endpoint(ignored).path();
  std::string local = uds_socket_.local_endpoint(ignored).path();
  return "UdsConnection(" + std::to_string(id_) + ")(remote=" + remote + ",local=" + local + "):";
}

void UdsConnection::Close() {
  boost::system::error_code ignored, error;
  uds_socket_.cancel(ignored);
  uds_socket_.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

// Goes straight to the socket, past write_queue_, so it keeps its order with Send only once the
// queued messages have been written.
void UdsConnection::SyncWrite(const std::string& message) {
  boost::system::error_code error;
  boost::asio::write(uds_socket_, boost::asio::buffer(message), error);
  if (error) throw boost::system::system_error(error, "write");
}

void UdsConnection::AsyncRead(size_t offset, size_t length) {
  char* at = GetBuffer(offset, offset + length);
  boost::asio::async_read(uds_socket_, boost::asio::buffer(at, length),
                          [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
                            self->ReadCallback(error, bytes);
                          });
}

void UdsConnection::AsyncWrite(const std::string& message) {
  // As in the base class, `message` must outlive the write.
  boost::asio::async_write(uds_socket_, boost::asio::buffer(message),
                           [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
                             self->WriteCallback(error, bytes);
                           });
}

}  // namespace Common
