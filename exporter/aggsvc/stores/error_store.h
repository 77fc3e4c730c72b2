// Errors of a whole target type, parent id or parent type within one pull,
// and the errors of single targets (which go onto the target's store).
// Codes are negative, one range per level; codes below all ranges are
// custom and accepted at any level.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "exporter/aggsvc/base/request_keys.h"

namespace ozn::exporter {

class StatsStoreFactoryImpl;

class IErrorStore {
 public:
  virtual int32_t AddTargetError(const std::string& target_id, const std::string& target_type,
                                 const std::string& parent_id, const std::string& parent_type, int32_t code) = 0;
  virtual int32_t AddTargetTypeError(const std::string& target_type, const std::string& parent_id,
                                     const std::string& parent_type, int32_t code) = 0;
  virtual int32_t AddParentIdError(const std::string& parent_id, const std::string& parent_type, int32_t code) = 0;
  virtual int32_t AddParentTypeError(const std::string& parent_type, int32_t code) = 0;
  virtual ~IErrorStore() = default;
};

class ErrorStoreImpl : public IErrorStore {
 public:
  explicit ErrorStoreImpl(StatsStoreFactoryImpl* owner) : owner_(owner) {}

  int32_t AddTargetError(const std::string& target_id, const std::string& target_type,
                         const std::string& parent_id, const std::string& parent_type, int32_t code) override;
  int32_t AddTargetTypeError(const std::string& target_type, const std::string& parent_id,
                             const std::string& parent_type, int32_t code) override;
  int32_t AddParentIdError(const std::string& parent_id, const std::string& parent_type, int32_t code) override;
  int32_t AddParentTypeError(const std::string& parent_type, int32_t code) override;
  virtual int32_t AddTargetError(int32_t stat_type, const std::string& target_id, const std::string& parent_id,
                                 int32_t code);
  virtual int32_t AddTargetTypeError(int32_t stat_type, const std::string& parent_id, int32_t code);

  bool IsMarkedForError(const TargetMetaData& key) const;
  // Only the stat-type level: parent marks do not reach these keys.
  bool IsMarkedForError(const TargetMetaDataNew& key) const;

 private:
  void Mark(const std::string& key, int32_t code);
  bool Has(const std::string& key) const { return errorMap_->count(key) != 0; }

  std::shared_ptr<std::unordered_map<std::string, std::shared_ptr<std::set<int32_t>>>> errorMap_ =
      std::make_shared<std::unordered_map<std::string, std::shared_ptr<std::set<int32_t>>>>();
  StatsStoreFactoryImpl* owner_;
};

}  // namespace ozn::exporter
