/*
 * Keeps the firewall's containers, sections with their rules, and the map from ports to
 * containers, and answers per-VIF queries from them. build validates the messages and then remakes
 * everything under the exclusive cacheLock. A query first finds the VIF's port through the filter
 * repository, then takes cacheLock shared, completes the port with its containers and feature
 * flags, and collects from the sections. Report callbacks run while that shared lock is held, so
 * they must not call build, which would wait for their own lock.
 */
#include "agents/config/dfw/dfw_cache.h"

#include <mutex>
#include <new>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

// The section list gets a plain pointer to the container table, so the table has to exist before
// the list and outlive it. The owner is only borrowed and may be null: reports are then dropped
// and every VIF lookup fails.
DfwCache::DfwCache(DfwMain* owner)
    : containerTable(std::make_unique<DfwContainerTable>()),
      sections(std::make_unique<DfwSectionList>(containerTable.get(), MakeDfwRuleRecord)),
      lspContainers(std::make_unique<LspContainerMap>()),
      dfwMain(owner) {}

// The rule records borrow from the container table, so they go first.
DfwCache::~DfwCache() {
  sections.reset();
  containerTable.reset();
  lspContainers.reset();
}

void DfwCache::report(uint32_t errorId, const std::string& text, const Entities& entities) {
  if (dfwMain) dfwMain->updateRuntimeStatus(errorId, text, entities);
}

bool DfwCache::build(const DfwMsgCache& messages) {
  return build(messages.sections, messages.containers, messages.rules, messages.lspGroupRelations,
               messages.categoryBuckets);
}

