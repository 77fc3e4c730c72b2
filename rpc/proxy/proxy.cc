#include "rpc/proxy/proxy.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include "common/core/strings.h"

namespace ozn::proxy {
namespace {

bool IsEof(const boost::system::error_code& error) { return error == boost::asio::error::eof; }

[[noreturn]] void AbortInDestructor(const char* where) noexcept {
  ::ozn::LogExceptionAndAbort(where, "errorCode:PRX9999", kLogComponent, library_log_level);
}

}  // namespace

// ---------------------------------------------------------------- connection

const char* ProxyConnection::to_cstr(State state) {
  switch (state) {
    case State::INIT:
      return "Init";
    case State::CONNECTING:
      return "Connecting";
    case State::CONNECTED:
      return "Connected";
    case State::CLOSED:
      return "Closed";
  }
  return "<ProxyConnection::State::INVALID>";
}

ProxyConnection::ProxyConnection(uint32_t stream_id, const net::Endpoint& destination, net::Transport* transport)
    : transport_(transport),
      name_("ProxyConnection[" + std::to_string(stream_id) + "]"),
      destination_(destination),
      state_(State::INIT) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s created", name_.c_str());
}

ProxyConnection::ProxyConnection(uint32_t stream_id)
    : transport_(nullptr), name_("ProxyConnection[" + std::to_string(stream_id) + "]"), state_(State::CONNECTING) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s created", name_.c_str());
}

ProxyConnection::~ProxyConnection() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_error_.clear();
    close_handler_.clear();
    read_handler_.clear();
    read_buffer_.reset();
    {
      std::lock_guard<std::mutex> queue_lock(queue_mutex_);
      send_queue_.clear();
      queued_bytes_ = 0;
    }
    connection_.reset();
  }
  OZN_PRX_LOG(OZN_DEBUG).put("%s destroyed", name_.c_str());
}

ProxyConnection::State ProxyConnection::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

size_t ProxyConnection::queued_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_bytes_;
}

void ProxyConnection::SetOnClose(const close_handler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_handler_ = handler;
}

void ProxyConnection::Start(const read_handler& handler, const net::ConnectionOptions& options) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::INIT) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s Start - skipping in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    read_handler_ = handler;
  }
  Connect(options);
}

void ProxyConnection::Connect(const net::ConnectionOptions& options) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s Connecting...", name_.c_str());
  ozn::result<boost::shared_ptr<net::Connection>> created = transport_->NewConnection(destination_, options);
  if (!created.has_value()) {
    OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX1")
        .put("%s Couldn't get connection: %s", name_.c_str(), created.error_message().c_str());
    Close(created.error_code());
    return;
  }
  boost::shared_ptr<net::Connection> connection = created.get_impl();
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != State::INIT) {
    OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX9")
        .put("%s Connect() must not be called in %s state", name_.c_str(), to_cstr(state_));
    return;
  }
  state_ = State::CONNECTING;
  connection_ = connection;
  lock.unlock();
  weak self = shared_from_this();
  std::string name = name_;
  connection->Connect([self, name](const boost::system::error_code& error) {
    if (auto connection = self.lock()) {
      connection->ConnectHandler(error);
    } else {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring ConnectHandler - already destroyed", name.c_str());
    }
  });
}

void ProxyConnection::ConnectHandler(const boost::system::error_code& error) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s ConnectHandler(status: %i-%s)", name_.c_str(), error.value(), error.message().c_str());
  if (error) {
    Close(error);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::CONNECTING) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring ConnectHandler in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    state_ = State::CONNECTED;
    if (read_handler_) ReadLocked();
  }
  SendNext();
}

void ProxyConnection::Accept(const boost::shared_ptr<net::Connection>& connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::CONNECTING) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring Accept in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    connection_ = connection;
    state_ = State::CONNECTED;
  }
  SendNext();
}

