#include "agents/config/corvane/corvane_service.h"

#include <arpa/inet.h>

#include <charconv>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/runtime/logger.h"

namespace ozn::Corvane {

namespace {

const char* NodeTypeName(int type) { return type == Service::CHANNEL_HYPERVISOR ? "HYPERVISOR" : "NONE"; }

uint32_t ReadAddress(const boost::property_tree::ptree& tree, const char* key) {
  const auto text = tree.get_optional<std::string>(key);
  if (!text) return 0;
  in_addr address{};
  if (inet_pton(AF_INET, text->c_str(), &address) != 1) {
    CFGAGENT_LOG(CfgAgent::LEVEL_ERROR, "Corvane: setting %1 is not an IPv4 address: %2", key, *text);
    return 0;
  }
  return ntohl(address.s_addr);
}

// Decimal digits only, within T (a stream would take "-1" as the largest).
template <class T>
T ReadNumber(const boost::property_tree::ptree& tree, const char* key) {
  const auto text = tree.get_optional<std::string>(key);
  if (!text) return 0;
  T value = 0;
  const char* end = text->data() + text->size();
  const auto [at, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || at != end || text->empty()) {
    CFGAGENT_LOG(CfgAgent::LEVEL_ERROR, "Corvane: setting %1 is not a number in range: %2", key, *text);
    return 0;
  }
  return value;
}

}  // namespace

void Service::LoadSettings(const boost::property_tree::ptree& tree) {
  config_.cip = ReadAddress(tree, "config.corvane.channel.CIP");
  config_.vip = ReadAddress(tree, "config.corvane.channel.VIP");
  config_.vlan = ReadNumber<uint16_t>(tree, "config.corvane.channel.vlan");
  config_.serverPort = ReadNumber<uint32_t>(tree, "config.corvane.channel.serverPort");
  config_.txLimit = ReadNumber<uint16_t>(tree, "config.corvane.security.bytesRate");
}

void Service::GetChannelConfig(uint32_t& cip, uint32_t& vip, uint16_t& vlan, uint32_t& serverPort,
                               uint16_t& txLimit) const {
  cip = config_.cip;
  vip = config_.vip;
  vlan = config_.vlan;
  serverPort = config_.serverPort;
  txLimit = config_.txLimit;
}

void Service::SetChannelType(int type) {
  if (type == channelType_) return;
  if (channelType_ != CHANNEL_NONE) {
    CFGAGENT_LOG(CfgAgent::LEVEL_INFO, "Stop old channel implementation for node type %1", NodeTypeName(channelType_));
  }
  channelType_ = type;
  if (type != CHANNEL_NONE) {
    CFGAGENT_LOG(CfgAgent::LEVEL_INFO, "Create new channel implementation for node type %1", NodeTypeName(type));
  }
}

void Service::SetVifCallback(VifCallback callback) { vifCallback_ = std::move(callback); }

void Service::NotifyVif(const std::string& vifId, uint32_t lip, bool add) const {
  if (vifCallback_) vifCallback_(vifId, lip, add);
}

}  // namespace ozn::Corvane
