// One RPC stream on a connection: its open/ack/close protocol, its
// operation queue, its table of calls, its message path and stream flow
// control. Every state change that involves calls or messages is a queued
// operation run by the channel scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/functional/hash.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/spin_lock.h"
#include "common/core/timer.h"
#include "rpc/core/call.h"
#include "rpc/core/chunk_queue.h"
#include "rpc/core/core_interfaces.h"
#include "rpc/core/message.h"
#include "rpc/core/metrics_hooks.h"
#include "rpc/core/operation.h"
#include "rpc/core/queue.h"
#include "rpc/core/service.h"

namespace ozn::rpc {

enum class ChannelSide : int32_t { CLIENT = 0, SERVER = 1 };

StreamPriority Priority_ChannelToStream(ChannelPriority priority);
ChannelPriority Priority_StreamToChannel(StreamPriority priority);

// The category of the error code an open callback gets when the peer
// refused the stream with a status: the value is the status code.
const boost::system::error_category& stream_status_category();

class RpcChannel : public Channel, public CallHost, public boost::enable_shared_from_this<RpcChannel> {
 public:
  static constexpr uint64_t kActivationTimeoutSeconds = 60;

  RpcChannel(const std::string& endpoint, const std::string& service, const boost::uuids::uuid& id,
             ChannelSide side, const boost::shared_ptr<Connection>& connection,
             const boost::shared_ptr<ServiceRegistry>& registry,
             const boost::shared_ptr<ChannelScheduler>& scheduler, TimerFactory& timers,
             uint64_t window, ChannelPriority priority,
             const boost::shared_ptr<RpcMetricsSource>& metrics = boost::shared_ptr<RpcMetricsSource>());
  ~RpcChannel() override;

  // Channel
  bool Open() override;
  void Open(const open_handler& callback) override;
  Status Send(OznRpcMessage& msg) override;
  void Receive(const OznRpcMessage& msg) override;
  // The same, taking the message over instead of copying it.
  void Receive(OznRpcMessage&& msg);
  // The same, sharing the holder.
  void Receive(const boost::shared_ptr<const OznRpcMessage>& held) { Queue(held); }
  void Close(CloseReason reason) override { Close(true, reason); }
  void SetOnChannelDown(const down_listener& listener) override;
  boost::intrusive_ptr<RpcCall> NewCall(const RpcMethod& method) override;
  bool Process(uint64_t max) override;
  ChannelPriority Priority() const override { return priority_; }
  boost::uuids::uuid stream_id() const override { return stream_id_; }
  boost::shared_ptr<Connection> connection() const override;
  std::string Name() const override { return name_; }
  std::string ToString() const override;
  ChannelMetrics metrics() const override { return metrics_; }

  // CallHost
  void Start(const boost::intrusive_ptr<RpcCall>& call,
             const boost::shared_ptr<MessageConsumer>& consumer) override;
  void Send(const boost::intrusive_ptr<RpcCall>& call,
            const boost::intrusive_ptr<SharedBuffer>& payload) override;
  void Complete(const boost::intrusive_ptr<RpcCall>& call,
                const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status) override;
  void Done(const boost::intrusive_ptr<RpcCall>& call, const Status& status) override;
  void Cancel(const boost::intrusive_ptr<RpcCall>& call) override;
  void WhenSendable(const boost::intrusive_ptr<RpcCall>& call, uint64_t below,
                    const boost::function<void()>& ready) override;
  void LinkCall(const boost::intrusive_ptr<RpcCall>& call) override;
  void UnlinkCall(uint64_t call_id) override;
  uint64_t NextCallId() override { return next_call_id_.fetch_add(1); }
  Status SendCallMessage(OznRpcMessage& msg) override { return Send(msg); }

  void Close(bool send_close, CloseReason reason);
  // Called by the connection.
  void ReceiveAckStream();
  void SetRemoteByteOffset(uint64_t offset);

  StreamInfo GetInfo() const;
  // A server stream that another process relayed: where that process got
  // it from. Set once, before Open.
  void SetRelayedFrom(const std::string& from) { relayed_from_ = from; }
  bool IsLocalFlowControlEnabled() const { return window_ != 0; }
  uint64_t CalculateByteOffset() const { return bytes_consumed_ + window_; }
  bool IsMessageFitRemoteWindow(size_t size) const;
  bool closed() const;
  bool active() const;

 private:
  void Append(Operation op);
  void DoOpenStream();
  void DoAckStream();
  void DoReceiveAckStream();
  void DoClose(bool send_close, CloseReason reason);
  void DoCloseStream();
  void DoLinkCall(const boost::intrusive_ptr<RpcCall>& call);
  void DoSetChannelDownListener(const down_listener& listener);
  void Queue(boost::shared_ptr<const OznRpcMessage> msg);
  void DoReceive(const OznRpcMessage& msg);
  void DoWindowUpdate();
  Status ReceiveForNewCall(const OznRpcMessage& msg);
  Status ReceiveForEstablishedCall(const OznRpcMessage& msg);
  void OnActivatingTimeout();
  void SetByteOffset(uint64_t offset);
  void FailOpen(const Status& status);
  boost::shared_ptr<CallMetrics> CallMetricsFor(const RpcMethod& method, CallSide side) const;
  void PlaceCall(uint64_t id, const boost::intrusive_ptr<RpcCall>& call);

