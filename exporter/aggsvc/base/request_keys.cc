/*
 * Builds the keys that name a statistics target, checking the parts before storing them and
 * joining them into text with colons. Invalid parts are logged and thrown as Exception, so a key
 * built by these constructors has passed its checks.
 */
#include "exporter/aggsvc/base/request_keys.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/base/exception.h"

namespace ozn::exporter {

TargetMetaData::TargetMetaData(std::string target_type, std::string parent_id, std::string parent_type) {
  // The parent rule is checked first, so a key broken on both counts names
  // its parent.
  if (parent_type.empty() != parent_id.empty()) {
    static constexpr const char* kParentText =
        "ParentType and ParentId should both be,           empty or both should be non-empty";
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("%s", kParentText);
    throw Exception(kParentText, 0);
  }
  if (target_type.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("TargetType should not be empty");
    throw Exception("TargetType field cant be empty", 0);
  }
  targetType = std::move(target_type);
  parentType = std::move(parent_type);
  parentId = std::move(parent_id);
}

// The parent comes first and its colons stay when it is empty: type "NODE" gives "::NODE", or
// "RACK:r1:NODE" under parent "r1" of type "RACK".
std::string TargetMetaData::ToString() const { return parentType + ":" + parentId + ":" + targetType; }

// Only the stat type is mandatory; the parent id may be empty and is not checked.
TargetMetaDataNew::TargetMetaDataNew(int32_t stat_type, std::string parent_id) {
  if (stat_type == kNoStatType) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("StatType should not be empty");
    throw Exception("StatType field cant be empty", 0);
  }
  statType = stat_type;
  parentId = std::move(parent_id);
}

// Stat type 7 with parent "p1" gives "7:p1", and without a parent "7:".
std::string TargetMetaDataNew::ToString() const { return std::to_string(statType) + ":" + parentId; }

}  // namespace ozn::exporter
