// The road of a managers' request into a vertical and its answers out, in
// one process: a client that keeps what it would send, and the requests
// delivered to it as the message client hands them over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter::pulltest {

namespace messaging = talvor::ozn::agg_service::messaging;

class KeepingClient : public AggServiceClient {
 public:
  using AggServiceClient::AggServiceClient;
  int32_t CreateAndEnqueueMpaMessageTask(const std::string& payload, const MsgMetadata& metadata) override {
    sent.emplace_back(metadata.GetMsgType(), payload);
    return AGG_OK;
  }
  std::vector<std::pair<std::string, std::string>> sent;  // type name, payload
};

inline int32_t Deliver(AggServiceClient& client, const google::protobuf::Message& request, const char* type) {
  const std::string bytes = request.SerializeAsString();
  return client.ProcessReceivedMessage(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()),
                                       MsgMetadata(type, "c-1", "mgr.reply"));
}

// A status pull of one type for the given ids.
inline int32_t StatusPull(AggServiceClient& client, const std::string& type, const std::vector<std::string>& ids) {
  messaging::ClientDataRequestMsg request;
  auto* entry = request.add_data_request();
  entry->set_target_type(type);
  for (const std::string& id : ids) entry->add_target_id(id);
  return Deliver(client, request, kClientDataRequestType);
}

// One target of an on-demand pull: with a stat type it is of the newer
// form, which the managers send from 2.4 on.
struct Asked {
  Asked(std::string type, std::string id) : targetType(std::move(type)), targetId(std::move(id)) {}
  Asked(int32_t stat, std::string id, std::string parent)
      : targetId(std::move(id)), parentId(std::move(parent)), statType(stat) {}
  std::string targetType, targetId, parentId;
  std::optional<int32_t> statType;
};

inline int32_t OnDemandPull(AggServiceClient& client, const std::vector<Asked>& targets) {
  messaging::OnDemandStatsRequestMsg request;
  for (const Asked& a : targets) {
    auto* entry = request.add_target_request();
    if (!a.targetType.empty()) entry->set_target_type(a.targetType);
    entry->mutable_target_id()->set_sid(a.targetId);
    if (!a.parentId.empty()) entry->mutable_parent_id()->set_sid(a.parentId);
    if (a.statType) entry->set_stat_type(*a.statType);
  }
  return Deliver(client, request, kOnDemandRequestType);
}

// The statistics of the last answer, which must be an on-demand one.
inline std::optional<messaging::StatsResponseMsg> LastOnDemandAnswer(const KeepingClient& client) {
  messaging::OnDemandStatsResponseMsg answer;
  if (client.sent.empty() || client.sent.back().first != kOnDemandResponseType ||
      !answer.ParseFromString(client.sent.back().second)) {
    return std::nullopt;
  }
  return answer.stats();
}

}  // namespace ozn::exporter::pulltest
