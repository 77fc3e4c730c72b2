// End points of framed connections and the Unix-socket server.
//
// Concurrency contract:
// - Accept, read and write completions run on the thread running the io
//   service; Start, AddListener, SendTo, SyncWriteTo, StopConnection and
//   StopAll may be called from any thread.
// - The user's recursive mutex guards the connection table, the listener
//   list, the id counter and the acceptor, and every connection's state.
// - Listeners are called on the io thread without the mutex, over a copy of
//   the list, so they may call back into the server.
// - The server lives under a shared pointer: the pending accept holds one,
//   and connections hold weak references to it. StopAll(true) leaves the io
//   service without work, so the thread running it ends and can be joined.
// - SyncWriteTo holds the mutex for the whole blocking write.
#pragma once

#include "agents/config/common/stream_connection.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <list>
#include <unordered_map>

namespace Common {

class TcpConnectionListener {
 public:
  virtual void OnConnectionNotify(const uint64_t& id, bool up) = 0;
  virtual void OnDataReceived(const uint64_t& id, const char* data, size_t length) = 0;
  virtual ~TcpConnectionListener() = default;
};

class UdsConnectionListener : public TcpConnectionListener {};

class TcpEndPoint {
 public:
  TcpEndPoint() = default;
  explicit TcpEndPoint(std::recursive_mutex* lock) : lock_(lock) {}
  virtual ~TcpEndPoint() = default;

  virtual void DoDataNotify(uint64_t id, const char* data, size_t length) = 0;
  virtual void DoConnectionNotify(const std::shared_ptr<TcpConnection>& connection, bool up) = 0;
  virtual uint64_t NextConnectionId() { return 0; }
  virtual bool IsServer() = 0;
  // Empty when the end point is not held by a shared pointer.
  virtual std::shared_ptr<TcpEndPoint> SharedEndPoint() = 0;
  virtual std::string ToString() = 0;

  void ConnectionNotify(const std::shared_ptr<TcpConnection>& connection, bool up);

 protected:
  std::recursive_mutex* lock_ = nullptr;
};

class UdsEndPoint : public TcpEndPoint {
 public:
  using TcpEndPoint::TcpEndPoint;
  void DoConnectionNotify(const std::shared_ptr<TcpConnection>& connection, bool up) override;
  virtual void DoUdsConnectionNotify(const std::shared_ptr<UdsConnection>& connection, bool up) = 0;
};

class UdsServer : public UdsEndPoint, public std::enable_shared_from_this<UdsServer> {
 public:
  using Factory =
      std::function<std::shared_ptr<UdsConnection>(boost::asio::io_context&, UdsEndPoint*, std::recursive_mutex*)>;

  // The socket file gets mode 0600 and its folder 0750.
  static constexpr unsigned kSocketMode = 0600;
  static constexpr unsigned kFolderMode = 0750;

  UdsServer(boost::asio::io_context& io, const boost::asio::local::stream_protocol::endpoint& path,
            uint64_t first_id, std::recursive_mutex* lock, Factory factory);
  ~UdsServer() override;

  // Throws boost::system::system_error ("open", "bind", "listen").
  void Start();
  void AddListener(const std::shared_ptr<UdsConnectionListener>& listener);
  void SendTo(uint64_t id, const char* data, size_t length);
  // Throws boost::system::system_error ("write").
  void SyncWriteTo(uint64_t id, const char* data, size_t length);
  void StopConnection(uint64_t id);
  // Throws boost::system::system_error ("close").
  void StopAll(bool close_acceptor);

  void DoDataNotify(uint64_t id, const char* data, size_t length) override;
  void DoUdsConnectionNotify(const std::shared_ptr<UdsConnection>& connection, bool up) override;
  uint64_t NextConnectionId() override;
  bool IsServer() override { return true; }
  std::shared_ptr<TcpEndPoint> SharedEndPoint() override;
  std::string ToString() override;

  size_t connection_count();

 private:
  void StartAccept();
  void HandleAccept(const std::shared_ptr<UdsConnection>& connection, const boost::system::error_code& error);

  boost::asio::io_context& io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::unordered_map<uint64_t, std::shared_ptr<UdsConnection>> connections_;
  std::list<std::shared_ptr<UdsConnectionListener>> listeners_;
  uint64_t next_id_;
  Factory factory_;
  boost::asio::local::stream_protocol::endpoint path_;
};

}  // namespace Common
