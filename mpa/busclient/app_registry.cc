/*
 * Keeps shared entries in one container with two unique hashed indexes, so an insert or an erase
 * through either index takes effect in both. Lookups go through the GetIter overloads, and each
 * result is compared with the end of its own index. The keys are read from the entries themselves,
 * so a rename has to go through Modify to be rehashed.
 */
#include "mpa/busclient/app_registry.h"

namespace OznMpa {

int MultiIndexRegistry::Add(const std::shared_ptr<RegistryEntry>& entry) {
  // A clash on either key refuses the whole insert, leaving both indexes unchanged.
  return entries_.insert(entry).second ? 0 : -1;
}

std::shared_ptr<RegistryEntry> MultiIndexRegistry::Find(int descriptor) {
  auto it = GetIter(descriptor);
  return it != GetIdxBySocket().end() ? *it : nullptr;
}

std::shared_ptr<RegistryEntry> MultiIndexRegistry::Find(std::string name) {
  auto it = GetIter(std::move(name));
  return it != GetIdxByName().end() ? *it : nullptr;
}

MultiIndexRegistry::SocketIndex::iterator MultiIndexRegistry::GetIter(int descriptor) {
  return GetIdxBySocket().find(descriptor);
}

MultiIndexRegistry::NameIndex::iterator MultiIndexRegistry::GetIter(std::string name) {
  return GetIdxByName().find(name);
}

size_t MultiIndexRegistry::Remove(std::string name) { return GetIdxByName().erase(name); }

size_t MultiIndexRegistry::Remove(int descriptor) { return GetIdxBySocket().erase(descriptor); }

int MultiIndexRegistry::Modify(const std::string& current, const std::string& next) {
  NameIndex& byName = GetIdxByName();
  auto it = byName.find(current);
  if (it == byName.end()) return APP_REGISTRY_NO_SUCH_NAME;
  // The rollback renames the entry back and keeps it indexed under the old
  // name.
  return byName.modify(it, ChangeAppName(next), ChangeAppName(current)) ? 0 : APP_REGISTRY_NAME_TAKEN;
}

}  // namespace OznMpa
