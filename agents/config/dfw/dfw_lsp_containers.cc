#include "agents/config/dfw/dfw_lsp_containers.h"

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

void LspContainerMap::build(const DfwMsgCache::RelationTable& relations) {
  clear();
  for (const auto& [lsp, relation] : relations) {
    if (!relation) continue;
    for (const auto& container : relation->container()) {
      entries_[lsp].push_back(UuidToText(container.left(), container.right()));
    }
    const auto entry = entries_.find(lsp);
    DFW_LOG(LEVEL_DEBUG, "dfw: lsp %1 is in %2 container", lsp, entry == entries_.end() ? 0 : entry->second.size());
  }
}

void LspContainerMap::getContainerIds(const std::string& lspId, std::set<std::string>& ids) const {
  const auto entry = entries_.find(lspId);
  if (entry == entries_.end()) {
    DFW_LOG(LEVEL_DEBUG, "dfw: no container info for lsp %1", lspId);
    return;
  }
  ids.insert(entry->second.begin(), entry->second.end());
  DFW_LOG(LEVEL_DEBUG, "dfw: get %1 container ids for lsp %2", entry->second.size(), lspId);
}

}  // namespace CfgAgent
