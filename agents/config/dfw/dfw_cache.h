// The firewall object cache: what the process loop rebuilds, whole, from the
// message cache after every change of firewall objects (the sections with
// their rule records, the containers, the containers of every logical
// port), the checks the message cache's tables pass first, and the lists of
// what the kernel holds for a filter, which the configuration compares with
// what it creates.
//
// Locks: `cacheLock` is exclusive for a rebuild and shared for the command
// line's getters; the configuration, on the process loop like the rebuild,
// takes none.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/config/dfw/dfw_container.h"
#include "agents/config/dfw/dfw_lsp_containers.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/dfw_section.h"
#include "agents/config/dfw/filter_record.h"
#include "common/core/ref_counted.h"
#include "lumofw/lumofw.h"

namespace LumoFirewall {
class CLumoFWCmdList;
}  // namespace LumoFirewall

namespace CfgAgent {

class DfwMain;

// The name of the pseudo filter that holds the shared address sets.
inline constexpr const char* kSharedAddrSetFilter = "shared-addrset-filter-";

// Runtime-status error ids of a rejected or failed build.
inline constexpr uint32_t kInvalidRuleError = 1000;
inline constexpr uint32_t kNtpNotConfiguredError = 1001;
inline constexpr uint32_t kInternalError = 1102;

class DfwCache : public ozn::RefCounted<DfwCache, ozn::IRefCountable> {
 public:
  using Names = std::set<std::string>;
  using MessageTable = DfwMsgCache::MessageTable;
  using RelationTable = DfwMsgCache::RelationTable;
  // Result of a container's check.
  enum ContainerCheck : int { CONTAINER_GOOD = 0, CONTAINER_BAD = 1, CONTAINER_NTP_NOT_CONFIGURED = 2 };

  // The owner receives the runtime status of a rejected or failed build.
  explicit DfwCache(DfwMain* owner = nullptr);
  ~DfwCache() override;

  // Rebuilds from the message cache's tables, with its mutex held. False
  // when they fail their checks (the previous contents stay) or the build
  // failed part way (what was made until then stays).
  bool build(const DfwMsgCache& messages);
  bool build(const MessageTable& sectionMsgs, const MessageTable& containerMsgs, const MessageTable& ruleMsgs,
             const RelationTable& relations, const std::vector<CategoryBucket>& buckets);
  // Adds the composite containers that include a changed one.
  bool updateChangedContainers(std::set<std::string>& changed);

  // The checks of a rebuild: the first bad object reports its runtime
  // status and rejects the whole rebuild.
  bool validateMsgCache(const MessageTable& sectionMsgs, const MessageTable& containerMsgs,
                        const MessageTable& ruleMsgs);
  bool validateRule(const talvor::ozn::firewall::LcpRuleMsg& rule);
  bool validateSection(const talvor::ozn::firewall::LcpRuleSectionMsg& section);
  int validateContainer(const talvor::ozn::firewall::LcpContainerMsg& container);
  int validateTimeAttributes(const talvor::ozn::firewall::LcpContainerMsg& container);
  static bool validateTimeAttribute(int keyId, const std::string& key, const std::string& value);
  static bool validateDateTime(const std::string& value);
  static bool validateTimeInterval(const std::string& value);
  static bool validateTimeZone(const std::string& value);

  // The firewall rules of the VIF's filter, one report per section with the
  // section's id text. False without a filter or when a report says stop.
  bool getRules(const std::string& vifId, const DfwSectionList::SectionReport& report);
  // The address sets and the attribute containers the VIF's rules name, one
  // report per name in name order. False without a filter, when the rules
  // could not be collected or when a report says stop.
  using AddrSetReport = std::function<bool(const std::vector<LumoFirewall::CLumoFWAddress*>&, const std::string&)>;
  using ProfileReport =
      std::function<bool(const std::vector<LumoFirewall::CLumoFWL7Attribute*>&, const std::string&)>;
  bool getAddrSets(const std::string& vifId, const AddrSetReport& report);
  bool getProfiles(const std::string& vifId, const ProfileReport& report);
  // The addresses of the containers the VIF's logical port is in, one
  // report per container id in id order; with `isAll` every container of
  // the cache and the VIF is not looked at. False without a filter, when a
  // report says stop or the walk failed.
  bool getContainers(const std::string& vifId, const AddrSetReport& report, bool isAll);