bool DfwCache::build(const MessageTable& sectionMsgs, const MessageTable& containerMsgs,
                     const MessageTable& ruleMsgs, const RelationTable& relations,
                     const std::vector<CategoryBucket>& buckets) {
  DFW_LOG(LEVEL_DEBUG, "dfw: build dfw object cache (%1, %2, %3, %4)", sectionMsgs.size(), containerMsgs.size(),
          ruleMsgs.size(), relations.size());
  // Checked before the lock and before anything is cleared, so rejected messages leave the current
  // cache as it was and do not hold up readers.
  if (!validateMsgCache(sectionMsgs, containerMsgs, ruleMsgs)) {
    DFW_LOG(LEVEL_INFO, "dfw: validate DfwMsgCache failed");
    return false;
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: validate DfwMsgCache succeed");

  // Held until the whole fill is over, so a query sees no half-filed configuration while it runs.
  std::unique_lock<boost::shared_mutex> lock(cacheLock);
  try {
    fill(sectionMsgs, containerMsgs, ruleMsgs, relations, buckets);
  } catch (const std::bad_alloc&) {
    DfwOutOfMemory(dfwMain);
  } catch (const CInvalidRuleException& e) {
    // The exception carries the two words of an id, which lets the runtime status name the entity
    // at fault. The catch-all below has none to give and reports an empty list.
    report(kInvalidRuleError, "", {{e.left, e.right}});
    DFW_LOG(LEVEL_ERROR, "dfw: build DfwCache failed: %1", e.message).tag("errorCode:LCP01158");
    return false;
  } catch (...) {
    report(kInternalError, "", {});
    DFW_LOG(LEVEL_ERROR, "dfw: build DfwCache failed: unknown issue.").tag("errorCode:LCP01158");
    return false;
  }
  return true;
}

// Needs cacheLock held exclusively, which build sees to. The filing order matters: containers come
// before the rules whose records borrow from them, and sections before rules because fileRules
// looks up each rule's section. A throw on the way leaves the containers and sections partly
// filed, while the port map still holds its previous content.
void DfwCache::fill(const MessageTable& sectionMsgs, const MessageTable& containerMsgs,
                    const MessageTable& ruleMsgs, const RelationTable& relations,
                    const std::vector<CategoryBucket>& buckets) {
  containerTable->clear();
  sections->clear();
  for (const auto& [key, message] : containerMsgs) {
    containerTable->addContainer(*message);
    DFW_LOG(LEVEL_TRACE, "dfw: build container: %1", key);
  }
  fileSections(sectionMsgs, buckets);
  fileRules(ruleMsgs);

  // The port map changes only once everything else was made.
  LspContainerMap ports;
  ports.build(relations);
  lspContainers->swap(ports);
  DFW_LOG(LEVEL_INFO, "dfw: build dfw object cache succeed");
}

void DfwCache::fileSections(const MessageTable& sectionMsgs, const std::vector<CategoryBucket>& buckets) {
  for (const auto& [key, message] : sectionMsgs) {
    const CategoryBucket* bucket = DfwMsgCache::findCategoryBucket(buckets, *message);
    if (bucket) {
      sections->addSection(*message, bucket->bucket);
      DFW_LOG(LEVEL_TRACE, "dfw: build custom section: %1 to bucket %2", key, bucket->bucket);
    } else {
      // A section that no category bucket claims is still filed, under the empty bucket name.
      sections->addSection(*message, "");
      DFW_LOG(LEVEL_TRACE, "dfw: build default section: %1 to bucket 0", key);
    }
  }
}

void DfwCache::fileRules(const MessageTable& ruleMsgs) {
  for (const auto& [key, message] : ruleMsgs) {
    const auto& rule = message->rule();
    DfwSection* section = sections->findSectionOfRule(*message);
    if (!section) {
      DFW_LOG(LEVEL_WARN, "dfw: cannot find section of rule: %1", rule.id());
      // A rule without a filed section is left out with a warning; the build goes on and can still
      // succeed.
      continue;
    }
    sections->addRule(section->getId(), *message);
    DFW_LOG(LEVEL_TRACE, "dfw: build rule: %1, id %2, sect: %3", key, rule.id(), section->idText());
  }
}

// Widens the set of changed container ids by the composites they affect: if a changed and
// composite g is affected by it, {a} becomes {a, g}. The composites are gathered in a set of their
// own, so the input is not extended while it is being read.
bool DfwCache::updateChangedContainers(std::set<std::string>& changed) {
  try {
    std::set<std::string> composites;
    containerTable->composites.getAffectedComposites(changed, composites);
    changed.insert(composites.begin(), composites.end());
  } catch (const std::bad_alloc&) {
    DfwOutOfMemory(dfwMain);
  } catch (...) {
    report(kInternalError, "", {});
    return false;
  }
  DFW_LOG(LEVEL_TRACE, "dfw: Updated changed container: %1", changed.size());
  return true;
}

// Fills in only the port's LSP id, from the DFW filter registered under this VIF id. False when
// there is no owner or no such filter. It reads nothing that cacheLock guards, so callers run it
// before locking.
bool DfwCache::portOfVif(const std::string& vifId, DfwPortQuery& port) const {
  if (!dfwMain) return false;
  const FilterMap filters = dfwMain->GetFilterRepo()->GetFilters(DfwMain::KIND_DFW);
  const auto filter = filters.find(vifId);
  if (filter == filters.end()) return false;
  port.lspId = filter->second.info.lspId;
  return true;
}

// Needs lspId already set by portOfVif, and cacheLock held at least shared, because build swaps
// the map read here.
void DfwCache::completePort(DfwPortQuery& port) const {
  lspContainers->getContainerIds(port.lspId, port.containerIds);
  port.featureFlags = featureFlags.load();
}

bool DfwCache::getRules(const std::string& vifId, const DfwSectionList::SectionReport& report) {
  DfwPortQuery port;
  if (!portOfVif(vifId, port)) return false;
  boost::shared_lock<boost::shared_mutex> lock(cacheLock);
  completePort(port);
  // Sections are handed to the report as they are collected, under the lock, so a slow report
  // delays the next build.
  return sections->collectRulesPerSection(RULE_COMPONENT_DFW, port, report);
}

namespace {

// Each entry's members, in the set's order, to the report.
template <class Map, class Report>
bool ReportEach(const Map& map, const Report& report) {
  for (const auto& [name, members] : map) {
    // The first refusal ends the walk. An empty map counts as success without a single call.
    if (!report({members.begin(), members.end()}, name)) return false;
  }
  return true;
}

}  // namespace

// Collects the rules that apply to the VIF's port and lends the result to `use`. The collection is
// a local and the lock ends with the call, so `use` must not keep references to it. False can mean
// an unknown VIF, a failed collection or a refusal by `use`; getAddrSets and getProfiles log only
// the last.
bool DfwCache::withVifCollection(const std::string& vifId, const std::function<bool(const DfwCollection&)>& use) {
  DfwPortQuery port;
  if (!portOfVif(vifId, port)) return false;
  boost::shared_lock<boost::shared_mutex> lock(cacheLock);
  completePort(port);
  DfwCollection out;
  if (!sections->collectRules(RULE_COMPONENT_DFW, port, out)) return false;
  return use(out);
}

bool DfwCache::getAddrSets(const std::string& vifId, const AddrSetReport& report) {
  return withVifCollection(vifId, [&](const DfwCollection& out) {
    if (ReportEach(out.addrSets, report)) return true;
    DFW_LOG(LEVEL_ERROR, "dfw: failed to get addr sets").tag("errorCode:LCP01157");
    return false;
  });
}

bool DfwCache::getProfiles(const std::string& vifId, const ProfileReport& report) {
  return withVifCollection(vifId, [&](const DfwCollection& out) {
    if (ReportEach(out.attrContainers, report)) return true;
    DFW_LOG(LEVEL_ERROR, "dfw: failed to get profiles").tag("errorCode:LCP01101");
    return false;
  });
}

namespace {

// The two words of a UUID text; false for a text of another form.
bool UuidOfText(const std::string& text, uint64_t& left, uint64_t& right) {
  constexpr size_t kUuidTextLength = 36;
  if (text.size() != kUuidTextLength) return false;
  uint64_t words[2] = {0, 0};
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) return false;
    // Digits 0 to 15 go to the left word and 16 to 31 to the right. The length check and the four
    // hyphens leave exactly 32 digits, so the index stays within the two words.
    uint64_t& word = words[digits++ / 16];
    word = word << 4 | static_cast<uint64_t>(value);
  }
  left = words[0];
  right = words[1];
  return true;
}

