#include "rpc/stub/stub_factory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void StubFactory::RequestChannel(const std::string& endpoint, const std::string& service, uint64_t window,
                                 const channel_handler& handler) {
  // The creator holds its lock while it asks, so the answer always comes
  // through the dispatcher, whatever the transport and the channel do.
  Dispatcher& dispatcher = dispatcher_;
  channel_handler posted = [&dispatcher, handler](const boost::system::error_code& error,
                                                  const boost::shared_ptr<Channel>& channel) {
    dispatcher.Post([handler, error, channel] { handler(error, channel); });
  };
  ChannelFactory& channels = channel_factory_;
  transport_(net::Endpoint(endpoint), [&channels, endpoint, service, window, posted](
                                          const boost::system::error_code& error,
                                          const boost::shared_ptr<Connection>& connection) {
    if (error || !connection) {
      posted(error ? error : boost::system::error_code(ENOTCONN, boost::system::generic_category()), nullptr);
      return;
    }
    if (!flowcontrol::IsConnectionAcceptStreamWithWindow(*connection, window)) {
      posted(boost::system::error_code(EOPNOTSUPP, boost::system::generic_category()), nullptr);
      return;
    }
    boost::shared_ptr<Channel> channel =
        channels.NewClientChannel(endpoint, service, connection, window, ChannelPriority::NORMAL);
    if (!channel) {
      posted(boost::system::error_code(ENOTCONN, boost::system::generic_category()), nullptr);
      return;
    }
    channel->Open(posted);
  });
}

namespace stub_detail {

void LogCreator(int32_t level, const std::string& tag, const char* format, ...) {
  if (!RpcLogEnabled(level)) return;
  // Every line starts with the creator's tag, the format's first %s.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::string with_tag;
  const char* first = strstr(format, "%s");
  if (first != nullptr) {
    with_tag.assign(format, first - format);
    for (char c : tag) {
      with_tag += c;
      if (c == '%') with_tag += '%';
    }
    with_tag += first + 2;
  } else {
    with_tag = format;
  }
  vsnprintf(text, sizeof(text), with_tag.c_str(), args);
  va_end(args);
  ::ozn::Logger(static_cast<LibraryLogLevel>(level)).s2comp(kLogComponent).put("%s", text);
}

void AbortInDestructor(const char* where, const std::exception* e) {
  if (e != nullptr) {
    OZN_RPC_LOG(OZN_FATAL).tag("errorCode:RPC9999").put("Exception in %s: %s", where, e->what());
  } else {
    OZN_RPC_LOG(OZN_FATAL).tag("errorCode:RPC9999").put("Exception in %s", where);
  }
  std::abort();
}

std::string CreatorTag(const std::string& service, const std::string& endpoint, const std::string& client) {
  return "RpcStubCreator[" + service + ", " + endpoint + ", " + client + "]";
}

}  // namespace stub_detail
}  // namespace ozn::rpc