void ProxyConnection::Read(const read_handler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::CONNECTING && state_ != State::CONNECTED) {
    OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring Read in %s state", name_.c_str(), to_cstr(state_));
    return;
  }
  if (read_handler_) {
    OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX5").put("%s Read called and read handler is already set", name_.c_str());
    return;
  }
  read_handler_ = handler;
  if (state_ == State::CONNECTED) ReadLocked();
}

// Caller holds the lock.
void ProxyConnection::ReadLocked() {
  if (read_in_flight_ || reads_paused_ || !connection_) return;
  if (queued_bytes_ > kSendQueueHighWater) {
    reads_paused_ = true;
    OZN_PRX_LOG(OZN_DEBUG).put("%s pausing reads - %zu bytes wait to be written", name_.c_str(), queued_bytes_);
    return;
  }
  if (!read_buffer_) {
    read_buffer_ = new SharedBuffer();
    read_buffer_->resize(kReadSize);
  }
  read_in_flight_ = true;
  OZN_PRX_LOG(OZN_TRACE).put("%s reading up to %zu bytes...", name_.c_str(), kReadSize);
  weak self = shared_from_this();
  std::string name = name_;
  connection_->ReadSome(read_buffer_, [self, name](const boost::system::error_code& error, size_t bytes) {
    if (auto connection = self.lock()) {
      connection->ReadCallback(error, bytes);
    } else {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring ReadCallback - already destroyed", name.c_str());
    }
  });
}

void ProxyConnection::ReadCallback(const boost::system::error_code& error, size_t bytes) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s ReadCallback(status: %i-%s, bytes_read: %zu)", name_.c_str(), error.value(),
                             error.message().c_str(), bytes);
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != State::CONNECTED) {
    read_in_flight_ = false;
    OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring ReadCallback in non-connected state", name_.c_str());
    return;
  }
  if (error) {
    read_in_flight_ = false;
    if (IsEof(error)) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ReadCallback - closing connection (error: %i-%s)", name_.c_str(), error.value(),
                                 error.message().c_str());
    } else {
      OZN_PRX_LOG(OZN_WARNING).put("%s ReadCallback - closing connection (error: %i-%s)", name_.c_str(),
                                   error.value(), error.message().c_str());
    }
    lock.unlock();
    Close(error);
    return;
  }
  // Held here: a close while the handler runs drops the connection's own.
  const buffer_ptr chunk = read_buffer_;
  read_handler handler = read_handler_;
  // The next read starts once these bytes are handed on: it reuses their
  // storage, and with several dispatcher threads its completion could
  // otherwise overtake this one.
  lock.unlock();
  if (handler && bytes > 0) handler(boost::system::error_code(), chunk->data(), std::min(bytes, chunk->size()));
  lock.lock();
  read_in_flight_ = false;
  if (state_ == State::CONNECTED) ReadLocked();
}

void ProxyConnection::Send(const buffer_ptr& buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::CLOSED) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s Send - skipping frame in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
  }
  OZN_PRX_LOG(OZN_DEBUG).put("%s Send(%zu)", name_.c_str(), buffer->size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    QueueLocked(buffer, false);
  }
  SendNext();
}

void ProxyConnection::Send(const uint8_t* data, size_t size) {
  boost::shared_ptr<net::Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::CLOSED) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s Send - skipping frame in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    if (state_ == State::CONNECTED && connection_ && !write_in_flight_ && send_queue_.empty()) {
      // Taken like a write, so that what is sent meanwhile queues behind.
      write_in_flight_ = true;
      connection = connection_;
    }
  }
  // Outside the lock: the transport's own lock is not to be taken under ours.
  const size_t written = connection ? connection->WriteNow(cbyte_array_view(data, size)) : 0;
  OZN_PRX_LOG(OZN_DEBUG).put("%s Send(%zu) - %zu written at once", name_.c_str(), size, written);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection) write_in_flight_ = false;
    if (written < size && state_ != State::CLOSED) {
      // In front: frames queued while the socket took the head come after it.
      QueueLocked(new SharedBuffer(data + written, size - written), connection != nullptr);
    }
  }
  SendNext();
}

