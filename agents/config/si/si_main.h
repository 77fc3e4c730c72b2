// The configuration agent's service-insertion application (component 7,
// "si"). The intake keeps the store's redirection policies, service chains
// and service paths and marks what changed; one processing pass after each
// store batch installs failure-policy and chain entries, programs every live
// path's SPI state and NSH entries, and picks one usable path per policy's
// chain.
//
// Locks: the caches are the agent lock's; a pass and the command-socket
// readers take cacheMutex before it, and cacheMutex comes before loopMutex.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/cli/si_app.h"
#include "agents/config/si/si_types.h"
#include "agents/config/si/si_wire.h"
#include "agents/config/statecache/component.h"
#include "agents/config/statecache/types.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_serviceinsertion.pb.h"

namespace CfgAgent {

class DataplaneHxklink;
class DataplaneLink;
class MsgDispatcher;
class StateCache;
class StateCacheConfigTable;
class VelkdbClient;

namespace siv = talvor::ozn::velkdb;

// The command socket's view and the dispatcher's component in one object.
class SiAppComponent : public SIApp, public Component {};

class SIMain : public ozn::RefCounted<SIMain, SiAppComponent>, public SCConfigTableObserver {
 public:
  // The service-insertion device's command entry: SI_Ioctl of the rule
  // library unless replaced before Start.
  using DeviceIoctl = std::function<int(unsigned request, void* argument)>;
  // The overlay device's command entry (request, GnrIoctlData): 0 or -1
  // with errno. Opens the device for each command unless replaced.
  using OverlayIoctl = std::function<int(unsigned request, void* argument)>;

  static constexpr const char* kLinkName = "ozn_lumo_si_hxklink";
  static constexpr unsigned kLinkBufferSize = 4096;

  SIMain(StateCache* stateCache, MsgDispatcher* dispatcher, VelkdbClient* storeClient);
  ~SIMain() override;

  void Start();
  void Stop();
  void SetDeviceIoctl(DeviceIoctl ioctl) { deviceIoctl_ = std::move(ioctl); }
  void SetOverlayIoctl(OverlayIoctl ioctl) { overlayIoctl_ = std::move(ioctl); }

  // The firewall module's reports on the link (si_link.cc): a service VM's
  // interface failed (2) or became active (3).
  void DataplanePktHandler(const unsigned char* message, int length);
  void OnLinkStatusChange(DataplaneLink* link, int status);

  // Store intake (si_intake.cc).
  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigDesiredStateUpdate(const UpdateList&, bool) override {}
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

  // The loop (si_app.cc).
  void notifyProcessLoop();
  void processRequest();
  // One pass; the caller holds cacheMutex and the agent lock.
  bool processUpdates();

  // The pass's steps.
  bool handlePolicyDelete();
  bool handleChainDelete();
  bool handlePathUpdate();
  bool handleSiMsgUpdates();

  // Command-socket views (si_views.cc); they take cacheMutex, then the agent
  // lock.
  bool GetOrderedServicePaths(std::list<SiServicePath>& paths, uint32_t chainId, uint32_t mode) override;
  bool GetSelectedServicePath(SiServicePath& path, uint32_t chainId) override;

  // What the caches hold, for the tests; the caller holds the agent lock.
  const std::map<std::string, SiPolicyCacheEntry>& policyCache() const { return SiPolicyCache; }
  const std::map<std::string, SiChainCacheEntry>& chainCache() const { return SiChainCache; }
  const std::map<std::string, SiServicePath>& pathCache() const { return SiPathCache; }
  std::mutex& cacheLock() { return cacheMutex; }

