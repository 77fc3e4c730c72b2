#include <exception>

#include <boost/property_tree/xml_parser.hpp>

#include "common/core/library_log_level.h"
#include "common/metrics/library_log_level.h"
#include "proxy/config_manager.h"
#include "proxy/proxy_log.h"
#include "rpc/core/library_log_level.h"
#include "rpc/net/library_log_level.h"
#include "store/client/library_log_level.h"

namespace ozn::OznProxy {

namespace pt = boost::property_tree;

namespace {

// The value at `key`, or `fallback` when it is absent, empty or does not
// convert.
std::string TextOr(const pt::ptree& tree, const char* key, const char* fallback) {
  const std::string value = tree.get<std::string>(key, fallback);
  return value.empty() ? fallback : value;
}

void ReadLogLevels(const pt::ptree& tree) {
  // Absent section: every default, whatever the environment chose at load.
  const pt::ptree empty;
  const auto found = tree.get_child_optional("config.log");
  const pt::ptree& log = found ? *found : empty;
  StoreLogLevel(metrics::library_log_level, log.get<int>("metrics", OZN_INFO));
  StoreLogLevel(net::library_log_level, log.get<int>("net", OZN_INFO));
  StoreLogLevel(rpc::library_log_level, log.get<int>("rpc", OZN_INFO));
  StoreLogLevel(velkdb::library_log_level, log.get<int>("velkdb", OZN_INFO));
  StoreLogLevel(core::library_log_level, log.get<int>("core", OZN_INFO));
  StoreLogLevel(log_level, log.get<int>("proxy", OZN_INFO));
  Logger::logLevel = log.get<int>("level", OZN_INFO);
}

}  // namespace

ConfigManager::ConfigManager(uint16_t vurPort) : vurPort_(vurPort) {}

bool ConfigManager::LoadProxyConfig(const std::string& path) {
  PRX_LOG(OZN_DEBUG).put("Opening config file - %s", path.c_str());
  PRX_LOG(OZN_INFO).put("Loading proxy config file %s", path.c_str());
  pt::ptree tree;
  try {
    pt::read_xml(path, tree, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
  } catch (const std::exception& e) {
    PRX_LOG(OZN_ERROR).tag("errorCode:PRX0103").put("Caught exception in reading proxy config file %s: %s",
                                                    path.c_str(), e.what());
    return false;
  }
  return ParseProxyConfig(tree);
}

bool ConfigManager::ParseProxyConfig(const pt::ptree& tree) {
  proxyTree_ = tree;
  tree.get_child("config.proxy");
  const pt::ptree& manager = tree.get_child("config.proxy.configManager");
  listeningMode_ = manager.get<bool>("listeningMode", false);
  listeningEndpoint_ = net::Endpoint(TextOr(manager, "listeningEndpoint", kDefaultListeningEndpoint));
  controllerInfoFile_ = manager.get<std::string>("configFile", kDefaultControllerInfoFile);
  hostPrivateKeyFile_ = manager.get<std::string>("hostPrivateKeyFile", "/etc/talvor/ozn/host-privkey.pem");
  hostCertificateFile_ = manager.get<std::string>("hostCertificateFile", "/etc/talvor/ozn/host-cert.pem");
  // Controllers over plain TCP are for test benches only.
  allowPlainControllers_ = manager.get<bool>("allowPlainControllers", false);

  const pt::ptree& connection = manager.get_child("vurConnectionConfig");
  keepAliveTimeout_ = connection.get<int>("keepAliveTimeout", 0);
  connectTimeout_ = connection.get<int>("connectTimeout", 10);
  minConnectBackoff_ = connection.get<int>("minConnectBackoff", 1);
  maxConnectBackoff_ = connection.get<int>("maxConnectBackoff", 30);
  rpcCliListeningEndpoint_ = TextOr(manager, "rpcCliListeningEndpoint", "tcp://127.0.0.1:2080");
  if (keepAliveTimeout_ > 0) {
    PRX_LOG(OZN_INFO).put("keepalive timeout: %d seconds", keepAliveTimeout_);
    vurRpcOptions_.keepalive_timeout = keepAliveTimeout_;
  }

  sslProtocols_ = tree.get_child("config.proxy.ssl").get<std::string>("protocols", "tls1.2");
  const pt::ptree& endpoints = tree.get_child("config.proxy.endpoints");
  velkdbEndpoint_ = TextOr(endpoints, "velkdb", "tcp://127.0.0.1:2480");
  tcpForwardingEndpoint_ = net::Endpoint(endpoints.get<std::string>("tcpForwarding", "tcp://127.0.0.1:2081"));
  mpaForwardingEndpoint_ = net::Endpoint(endpoints.get<std::string>("mpaForwarding", "tcp://127.0.0.1:4096"));
  // The health and forwarding server; a test bench moves it off the fixed port.
  localEndpoint_ = TextOr(endpoints, "local", kDefaultLocalEndpoint);

  ReadLogLevels(tree);
  outputToConsole_ = tree.get<bool>("config.log.outputToConsole", true);
  numDispatchers_ = tree.get_child("config.mock").get<unsigned>("numDispatchers", 10);
  const pt::ptree& profiler = tree.get_child("config.profiler");
  profilerConfig_.profile_prefix = profiler.get<std::string>("prof_prefix", "");
  profilerConfig_.cpu_profile_interval = profiler.get<unsigned>("cpu_prof_interval", 0);
  profilerConfig_.mem_profile_interval = profiler.get<unsigned>("mem_prof_interval", 0);
  profilerConfig_.mem_stats_interval = profiler.get<unsigned>("mem_stats_interval", 0);
  profilerConfig_.mem_release_interval = profiler.get<unsigned>("mem_release_interval", 0);
  return true;
}

void ConfigManager::RegisterProvider(AsioOznProvider* provider) {
  Lock lock(mutex_);
  provider_ = provider;
  PRX_LOG(OZN_INFO).put("Register provider for config manager.");
}

void ConfigManager::SetVelkdbClient(std::shared_ptr<VelkdbClient> client) {
  Lock lock(mutex_);
  velkdbClient_ = std::move(client);
}

void ConfigManager::SetListeningMode(bool listening) {
  Lock lock(mutex_);
  listeningMode_ = listening;
}

bool ConfigManager::listeningMode() {
  Lock lock(mutex_);
  return listeningMode_;
}

std::string ConfigManager::tnUuid() {
  Lock lock(mutex_);
  return tnUuid_;
}

void ConfigManager::SetControllerListCallback(Callback callback) {
  Lock lock(mutex_);
  controllerListCallback_ = std::move(callback);
}

void ConfigManager::SetVurCertificatesCallback(Callback callback) {
  Lock lock(mutex_);
  vurCertificatesCallback_ = std::move(callback);
}

}  // namespace ozn::OznProxy