  typedef std::unordered_map<uint64_t, boost::intrusive_ptr<RpcCall>> CallTable;

  const std::string name_;
  const net::Endpoint endpoint_;
  const std::string service_;
  const boost::uuids::uuid stream_id_;
  const ChannelSide side_;
  const uint32_t connection_id_;
  std::string relayed_from_;
  boost::shared_ptr<Connection> connection_;
  CallTable calls_;
  // The entry of the last call that ended, kept for the next one: a call
  // per round trip would otherwise allocate and free a node each.
  CallTable::node_type spare_call_;
  boost::shared_ptr<ServiceRegistry> registry_;
  bool closed_ = false;
  bool active_ = false;
  CloseReason close_reason_ = CloseReason::UNKNOWN_REASON;
  // What the calls end with when the stream ended for a reason of its own.
  Status down_status_;
  down_listener down_listener_;
  mutable std::recursive_mutex mutex_;
  boost::shared_ptr<RpcMetricsSource> rpc_metrics_;
  // The call metrics of each method this channel has called or served,
  // found by the method's static names: one look-up in the call family
  // per method instead of one per call. Its own lock, held for nothing
  // else: calls are made from threads holding locks of their own.
  struct MethodMetrics {
    const char* service;
    const char* method;
    boost::shared_ptr<CallMetrics> metrics;
  };
  mutable SpinLock method_metrics_lock_;
  mutable std::vector<MethodMetrics> method_metrics_;
  ChannelMetrics metrics_;
  // In chunks: a call's operations come and go without a block each, and a
  // burst (a stream's messages) costs one block per chunk.
  queue::SynchronizedQueue<Operation, queue::ChunkQueue> operations_;
  boost::shared_ptr<ChannelScheduler> scheduler_;
  const ChannelPriority priority_;
  std::atomic<bool> priority_sent_{false};
  std::atomic<uint64_t> next_call_id_{0};
  open_handler open_callback_;
  TimerFactory& timers_;
  boost::shared_ptr<Timer> activation_timer_;
  const uint64_t window_;
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> bytes_consumed_{0};
  std::atomic<uint64_t> announced_offset_{0};
  std::atomic<bool> remote_flow_control_{false};
  std::atomic<uint64_t> remote_offset_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<bool> window_update_scheduled_{false};
  const bool flow_control_globally_disabled_;
};

// The connection's table of channels by stream id; shares its owner's lock.
class ChannelContainer {
 public:
  explicit ChannelContainer(std::recursive_mutex& mutex) : owner_mutex_(mutex) {}
  virtual ~ChannelContainer() = default;
  virtual std::string ToString() const = 0;

  boost::shared_ptr<RpcChannel> GetChannel(const boost::uuids::uuid& id) const;
  void RegisterChannelEntry(const boost::shared_ptr<RpcChannel>& channel);
  void UnregisterChannelEntry(const boost::shared_ptr<RpcChannel>& channel);
  void NotifyChannelsOnDown(CloseReason reason);
  std::vector<boost::shared_ptr<RpcChannel>> Channels() const;

 protected:
  typedef std::unordered_map<boost::uuids::uuid, const boost::shared_ptr<RpcChannel>,
                             boost::hash<boost::uuids::uuid>>
      Table;
  Table TakeChannels();
  void CloseChannels(Table& table, CloseReason reason);

 private:
  std::recursive_mutex& owner_mutex_;
  Table channels_;
};

class RpcChannelFactory : public ChannelFactory {
 public:
  RpcChannelFactory(const boost::weak_ptr<ServiceRegistry>& registry,
                    const boost::weak_ptr<ChannelScheduler>& scheduler, UuidGenerator& uuids,
                    TimerFactory& timers,
                    const boost::shared_ptr<RpcMetricsSource>& metrics = boost::shared_ptr<RpcMetricsSource>());
  // Both throw boost::bad_weak_ptr when the registry or scheduler is gone.
  boost::shared_ptr<Channel> NewClientChannel(const std::string& endpoint, const std::string& service,
                                              const boost::shared_ptr<Connection>& connection,
                                              uint64_t window, ChannelPriority priority) override;
  boost::shared_ptr<Channel> NewServerChannel(const std::string& endpoint, const std::string& service,
                                              const boost::uuids::uuid& id,
                                              const boost::shared_ptr<Connection>& connection,
                                              uint64_t window, ChannelPriority priority) override;

 private:
  boost::weak_ptr<ServiceRegistry> registry_;
  boost::weak_ptr<ChannelScheduler> scheduler_;
  boost::shared_ptr<RpcMetricsSource> metrics_;
  UuidGenerator& uuids_;
  TimerFactory& timers_;
};

}  // namespace ozn::rpc