void ProxyConnection::QueueLocked(const buffer_ptr& buffer, bool in_front) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s Send - pushing new frame into the queue", name_.c_str());
  std::lock_guard<std::mutex> queue_lock(queue_mutex_);
  if (in_front) {
    send_queue_.emplace_front(buffer, std::chrono::steady_clock::now());
  } else {
    send_queue_.emplace_back(buffer, std::chrono::steady_clock::now());
  }
  queued_bytes_ += buffer->size();
}

void ProxyConnection::SendNext() {
  OZN_PRX_LOG(OZN_TRACE).put("%s SendNext", name_.c_str());
  buffer_ptr chunk;
  boost::shared_ptr<net::Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::CONNECTED) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s SendNext - skipping in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    if (!connection_) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s SendNext - no connection", name_.c_str());
      return;
    }
    if (write_in_flight_) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s SendNext - skipping - waiting for write callback", name_.c_str());
      return;
    }
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    if (send_queue_.empty()) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s SendNext - skipping - empty queue", name_.c_str());
      return;
    }
    OZN_PRX_LOG(OZN_DEBUG).put("%s SendNext - popping next frame out of the queue", name_.c_str());
    chunk = send_queue_.front().first;
    send_queue_.pop_front();
    write_in_flight_ = true;
    connection = connection_;
  }
  OZN_PRX_LOG(OZN_DEBUG).put("%s SendNext - sending frame with %zu bytes", name_.c_str(), chunk->size());
  weak self = shared_from_this();
  std::string name = name_;
  size_t size = chunk->size();
  connection->Write(chunk, [self, name, size](const boost::system::error_code& error, size_t bytes) {
    if (auto connection = self.lock()) {
      connection->WriteCallback(error, size);
    } else {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring WriteCallback - already destroyed", name.c_str());
    }
  });
}

// `bytes` is the size of the chunk that was handed over, written or not: it
// leaves the queue's count either way.
void ProxyConnection::WriteCallback(const boost::system::error_code& error, size_t bytes) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s WriteCallback(status: %i-%s, bytes_written: %zu)", name_.c_str(), error.value(),
                             error.message().c_str(), error ? size_t{0} : bytes);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write_in_flight_ = false;
    queued_bytes_ -= std::min(queued_bytes_, bytes);
    if (reads_paused_ && queued_bytes_ <= kSendQueueLowWater && !error) {
      reads_paused_ = false;
      if (state_ == State::CONNECTED && read_handler_) {
        OZN_PRX_LOG(OZN_DEBUG).put("%s resuming reads", name_.c_str());
        ReadLocked();
      }
    }
  }
  if (error) {
    if (IsEof(error)) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s WriteCallback - closing connection (error: %i-%s)", name_.c_str(), error.value(),
                                 error.message().c_str());
    } else {
      OZN_PRX_LOG(OZN_WARNING).put("%s WriteCallback - closing connection (error: %i-%s)", name_.c_str(),
                                   error.value(), error.message().c_str());
    }
    Close(error);
    return;
  }
  SendNext();
}

void ProxyConnection::Close(const boost::system::error_code& error) {
  close_handler handler;
  boost::shared_ptr<net::Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::CLOSED) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring close in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    OZN_PRX_LOG(OZN_INFO).put("%s closing (error: %i-%s)", name_.c_str(), error.value(), error.message().c_str());
    state_ = State::CLOSED;
    close_error_ = error;
    connection.swap(connection_);
    read_buffer_.reset();
    handler.swap(close_handler_);
  }
  if (connection) connection->Close(net::CloseReason::UNKNOWN);
  if (handler) handler(error);
}

// -------------------------------------------------------------------- stream

