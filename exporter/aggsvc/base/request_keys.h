// Small values that travel between the message client, the client, the
// pull handlers, the verticals and the statistics stores.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ozn::exporter {

// Routing data of one message, received or sent.
class MsgMetadata {
 public:
  MsgMetadata(std::string type, std::string correlation_id, std::string reply_to)
      : type_(std::move(type)), correlation_id_(std::move(correlation_id)), reply_to_(std::move(reply_to)) {}
  virtual ~MsgMetadata() = default;

  const std::string& GetMsgType() const { return type_; }
  const std::string& GetCorrelationId() const { return correlation_id_; }
  const std::string& GetReplyTo() const { return reply_to_; }

 private:
  std::string type_;
  std::string correlation_id_;
  std::string reply_to_;
};

// One target id of a status request.
class PullTarget {
 public:
  explicit PullTarget(std::string id) : id_(std::move(id)) {}
  virtual ~PullTarget() = default;
  const std::string& GetId() const { return id_; }

 private:
  std::string id_;
};

// Key of a collection by target type under an optional parent; parent type
// and parent id are both set or both empty. Throws Exception when invalid.
struct TargetMetaData {
  TargetMetaData(std::string target_type, std::string parent_id, std::string parent_type);

  bool operator==(const TargetMetaData& other) const = default;
  // "parentType:parentId:targetType".
  std::string ToString() const;

  std::string targetType;
  std::string parentType;
  std::string parentId;
};

// Key of a collection by stat type under an optional parent id.
struct TargetMetaDataNew {
  static constexpr int32_t kNoStatType = -1;

  TargetMetaDataNew(int32_t stat_type, std::string parent_id);

  bool operator==(const TargetMetaDataNew& other) const = default;
  // "statType:parentId".
  std::string ToString() const;

  int32_t statType;
  std::string parentId;
};

struct TargetMetaDataHash {
  size_t operator()(const TargetMetaData& key) const { return std::hash<std::string>()(key.ToString()); }
};
struct TargetMetaDataEq {
  bool operator()(const TargetMetaData& a, const TargetMetaData& b) const { return a == b; }
};
struct TargetMetaDataHashNew {
  size_t operator()(const TargetMetaDataNew& key) const { return std::hash<std::string>()(key.ToString()); }
};
struct TargetMetaDataEqNew {
  bool operator()(const TargetMetaDataNew& a, const TargetMetaDataNew& b) const { return a == b; }
};

// One requested on-demand target.
struct TargetContext {
  std::string targetId;
  TargetMetaData metaData;
};
struct TargetContextNew {
  std::string targetId;
  TargetMetaDataNew metaData;
};

}  // namespace ozn::exporter