 private:
  // Intake.
  bool HandlePolicyRow(const VelkDBUpdateMsg& row);
  bool HandleChainRow(const VelkDBUpdateMsg& row);
  bool HandlePathRow(const VelkDBUpdateMsg& row);
  bool validateSiRedirectionPolicy(const siv::SiRedirectionPolicyMsg& msg) const;
  bool validateSiServiceChain(const siv::SiServiceChainMsg& msg) const;
  bool validateSiServicePath(const siv::SiServicePathMsg& msg) const;
  bool setSiPolicyCache(const std::string& id, const siv::SiRedirectionPolicyMsg& msg);
  bool setSiChainCache(const std::string& id, const siv::SiServiceChainMsg& msg);
  bool setSiPathCache(const std::string& id, const siv::SiServicePathMsg& msg);
  void setSiPolicyDelFlag(const std::string& id);
  void setSiChainDelFlag(const std::string& id);
  void setSiPathDelFlag(const std::string& id);
  void fillServicePathDirections(const siv::SiServicePathMsg& msg, SiServicePath& path) const;
  void FillDirection(const siv::SiUnidirectionalServicePathMsg& msg, const char* name, uint32_t& length,
                     SiServicePathDirection& direction) const;
  bool isLocalVif(const std::string& vif) const;
  void dumpPolicies() const;
  void dumpChains() const;
  void dumpPaths() const;

  // Selection (si_select.cc).
  void dumpServicePaths(const std::vector<SiServicePath>& candidates) const;
  bool sendChainEntry(SiChainEntry& entry, const SiServicePath& path);
  SiChainCacheEntry* ChainByNumber(uint32_t chainId);
  SiServicePath* SelectedPathOf(const SiChainCacheEntry& chain);

  // Deletes and path programming (si_program.cc).
  void sendChainDelEntry(uint32_t chainId);
  bool WithdrawChainEntry(SiPolicyCacheEntry& policy);
  void programServicePath(const SiServicePath& path);
  void unprogramServicePath(const SiServicePath& path);
  void ProgramDirection(const SiServicePathDirection& direction, uint32_t length, const char* name);
  void UnprogramDirection(const SiServicePathDirection& direction, uint32_t length, const char* name);
  void sendFailUnfail(uint32_t spi, bool fail);

  // The overlay's MAC table (si_mac_table.cc).
  bool AddDelMACTableEntry(uint64_t mac, bool add);
  bool FindServicePlane(std::string& switchName, uint32_t& vni) const;
  int sendMacTableIoctl(const char* switchId, uint32_t vni, const uint8_t (&mac)[6], bool add);
  static int OverlayDeviceIoctl(unsigned request, void* argument);

  // Device commands, one entry each (si_commands.cc).
  bool setChainEntries(const SiChainEntry* entry);
  bool deleteChainEntries(const SiChainDelEntry* entry);
  bool setNshEntries(const SiNshEntry* entry);
  bool deleteNshEntries(const SiNshDelEntry* entry);
  bool setFailUnfailSpi(const SiFailUnfailEntry* entry);
  int SendCommand(uint32_t command, const void* entry, uint32_t entrySize);
  int SendDeleteCommand(uint32_t command, const void* entry);

  // The link's handlers reach the object through the gate, which Stop closes.
  struct LinkGate {
    std::mutex mutex;
    SIMain* app = nullptr;
  };
  void CreateLink();
  void CloseLink();

  std::map<std::string, siv::SiRedirectionPolicyMsg> SiRedirectionPolicyMap;
  std::map<std::string, siv::SiServiceChainMsg> SiServiceChainMap;
  std::map<std::string, siv::SiServicePathMsg> SiServicePathMap;
  std::map<std::string, SiPolicyCacheEntry> SiPolicyCache;
  std::map<std::string, SiChainCacheEntry> SiChainCache;
  std::map<std::string, SiServicePath> SiPathCache;
  std::string name;
  boost::intrusive_ptr<MsgDispatcher> msgDispatcher;
  boost::intrusive_ptr<VelkdbClient> velkdbClient;
  boost::intrusive_ptr<StateCacheConfigTable> configTable;
  bool running = false;
  std::mutex loopMutex;
  std::mutex cacheMutex;
  std::condition_variable loopCond;
  bool wakeUp = false;
  bool updatePending = false;
  std::shared_ptr<LinkGate> gate_;
  boost::intrusive_ptr<DataplaneHxklink> link;
  DeviceIoctl deviceIoctl_;
  OverlayIoctl overlayIoctl_;
};

}  // namespace CfgAgent
