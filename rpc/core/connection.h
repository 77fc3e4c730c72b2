// An RPC connection over one byte-stream connection. Its concerns sit in
// files of their own:
//   connection.cc            life: start, channel table, close
//   connection_settings.cc   settings exchange and frame-layout choice
//   connection_read.cc       the frame reader
//   connection_demux.cc      stream messages to channels and forwarders
//   connection_send.cc       the priority send queue and its single writer
//   connection_flow.cc       connection flow control, receive throttling
//   connection_keepalive.cc  keepalive
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/functional/hash.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "rpc/core/channel.h"
#include "rpc/core/core_interfaces.h"
#include "rpc/core/forwarding.h"
#include "rpc/core/frame.h"
#include "rpc/core/message.h"
#include "rpc/core/peer_bytes.h"
#include "rpc/core/queue.h"
#include "rpc/net/connection.h"

namespace ozn::rpc {

struct RpcConnectionOptions {
  struct Gateway {
    bool endpoint = false;
    bool service = false;
    std::string to_string() const;
  };

  boost::optional<Gateway> gateway;
  // Seconds; 0 or less: no limit.
  int64_t negotiation_timeout = 60;
  // Seconds; unset: 60; 0 or less disables keepalive.
  boost::optional<int64_t> keepalive_timeout;
  bool force_legacy_format = false;
  // What one peer may make this side hold. The body of one frame: a frame
  // announcing more closes the connection; what arrived of the frame being
  // read is all that is held for it. The send queue: a stream message that
  // would take the queue past it is refused with RESOURCE_EXHAUSTED and its
  // stream ends (connection control traffic always goes).
  // The server calls open at once: one more is refused with
  // RESOURCE_EXHAUSTED. And, on a listening endpoint, the connections it
  // keeps at once: one more is closed as it arrives.
  uint64_t max_frame_size = kDefaultMaxFrameSize;
  uint64_t max_send_queue_bytes = kDefaultMaxSendQueueBytes;
  uint32_t max_open_calls = kDefaultMaxOpenCalls;
  uint32_t max_connections = kDefaultMaxConnections;

  static constexpr uint64_t kDefaultMaxFrameSize = RpcFrame::kMaxBodySize;
  static constexpr uint64_t kDefaultMaxSendQueueBytes = 2 * RpcFrame::kMaxBodySize;
  static constexpr uint32_t kDefaultMaxOpenCalls = 256;
  static constexpr uint32_t kDefaultMaxConnections = 1024;

  std::string to_string() const;
};

class RpcConnection;

// What a connection needs of the RPC transport that owns it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual void UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) = 0;
  virtual void OnConnectionSettings(const boost::shared_ptr<RpcConnection>& connection) = 0;
  virtual const ServiceRegistry& registry() const = 0;
  virtual bool HasLocalEndpoint(const std::string& id) const = 0;
  virtual bool ForwardingEnabled() const { return false; }
  // Null when this owner forwards nothing.
  virtual RemoteServiceManager* RemoteServices() { return nullptr; }
};

