/*
 * Records error codes at four levels and tells whether a target falls under a marked one. Codes
 * for a single target go through the owner to that target's store and leave no mark here; codes
 * for a target type, parent id or parent type go into one map, under text keys whose narrower
 * parts are left empty. The owner's string-keyed GetTargetStatsStore asks IsMarkedForError before
 * handing out a store, so a mark blocks later requests, including those made by AddTargetError.
 * Stores handed out before the mark are not withdrawn.
 */
#include "exporter/aggsvc/stores/error_store.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/stores/stats_store_factory.h"
#include "exporter/aggsvc/stores/target_stats_store.h"

namespace ozn::exporter {

namespace {

// The upper bound of each level's range; a range spans 1000 codes.
enum ErrorLevel : int32_t {
  LEVEL_TARGET = -1000,
  LEVEL_TARGET_TYPE = -2000,
  LEVEL_PARENT_ID = -3000,
  LEVEL_PARENT_TYPE = -4000,
};
// Both ends count, so a span of 999 covers 1000 codes: LEVEL_TARGET takes -1000 down to -1999, and
// -2000 already belongs to the next level.
constexpr int32_t kLevelSpan = 999;
// -4999 is still the last parent type code (-4000 - 999), so the test against this bound must stay
// strict; the first custom code is -5000.
constexpr int32_t kCustomBelow = -4999;

// InRange passes the same four values to whichever text it gets, so each must keep one string and
// then three integers in this order. The bound nearer zero is printed first, as in [-1000, -1999].
constexpr const char* kTargetRangeText = "[%s]: Error code %d out of valid range [%d, %d] and is not a custom error code.";
constexpr const char* kTypeRangeText = "[%s]: Error code %d out of valid range [%d, %d]";
constexpr const char* kParentRangeText = "[%s]: Error code %d out of valid range [%d, %d]\n";

// Accepts a custom code or one inside the level's own range, and logs whatever it refuses. With
// LEVEL_TARGET_TYPE, -2500 and -6000 pass, while -1500, 0 and positive codes fail.
bool InRange(const char* op, const char* text, ErrorLevel level, int32_t code) {
  if (code < kCustomBelow || (code <= level && code >= level - kLevelSpan)) return true;
  AGG_LOG(OZN_ERROR).tag("errorCode:MPA10043").put(text, op, code, int32_t(level), int32_t(level - kLevelSpan));
  return false;
}

// The colons stay when a part is empty, which tells the levels apart: type disk under host h1
// gives "host:h1:disk", parent id h1 gives "host:h1:", parent type host gives "host::", and a type
// without a parent gives "::disk".
std::string MakeErrorKey(const std::string& parent_type, const std::string& parent_id,
                         const std::string& target_type) {
  return parent_type + ":" + parent_id + ":" + target_type;
}

std::string MakeErrorKey(int32_t stat_type, const std::string& parent_id) {
  return std::to_string(stat_type) + ":" + parent_id;
}

int32_t AddToStore(const char* op, const std::shared_ptr<ITargetStatsStore>& store, int32_t code) {
  if (!store) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("[%s]: Getting Target store failed, check arguments", op);
    return STORE_NO_TARGET;
  }
  return store->AddError(code);
}

}  // namespace

// operator[] leaves a null set under a new key, hence the fill before the insert. A repeated code
// is kept once. Has looks only for the key, so a single code is enough to mark a level.
void ErrorStoreImpl::Mark(const std::string& key, int32_t code) {
  auto& codes = (*errorMap_)[key];
  if (!codes) codes = std::make_shared<std::set<int32_t>>();
  codes->insert(code);
}

int32_t ErrorStoreImpl::AddTargetError(const std::string& target_id, const std::string& target_type,
                                       const std::string& parent_id, const std::string& parent_type, int32_t code) {
  static constexpr const char* kOp = "AddTargetError";
  // The range is tested first because the lookup below creates a missing store: a refused code
  // must not leave an empty target behind in the current maps.
  if (!InRange(kOp, kTargetRangeText, LEVEL_TARGET, code)) return STORE_BAD_RANGE;
  AGG_LOG(OZN_DEBUG).put("[%s]: Trying to locate targetStatsStore of target [%s:%s:%s:%s] to report error [%d]", kOp,
                         parent_type.c_str(), parent_id.c_str(), target_type.c_str(), target_id.c_str(), code);
  auto store = owner_->GetTargetStatsStore(target_id, target_type, parent_id, parent_type);
  if (store) {
    AGG_LOG(OZN_INFO).put("[%s]: Adding target error [%d] for [%s:%s:%s:%s]", kOp, code, parent_type.c_str(),
                          parent_id.c_str(), target_type.c_str(), target_id.c_str());
  }
  return AddToStore(kOp, store, code);
}

int32_t ErrorStoreImpl::AddTargetError(int32_t stat_type, const std::string& target_id,
                                       const std::string& parent_id, int32_t code) {
  static constexpr const char* kOp = "AddTargetError";
  if (!InRange(kOp, kTargetRangeText, LEVEL_TARGET, code)) return STORE_BAD_RANGE;
  AGG_LOG(OZN_DEBUG).put("[%s]: Trying to locate targetStatsStore of target [%d:%s:%s] to report error [%d]", kOp,
                         stat_type, parent_id.c_str(), target_id.c_str(), code);
  auto store = owner_->GetTargetStatsStore(stat_type, target_id, parent_id);
  if (store) {
    AGG_LOG(OZN_INFO).put("[%s]: Adding target error [%d] for [%d:%s:%s]", kOp, code, stat_type, parent_id.c_str(),
                          target_id.c_str());
  }
  return AddToStore(kOp, store, code);
}

