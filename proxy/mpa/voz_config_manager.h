// The appliance-information file: the hubs the managers named last, read
// into a hub cluster. A valid file (at least one hub) found at start makes
// a gateway node run in listener mode.
//
//   <appliance-info><appliance-proxies>
//     <appliance-proxy>            one per hub (any element name is taken)
//       <uuid/> <ip/> <fqdn/> <port/> <ssl-enabled/> <certificate/>
//       <entities><entity><type>MP|VUR</type><uuid/><master/></entity></entities>
//     </appliance-proxy>
//   </appliance-proxies></appliance-info>
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "proxy/mpa/voz_cluster.h"

namespace ozn::mpa {

class VozConfigManager {
 public:
  explicit VozConfigManager(std::string config_file);

  // Reads the file unless a valid one was found before.
  bool CheckForConfig();
  bool IsInitialized();
  // Installs the file's hubs; false (cluster unchanged) for an unusable file.
  bool ReadConfigFile();
  // Throws ConfigException or another standard exception for a bad file.
  std::shared_ptr<VozAddressCluster> Deserialize();
  // Writes the cluster's hubs to the file, replacing it whole.
  bool Serialize();
  std::shared_ptr<VozAddressCluster> GetCluster();
  void SetCluster(std::shared_ptr<VozAddressCluster> cluster);

  // The engine's bookkeeping, passed to the cluster in place; each call
  // holds its own reference, so a cluster replaced meanwhile stays alive
  // until the call returns. Without a cluster: NOT_FOUND, false, -1.
  VozMembership ConnectionUp(const std::string& uuid, const net::Endpoint& endpoint);
  VozMembership ConnectionDown(const std::string& uuid, const net::Endpoint& endpoint);
  VozMembership ConnectionFailed(const std::string& uuid, const net::Endpoint& endpoint);
  bool AllConnectionsFailed();
  bool GetConnectedMaster(net::Endpoint& endpoint, std::string& uuid);
  int32_t MasterIndex();
  void ClearBlacklist();
  void ClearFailedConnections();

  // The hubs of a parsed document.
  static std::shared_ptr<VozAddressCluster> DeserializeTree(const boost::property_tree::ptree& tree);
  // The document of a list of hubs, as the reader takes it.
  static boost::property_tree::ptree SerializeTree(const std::vector<VozInfo>& hubs);
  static EntityType ParseEntityType(const std::string& text);
  // A PEM certificate stored on one line, broken into 64-character lines again.
  static std::string FormatCertificate(const std::string& certificate);
  static std::string FormatEndpoint(bool ssl, const std::string& ip, const std::string& fqdn,
                                    const std::string& port);

 private:
  std::mutex mutex_;
  std::shared_ptr<VozAddressCluster> cluster_;
  const std::string config_file_;
  bool initialized_ = false;
};

}  // namespace ozn::mpa
