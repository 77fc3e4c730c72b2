// When a rotating file starts its next file.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

namespace ozn::filesystem {

struct FileRotationPolicy {
  FileRotationPolicy() = default;
  // The "rotation_policy" node, which may be absent; its optional "max_size"
  // is a size with an optional unit.
  explicit FileRotationPolicy(const boost::optional<const boost::property_tree::ptree&>& node);

  bool IsValid() const { return max_size != 0; }
  std::string ToString() const;

  uint64_t max_size = 104857600;
};

}  // namespace ozn::filesystem
