// Which containers (groups) each logical switch port belongs to, as the
// store's logical-port group relations say: rules applied to a container
// reach a filter through its port's entry here. No lock of its own: the
// object cache's lock covers it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_msg_cache.h"

namespace CfgAgent {

class LspContainerMap {
 public:
  // LSP id to container ids (UUID text, the form rules name them in), in
  // the relation's order, duplicates kept.
  using Entries = std::map<std::string, std::vector<std::string>>;

  LspContainerMap() = default;
  ~LspContainerMap() { clear(); }

  // Replaces the whole map with the relations' containers.
  void build(const DfwMsgCache::RelationTable& relations);
  // Adds the port's container ids to `ids` (which keeps what it held).
  void getContainerIds(const std::string& lspId, std::set<std::string>& ids) const;
  void clear() { entries_.clear(); }
  void swap(LspContainerMap& other) noexcept { entries_.swap(other.entries_); }

  const Entries& entries() const { return entries_; }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

 private:
  Entries entries_;
};

}  // namespace CfgAgent
