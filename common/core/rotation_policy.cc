/*
 * Reads the rotation limit from configuration and renders it as text; an absent node, or an absent
 * or unreadable max_size, keeps the in-class default.
 */
#include "common/core/rotation_policy.h"

#include "common/core/strings.h"

namespace ozn::filesystem {

FileRotationPolicy::FileRotationPolicy(
    const boost::optional<const boost::property_tree::ptree&>& node) {
  if (!node) return;
  if (auto v = node->get_optional<uint64_t>("max_size", units::SizeTranslator())) max_size = *v;
}

std::string FileRotationPolicy::ToString() const {
  return string_format("{ max_size: %s }", units::size_format(max_size).c_str());
}

}  // namespace ozn::filesystem