class RpcConnection : public Connection,
                      public ChannelContainer,
                      public boost::enable_shared_from_this<RpcConnection> {
 public:
  enum class ConnectionType : int { CLIENT = 0, SERVER = 1 };
  enum ConnectionState : int {
    CONNECTION_STATE_INIT = 0,
    CONNECTION_STATE_CONNECTING = 1,
    CONNECTION_STATE_NEGOTIATING = 2,
    CONNECTION_STATE_CONNECTED = 3,
    CONNECTION_STATE_CLOSED = 4,
  };
  static const char* ConnectionStateToCStr(int state);

  struct Keepalive {
    enum State : int { INACTIVE = 0, MONITORING = 1, DECIDING = 2, WAITING_FOR_RESPONSE = 3 };
    static const char* StateToCStr(int state);
    typedef std::chrono::steady_clock::time_point time_point;

    explicit Keepalive(int64_t interval) : enabled(interval > 0), interval(interval) {}

    bool enabled;
    int64_t interval;
    State state = INACTIVE;
    boost::shared_ptr<Timer> timer;
    time_point interval_start = time_point::min();
    time_point last_request = time_point::min();
    uint64_t request_id = 0;
    time_point last_response = time_point::min();
    time_point last_frame = time_point::min();
  };

  typedef boost::function<void(const boost::system::error_code&)> handler_t;
  typedef std::unordered_map<boost::uuids::uuid, boost::shared_ptr<StreamForwarder>, boost::hash<boost::uuids::uuid>>
      Forwarders;

  static constexpr uint64_t kSuspendReadAt = 2000;
  static constexpr uint64_t kResumeReadAt = 1000;
  static constexpr size_t kRxBufferSize = 64 * 1024;
  static constexpr std::chrono::seconds kIdleClose{300};

  RpcConnection(uint32_t id, const boost::shared_ptr<ChannelFactory>& factory,
                const boost::weak_ptr<ConnectionOwner>& transport,
                const boost::shared_ptr<net::Connection>& stream, const net::Endpoint& endpoint,
                ConnectionType type, const RpcConnectionOptions& options, Dispatcher& first,
                Dispatcher& second, TimerFactory& timers, bool flow_control_disabled,
                const boost::shared_ptr<ConnectionMetrics>& metrics = boost::shared_ptr<ConnectionMetrics>());
  ~RpcConnection() override;

  void InternalAsyncConnect(const handler_t& connected, const handler_t& negotiated);
  void Accept(const handler_t& negotiated);
  void SecretStart(const std::set<std::string>& local_endpoint_ids);

  // Connection
  Status Send(OznRpcMessage& msg, StreamPriority priority) override;
  Status Send(const RpcFrame::ptr& frame, StreamPriority priority);
  void RegisterChannel(const boost::shared_ptr<Channel>& channel) override;
  void UnregisterChannel(const boost::shared_ptr<Channel>& channel) override;
  void OnRxMsgQueued() override;
  void OnRxMsgDequeued() override;
  void OnRxMsgConsumed(const OznRpcMessage& msg) override;
  bool IsLocalFlowControlEnabled() const override { return local_window_ != 0; }
  uint64_t LocalWindow() const override { return local_window_; }
  bool IsFlowControlGlobalFlagSet() const override { return flow_control_disabled_; }
  net::Endpoint GetRemoteEndpoint() const override;
  net::PeerAuthentication GetRemoteAuthentication() const override;
  ConnectionInfo GetInfo() const override;
  void Close(CloseReason reason) override;
  bool RegisterOnClose(const close_handler& handler) override;
  boost::shared_ptr<Timer> ScheduleClose() override;
  uint64_t PendingSendBytes() const override;
  void CountUnsent(int64_t bytes) override;
  void WhenSendQueueBelow(uint64_t bytes, const boost::function<void()>& ready) override;
  CallSlot TakeCallSlot() override;
  bool IsClosed() const override { return state() == CONNECTION_STATE_CLOSED; }
  std::string ToString() const override;

  int state() const;
  RpcFrame::FrameFormat frame_format() const;
  const std::string& endpoint() const { return endpoint_; }
  ConnectionType type() const { return type_; }
  uint64_t CalculateByteOffset() const { return consumed_bytes_ + local_window_; }
  bool IsMessageFitRemoteWindow(size_t size) const;
  void SetRemoteByteOffset(uint64_t offset);
  // Bytes held for the frame being read and the receive buffer.
  size_t rx_held_bytes() const;
  // Bytes of frames waiting in the send queue.
  uint64_t send_queued_bytes() const;

  // While one is alive on a thread, what that thread hands a connection
  // after the frame the connection took at once waits, and goes in one
  // write when the outermost ends: the messages of one channel turn cost
  // two system calls, not one each, and a lone answer is not delayed. A
  // write already in flight takes what comes meanwhile as before, and a
  // frame from another thread takes the held ones along.
  class HoldWrites {
   public:
    HoldWrites();
    ~HoldWrites();
    HoldWrites(const HoldWrites&) = delete;
    HoldWrites& operator=(const HoldWrites&) = delete;
  };

  // Forwarded streams: false when the connection is neither negotiating nor
  // connected, or the stream has a forwarder already.
  bool AddForwarder(const boost::uuids::uuid& stream_id, const boost::shared_ptr<StreamForwarder>& forwarder);
  // Drops the stream's forwarder, sends this peer a stream close and hands
  // the forwarder back to the transport.
  void ReleaseForwarder(const boost::uuids::uuid& stream_id, StreamPriority priority);
  size_t forwarder_count() const;
  const RpcConnectionOptions& options() const { return options_; }
  std::vector<std::string> remote_endpoint_ids() const;
  std::vector<std::string> remote_services() const;

 private:
  void ConnectCallback(const boost::system::error_code& error, const handler_t& connected);
  void SendConnectionSettings(const std::set<std::string>& ids);
  bool ReadStart();
  void ReadNext();
  void ReadDone() {
    int reading = 1;
    read_state_.compare_exchange_strong(reading, 0);
  }
  void ReadResume();
  void ReadCallback(const boost::system::error_code& error, size_t bytes);
  bool ReadClaim();
  RpcFrame::ptr CutFrame();
  // False when the frame's buffer may not grow: the process holds its
  // budget for peers already.
  bool ReserveBody(size_t more);
  void ReadMore();
  void ReadLoop();
  bool HandOn(const RpcFrame::ptr& frame);
  bool ProcessControlMessage(const OznRpcMessage& msg, CloseReason& reason);
  bool ProcessConnectionSettings(const talvor::ozn::rpc::SettingsMsg& settings);
  // A channel that receives `held` shares it.
  void ProcessOznRpcMessage(const RpcFrame::ptr& frame, const boost::shared_ptr<OznRpcMessage>& held,
                            const boost::shared_ptr<ConnectionOwner>& transport);
  RpcFrame::ptr RelayedOpen(const RpcFrame& frame, const talvor::ozn::rpc::StreamControlMsg& control, bool strip);
  void ReleaseForwarders(const Forwarders& forwarders, const boost::shared_ptr<ConnectionOwner>& transport);
  void SendStatusReply(const OznRpcMessage& msg, const Status& status, StreamPriority priority);
  Status CheckSendQueue(const RpcFrame& frame);
  void Hand(const RpcFrame::ptr& frame, StreamPriority priority);
  // `bytes` of what was handed have gone to the socket.
  void Written(size_t bytes);
  // Posts the waiters whose bound the queue is within now (all once closed).
  void WakeSendWaiters();
  void SendNext();
  bool WriteAtOnce();
  bool TakeNextWrite();
  void Gather();
  bool HoldHere();
  // Writes what a HoldWrites kept back.
  void WriteHeld();
  void WriteHeldNow();
  void WriteCallback(const boost::system::error_code& error, size_t bytes);
  void OnNegotiationTimeout();
  void ScheduleNegotiationTimer();
  void StartKeepalive();
  void OnKeepaliveTimer();
  bool CheckKeepAliveActivity(const char* what, Keepalive::time_point last, Keepalive::time_point start,
                              Keepalive::time_point now);
  void SendKeepAliveReq();
  bool ProcessKeepAliveRequest(const talvor::ozn::rpc::KeepAliveRequestMsg& request);
  bool ProcessKeepAliveResponse(const talvor::ozn::rpc::KeepAliveResponseMsg& response);
  void MaybeSendWindowUpdate(uint64_t consumed);

  const RpcConnectionOptions options_;
  const ConnectionType type_;
  const std::string endpoint_;
  net::Endpoint local_endpoint_;
  net::Endpoint remote_endpoint_;
  boost::shared_ptr<net::Connection> stream_;
  // Before the send queue, which counts into it until it is destroyed.
  const boost::shared_ptr<ConnectionMetrics> metrics_;
  // 1 while a body is read straight into `reading_`, else 0.
  int read_stage_ = 0;
  // The body being read could not grow within the budget for peers.
  bool over_budget_ = false;
  RpcFrame::ptr reading_;
  // The body size the header of `reading_` announced.
  size_t reading_body_ = 0;
  const size_t max_frame_body_;
  queue::SrrQueue<RpcFrame::ptr, 4> send_queue_;
  // What is being written: one frame, or small queued frames copied into
  // one buffer; `written_` of it have gone.
  boost::intrusive_ptr<const SharedBuffer> writing_;
  std::size_t written_ = 0;
  // A large frame popped while gathering, written next on its own.
  RpcFrame::ptr carry_;
  // `writing_` and the queue wait for a HoldWrites to end on the thread
  // `holder_` names; `hold_` tells which of its holds saw this connection
  // last.
  bool held_ = false;
  const void* holder_ = nullptr;
  uint64_t hold_ = 0;
  // Bytes in send_queue_ and carry_.
  uint64_t send_queued_bytes_ = 0;
  bool send_queue_full_ = false;
  // What was handed and has not gone yet, and the body of the frame being
  // read, in the process's budget for peers.
  HeldBytes tx_held_;
  HeldBytes rx_held_;
  std::atomic<uint64_t> unsent_{0};
  struct SendWaiter {
    uint64_t below;
    boost::function<void()> ready;
  };
  std::vector<SendWaiter> send_waiters_;
  // Server calls open now; shared with the slots handed out, which may
  // outlive the connection.
  const std::shared_ptr<std::atomic<uint32_t>> open_calls_ = std::make_shared<std::atomic<uint32_t>>(0);
  mutable std::recursive_mutex lock_;
  boost::shared_ptr<ChannelFactory> factory_;
  boost::weak_ptr<ConnectionOwner> transport_;
  Dispatcher& first_;
  Dispatcher& second_;
  TimerFactory& timers_;
  std::vector<std::string> remote_endpoint_ids_;
  std::vector<std::string> remote_services_;
  bool settings_taken_ = false;
  Forwarders forwarders_;
  int state_ = CONNECTION_STATE_INIT;
  boost::shared_ptr<Timer> negotiation_timer_;
  std::atomic<int> read_state_{0};
  std::atomic<uint64_t> rx_queued_{0};
  // The receive buffer: [rx_begin_, rx_end_) arrived and is not yet cut
  // into frames. `reading_` holds its first reading_filled_ body bytes.
  boost::intrusive_ptr<SharedBuffer> rx_buffer_;
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  size_t reading_filled_ = 0;
  Keepalive keepalive_;
  close_handler close_handler_;
  handler_t negotiated_;
  RpcFrame::FrameFormat format_;
  const uint64_t local_window_;
  std::atomic<uint64_t> consumed_bytes_{0};
  std::atomic<uint64_t> announced_offset_{0};
  std::atomic<bool> window_update_pending_{false};
  std::atomic<bool> remote_flow_control_{false};
  std::atomic<uint64_t> remote_byte_offset_{0};
  std::atomic<uint64_t> sent_bytes_{0};
  const bool flow_control_disabled_;
};

}  // namespace ozn::rpc