const char* ProxyStream::StateToCStr(State state) {
  switch (state) {
    case State::INIT:
      return "INIT";
    case State::CALL_ACTIVE:
      return "CALL_ACTIVE";
    case State::CONN_ACTIVE:
      return "CONN_ACTIVE";
    case State::ACTIVE:
      return "ACTIVE";
    case State::INACTIVE_CALL_DONE:
      return "INACTIVE_CALL_DONE";
    case State::INACTIVE:
      return "INACTIVE";
  }
  return "<ProxyStream::State::INVALID>";
}

ProxyStream::StreamObserver::StreamObserver(const boost::weak_ptr<ProxyStream>& stream) : stream_(stream) {
  OZN_PRX_LOG(OZN_DEBUG).put("StreamObserver is being created");
}

ProxyStream::StreamObserver::~StreamObserver() { OZN_PRX_LOG(OZN_DEBUG).put("StreamObserver destroyed"); }

void ProxyStream::StreamObserver::Next(const StreamMsg& message) {
  if (auto stream = stream_.lock()) stream->Process(message);
}

void ProxyStream::StreamObserver::RemoteStatus(const rpc::Status& status) {
  if (auto stream = stream_.lock()) stream->RemoteStatus(status);
}

void ProxyStream::StreamObserver::CallStatus(const rpc::Status& status) {
  if (auto stream = stream_.lock()) stream->CallStatus(status);
  delete this;
}

ProxyStream::ProxyStream(std::string name) : name_(std::move(name)) {}

ProxyStream::~ProxyStream() {
  try {
    boost::shared_ptr<ProxyConnection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (handle_ && !call_finished_) FinishCallLocked(rpc::Status(rpc::Status::INTERNAL), false);
      handle_.reset();
      connection.swap(connection_);
      close_handler_.clear();
    }
    if (connection) {
      connection->SetOnClose(close_handler());
      connection->Close();
    }
    OZN_PRX_LOG(OZN_DEBUG).put("%s destroyed", name_.c_str());
  } catch (...) {
    AbortInDestructor("~ProxyStream");
  }
}

ProxyStream::State ProxyStream::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void ProxyStream::SetOnClose(const close_handler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_handler_ = handler;
}

ProxyStream::StreamObserver* ProxyStream::CreateObserver() { return new StreamObserver(shared_from_this()); }

// Caller holds the lock.
void ProxyStream::ChangeState(State state) {
  if (state == state_) return;
  OZN_PRX_LOG(OZN_TRACE).put("%s Changing state to %s", name_.c_str(), StateToCStr(state));
  state_ = state;
  if ((state_ == State::CONN_ACTIVE && handle_) || (state_ == State::CALL_ACTIVE && connection_)) {
    ChangeState(State::ACTIVE);
    return;
  }
  if (state_ == State::ACTIVE) {
    OZN_PRX_LOG(OZN_DEBUG).put("%s is active", name_.c_str());
  } else if (state_ == State::INACTIVE) {
    OZN_PRX_LOG(OZN_DEBUG).put("%s is inactive", name_.c_str());
  }
}

// Caller holds the lock.
void ProxyStream::FinishCallLocked(const rpc::Status& status, bool done) {
  call_finished_ = true;
  rpc::StreamWriter<StreamMsg>* writer = handle_ ? handle_->writer() : nullptr;
  if (writer == nullptr) return;
  if (done) {
    writer->Done();
  } else {
    writer->Error(status);
  }
}

void ProxyStream::SetConnection(const boost::shared_ptr<ProxyConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_) {
    case State::INIT:
    case State::CALL_ACTIVE: {
      connection_ = connection;
      boost::weak_ptr<ProxyStream> self = shared_from_this();
      std::string name = name_;
      connection->SetOnClose([self, name](const boost::system::error_code& error) {
        if (auto stream = self.lock()) {
          stream->OnConnectionClose(error);
        } else {
          OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring OnConnectionClose - already destroyed", name.c_str());
        }
      });
      ChangeState(state_ == State::INIT ? State::CONN_ACTIVE : State::ACTIVE);
      break;
    }
    case State::INACTIVE_CALL_DONE:
    case State::INACTIVE:
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring SetConnection in %s state", name_.c_str(), StateToCStr(state_));
      break;
    default:
      OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX0")
          .put("%s unexpected SetConnection in %s state", name_.c_str(), StateToCStr(state_));
  }
}

