/*
 * Publishes health reports over the message bus through an MpaClient registered for one
 * application type, behind three C entry points. createOZNShaClient builds the handler and then
 * stays inside the provider's run, so reports and the final destroyOZNShaClient come while that
 * call is still blocked. They meet in theHandler and theProvider, each under its own lock;
 * stopping withdraws the handler first and ends the provider's run last.
 */
#include "mpa/channel/health/health_client.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "common/framework/work_group.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/channel/mpa_client_sha.h"

extern "C" {
// Gates only the start and stop messages below; with 4 both are logged. The configured level goes
// to Logger::logLevel and leaves this one unchanged.
int32_t gLogLevel = 4;
}

#define SHA_LOG(level) OZN_LOG(::ozn::level).subcomp("ozn-sha")

namespace ozn::sha {

namespace {

constexpr const char* kAppType = "ShaVerticalCheck";
constexpr int32_t kClientType = 1;
constexpr uint16_t kAgentPort = 9002;
// In microseconds, 30 s and 5 s: Register takes them as reconnectWaitTime and connectMpaInterval.
constexpr uint64_t kAckWaitUs = 30000000;
constexpr uint64_t kConnectRetryUs = 5000000;

std::mutex providerLock;
std::unique_ptr<AsioOznProvider> theProvider;
std::mutex handlerLock;
std::shared_ptr<CommunicationHandler> theHandler;

// Makes the provider on first use and keeps it: stopProvider stops it without dropping it, so the
// reference each handler holds stays valid.
AsioOznProvider& Provider() {
  std::lock_guard<std::mutex> lock(providerLock);
  if (!theProvider) {
    // The host process's signals stay the host's: the provider ends with
    // destroyOZNShaClient instead.
    AsioOznProvider::Options options;
    options.stop_on_signals = false;
    theProvider = std::make_unique<AsioOznProvider>(options);
  }
  return *theProvider;
}

// Returns a shared reference, so a report under way keeps its handler alive even if stopClient
// withdraws it meanwhile.
std::shared_ptr<CommunicationHandler> Handler() {
  std::lock_guard<std::mutex> lock(handlerLock);
  return theHandler;
}

}  // namespace

std::shared_ptr<CommunicationHandler> CommunicationHandler::s_inst;

// Made on the creating thread, looked up from the agent's other threads.
std::mutex CommunicationHandler::s_instLock;

std::shared_ptr<CommunicationHandler> CommunicationHandler::Init(AsioOznProvider& provider) {
  auto made = std::make_shared<CommunicationHandler>(provider);
  std::lock_guard<std::mutex> lock(s_instLock);
  s_inst = made;
  return made;
}

std::shared_ptr<CommunicationHandler> CommunicationHandler::GetInstance() {
  std::lock_guard<std::mutex> lock(s_instLock);
  return s_inst;
}

std::shared_ptr<MpaClient> CommunicationHandler::client() {
  std::lock_guard<std::mutex> lock(lock_);
  return client_;
}

void CommunicationHandler::Start() {
  // The callback captures a bare this, so the handler must outlive the registration that Stop
  // ends; startClient's own reference holds it while Run blocks.
  MpaClient::Register(
      provider_, [this](rmqClientMessage* message) { HandlePacketOutMsg(message); }, kAppType, kAppType, kClientType,
      kAgentPort, kAckWaitUs, kConnectRetryUs);
  auto client = MpaClient::GetInstance(kAppType);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Stored before Open, and with the lock released again, so that SendMsg on another thread can
    // already find the client and is not held up while it opens.
    client_ = client;
  }
  if (client) client->Open();
  if (auto tnproxy = TnProxyClientCommon::getInstance()) tnproxy->Start();
  provider_.Run(1);
}

void CommunicationHandler::Stop() {
  std::shared_ptr<MpaClient> client;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Taking the client out first makes later SendMsg calls return -1; Close then runs without the
    // lock.
    client.swap(client_);
  }
  if (client) client->Close();
  client.reset();
  MpaClient::UnRegister(kAppType);
}

int32_t CommunicationHandler::SendMsg(const char*, const char* typeId, const uint8_t* payload, int size) {
  auto client = this->client();
  if (!client) return -1;
  OznMpa::bson headers;
  OznMpa::bson_init(&headers);
  const std::string type = typeId ? typeId : "";
  // The payload's type name travels in this header; a null typeId is sent as an empty name.
  OznMpa::bson_append_string_n(&headers, "__TypeId__", type.c_str(), static_cast<int>(type.size()));
  OznMpa::bson_finish(&headers);
  rmqClientMessage message{};
  message.msgType = kRmqClientPublish;
  message.appType = const_cast<char*>(kAppType);
  message.appId = const_cast<char*>(kAppType);
  message.cookieId = client->cookie();
  message.amqpContentType = const_cast<char*>("application/protobuf");
  message.amqpRoutingKey = const_cast<char*>(kRoutingKey);
  message.payload = const_cast<uint8_t*>(payload);
  message.payloadLen = size;
  // The message only borrows the headers and the payload, so both must live until SendMsg returns;
  // the headers are destroyed right after it.
  message.amqpHeaders = &headers;
  MPACLIENT_LOG(OZN_DEBUG).put("Sending message with cookie id (%d)", message.cookieId);
  const int32_t result = client->SendMsg(&message);
  OznMpa::bson_destroy(&headers);
  return result;
}

