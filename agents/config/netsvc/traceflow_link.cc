/*
 * Carries length-prefixed protobuf frames over a Unix stream socket served by one io thread.
 * Incoming frames are sized by GetPayloadSize, checked and parsed in OnDataReceived and passed to
 * the request handler; outgoing ones are framed by Send and written by AsyncWrite, partly on the
 * caller's thread. Both directions share the active connection id, guarded by the link's mutex.
 * The handler should be set before Start, and Stop ends the thread for good, so a stopped link
 * cannot be restarted.
 */
#include "agents/config/netsvc/traceflow_link.h"

#include <endian.h>
#include <sys/socket.h>

#include <cerrno>

#include <cstring>

#include "agents/config/runtime/logger.h"
#include "talvor/ozn/lcp/lcp_dp.pb.h"

namespace CfgAgent {

namespace {
constexpr uint8_t kFrameTypeDpMsg = 1;
}

// The payload limit excludes the header: 1048576 - 6 = 1048570 bytes, which keeps a whole frame
// within kMaxFrameLen.
std::shared_ptr<Common::UdsConnection> TfUdsServerConnection::Create(boost::asio::io_context& io,
                                                                     Common::UdsEndPoint* endPoint,
                                                                     std::recursive_mutex* lock) {
  auto connection = std::make_shared<TfUdsServerConnection>(io, endPoint, lock);
  connection->set_max_payload(TfUdsLink::kMaxFrameLen - TfUdsLink::kHeaderLen);
  return connection;
}

size_t TfUdsServerConnection::GetPayloadSize(const char* header, size_t) { return TfUdsLink::PayloadLength(header); }

// Called with the connection's lock held and no write in flight, the
// queue's head first: what the socket takes at once leaves the queue here,
// without a completion on the io thread; the rest goes asynchronously.
void TfUdsServerConnection::AsyncWrite(const std::string&) {
  while (!write_queue_.empty()) {
    std::string& head = write_queue_.front();
    ssize_t n;
    do {
      // MSG_DONTWAIT keeps the caller from blocking while it holds the lock, and MSG_NOSIGNAL
      // turns a closed peer into an error instead of a SIGPIPE.
      n = ::send(NativeHandle(), head.data(), head.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(head.size())) {
      write_queue_.pop_front();
      continue;
    }
    // A failure is the asynchronous write's to report.
    if (n > 0) head.erase(0, static_cast<size_t>(n));
    UdsConnection::AsyncWrite(head);
    return;
  }
}

// A frame length of 26 gives a payload of 20. Lengths up to 6 give 0, because the unsigned
// subtraction would otherwise wrap. The caller must supply all six header bytes.
size_t TfUdsLink::PayloadLength(const char* header) {
  TfLinkFrameHeader h;
  std::memcpy(&h, header, sizeof h);
  const uint32_t total = be32toh(h.length);
  return total < kHeaderLen + 1 ? 0 : total - kHeaderLen;
}

TfUdsLink::TfUdsLink(const std::string& path) {
  // Without the work guard, run() would return at once for lack of work and the thread would end
  // before Start.
  guard_.emplace(io_.get_executor());
  server_ = std::make_shared<Common::UdsServer>(io_, boost::asio::local::stream_protocol::endpoint(path), 1, &lock_,
                                                &TfUdsServerConnection::Create);
  thread_ = std::thread([this] { io_.run(); });
}

TfUdsLink::~TfUdsLink() { Stop(); }

void TfUdsLink::Start() {
  // The listener is registered before the server starts so that no early connection goes
  // unnoticed. shared_from_this requires the link to be owned by a shared_ptr.
  server_->AddListener(shared_from_this());
  server_->Start();
  CFGAGENT_LOG(LEVEL_INFO, "TfUdsLink: Start");
}

// The lock is released before the join because the io thread takes it in its callbacks; holding it
// here could deadlock. Resetting the guard lets run() return once the remaining work is done. A
// repeated call returns at once.
void TfUdsLink::Stop() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (stopped_) return;
    stopped_ = true;
  }
  try {
    server_->StopAll(true);
  } catch (const boost::system::system_error& e) {
    CFGAGENT_LOG(LEVEL_WARN, "TfUdsLink: stop: %1", std::string(e.what()));
  }
  guard_.reset();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  active_ = 0;
  // The server holds the link as its listener: dropping it ends that cycle.
  server_.reset();
}

void TfUdsLink::SetRequestHandler(RequestHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  handler_ = std::move(handler);
}

uint64_t TfUdsLink::ActiveConnection() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return active_;
}

bool TfUdsLink::Send(const talvor::ozn::lcp::LcpDpMsg* msg) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (msg == nullptr) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Input message is empty");
    return false;
  }
  // ByteSizeLong also caches the sizes that the serialisation below relies on, so the message must
  // not change in between. A 20-byte message gives a total of 26, sent as 00 00 00 1a.
  const size_t total = kHeaderLen + msg->ByteSizeLong();
  std::string frame(total, '\0');
  TfLinkFrameHeader h{0, kFrameTypeDpMsg, htobe32(static_cast<uint32_t>(total))};
  std::memcpy(frame.data(), &h, sizeof h);
  msg->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame.data() + kHeaderLen));
  if (active_ == 0 || !server_) {
    CFGAGENT_LOG(LEVEL_ERROR, "Active connection ID not exist").tag("errorCode:LCP01004");
    return false;
  }
  server_->SendTo(active_, frame.data(), frame.size());
  return true;
}

void TfUdsLink::OnConnectionNotify(const uint64_t& id, bool up) {
  CFGAGENT_LOG(LEVEL_INFO, "Conection %1 changed its status to %2", static_cast<unsigned long>(id), up ? "up" : "down");
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (up) {
    active_ = id;
  } else if (active_ == id) {
    active_ = 0;
  }
}

void TfUdsLink::OnDataReceived(const uint64_t& id, const char* data, size_t length) {
  if (length < kHeaderLen) {
    CFGAGENT_LOG(LEVEL_ERROR, "Message len %1 is smaller than header len %2", static_cast<unsigned long>(length),
                 static_cast<unsigned long>(kHeaderLen))
        .tag("errorCode:LCP01003");
    return;
  }
  const size_t payload = PayloadLength(data);
  if (payload != length - kHeaderLen) {
    CFGAGENT_LOG(LEVEL_ERROR, "Payload len %1 does not match message header %2",
                 static_cast<unsigned long>(length - kHeaderLen), static_cast<unsigned long>(payload))
        .tag("errorCode:LCP01002");
    return;
  }
  talvor::ozn::lcp::LcpDpMsg msg;
  // A message that parses only in part is not acted on: its missing fields
  // could turn a request into another one.
  if (!msg.ParseFromArray(data + kHeaderLen, static_cast<int>(payload))) {
    CFGAGENT_LOG(LEVEL_ERROR, "Payload of %1 bytes from connection %2 is not a datapath message",
                 static_cast<unsigned long>(payload), static_cast<unsigned long>(id))
        .tag("errorCode:LCP01002");
    return;
  }
  RequestHandler handler;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The sender becomes active before the handler runs, so the handler's reply goes back to it.
    // The handler is copied so that it can be called without the lock.
    active_ = id;
    handler = handler_;
  }
  if (msg.has_traceflow_update() && handler) handler(msg.traceflow_update());
}

}  // namespace CfgAgent