void ProxyStream::SetCallHandle(const call_handle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_) {
    case State::INIT:
      handle_ = handle;
      ChangeState(State::CALL_ACTIVE);
      break;
    case State::CONN_ACTIVE:
      handle_ = handle;
      StartReadingLocked();
      ChangeState(State::ACTIVE);
      break;
    case State::INACTIVE_CALL_DONE:
    case State::INACTIVE:
      // The connection is gone already (it could not even be made): a call
      // that arrives now would otherwise stay open with nothing behind it.
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring SetCallHandle in %s state", name_.c_str(), StateToCStr(state_));
      if (handle && handle->writer() != nullptr) handle->writer()->Error(rpc::AppStatus::UNAVAILABLE);
      break;
    default:
      OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX0")
          .put("%s unexpected SetCallHandle in %s state", name_.c_str(), StateToCStr(state_));
  }
}

// Caller holds the lock.
void ProxyStream::StartReadingLocked() {
  boost::weak_ptr<ProxyStream> self = shared_from_this();
  std::string name = name_;
  connection_->Read([self, name](const boost::system::error_code& error, const uint8_t* data, size_t size) {
    if (auto stream = self.lock()) {
      stream->ReadCallback(error, data, size);
    } else {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring ReadCallback - already destroyed", name.c_str());
    }
  });
}

void ProxyStream::ReadCallback(const boost::system::error_code& error, const uint8_t* data, size_t size) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s ReadCallback %i-%s", name_.c_str(), error.value(), error.message().c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::ACTIVE || !handle_ || call_finished_) {
    OZN_PRX_LOG(OZN_DEBUG).put("%s dropping received buffer in %s state", name_.c_str(), StateToCStr(state_));
    return;
  }
  // The writer serialises the message before it returns.
  outgoing_.mutable_payload()->set_data(data, size);
  handle_->writer()->Next(outgoing_);
}

void ProxyStream::Process(const StreamMsg& message) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s Process", name_.c_str());
  boost::shared_ptr<ProxyConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::ACTIVE) {
      OZN_PRX_LOG(OZN_DEBUG).put("%s dropping received NetProxyStreamMsg in %s state", name_.c_str(),
                                 StateToCStr(state_));
      return;
    }
    if (!message.has_payload() || !message.payload().has_data() || message.payload().data().empty()) {
      OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX101")
          .put(message.has_payload() ? "%s received NetProxyStreamMsg.payload w/o or empty data"
                                     : "%s received NetProxyStreamMsg w/o payload",
               name_.c_str());
      if (handle_ && !call_finished_) FinishCallLocked(rpc::AppStatus::INVALID_ARGUMENT, false);
      handle_.reset();
      return;
    }
    const std::string& data = message.payload().data();
    OZN_PRX_LOG(OZN_TRACE).put("%s received NetProxyStreamMsg.payload (%zu bytes)\n%s", name_.c_str(), data.size(),
                               hex_dump(reinterpret_cast<const unsigned char*>(data.data()), data.size()).c_str());
    connection = connection_;
  }
  // The connection's lock comes after the stream's in the lock order, so
  // sending under the stream's lock would be allowed; sending outside keeps
  // the write path short. The payload goes from the message itself; only
  // what the socket does not take at once is copied.
  const std::string& data = message.payload().data();
  if (connection) connection->Send(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void ProxyStream::OnConnectionClose(const boost::system::error_code& error) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s OnConnectionClose %i-%s", name_.c_str(), error.value(), error.message().c_str());
  close_handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
      case State::CONN_ACTIVE:
      case State::ACTIVE:
        connection_.reset();
        ChangeState(State::INACTIVE);
        break;
      case State::CALL_ACTIVE:
        ChangeState(State::INACTIVE);
        break;
      case State::INACTIVE_CALL_DONE:
      case State::INACTIVE:
        OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring OnConnectionClose in %s state", name_.c_str(), StateToCStr(state_));
        break;
      default:
        OZN_PRX_LOG(OZN_ERROR).tag("errorCode:PRX0")
            .put("%s unexpected OnConnectionClose in %s state", name_.c_str(), StateToCStr(state_));
        // A stream whose connection could not be made never got further.
        ChangeState(State::INACTIVE);
    }
    if (handle_ && !call_finished_) {
      const bool clean = !error || IsEof(error);
      FinishCallLocked(rpc::AppStatus::ABORTED, clean);
    }
    handle_.reset();
    handler.swap(close_handler_);
  }
  if (handler) {
    OZN_PRX_LOG(OZN_DEBUG).put("%s calling CloseHandler with %i-%s", name_.c_str(), error.value(),
                               error.message().c_str());
    handler(error);
  }
}

