#include "rpc/core/stub_factory.h"

#include "rpc/core/provider.h"

#include <cerrno>
#include <cstdlib>

namespace ozn::rpc {

const char* StubCreationStatusToCStr(StubCreationStatus status) {
  switch (status) {
    case StubCreationStatus::CREATED:
      return "CREATED";
    case StubCreationStatus::FAILED:
      return "FAILED";
  }
  return "<StubCreationStatus::INVALID>";
}

StubFactory::StubFactory(OznRpcProvider& provider, Dispatcher& dispatcher, TimerFactory& timer_factory)
    : StubFactory(
          [&provider](const net::Endpoint& endpoint, const connection_handler& handler) {
            provider.transport().GetConnection(
                endpoint, [handler](const boost::system::error_code& error,
                                    const boost::shared_ptr<RpcConnection>& connection) { handler(error, connection); });
          },
          provider.channel_factory(), dispatcher, timer_factory) {}

StubFactory::~StubFactory() {
  std::set<boost::shared_ptr<void>> pending;
  {
    std::lock_guard<std::mutex> lock(core_->pending_mutex);
    core_->open = false;
    pending.swap(core_->pending);
  }
}

bool StubFactory::Core::Keep(const boost::shared_ptr<void>& creator) {
  std::lock_guard<std::mutex> lock(pending_mutex);
  if (!open) return false;
  pending.insert(creator);
  return true;
}

void StubFactory::Core::Forget(const boost::shared_ptr<void>& creator) {
  std::lock_guard<std::mutex> lock(pending_mutex);
  pending.erase(creator);
}

void StubFactory::Core::RequestChannel(const std::string& endpoint, const std::string& service, uint64_t window,
                                       const channel_handler& handler) {
  // The creator holds its lock while it asks, so the answer always comes
  // through the dispatcher, whatever the transport and the channel do.
  Dispatcher& dispatcher = this->dispatcher;
  channel_handler posted = [&dispatcher, handler](const boost::system::error_code& error,
                                                  const boost::shared_ptr<Channel>& channel) {
    dispatcher.Post([handler, error, channel] { handler(error, channel); });
  };
  boost::make_shared<ChannelCreator>(channel_factory, net::Endpoint(endpoint), service, window, posted)
      ->Create(transport);
}

void StubFactory::ChannelCreator::Create(const connection_source& transport) {
  boost::shared_ptr<ChannelCreator> self = shared_from_this();
  transport(endpoint_, [self](const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection) {
    self->ConnectHandler(error, connection);
  });
}

void StubFactory::ChannelCreator::ConnectHandler(const boost::system::error_code& error,
                                                 const boost::shared_ptr<Connection>& connection) {
  if (error || !connection) {
    callback_(error ? error : boost::system::error_code(ENOTCONN, boost::system::generic_category()), nullptr);
    return;
  }
  const uint64_t window = flowcontrol::StreamWindowOn(*connection, window_);
  if (!flowcontrol::IsConnectionAcceptStreamWithWindow(*connection, window)) {
    callback_(boost::system::error_code(EOPNOTSUPP, boost::system::generic_category()), nullptr);
    return;
  }
  boost::shared_ptr<Channel> channel =
      factory_.NewClientChannel(endpoint_.to_string(), service_, connection, window, ChannelPriority::NORMAL);
  if (!channel) {
    callback_(boost::system::error_code(ENOTCONN, boost::system::generic_category()), nullptr);
    return;
  }
  channel->Open(callback_);
}

namespace stub_detail {

std::string CreatorTag(const std::string& service, const std::string& endpoint, const std::string& client) {
  return "RpcStubCreator[" + service + ", " + endpoint + ", " + client + "]";
}

}  // namespace stub_detail
}  // namespace ozn::rpc
