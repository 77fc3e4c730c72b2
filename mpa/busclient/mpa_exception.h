// The exception bases of the message bus. The client library throws and
// catches them only inside itself; the agent carries its failures in them up
// to the nearest component boundary.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace OznMpa {

// Holds one message text; what() returns it unless a subclass says more.
class MpaException : public std::exception {
 public:
  MpaException() = default;
  explicit MpaException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 protected:
  std::string message_;
};

// Base of the library's registry and listener errors.
class MpaLibException : public MpaException {
 public:
  using MpaException::MpaException;
};

class RegistrySizeError : public MpaLibException {
 public:
  const char* what() const noexcept override { return "Number of allowed clients exceeded"; }
};

class NoRegistryError : public MpaLibException {
 public:
  const char* what() const noexcept override { return "Listener could not find a registry"; }
};

class ExistingSelect : public MpaLibException {
 public:
  const char* what() const noexcept override { return "Existing listener loop"; }
};

}  // namespace OznMpa