void ProxyStream::RemoteStatus(const rpc::Status& status) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s received CallStatus %s", name_.c_str(), status.ToString().c_str());
  boost::shared_ptr<ProxyConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ && !call_finished_) FinishCallLocked(rpc::Status(rpc::Status::SUCCESS), true);
    handle_.reset();
    connection.swap(connection_);
    ChangeState(State::INACTIVE);
  }
  if (connection) {
    connection->SetOnClose(close_handler());
    connection->Close();
  }
}

void ProxyStream::CallStatus(const rpc::Status& status) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s received CallStatus %s", name_.c_str(), status.ToString().c_str());
  boost::shared_ptr<ProxyConnection> connection;
  close_handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection.swap(connection_);
    handler.swap(close_handler_);
    ChangeState(State::INACTIVE);
  }
  if (connection) {
    connection->SetOnClose(close_handler());
    connection->Close();
  }
  if (handler) {
    boost::system::error_code error;
    if (!status.ok()) error = boost::system::error_code(EPROTO, boost::system::generic_category());
    OZN_PRX_LOG(OZN_DEBUG).put("%s calling CloseHandler with status %s -> %i-%s", name_.c_str(),
                               status.ToString().c_str(), error.value(), error.message().c_str());
    handler(error);
  }
}

void ProxyStream::CloseConnection(const boost::system::error_code& error) {
  boost::shared_ptr<ProxyConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = connection_;
  }
  if (connection) connection->Close(error);
}

// ----------------------------------------------------------------------- set

size_t ProxyBase::stream_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

void ProxyBase::OnStreamClose(uint32_t id, const boost::system::error_code& error) {
  OZN_PRX_LOG(OZN_DEBUG).put("%s OnStreamClose(%u, %i-%s)", name_.c_str(), id, error.value(), error.message().c_str());
  boost::shared_ptr<ProxyStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    stream = it->second;
    streams_.erase(it);
  }
  stream->SetOnClose(close_handler());
}

void ProxyBase::Reset() {
  std::unordered_map<uint32_t, boost::shared_ptr<ProxyStream>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(streams_);
  }
  for (auto& entry : taken) entry.second->SetOnClose(close_handler());
}

close_handler ProxyBase::StreamCloser(const boost::weak_ptr<ProxyBase>& owner, const std::string& name, uint32_t id) {
  return [owner, name, id](const boost::system::error_code& error) {
    if (auto base = owner.lock()) {
      base->OnStreamClose(id, error);
    } else {
      OZN_PRX_LOG(OZN_DEBUG).put("%s ignoring OnReaderClose - already destroyed", name.c_str());
    }
  };
}

}  // namespace ozn::proxy