void CommunicationHandler::HandlePacketOutMsg(rmqClientMessage* message) {
  switch (message->msgType) {
    case kRmqRegistrationAck:
      MPACLIENT_LOG(OZN_INFO).put("Received CLIENT_REGISTRATION_ACK message.");
      break;
    case kRmqClientPayload:
      MPACLIENT_LOG(OZN_INFO).put("Received RMQ_CLIENT_PAYLOAD message.");
      break;
    case kRmqClientClose:
      MPACLIENT_LOG(OZN_INFO).put("Received CLIENT_CLOSE message.");
      break;
    case kRmqMpRpcRequest:
      MPACLIENT_LOG(OZN_INFO).put("Received RMQ_MP_RPC_REQUEST message.");
      break;
    default:
      break;
  }
}

std::optional<int32_t> ReadConfig(const std::string& path) {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_xml(path, tree,
                                   boost::property_tree::xml_parser::trim_whitespace |
                                       boost::property_tree::xml_parser::no_comments);
    // A file without "config" is refused like an unreadable one.
    const auto& config = tree.get_child("config");
    // The default also covers a value that is no integer: "7" gives 7, "abc" gives 4.
    return config.get<int32_t>("log.level", 4);
  } catch (const std::exception& e) {
    SHA_LOG(OZN_ERROR).put("Cannot read configuration %s: %s", path.c_str(), e.what());
    return std::nullopt;
  }
}

bool startClient(const Settings& settings) {
  AsioOznProvider& provider = Provider();
  FrameWorkInit(provider.metrics());
  const auto level = ReadConfig(settings.configFile);
  if (!level) return false;
  Logger::logLevel = *level;
  if (gLogLevel > 3) {
    SHA_LOG(OZN_INFO).put("Registering client");
  }
  // Must precede handler->Start, which looks up the node proxy client that this call sets up.
  MpaClient::Start(kAppType, settings.infoEndpoint, settings.forwardingEndpoint);
  auto handler = CommunicationHandler::Init(provider);
  {
    std::lock_guard<std::mutex> lock(handlerLock);
    // Published before handler->Start, which returns only when the provider's run ends; set
    // afterwards, no report would find the handler in time.
    theHandler = handler;
  }
  handler->Start();
  return true;
}

void stopClient() {
  std::shared_ptr<CommunicationHandler> handler;
  {
    std::lock_guard<std::mutex> lock(handlerLock);
    handler.swap(theHandler);
  }
  if (handler) handler->Stop();
  MpaClient::Stop();
  // Lets the Run inside startClient return, by which time the client is closed and unregistered.
  stopProvider();
  if (gLogLevel > 3) {
    SHA_LOG(OZN_INFO).put("SHA Shared Lib Stopped");
  }
}

void stopProvider() {
  std::lock_guard<std::mutex> lock(providerLock);
  if (theProvider) theProvider->Stop(true);
}

}  // namespace ozn::sha

extern "C" {

void createOZNShaClient() {
  try {
    ozn::sha::startClient();
  } catch (const std::exception& e) {
    SHA_LOG(OZN_ERROR).put("The health client failed: %s", e.what());
  }
}

void sendOZNShaMessage(const char* payload, int size, const char* typeId, const char*) {
  // A negative size would make an invalid range for the copy below; a size of zero passes and
  // sends an empty payload.
  if (!payload || size < 0) return;
  auto handler = ozn::sha::Handler();
  if (!handler) return;
  std::vector<uint8_t> copy(payload, payload + size);
  // Standard exceptions are caught and logged in each of the three entry points, so that they do
  // not cross into the C caller.
  try {
    handler->SendMsg(nullptr, typeId, copy.data(), size);
  } catch (const std::exception& e) {
    SHA_LOG(OZN_ERROR).put("Sending a report failed: %s", e.what());
  }
}

void destroyOZNShaClient() {
  try {
    ozn::sha::stopClient();
  } catch (const std::exception& e) {
    SHA_LOG(OZN_ERROR).put("Stopping the health client failed: %s", e.what());
  }
}

}  // extern "C"
