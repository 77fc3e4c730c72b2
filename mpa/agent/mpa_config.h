// The agent's configuration: the managers' broker cluster, the broker
// login and the client type, loaded from one JSON file (read whole every
// time) and the cluster written back into it. A load that fails leaves the
// model as it was. The file holds the broker password: it is replaced
// through a temporary file of mode 0600, never rewritten in place.
//   mpa_config.cc           loading, the file, the cluster written back
//   mpa_config_messages.cc  the managers' broker and configuration messages
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_info.h"

namespace talvor::ozn {
class ProductVersionMsg;
namespace messaging {
class BrokerMsg;
class ConfigurationMsg;
}  // namespace messaging
}  // namespace talvor::ozn

namespace OznMpa {

inline constexpr size_t kConfigValueLimit = 128;
inline constexpr const char* kBrokerClusterKey = "RmqBrokerCluster";

class MpaConfig {
 public:
  using Tree = boost::property_tree::ptree;

  // ConfigException when the file is missing, invalid or incomplete.
  explicit MpaConfig(const std::string& configFile);
  virtual ~MpaConfig() = default;
  MpaConfig(const MpaConfig&) = delete;
  MpaConfig& operator=(const MpaConfig&) = delete;

  virtual const std::string& GetConfigFile() const { return configFile_; }
  // Writes the cluster under `key`; ConfigException when the file cannot be
  // read or replaced.
  virtual bool SerializeBrokerCluster(const std::string& key);
  virtual bool ReloadConfig();
  // `cluster` in place and written back; false (the previous cluster back,
  // after the ERROR line) when the file cannot be replaced.
  virtual bool InstallBrokerCluster(std::shared_ptr<RmqBrokerCluster> cluster);
  virtual std::string GetAccountName();
  virtual std::string GetSharedSecret();
  virtual std::shared_ptr<RmqBrokerCluster> GetBrokerCluster();
  virtual void SetBrokerCluster(std::shared_ptr<RmqBrokerCluster> cluster);
  virtual uint32_t GetMpMajorVersion() const { return mpVersionMajor_; }
  virtual uint32_t GetMpMinorVersion() const { return mpVersionMinor_; }
  // One broker of the managers into its texts (a field the message lacks
  // leaves its text as it was) and into `info`.
  virtual bool ParseBrokerMsg(const talvor::ozn::messaging::BrokerMsg& broker,
                              const std::shared_ptr<RmqInfo>& info, std::string& fqdn, std::string& ip,
                              std::string& port, std::string& vhost, std::string& thumbprint);
  // The version check, hash, heartbeat interval and accounts into `info`,
  // the brokers appended to `cluster`.
  virtual bool ProcessConfigurationMsg(const talvor::ozn::messaging::ConfigurationMsg& message,
                                       const std::shared_ptr<RmqInfo>& info,
                                       const std::shared_ptr<RmqBrokerCluster>& cluster);
  // Host order, first octet in the most significant byte.
  virtual std::string Ipv4ToString(uint32_t address);
  virtual std::string GetClientType();
  // A top-level value, without double quotes, into `buffer` of 128 bytes.
  virtual bool GetValue(const std::string& key, char* buffer);
  virtual bool SetValue(const std::string& key, const std::string& value);
  virtual bool HasKey(const Tree& tree, const std::string& key);
  virtual bool ReadConfigIntoPtree(Tree& tree);
  virtual bool PersistPtreeToConfig(const Tree& tree);
  virtual bool ReadConfigStoreIntoPtree(Tree& tree);
  virtual bool PersistPteeToConfigStore(const Tree& tree);
  virtual bool IsValueTooLarge(const std::string& key, const std::string& value);

  void LoadConfig();
  std::shared_ptr<RmqBrokerCluster> DeserializeBrokerCluster(const std::string& key);
  // getaddrinfo's result; `address` gets the first IPv4 answer.
  int ResolveFqdn(const std::string& fqdn, std::string& address);
  bool ThumbprintToBytes(const std::string& text, uint8_t* bytes, uint32_t count);
  bool FileExists(const std::string& path);
  // Managers of major version 2 to 4 are served; `effective` is what the
  // agent speaks to them.
  bool NegotiateVersion(const talvor::ozn::ProductVersionMsg& manager, talvor::ozn::ProductVersionMsg& effective);

 private:
  std::shared_ptr<RmqBroker> ReadBroker(const Tree& entry);
  bool AddAnnouncedBroker(const talvor::ozn::messaging::BrokerMsg& message, const std::shared_ptr<RmqInfo>& info,
                          RmqBrokerCluster& cluster);
  std::string Credential(const char* key, const char* failure);

  uint32_t mpVersionMajor_ = 0;
  uint32_t mpVersionMinor_ = 0;
  std::string accountName_;
  std::string sharedSecret_;
  std::string clientType_;
  std::shared_ptr<RmqBrokerCluster> brokerCluster_;
  std::string configFile_;
  std::string tmpConfigFile_;
  std::recursive_mutex configLock_;
};

// 64 upper-case hexadecimal digits.
std::string ThumbprintToString(const RmqBroker& broker);

}  // namespace OznMpa