bool ReportContainer(const DfwContainer& container, const std::string& id, const DfwCache::AddrSetReport& report) {
  std::vector<DfwContainer::Address*> addresses;
  container.getAddresses(addresses);
  return report(addresses, id);
}

}  // namespace

// With isAll, every container in the table is reported and vifId serves only the log line.
// Otherwise just the containers of the VIF's port are, and an unknown VIF gives false. Having
// nothing to report is a success.
bool DfwCache::getContainers(const std::string& vifId, const AddrSetReport& report, bool isAll) {
  DFW_LOG(LEVEL_DEBUG, "dfw: getting containers for: %1, isAll: %2", vifId, isAll);
  try {
    DfwPortQuery port;
    if (!isAll && !portOfVif(vifId, port)) return false;
    bool reported = true;
    {
      boost::shared_lock<boost::shared_mutex> lock(cacheLock);
      if (isAll) {
        // Ordered by id first, so the reports come in a fixed order whatever order the table
        // iterates in. Only pointers are copied, which stay valid because the lock is held
        // throughout.
        std::map<ContainerId, const DfwContainer*> all;
        for (const auto& [id, container] : containerTable->containers) all.emplace(id, container.get());
        for (const auto& [id, container] : all) {
          reported = ReportContainer(*container, ContainerIdText(id), report);
          if (!reported) break;
        }
      } else {
        std::set<std::string> ids;
        lspContainers->getContainerIds(port.lspId, ids);
        for (const std::string& id : ids) {
          uint64_t left = 0, right = 0;
          DfwContainer* container = nullptr;
          if (!UuidOfText(id, left, right) || !containerTable->findContainer(left, right, container)) {
            DFW_LOG(LEVEL_DEBUG, "dfw: Failed to find container with id: %1", id);
            // An id that is not a UUID text or has no container in the table is skipped and does
            // not make the call fail.
            continue;
          }
          reported = ReportContainer(*container, id, report);
          if (!reported) break;
        }
      }
    }
    // Logged after the lock's scope has closed, so builds are not held up by it.
    if (!reported) {
      DFW_LOG(LEVEL_ERROR, "dfw: failed to get containers").tag("errorCode:LCP01101");
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    // Exceptions thrown by the report callback end up here too. Unwinding has released the lock by
    // then, and the caller just gets false.
    DFW_LOG(LEVEL_WARN, "dfw: Out of memory for get containers");
  } catch (...) {
    DFW_LOG(LEVEL_WARN, "dfw: Unknown issue for get containers");
  }
  return false;
}

}  // namespace CfgAgent
