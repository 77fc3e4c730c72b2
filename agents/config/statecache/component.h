// What the message dispatcher feeds: the state-cache tables and the
// applications, each registered under one component type. Counted through
// ozn::IRefCountable; a concrete component derives through
// ozn::RefCounted<T, Component>.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "agents/config/statecache/types.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

enum ComponentType : uint32_t {
  CONFIGCACHE = 1,
  L2CACHE = 2,
  L3CACHE = 3,
  DFW = 4,
  CONFIGAPP = 5,
  L2APP = 6,
  SIAPP = 7,
  LB = 8,
  IDS = 9,
};

std::string CompTypeToString(uint32_t type);

class Component : public ozn::IRefCountable {
 public:
  // Applies the rows of one store transaction; the list stays the caller's.
  virtual void UpdateDesiredState(const UpdateList& rows, bool fullSync) = 0;
};

using ComponentPtr = boost::intrusive_ptr<Component>;

// One store transaction: the rows per component, in ascending type, and
// whether it is the full synchronisation after a (re)connection.
using Batch = std::pair<std::map<ComponentType, UpdateList>, bool>;

}  // namespace CfgAgent
