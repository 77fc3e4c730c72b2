#include "mpa/agent/app_registry.h"

#include <algorithm>

namespace OznMpa {

std::vector<std::string> AppRegistryEntry::GetValues() {
  std::lock_guard<std::mutex> hold(valuesLock_);
  return values_;
}

void AppRegistryEntry::SetValues(std::vector<std::string> values) {
  std::lock_guard<std::mutex> hold(valuesLock_);
  values_ = std::move(values);
}

void AppRegistryEntry::AddValue(const std::string& value) {
  std::lock_guard<std::mutex> hold(valuesLock_);
  values_.push_back(value);
}

void AppRegistryEntry::ClearValues() {
  std::lock_guard<std::mutex> hold(valuesLock_);
  values_.clear();
}

void AppRegistryEntry::RemoveValue(const std::string& value) {
  std::lock_guard<std::mutex> hold(valuesLock_);
  values_.erase(std::remove(values_.begin(), values_.end(), value), values_.end());
}

std::shared_ptr<RegistryEntry> AppRegistry::FindByName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return table_->Find(name);
}

std::shared_ptr<RegistryEntry> AppRegistry::FindBySocket(int descriptor) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return table_->Find(descriptor);
}

int AppRegistry::Add(const std::shared_ptr<RegistryEntry>& entry) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return table_->Add(entry);
}

size_t AppRegistry::Count() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return table_->count();
}

size_t AppRegistry::RemoveByName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return table_->Remove(name);
}

size_t AppRegistry::RemoveBySocket(int descriptor) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return table_->Remove(descriptor);
}

void AppRegistry::Clear() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  table_->GetIdxBySocket().clear();
}

int AppRegistry::Rename(const std::string& current, const std::string& next) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return table_->Modify(current, next);
}

std::string AppRegistry::Describe() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::string text;
  for (const auto& entry : table_->GetIdxBySocket()) {
    text += "[" + entry->GetAppName() + ":" + std::to_string(entry->GetSocketHandle()) + "]";
  }
  return text;
}

}  // namespace OznMpa
