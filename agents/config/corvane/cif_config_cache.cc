#include "agents/config/corvane/cif_config_cache.h"

#include <algorithm>

namespace ozn::Corvane {

using CfgAgent::CifConfigUpdate;
using CfgAgent::CifConfigUpdateList;

bool CacheCIFConfigTable::AddObserver(CacheCIFConfigTableObserver* observer, uint32_t types) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!observer) return false;
  for (const Observer& o : observers_) {
    if (o.observer == observer) return false;
  }
  observers_.push_back({observer, types});
  return true;
}

bool CacheCIFConfigTable::RemoveObserver(CacheCIFConfigTableObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = std::find_if(observers_.begin(), observers_.end(),
                         [observer](const Observer& o) { return o.observer == observer; });
  if (it == observers_.end()) return false;
  observers_.erase(it);
  return true;
}

void CacheCIFConfigTable::Update(const CifConfigUpdateList& records, bool fullSync) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fullSync) ++generation_;
  for (const CifConfigUpdate& record : records) Apply(record);
  if (fullSync) DropStale();
  Notify(records);
}

void CacheCIFConfigTable::Apply(const CifConfigUpdate& record) {
  Entry& entry = entries_[record.id];
  entry.record.id = record.id;
  entry.generation = generation_;
  for (const auto& [type, attribute] : record.attributes) {
    if (attribute.update != 0) {
      entry.record.attributes[type] = attribute;
    } else {
      entry.record.attributes.erase(type);
    }
  }
  if (entry.record.attributes.empty()) entries_.erase(record.id);
}

void CacheCIFConfigTable::DropStale() {
  std::erase_if(entries_, [this](const auto& item) { return item.second.generation != generation_; });
}

void CacheCIFConfigTable::Notify(const CifConfigUpdateList& records) {
  // A copy: an observer may add or remove observers while it is told.
  const std::vector<Observer> observers = observers_;
  for (const Observer& o : observers) {
    CifConfigUpdateList wanted;
    for (const CifConfigUpdate& record : records) {
      CifConfigUpdate cut;
      cut.id = record.id;
      for (const auto& [type, attribute] : record.attributes) {
        if ((o.types & type) != 0) cut.attributes.emplace(type, attribute);
      }
      if (!cut.attributes.empty()) wanted.push_back(std::move(cut));
    }
    if (!wanted.empty()) o.observer->OnCacheUpdate(wanted);
  }
}

std::map<std::string, CifConfigUpdate> CacheCIFConfigTable::Snapshot() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::map<std::string, CifConfigUpdate> out;
  for (const auto& [id, entry] : entries_) out.emplace(id, entry.record);
  return out;
}

bool CacheCIFConfigTable::Find(const std::string& id, CifConfigUpdate& out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  out = it->second.record;
  return true;
}

}  // namespace ozn::Corvane
