// A byte connection carried through one bidirectional NetProxy Stream call.
// ProxyConnection reads and writes the byte connection, ProxyStream pairs it
// with the call, ProxyBase keeps the live streams of one frontend or backend.
//
// Lock order: set, then stream, then connection, then the send queue. Handlers
// that go the other way run only after the lock on their side is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/shared_buffer.h"
#include "rpc/net/connection.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/net_transport.h"
#include "rpc/core/proxy_log_level.h"
#include "talvor/ozn/net/proxy.rpc.pb.h"

namespace ozn::proxy {

typedef boost::intrusive_ptr<SharedBuffer> buffer_ptr;
typedef boost::function<void(const boost::system::error_code&)> close_handler;

class ProxyConnection : public boost::enable_shared_from_this<ProxyConnection> {
 public:
  enum class State : int { INIT = 0, CONNECTING = 1, CONNECTED = 2, CLOSED = 3 };
  static const char* to_cstr(State state);

  // The bytes are the connection's own read buffer, valid during the call
  // only: the next read goes into the same storage once the handler returns.
  typedef boost::function<void(const boost::system::error_code&, const uint8_t* data, size_t size)> read_handler;

  // Each read asks for up to this many bytes.
  static constexpr size_t kReadSize = 1048576;
  // Reading pauses while more than this many bytes wait to be written, so a
  // peer that does not take what it is sent cannot make the queue grow
  // without bound; it resumes once the queue is down to the low mark.
  static constexpr size_t kSendQueueHighWater = 8 * kReadSize;
  static constexpr size_t kSendQueueLowWater = 4 * kReadSize;

  // Outgoing, to `destination` through `transport`.
  ProxyConnection(uint32_t stream_id, const net::Endpoint& destination, net::Transport* transport);
  // Accepted: the byte connection comes with Accept.
  explicit ProxyConnection(uint32_t stream_id);
  ~ProxyConnection();

  void Start(const read_handler& handler, const net::ConnectionOptions& options);
  void Accept(const boost::shared_ptr<net::Connection>& connection);
  void Read(const read_handler& handler);
  void Send(const buffer_ptr& buffer);
  // Writes what the socket takes at once from the calling thread when
  // nothing else waits to go, and queues a copy of the rest only.
  void Send(const uint8_t* data, size_t size);
  void Close(const boost::system::error_code& error);
  void Close() { Close(boost::system::error_code()); }
  void SetOnClose(const close_handler& handler);

  const std::string& name() const { return name_; }
  State state() const;
  // Bytes waiting to be written, the write in flight included.
  size_t queued_bytes() const;

 private:
  typedef boost::weak_ptr<ProxyConnection> weak;

  void Connect(const net::ConnectionOptions& options);
  void ConnectHandler(const boost::system::error_code& error);
  void ReadLocked();
  void ReadCallback(const boost::system::error_code& error, size_t bytes);
  void SendNext();
  // Caller holds the lock.
  void QueueLocked(const buffer_ptr& buffer, bool in_front);
  void WriteCallback(const boost::system::error_code& error, size_t bytes);

  net::Transport* const transport_;
  const std::string name_;
  const net::Endpoint destination_;
  mutable std::mutex mutex_;
  State state_;
  boost::system::error_code close_error_;
  close_handler close_handler_;
  bool write_in_flight_ = false;
  // From the start of a read until its handler has returned.
  bool read_in_flight_ = false;
  bool reads_paused_ = false;
  read_handler read_handler_;
  // Made once and read into again and again.
  buffer_ptr read_buffer_;
  std::mutex queue_mutex_;
  std::deque<std::pair<buffer_ptr, std::chrono::steady_clock::time_point>> send_queue_;
  size_t queued_bytes_ = 0;
  boost::shared_ptr<net::Connection> connection_;
};

typedef talvor::ozn::net::NetProxyStreamMsg StreamMsg;
typedef boost::intrusive_ptr<rpc::CallHandle<StreamMsg>> call_handle;

class ProxyStream : public boost::enable_shared_from_this<ProxyStream> {
 public:
  enum class State : int { INIT = 0, CALL_ACTIVE = 1, CONN_ACTIVE = 2, ACTIVE = 3, INACTIVE_CALL_DONE = 4,
                           INACTIVE = 5 };
  static const char* StateToCStr(State state);

  // The call's observer; reaches its stream through a weak reference and
  // deletes itself after CallStatus.
  class StreamObserver : public rpc::CallObserver<StreamMsg> {
   public:
    explicit StreamObserver(const boost::weak_ptr<ProxyStream>& stream);
    ~StreamObserver() override;
    void Next(const StreamMsg& message) override;
    void RemoteStatus(const rpc::Status& status) override;
    void CallStatus(const rpc::Status& status) override;

   private:
    boost::weak_ptr<ProxyStream> stream_;
  };

  explicit ProxyStream(std::string name);
  virtual ~ProxyStream();

  void SetConnection(const boost::shared_ptr<ProxyConnection>& connection);
  void SetCallHandle(const call_handle& handle);
  void SetOnClose(const close_handler& handler);
  StreamObserver* CreateObserver();

  virtual void OnConnectionClose(const boost::system::error_code& error);
  virtual void Process(const StreamMsg& message);
  void RemoteStatus(const rpc::Status& status);
  void CallStatus(const rpc::Status& status);

  const std::string& name() const { return name_; }
  State state() const;
  // Closes the byte connection, if any, with `error`; the stream ends its
  // call through its connection's close handler.
  void CloseConnection(const boost::system::error_code& error);

 protected:
  void ReadCallback(const boost::system::error_code& error, const uint8_t* data, size_t size);
  void ChangeState(State state);
  void StartReadingLocked();
  // Ends this side of the call once; caller holds the lock.
  void FinishCallLocked(const rpc::Status& status, bool done);

  const std::string name_;
  mutable std::mutex mutex_;
  State state_ = State::INIT;
  bool call_finished_ = false;
  call_handle handle_;
  boost::shared_ptr<ProxyConnection> connection_;
  close_handler close_handler_;
  // Kept between reads so that its payload's storage is reused.
  StreamMsg outgoing_;
};

class ProxyBase {
 public:
  explicit ProxyBase(std::string name) : name_(std::move(name)) {}
  virtual ~ProxyBase() = default;

  void Reset();
  void OnStreamClose(uint32_t id, const boost::system::error_code& error);
  const std::string& name() const { return name_; }
  size_t stream_count() const;

 protected:
  // A close handler for stream `id` that reaches `owner` weakly.
  static close_handler StreamCloser(const boost::weak_ptr<ProxyBase>& owner, const std::string& name, uint32_t id);

  mutable std::mutex mutex_;
  const std::string name_;
  std::unordered_map<uint32_t, boost::shared_ptr<ProxyStream>> streams_;
};

}  // namespace ozn::proxy
