// The managers' brokers as the agent knows them: one broker, the ordered
// cluster with its master first, and the table of brokers that failed and
// are skipped until it is cleared. Cluster and table each hold a recursive
// lock per operation; a walk takes it per step.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "mpa/agent/amqp_tls.h"

namespace OznMpa {

class RmqBroker {
 public:
  // `port` is validated decimal text.
  RmqBroker(std::string ipAddress, std::string fqdn, const std::string& port, std::string virtualHost,
            const uint8_t* thumbprint);
  virtual ~RmqBroker() = default;

  const std::string& GetIpAddress() const { return ipAddress_; }
  const std::string& GetFqdn() const { return fqdn_; }
  uint32_t GetPort() const { return port_; }
  const std::string& GetVirtualHost() const { return virtualHost_; }
  const uint8_t* GetThumbprint() const { return thumbprint_.data(); }

 private:
  std::string ipAddress_;
  std::string fqdn_;
  uint32_t port_ = 0;
  std::string virtualHost_;
  std::array<uint8_t, kThumbprintSize> thumbprint_{};
};

// Decimal text as a port; 0 when it is not a number.
uint32_t PortOf(const std::string& text);

class RmqBrokerCluster {
 public:
  virtual ~RmqBrokerCluster() = default;

  uint32_t FirstIndex() const { return 0; }
  // The broker at `cursor`, which moves on; null at the end.
  std::shared_ptr<RmqBroker> Next(uint32_t& cursor);
  size_t Count();
  std::shared_ptr<RmqBroker> GetMaster();
  void AddMaster(std::shared_ptr<RmqBroker> broker);
  void AddMember(std::shared_ptr<RmqBroker> broker);
  // The first broker whose address text is `address` exactly and whose port
  // is `port`.
  std::shared_ptr<RmqBroker> Find(const std::string& address, const std::string& port);
  // By "<address>:<port>".
  std::shared_ptr<RmqBroker> FindById(const std::string& id);

 private:
  std::recursive_mutex lock_;
  std::list<std::shared_ptr<RmqBroker>> brokers_;
};

class BlacklistEntry {
 public:
  BlacklistEntry(std::string host, uint32_t port) : host_(std::move(host)), port_(port) {}
  virtual ~BlacklistEntry() = default;
  const std::string& GetHost() const { return host_; }
  uint32_t GetPort() const { return port_; }

 private:
  std::string host_;
  uint32_t port_;
};

class BlacklistTable {
 public:
  virtual ~BlacklistTable() = default;

  uint32_t FirstIndex() const { return 0; }
  std::shared_ptr<BlacklistEntry> Next(uint32_t& cursor);
  size_t Count();
  std::shared_ptr<BlacklistEntry> Find(const std::string& host, uint32_t port);
  // At most one entry per host and port.
  void Add(std::shared_ptr<BlacklistEntry> entry);
  void Add(const std::string& host, uint32_t port);
  void Clear();

 private:
  std::recursive_mutex lock_;
  std::list<std::shared_ptr<BlacklistEntry>> entries_;
};

}  // namespace OznMpa