  // What the kernel holds: the filter's address sets and containers, or with
  // `shared` those of the shared pseudo filter; the shared ones no anchor
  // refers to; the filter's rule sets. Null handle: the process's
  // connection. False after logging when the kernel could not be asked;
  // names found are added to the set.
  bool getKernelAddrSets(const FilterEntry& filter, Names& names, bool shared, fwlibhandle_* handle = nullptr);
  bool getUnreferencedSharedAddrSets(Names& names, fwlibhandle_* handle = nullptr);
  bool getKernelRuleSets(const FilterEntry& filter, Names& names, fwlibhandle_* handle = nullptr);

  // The rule library's command lists, the caller's to free; every command
  // without a port, the list's evaluation gives it the filter's. A filter's
  // whole configuration ("mainrs", "mainrs_L2", the root and, without the
  // shared sets, its own sets), destroying what the kernel holds and it no
  // longer uses; null for an agent without rules.
  LumoFirewall::CLumoFWCmdList* getVifConfig(const std::string& vifId, const FilterEntry& filter,
                                             bool globalAddrSets, fwlibhandle_* handle = nullptr);
  // Only the filter's sets among `changed`; null when it holds none of them.
  // A changed set the filter holds but no longer uses makes it the whole
  // configuration.
  LumoFirewall::CLumoFWCmdList* getVifAddrSetConfig(const std::string& vifId, const FilterEntry& filter,
                                                    const Names& changed, fwlibhandle_* handle = nullptr);
  // Destroys everything the kernel holds for the filter.
  LumoFirewall::CLumoFWCmdList* getFilterCleanupConfig(const FilterEntry& filter, fwlibhandle_* handle = nullptr);
  // The shared pseudo filter's sets: every set any rule uses, destroying
  // the others; or the destruction of all of them, or with
  // `checkReferences` of those no filter refers to.
  LumoFirewall::CLumoFWCmdList* getGlobalContainerConfig(fwlibhandle_* handle = nullptr);
  LumoFirewall::CLumoFWCmdList* getGlobalContainerCleanupConfig(bool checkReferences, fwlibhandle_* handle = nullptr);

  // Taken by the configuration and the getters; changed only by a build.
  const DfwSectionList& sectionList() const { return *sections; }
  const DfwContainerTable& containers() const { return *containerTable; }
  const LspContainerMap& lspContainerMap() const { return *lspContainers; }
  // The record the sections make of every rule; the rule builder's unless
  // replaced.
  void setRuleFactory(DfwRuleFactory factory) { sections->setRuleFactory(std::move(factory)); }

  // Identity firewall and intrusion detection modes, copied before each pass
  // without the cache's locks while the command line may read them.
  std::atomic<uint32_t> featureFlags{0};
  // Whether the time service is configured, for time-based containers.
  std::function<bool()> ntpReady = [] { return true; };

  boost::shared_mutex cacheLock;

 private:
  using Entities = std::list<std::pair<uint64_t, uint64_t>>;

  // The firewall filter of the VIF and its port; false without one.
  bool portOfVif(const std::string& vifId, DfwPortQuery& port) const;
  // With the lock held: the containers of the port and the mode flags.
  void completePort(DfwPortQuery& port) const;
  // The VIF's firewall rules collected, handed to `use` with the lock still
  // held; false without a port or when the collection fails.
  bool withVifCollection(const std::string& vifId, const std::function<bool(const DfwCollection&)>& use);
  // The filter's rules and sets, and the names the kernel holds for it.
  void collectForFilter(const FilterEntry& filter, uint32_t type, DfwCollection& out, Names& kernelSets,
                        Names* kernelRuleSets, fwlibhandle_* handle);
  void report(uint32_t errorId, const std::string& text, const Entities& entities);
  void fill(const MessageTable& sectionMsgs, const MessageTable& containerMsgs, const MessageTable& ruleMsgs,
            const RelationTable& relations, const std::vector<CategoryBucket>& buckets);
  void fileSections(const MessageTable& sectionMsgs, const std::vector<CategoryBucket>& buckets);
  void fileRules(const MessageTable& ruleMsgs);
  bool validateContainers(const MessageTable& containerMsgs);
  bool validateSections(const MessageTable& sectionMsgs);
  bool validateRules(const MessageTable& sectionMsgs, const MessageTable& ruleMsgs);

  std::unique_ptr<DfwContainerTable> containerTable;
  std::unique_ptr<DfwSectionList> sections;
  std::unique_ptr<LspContainerMap> lspContainers;
  DfwMain* dfwMain;
};

}  // namespace CfgAgent
