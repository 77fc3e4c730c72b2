// The container-interface (corvane) service in its least form: start-up
// creates, initialises and deletes it in its place in the order; it holds
// the channel's settings, the channel's node type and VIF callback, and the
// container configuration cache that the container-interface configuration
// feeds. The channel's RPC server, its IP manager and command socket come
// with the service's own work; until then the cache's observers are whoever
// registers.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "agents/config/corvane/cif_config_cache.h"

namespace ozn {
class AsioOznProvider;

namespace Corvane {

// The channel settings (addresses in host byte order).
struct ChannelConfig {
  uint32_t cip = 0;
  uint32_t vip = 0;
  uint16_t vlan = 0;
  uint32_t serverPort = 0;
  uint16_t txLimit = 0;
};

// (VIF id, link IP in host byte order, true for an allocation).
using VifCallback = std::function<void(const std::string&, uint32_t, bool)>;

class Service {
 public:
  static constexpr int CHANNEL_NONE = 0;
  static constexpr int CHANNEL_HYPERVISOR = 1;

  explicit Service(int setting) : setting_(setting) {}
  // Deleting the service stops it first.
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Stop() { started_ = false; }
  bool started() const { return started_; }
  int setting() const { return setting_; }

  // Reads "config.corvane.channel.CIP", ".VIP" (dotted IPv4 texts),
  // ".vlan", ".serverPort" and "config.corvane.security.bytesRate"; a key
  // that is absent or does not read keeps 0 (logged).
  void LoadSettings(const boost::property_tree::ptree& tree);
  void GetChannelConfig(uint32_t& cip, uint32_t& vip, uint16_t& vlan, uint32_t& serverPort,
                        uint16_t& txLimit) const;

  // 1 starts the hypervisor node's channel, 0 stops it; the same type again
  // changes nothing.
  void SetChannelType(int type);
  int channelType() const { return channelType_; }
  void SetVifCallback(VifCallback callback);
  // The IP manager's report of a link IP allocated or released; runs the
  // callback on the caller's thread (nothing when none is set).
  void NotifyVif(const std::string& vifId, uint32_t lip, bool add) const;

  void UpdateCifConfigTable(const CfgAgent::CifConfigUpdateList& records, bool fullSync) {
    cache_.Update(records, fullSync);
  }
  CacheCIFConfigTable& cache() { return cache_; }

 private:
  friend int Initialize(Service& service, AsioOznProvider& provider);
  int setting_;
  bool started_ = false;
  ChannelConfig config_;
  int channelType_ = CHANNEL_NONE;
  VifCallback vifCallback_;
  CacheCIFConfigTable cache_;
};

// 0 on success.
inline int Initialize(Service& service, AsioOznProvider&) {
  service.started_ = true;
  return 0;
}

}  // namespace Corvane
}  // namespace ozn