int32_t ErrorStoreImpl::AddTargetTypeError(const std::string& target_type, const std::string& parent_id,
                                           const std::string& parent_type, int32_t code) {
  static constexpr const char* kOp = "AddTargetTypeError";
  if (target_type.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("[%s]: Input targetType is empty", kOp);
    return STORE_NO_TARGET;
  }
  // Half a parent would build a key that no lookup asks for, as the owner refuses such targets
  // before it calls IsMarkedForError.
  if (parent_id.empty() != parent_type.empty()) {
    AGG_LOG(OZN_ERROR)
        .tag(kErrBadInput)
        .put("[%s]: ParentType and ParentId either both should beempty or both should be non-empty", kOp);
    return STORE_NO_TARGET;
  }
  if (!InRange(kOp, kTypeRangeText, LEVEL_TARGET_TYPE, code)) return STORE_BAD_RANGE;
  std::string key = MakeErrorKey(parent_type, parent_id, target_type);
  AGG_LOG(OZN_DEBUG).put("[%s]: Adding target type level error [%d] for [%s]", kOp, code, key.c_str());
  Mark(key, code);
  return STORE_OK;
}

// An empty parent id is accepted: for stat type 7 the key is then "7:", which marks only targets
// without a parent and does not cover "7:h1".
int32_t ErrorStoreImpl::AddTargetTypeError(int32_t stat_type, const std::string& parent_id, int32_t code) {
  static constexpr const char* kOp = "AddTargetTypeError";
  if (stat_type == TargetMetaDataNew::kNoStatType) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("[%s]: Input statType is invalid", kOp);
    return STORE_NO_TARGET;
  }
  if (!InRange(kOp, kTypeRangeText, LEVEL_TARGET_TYPE, code)) return STORE_BAD_RANGE;
  std::string key = MakeErrorKey(stat_type, parent_id);
  AGG_LOG(OZN_DEBUG).put("[%s]: Adding target type level error [%d] for [%s]", kOp, code, key.c_str());
  Mark(key, code);
  return STORE_OK;
}

int32_t ErrorStoreImpl::AddParentIdError(const std::string& parent_id, const std::string& parent_type,
                                         int32_t code) {
  static constexpr const char* kOp = "AddParentIdError";
  if (parent_id.empty() || parent_type.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("[%s]: ParentType or ParentId is empty", kOp);
    return STORE_NO_TARGET;
  }
  if (!InRange(kOp, kParentRangeText, LEVEL_PARENT_ID, code)) return STORE_BAD_RANGE;
  std::string key = MakeErrorKey(parent_type, parent_id, "");
  AGG_LOG(OZN_DEBUG).put("[%s]: Adding parentId level error [%d] for [%s]", kOp, code, key.c_str());
  Mark(key, code);
  return STORE_OK;
}

int32_t ErrorStoreImpl::AddParentTypeError(const std::string& parent_type, int32_t code) {
  static constexpr const char* kOp = "AddParentTypeError";
  if (parent_type.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("[%s]: ParentType is empty", kOp);
    return STORE_NO_TARGET;
  }
  if (!InRange(kOp, kParentRangeText, LEVEL_PARENT_TYPE, code)) return STORE_BAD_RANGE;
  // Only the first part is filled, so the mark covers every parent id and target type below this
  // parent type.
  std::string key = MakeErrorKey(parent_type, "", "");
  AGG_LOG(OZN_DEBUG).put("[%s]: Adding target type level error [%d] for [%s]", kOp, code, key.c_str());
  Mark(key, code);
  return STORE_OK;
}

// Probes from the narrowest level to the widest; any hit is enough, and the order only decides
// which level is logged. For a target without a parent the last two probes both ask for "::",
// which is not stored, because each method that sets a mark refuses an empty name at its own
// level.
bool ErrorStoreImpl::IsMarkedForError(const TargetMetaData& key) const {
  static constexpr const char* kOp = "IsMarkedForError";
  std::string text = key.ToString();
  const char* level = nullptr;
  if (Has(MakeErrorKey(key.parentType, key.parentId, key.targetType))) {
    level = "target type";
  } else if (Has(MakeErrorKey(key.parentType, key.parentId, ""))) {
    level = "parent Id";
  } else if (Has(MakeErrorKey(key.parentType, "", ""))) {
    level = "parent type";
  }
  if (level == nullptr) {
    AGG_LOG(OZN_DEBUG).put("[%s]: Target [%s] was not marked for error at any level", kOp, text.c_str());
    return false;
  }
  AGG_LOG(OZN_DEBUG).put("[%s]: Target [%s] marked for error at %s level", kOp, text.c_str(), level);
  return true;
}

bool ErrorStoreImpl::IsMarkedForError(const TargetMetaDataNew& key) const {
  static constexpr const char* kOp = "IsMarkedForError";
  std::string text = key.ToString();
  if (Has(MakeErrorKey(key.statType, key.parentId))) {
    AGG_LOG(OZN_DEBUG).put("[%s]: Target [%s] marked for error at target type level", kOp, text.c_str());
    return true;
  }
  AGG_LOG(OZN_DEBUG).put("[%s]: Target [%s] was not marked for error at any level", kOp, text.c_str());
  return false;
}

}  // namespace ozn::exporter
