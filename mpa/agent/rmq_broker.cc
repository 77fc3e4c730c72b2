#include "mpa/agent/rmq_broker.h"

#include <cstring>
#include <iterator>
#include <sstream>

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

template <typename T>
std::shared_ptr<T> At(const std::list<std::shared_ptr<T>>& items, uint32_t& cursor) {
  if (cursor >= items.size()) return nullptr;
  return *std::next(items.begin(), cursor++);
}

}  // namespace

uint32_t PortOf(const std::string& text) {
  std::istringstream stream(text);
  uint32_t port = 0;
  stream >> port;
  return stream.fail() ? 0 : port;
}

RmqBroker::RmqBroker(std::string ipAddress, std::string fqdn, const std::string& port,
                     std::string virtualHost, const uint8_t* thumbprint)
    : ipAddress_(std::move(ipAddress)),
      fqdn_(std::move(fqdn)),
      port_(PortOf(port)),
      virtualHost_(std::move(virtualHost)) {
  if (thumbprint != nullptr) std::memcpy(thumbprint_.data(), thumbprint, kThumbprintSize);
}

std::shared_ptr<RmqBroker> RmqBrokerCluster::Next(uint32_t& cursor) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return At(brokers_, cursor);
}

size_t RmqBrokerCluster::Count() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return brokers_.size();
}

std::shared_ptr<RmqBroker> RmqBrokerCluster::GetMaster() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return brokers_.empty() ? nullptr : brokers_.front();
}

void RmqBrokerCluster::AddMaster(std::shared_ptr<RmqBroker> broker) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  brokers_.push_front(std::move(broker));
}

void RmqBrokerCluster::AddMember(std::shared_ptr<RmqBroker> broker) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  brokers_.push_back(std::move(broker));
}

std::shared_ptr<RmqBroker> RmqBrokerCluster::Find(const std::string& address, const std::string& port) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  MPA_LOG(OZN_DEBUG).put("Check if broker %s:%s is part of cluster", address.c_str(), port.c_str());
  const uint32_t number = PortOf(port);
  for (const auto& broker : brokers_) {
    MPA_LOG(OZN_DEBUG).put("Iterating broker list (current broker: %s:%u)", broker->GetIpAddress().c_str(),
                           broker->GetPort());
    if (broker->GetIpAddress() == address && broker->GetPort() == number) {
      MPA_LOG(OZN_DEBUG).put("Found broker with identical configuration");
      return broker;
    }
  }
  return nullptr;
}

std::shared_ptr<RmqBroker> RmqBrokerCluster::FindById(const std::string& id) {
  const size_t colon = id.find(':');
  const std::string address = id.substr(0, colon);
  std::string port;
  if (colon != std::string::npos) port = id.substr(colon + 1, id.find(':', colon + 1) - colon - 1);
  return Find(address, port);
}

std::shared_ptr<BlacklistEntry> BlacklistTable::Next(uint32_t& cursor) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return At(entries_, cursor);
}

size_t BlacklistTable::Count() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return entries_.size();
}

std::shared_ptr<BlacklistEntry> BlacklistTable::Find(const std::string& host, uint32_t port) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  MPA_LOG(OZN_DEBUG).put("Trying to find broker entry %s:%u in blacklist table", host.c_str(), port);
  for (const auto& entry : entries_) {
    if (entry->GetHost() == host && entry->GetPort() == port) {
      MPA_LOG(OZN_DEBUG).put("Broker entry %s:%u found in blacklist table", host.c_str(), port);
      return entry;
    }
  }
  MPA_LOG(OZN_DEBUG).put("Broker entry %s:%u not found in blacklist table", host.c_str(), port);
  return nullptr;
}

void BlacklistTable::Add(std::shared_ptr<BlacklistEntry> entry) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (Find(entry->GetHost(), entry->GetPort())) {
    MPA_LOG(OZN_WARNING).put("Broker entry %s:%u exists in blacklist table\n", entry->GetHost().c_str(),
                             entry->GetPort());
    return;
  }
  MPA_LOG(OZN_DEBUG).put("Added entry %s:%u to blacklist table\n", entry->GetHost().c_str(),
                         entry->GetPort());
  entries_.push_back(std::move(entry));
}

void BlacklistTable::Add(const std::string& host, uint32_t port) {
  Add(std::make_shared<BlacklistEntry>(host, port));
}

void BlacklistTable::Clear() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  entries_.clear();
  MPA_LOG(OZN_DEBUG).put("Cleared all entries from blacklist table");
}

}  // namespace OznMpa
