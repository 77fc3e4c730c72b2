// The agent's failures travel as these up to the nearest component
// boundary, where they are logged and turned into a result or an engine
// event. All but their type is the MpaException they derive from.
#pragma once

#include <memory>
#include <typeinfo>

#include "mpa/busclient/mpa_exception.h"

namespace OznMpa {

class MpaScopeException : public MpaException {
 public:
  using MpaException::MpaException;
};
class MpaStateException : public MpaException {
 public:
  using MpaException::MpaException;
};
class AppException : public MpaException {
 public:
  using MpaException::MpaException;
};
class AppMessageException : public MpaException {
 public:
  using MpaException::MpaException;
};
// An empty or invalid configuration: the agent's start is retried on it.
class ConfigException : public MpaException {
 public:
  using MpaException::MpaException;
};

// A strong reference for the length of one operation; MpaScopeException
// naming the type when the object is gone.
template <typename T>
std::shared_ptr<T> LockOrThrow(const std::weak_ptr<T>& reference) {
  std::shared_ptr<T> strong = reference.lock();
  if (!strong) throw MpaScopeException(typeid(T).name());
  return strong;
}

}  // namespace OznMpa
