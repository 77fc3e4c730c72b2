// The connected local applications, by name and by socket descriptor. Every
// operation holds one recursive lock for its whole length; an entry found
// stays valid through its shared reference after it is removed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mpa/agent/app_client.h"
#include "mpa/busclient/app_registry.h"

namespace OznMpa {

// One connection: its client, whose name and descriptor are the entry's
// keys, and the route keys the application asked for.
class AppRegistryEntry : public RegistryEntry {
 public:
  AppRegistryEntry(const std::string& name, std::shared_ptr<Socket> socket,
                   std::weak_ptr<AsyncAppMsgForwarder> forwarder)
      : client_(std::move(socket), name, std::move(forwarder)) {}

  const std::string& GetAppName() const override { return client_.GetAppName(); }
  void SetAppName(const std::string& name) override { client_.SetAppName(name); }
  int32_t GetSocketHandle() const override { return client_.GetSocket()->GetDescriptor(); }
  virtual AppClient& GetAppClient() { return client_; }
  // A copy taken under the values lock.
  virtual std::vector<std::string> GetValues();
  virtual void SetValues(std::vector<std::string> values);
  virtual void AddValue(const std::string& value);
  virtual void ClearValues();
  // Every element equal to `value`.
  virtual void RemoveValue(const std::string& value);

 private:
  std::mutex valuesLock_;
  std::vector<std::string> values_;
  AppClient client_;
};

class AppRegistry {
 public:
  AppRegistry() : table_(std::make_shared<MultiIndexRegistry>()) {}
  virtual ~AppRegistry() = default;
  AppRegistry(const AppRegistry&) = delete;
  AppRegistry& operator=(const AppRegistry&) = delete;

  virtual std::shared_ptr<RegistryEntry> FindByName(const std::string& name);
  virtual std::shared_ptr<RegistryEntry> FindBySocket(int descriptor);
  // 0, or -1 when the name or the descriptor is taken.
  virtual int Add(const std::shared_ptr<RegistryEntry>& entry);
  virtual size_t Count();
  virtual size_t RemoveByName(const std::string& name);
  virtual size_t RemoveBySocket(int descriptor);
  virtual void Clear();
  // 0, APP_REGISTRY_NAME_TAKEN (the old name kept) or
  // APP_REGISTRY_NO_SUCH_NAME.
  virtual int Rename(const std::string& current, const std::string& next);
  // "[name:descriptor]" per entry.
  virtual std::string Describe();

  // The application's side of an entry, or empty.
  static std::shared_ptr<AppRegistryEntry> AsApp(const std::shared_ptr<RegistryEntry>& entry) {
    return std::dynamic_pointer_cast<AppRegistryEntry>(entry);
  }

 private:
  std::recursive_mutex lock_;
  std::shared_ptr<MultiIndexRegistry> table_;
};

}  // namespace OznMpa
