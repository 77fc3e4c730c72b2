#include "agents/config/common/uds_server.h"

#include <boost/system/system_error.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace Common {

namespace {
constexpr int kError = 2;
constexpr int kWarn = 3;
constexpr int kDebug = 5;
}  // namespace

void TcpEndPoint::ConnectionNotify(const std::shared_ptr<TcpConnection>& connection, bool up) {
  if (lock_) {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
  }
  DoConnectionNotify(connection, up);
}

void UdsEndPoint::DoConnectionNotify(const std::shared_ptr<TcpConnection>& connection, bool up) {
  DoUdsConnectionNotify(std::dynamic_pointer_cast<UdsConnection>(connection), up);
}

UdsServer::UdsServer(boost::asio::io_context& io, const boost::asio::local::stream_protocol::endpoint& path,
                     uint64_t first_id, std::recursive_mutex* lock, Factory factory)
    : UdsEndPoint(lock), io_(io), acceptor_(io), next_id_(first_id), factory_(std::move(factory)), path_(path) {}

UdsServer::~UdsServer() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  factory_ = nullptr;
  listeners_.clear();
  // Connections outlive the server only through their pending handlers;
  // closed here, they end instead of serving nobody.
  for (auto& [id, connection] : connections_) {
    boost::system::error_code ignored;
    connection->socket().cancel(ignored);
    connection->socket().close(ignored);
  }
  connections_.clear();
}

std::shared_ptr<TcpEndPoint> UdsServer::SharedEndPoint() { return weak_from_this().lock(); }

std::string UdsServer::ToString() { return "UdsServer(" + path_.path() + "):"; }

uint64_t UdsServer::NextConnectionId() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return next_id_++;
}

size_t UdsServer::connection_count() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return connections_.size();
}

void UdsServer::Start() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!acceptor_.is_open()) {
    std::string path = path_.path();
    size_t slash = path.rfind('/');
    // Only the owner and its group reach the socket: the folder is 0750.
    if (slash != std::string::npos && slash > 0) MakeFolder(path.substr(0, slash), kFolderMode);
    ::unlink(path.c_str());
    boost::system::error_code error;
    acceptor_.open(path_.protocol(), error);
    if (error) throw boost::system::system_error(error, "open");
    acceptor_.bind(path_, error);
    if (error) {
      acceptor_.close();
      throw boost::system::system_error(error, "bind");
    }
    ::chmod(path.c_str(), kSocketMode);
    acceptor_.listen(128, error);
    if (error) {
      acceptor_.close();
      throw boost::system::system_error(error, "listen");
    }
  }
  StartAccept();
}

void UdsServer::StartAccept() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  std::shared_ptr<UdsConnection> connection = factory_(io_, this, lock_);
  TcpServer::Log(kDebug, "%s started to accept connections", ToString().c_str());
  acceptor_.async_accept(connection->socket(),
                         [self = shared_from_this(), connection](const boost::system::error_code& error) {
                           self->HandleAccept(connection, error);
                         });
}

void UdsServer::HandleAccept(const std::shared_ptr<UdsConnection>& connection,
                             const boost::system::error_code& error) {
  TcpServer::Log(kDebug, "%s connection request received", ToString().c_str());
  if (error) {
    TcpServer::Log(kWarn, "%s accept error %s, abort", ToString().c_str(), error.message().c_str());
    return;
  }
  connection->Start();
  StartAccept();
}

void UdsServer::DoUdsConnectionNotify(const std::shared_ptr<UdsConnection>& connection, bool up) {
  if (!connection) return;
  uint64_t id = connection->id();
  TcpServer::Log(kDebug, "%s%s conn %d status %d", ToString().c_str(), "DoUdsConnectionNotify", static_cast<int>(id),
                 up ? 1 : 0);
  std::list<std::shared_ptr<UdsConnectionListener>> listeners;
  {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    if (up) {
      if (!acceptor_.is_open()) {
        TcpServer::Log(kError, "%s acceptor closed on new conn", ToString().c_str());
        connection->Stop();
      }
      connections_[id] = connection;
    } else {
      connection->Stop();
      if (connections_.erase(id) == 0) return;
    }
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener->OnConnectionNotify(id, up);
}

void UdsServer::DoDataNotify(uint64_t id, const char* data, size_t length) {
  std::list<std::shared_ptr<UdsConnectionListener>> listeners;
  {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener->OnDataReceived(id, data, length);
}

void UdsServer::AddListener(const std::shared_ptr<UdsConnectionListener>& listener) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  listeners_.push_back(listener);
}

void UdsServer::SendTo(uint64_t id, const char* data, size_t length) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second->Send(std::string(data, length));
}

void UdsServer::SyncWriteTo(uint64_t id, const char* data, size_t length) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second->SyncWrite(std::string(data, length));
}

void UdsServer::StopConnection(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    TcpServer::Log(kWarn, "%s%s, cannot find %d", ToString().c_str(), "Stop", static_cast<int>(id));
    return;
  }
  it->second->Stop();
}

void UdsServer::StopAll(bool close_acceptor) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (close_acceptor) {
    boost::system::error_code error;
    acceptor_.close(error);
    if (error) throw boost::system::system_error(error, "close");
  }
  for (auto& [id, connection] : connections_) connection->Stop();
}

}  // namespace Common
