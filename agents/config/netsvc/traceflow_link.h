// The traceflow local link: the agent listens on a Unix stream socket and the
// operations agent connects to it. Both ways carry the same frame:
//
//   0       1      2               6
//   +-------+------+---------------+------------------------+
//   | flags | type | length (u32)  | LcpDpMsg (protobuf)     |
//   +-------+------+---------------+------------------------+
//   flags: bit 7 fragment, always 0; type 1; length: the whole frame, header
//   included, big-endian. Received flags and type are not looked at.
//
// Frames longer than kMaxFrameLen close their connection (the stream cannot
// be resynchronised), and a payload that does not parse is dropped whole.
// Replies and observations go to the active connection: the one that came up
// or sent a valid frame last.
//
// Threads: one thread runs the link's io service (accepting, reading, the
// request handler, which runs without the lock, and the writes the socket
// did not take at once). Send may be called from any thread and writes there
// what the socket takes; it holds the link's recursive mutex, which the
// server and every connection share. Stop must not run on the link's thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agents/config/common/uds_server.h"

namespace talvor::ozn::lcp {
class LcpDpMsg;
}
namespace talvor::ozn::traceflow {
class TraceflowMsg;
}

namespace CfgAgent {

#pragma pack(push, 1)
struct TfLinkFrameHeader {
  uint8_t flags;
  uint8_t type;
  uint32_t length;  // big-endian
};
#pragma pack(pop)
static_assert(sizeof(TfLinkFrameHeader) == 6);

class TfUdsServerConnection : public Common::UdsConnection {
 public:
  using Common::UdsConnection::UdsConnection;
  static std::shared_ptr<Common::UdsConnection> Create(boost::asio::io_context& io, Common::UdsEndPoint* endPoint,
                                                       std::recursive_mutex* lock);
  size_t GetHeaderSize() override { return sizeof(TfLinkFrameHeader); }
  size_t GetPayloadSize(const char* header, size_t headerSize) override;

 protected:
  // Writes what the socket takes at once on the calling thread, so a
  // reply needs no turn of the io thread; the rest goes asynchronously.
  void AsyncWrite(const std::string& message) override;
};

class TfUdsLink : public Common::UdsConnectionListener, public std::enable_shared_from_this<TfUdsLink> {
 public:
  static constexpr const char* kDefaultPath = "/var/run/talvor/ozn-agent/ozna_link";
  static constexpr size_t kHeaderLen = sizeof(TfLinkFrameHeader);
  static constexpr size_t kMaxFrameLen = 1u << 20;
  using RequestHandler = std::function<void(const talvor::ozn::traceflow::TraceflowMsg&)>;

  explicit TfUdsLink(const std::string& path = kDefaultPath);
  ~TfUdsLink() override;
  TfUdsLink(const TfUdsLink&) = delete;
  TfUdsLink& operator=(const TfUdsLink&) = delete;

  // Throws boost::system::system_error when the socket cannot be bound.
  void Start();
  void Stop();
  // Frames the message and queues it for the active connection; false
  // (logged) when there is none.
  bool Send(const talvor::ozn::lcp::LcpDpMsg* msg);
  void SetRequestHandler(RequestHandler handler);

  void OnConnectionNotify(const uint64_t& id, bool up) override;
  void OnDataReceived(const uint64_t& id, const char* data, size_t length) override;

  // The payload length a header announces (0 below 7).
  static size_t PayloadLength(const char* header);
  uint64_t ActiveConnection();

 private:
  std::recursive_mutex lock_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::shared_ptr<Common::UdsServer> server_;
  std::thread thread_;
  uint64_t active_ = 0;
  RequestHandler handler_;
  bool stopped_ = false;
};

}  // namespace CfgAgent
