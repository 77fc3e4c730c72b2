// Connected applications, found by name or by the socket they came on; both
// keys are unique. An entry's name changes only through Modify, so the name
// index stays right. No locking: the user serialises access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

namespace OznMpa {

class RegistryEntry {
 public:
  virtual ~RegistryEntry() = default;
  virtual const std::string& GetAppName() const = 0;
  virtual void SetAppName(const std::string& name) = 0;
  virtual int32_t GetSocketHandle() const = 0;
};

struct AppNameIdx {};
struct SocketIdx {};

// Renames the entry it is applied to.
class ChangeAppName {
 public:
  explicit ChangeAppName(std::string name) : name_(std::move(name)) {}
  void operator()(std::shared_ptr<RegistryEntry>& entry) const { entry->SetAppName(name_); }

 private:
  std::string name_;
};

enum AppRegistryResult : int {
  APP_REGISTRY_NAME_TAKEN = -1100,
  APP_REGISTRY_NO_SUCH_NAME = -1101,
};

class MultiIndexRegistry {
 public:
  using Container = boost::multi_index_container<
      std::shared_ptr<RegistryEntry>,
      boost::multi_index::indexed_by<
          boost::multi_index::hashed_unique<
              boost::multi_index::tag<AppNameIdx>,
              boost::multi_index::const_mem_fun<RegistryEntry, const std::string&,
                                                &RegistryEntry::GetAppName>>,
          boost::multi_index::hashed_unique<
              boost::multi_index::tag<SocketIdx>,
              boost::multi_index::const_mem_fun<RegistryEntry, int32_t,
                                                &RegistryEntry::GetSocketHandle>>>>;
  using NameIndex = Container::index<AppNameIdx>::type;
  using SocketIndex = Container::index<SocketIdx>::type;

  // 0, or -1 when the name or the descriptor is taken.
  int Add(const std::shared_ptr<RegistryEntry>& entry);
  std::shared_ptr<RegistryEntry> Find(int descriptor);
  std::shared_ptr<RegistryEntry> Find(std::string name);
  SocketIndex::iterator GetIter(int descriptor);
  NameIndex::iterator GetIter(std::string name);
  size_t Remove(std::string name);
  size_t Remove(int descriptor);
  // 0, or an AppRegistryResult; a refused rename leaves the old name.
  int Modify(const std::string& current, const std::string& next);
  size_t count() const { return entries_.size(); }
  NameIndex& GetIdxByName() { return entries_.get<AppNameIdx>(); }
  SocketIndex& GetIdxBySocket() { return entries_.get<SocketIdx>(); }

 private:
  Container entries_;
};

}  // namespace OznMpa
