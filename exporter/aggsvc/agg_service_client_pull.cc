/*
 * Takes in each pull request and sends it to a handler by its message type. The handlers here
 * share one pattern: parse the body, find the adapter, call OnPullRequest, run the vertical's
 * callback, then serialize and queue the result. Status pulls may produce many answers, one for
 * each payload, while overwrite and on-demand pulls collect into a store and queue a single
 * response. Answers carry the correlation id and reply-to of the request, which tie them to the
 * requester. Failures come back as negative status codes, and a failed pull is not answered with
 * an error message.
 */
#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/aggsvc/stores/response_arena.h"
#include "exporter/aggsvc/stores/response_ids.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {

namespace messaging = talvor::ozn::agg_service::messaging;

namespace {
// Log tags that more than one log call below uses.
constexpr const char* kErrParse = "errorCode:MPA10009";
constexpr const char* kErrNoAdapter = "errorCode:MPA10012";
constexpr const char* kErrDispatch = "errorCode:MPA10011";
constexpr const char* kErrOnDemand = "errorCode:MPA10019";
constexpr const char* kErrTarget = "errorCode:MPA10018";
}  // namespace

// Runs the handler to its end before returning, vertical callbacks included; only the sending is
// left to the dispatcher thread.
int32_t AggServiceClient::ProcessReceivedMessage(const uint8_t* data, int32_t length, const MsgMetadata& metadata) {
  static constexpr const char* kOp = "ProcessReceivedMessage";
  // A length of 0 passes: an empty buffer can be a valid protobuf body, and the handlers decide
  // what an empty request means.
  if (data == nullptr || length < 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10005").put("[%s][%s]: Invalid Args, Null msg  or Negative msg len\n", kOp,
                                                     name());
    return AGG_BAD_ARGS;
  }
  const std::string& type = metadata.GetMsgType();
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: Got msg of type: %s\n", kOp, name(), type.c_str());
  int32_t rc;
  if (type == kClientDataRequestType) {
    rc = VerticalPullRequestHandler(data, length, metadata);
  } else if (type == kSummationRequestType) {
    rc = SummationStatsRequestHandler(data, length, metadata);
  } else if (type == kOverwriteRequestType) {
    rc = OverwriteStatsRequestHandler(data, length, metadata);
  } else if (type == kOnDemandRequestType) {
    rc = OnDemandStatsRequestHandler(data, length, metadata);
  } else {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10006").put("[%s][%s]: Got unrecognized pull request msg type: %s\n", kOp,
                                                     name(), type.c_str());
    return AGG_UNKNOWN_TYPE;
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: ProcessReceivedMessage function done\n", kOp, name());
  return rc;
}

// Answers the entries in order and stops at the first bad one. Answers queued for earlier entries
// are not taken back: if the first entry is answered and the second has no target type, the result
// is AGG_NO_TARGET_TYPE although the first answer is on its way.
int32_t AggServiceClient::VerticalPullRequestHandler(const uint8_t* data, int32_t length,
                                                     const MsgMetadata& metadata) {
  static constexpr const char* kOp = "VerticalPullRequestHandler";
  messaging::ClientDataRequestMsg request;
  if (!request.ParseFromArray(data, length)) {
    AGG_LOG(OZN_ERROR).tag(kErrParse).put("[%s][%s]: Unable to parse ClientDataRequestMsg from msg type: %s\n", kOp,
                                          name(), metadata.GetMsgType().c_str());
    return AGG_BAD_BODY;
  }
  // Stays AGG_FAILED if nothing is queued, as with a request without entries or callbacks that
  // return no payload. One queued answer makes it AGG_OK, and a later entry without payloads does
  // not change that.
  int32_t result = AGG_FAILED;
  for (const auto& entry : request.data_request()) {
    if (!entry.has_target_type()) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA10013")
          .put("[%s][%s]: TargetDataRequestMsg does not have required target type\n", kOp, name());
      return AGG_NO_TARGET_TYPE;
    }
    const std::string& target_type = entry.target_type();
    AGG_LOG(OZN_DEBUG).put("[%s][%s]: Got pull request for targetType: %s\n", kOp, name(), target_type.c_str());
    auto mapped = typeTable_.find(target_type);
    // Refers to the table's string or to the requested type itself; both outlive this pass of the
    // loop.
    const std::string& key = mapped == typeTable_.end() ? target_type : mapped->second;
    Adapter* adapter = FindAdapter(key);
    if (adapter == nullptr) {
      AGG_LOG(OZN_ERROR).tag(kErrNoAdapter).put("[%s][%s]: No vertical adapter registered for message type: %s\n", kOp,
                                                name(), target_type.c_str());
      return AGG_NO_ADAPTER;
    }
    // The statistics request types have adapters too, but no status
    // callback: such a request is refused, not answered.
    if (!adapter->HasStatusCb()) {
      AGG_LOG(OZN_ERROR).tag(kErrNoAdapter).put("[%s][%s]: No status handler registered for message type: %s\n", kOp,
                                                name(), target_type.c_str());
      return AGG_NO_ADAPTER;
    }
    // An entry without ids still reaches the callback, with an empty list; what that means is left
    // to the vertical.
    PullTargetList targets;
    for (const auto& id : entry.target_id()) {
      AGG_LOG(OZN_DEBUG).put("[%s][%s]: Adding targetId:%s to targetIdList\n", kOp, name(), id.c_str());
      targets.push_back(std::make_shared<PullTarget>(id));
    }
    AGG_LOG(OZN_DEBUG).put("[%s][%s]: Invoke callback with targetIdList of size %zd\n", kOp, name(),
                           ssize_t(targets.size()));
    // The hook gets the whole request, not just this entry.
    OnPullRequest(data, length, metadata);
    std::vector<std::string> payloads;
    adapter->RunVerticalCb(targets, payloads);
    if (payloads.empty()) {
      AGG_LOG(OZN_INFO).put("[%s][%s]: Callback did not return any payload, MP's pull request may timeout", kOp,
                            name());
      // No payload is not an error: nothing is sent for this entry and the next one is handled.
      continue;
    }
    AGG_LOG(OZN_DEBUG).put("[%s][%s]: Callback returned payload list of size %zd\n", kOp, name(),
                           ssize_t(payloads.size()));
    // The answer is typed with the target type as requested, not with the mapped key. If the table
    // maps A to B, the adapter is found under B, but the answer goes out as A.
    MsgMetadata answer(target_type, metadata.GetCorrelationId(), metadata.GetReplyTo());
    for (const auto& payload : payloads) {
      AGG_LOG(OZN_TRACE).put("[%s][%s]: Create & enqueue msg for send, msgtype: %s\n", kOp, name(),
                             target_type.c_str());
      result = CreateAndEnqueueMpaMessageTask(payload, answer);
      // A failed dispatch ends the whole pull, and the remaining payloads and entries are dropped.
      if (result < 0) {
        AGG_LOG(OZN_ERROR).tag(kErrDispatch).put("[%s][%s]: Dispatch message to mpa failed\n", kOp, name());
        return result;
      }
    }
  }
  return result;
}

// Last step of the statistics pulls: serializes the response on the calling thread and queues it
// under the ids of the request. A response without any field set gives an empty payload and is
// still queued.
int32_t AggServiceClient::EnqueueStatsResponse(const char* handler, const char* type,
                                               const google::protobuf::MessageLite& response,
                                               const MsgMetadata& request) {
  AGG_LOG(OZN_TRACE).put("[%s][%s]: Create & enqueue msg for send, msgtype: %s\n", handler, name(), type);
  MsgMetadata answer(type, request.GetCorrelationId(), request.GetReplyTo());
  std::string payload;
  if (!response.SerializeToString(&payload)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA10017")
        .put("[%s][%s]: %s serialize to string failed.", handler, name(), response.GetTypeName().c_str());
    // Returned before anything is queued, so no partial answer can go out.
    return AGG_SERIALIZE_FAILED;
  }
  int32_t rc = CreateAndEnqueueMpaMessageTask(payload, answer);
  if (rc < 0) {
    AGG_LOG(OZN_ERROR).tag(kErrDispatch).put("[%s][%s]: Dispatch message to mpa failed\n", handler, name());
  }
  return rc;
}

// Collects through the poll callback into a store of its own and leaves diffStore_ alone, so an
// overwrite pull does not shift the baseline used for deltas.
int32_t AggServiceClient::OverwriteStatsRequestHandler(const uint8_t* data, int32_t length,
                                                       const MsgMetadata& metadata) {
  static constexpr const char* kOp = "OverwriteStatsRequestHandler";
  messaging::PullOverwriteStatsRequestMsg request;
  if (!request.ParseFromArray(data, length)) {
    AGG_LOG(OZN_ERROR).tag(kErrParse).put("[%s][%s]: Unable to parse PullOverwriteStatsRequestMsg from msg type: %s\n",
                                          kOp, name(), metadata.GetMsgType().c_str());
    return AGG_BAD_BODY;
  }
  // Statistics pulls look up the adapter by the type name of the request message, where status
  // pulls use the target type named in the body.
  const std::string key = request.GetTypeName();
  Adapter* adapter = FindAdapter(key);
  if (adapter == nullptr) {
    AGG_LOG(OZN_ERROR)
        .tag(kErrNoAdapter)
        .put("[%s][%s]: No vertical adapter registered for overwrite statistics msg type: %s\n", kOp, name(),
             key.c_str());
    return AGG_NO_ADAPTER;
  }
  AGG_LOG(OZN_INFO).put("[%s][%s]: Invoke callback to collect overwrite stats\n", kOp, name());
  // The store is made anew for each pull, so no values from an earlier one can slip into the
  // answer.
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  OnPullRequest(data, length, metadata);
  // The vertical has to fill the factory before its callback returns, because encoding follows at
  // once; anything added later is missing from the answer.
  adapter->RunPollStatsCb(POLL_STAT_OVERWRITE, factory);
  auto response = NewArenaResponse<messaging::OverwriteStatsResponseMsg>();
  if (!factory->EncodeResponse(response->mutable_stats())) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10015").put("[%s][%s]: Response encoding failed for overwrite stats\n", kOp,
                                                     name());
    return AGG_COLLECTION_FAILED;
  }
  return EnqueueStatsResponse(kOp, kOverwriteResponseType, *response, metadata);
}

namespace {

// The requested targets of an on-demand pull, in one of its two forms; a
// target whose key is refused is left out.
struct OnDemandTargets {
  // Used when the first requested target has no stat type.
  TargetContextList basic;
  // Used when the first requested target has a stat type. At most one of the two lists is filled.
  TargetContextNewList by_stat_type;
};

// Turns the request's targets into the form its callback takes. The request must hold at least one
// target, since the first one is read without a test; the handler below returns earlier when there
// is none.
OnDemandTargets BuildOnDemandTargets(const messaging::OnDemandStatsRequestMsg& request, const char* op,
                                     const char* vertical) {
  OnDemandTargets out;
  // The first target decides the form for all. If it has a stat type and the second has none, the
  // second still goes into by_stat_type, with kNoStatType as its stat type. In the opposite case
  // the second goes into basic and its stat type is not used.
  const bool by_stat_type = request.target_request(0).has_stat_type();
  for (const auto& entry : request.target_request()) {
    const std::string parent_type = entry.parent_type();
    const std::string target_type = entry.target_type();
    // Ids arrive as a UUID or a string and are brought to text here, so the contexts and the log
    // lines below work with strings alone.
    const std::string parent_id = UuidOrStringIdToString(entry.parent_id());
    const std::string target_id = UuidOrStringIdToString(entry.target_id());
    const int32_t stat_type = entry.has_stat_type() ? entry.stat_type() : TargetMetaDataNew::kNoStatType;
    // Building the key can throw. The catch sits inside the loop so that one refused target costs
    // only itself: of three targets with a refused second one, two are passed on and the error is
    // logged.
    try {
      if (by_stat_type) {
        out.by_stat_type.push_back(std::make_shared<TargetContextNew>(
            TargetContextNew{target_id, TargetMetaDataNew(stat_type, parent_id)}));
        AGG_LOG(OZN_TRACE).put("[%s][%s]: Adding target:[%d:%s:%s] to TargetContext List\n", op, vertical, stat_type,
                               parent_id.c_str(), target_id.c_str());
      } else {
        out.basic.push_back(std::make_shared<TargetContext>(
            TargetContext{target_id, TargetMetaData(target_type, parent_id, parent_type)}));
        AGG_LOG(OZN_TRACE).put("[%s][%s]: Adding target:[%s:%s:%s:%s] to TargetContext List\n", op, vertical,
                               parent_type.c_str(), parent_id.c_str(), target_type.c_str(), target_id.c_str());
      }
    } catch (...) {
      if (by_stat_type) {
        AGG_LOG(OZN_ERROR).tag(kErrTarget).put("[%s][%s]: Creating TargetContextNew instance failed for target: [%d:%s:%s]\n",
                                               op, vertical, stat_type, parent_id.c_str(), target_id.c_str());
      } else {
        AGG_LOG(OZN_ERROR)
            .tag(kErrTarget)
            .put("[%s][%s]: Creating TargetContext instance failed for target: [%s:%s:%s:%s]\n", op, vertical,
                 parent_type.c_str(), parent_id.c_str(), target_type.c_str(), target_id.c_str());
      }
    }
  }
  return out;
}

}  // namespace

// Answers a pull for named targets. AGG_NO_USABLE_TARGET covers two cases: a request without
// targets, and one whose targets were all refused while the list was built. The callback runs in
// neither.
int32_t AggServiceClient::OnDemandStatsRequestHandler(const uint8_t* data, int32_t length,
                                                      const MsgMetadata& metadata) {
  static constexpr const char* kOp = "OnDemandStatsRequestHandler";
  messaging::OnDemandStatsRequestMsg request;
  if (!request.ParseFromArray(data, length)) {
    AGG_LOG(OZN_ERROR).tag(kErrParse).put("[%s][%s]: Unable to parse OnDemandStatsRequestMsg from msg type: %s\n", kOp,
                                          name(), metadata.GetMsgType().c_str());
    return AGG_BAD_BODY;
  }
  // Has to come before BuildOnDemandTargets, which reads the first target.
  if (request.target_request_size() == 0) {
    AGG_LOG(OZN_ERROR).tag(kErrOnDemand).put("[%s][%s]: OnDemand statsMsg targetRequest is empty, skipping callback\n",
                                             kOp, name());
    return AGG_NO_USABLE_TARGET;
  }
  const std::string key = request.GetTypeName();
  Adapter* adapter = FindAdapter(key);
  if (adapter == nullptr) {
    AGG_LOG(OZN_ERROR)
        .tag(kErrNoAdapter)
        .put("[%s][%s]: No vertical adapter registered for on-demand statistics msg type: %s\n", kOp, name(),
             key.c_str());
    return AGG_NO_ADAPTER;
  }
  OnDemandTargets targets = BuildOnDemandTargets(request, kOp, name());
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  // Only one list can have entries, so the order of the two tests does not matter. Both are empty
  // when each target was refused, which is the last branch.
  if (!targets.basic.empty()) {
    AGG_LOG(OZN_INFO).put("[%s] Invoke callback to collect on-demand stats\n", kOp);
    OnPullRequest(data, length, metadata);
    // Targets that were refused are simply absent from the list, so the vertical is not told of
    // them and the answer can cover fewer targets than were asked for.
    adapter->RunOnDemandStatsCb(targets.basic, factory);
  } else if (!targets.by_stat_type.empty()) {
    AGG_LOG(OZN_INFO).put("[%s] Invoke callback to collect on-demand stats with statType support\n", kOp);
    OnPullRequest(data, length, metadata);
    adapter->RunOnDemandStatsNewCb(targets.by_stat_type, factory);
  } else {
    AGG_LOG(OZN_ERROR).tag(kErrOnDemand).put("[%s][%s]: OnDemand TargetContextList empty, skipping callback\n", kOp,
                                             name());
    return AGG_NO_USABLE_TARGET;
  }
  auto response = NewArenaResponse<messaging::OnDemandStatsResponseMsg>();
  // The response is encoded from the same factory the callback was given, whichever of the two
  // callbacks ran. On failure nothing is queued.
  if (!factory->EncodeResponse(response->mutable_stats())) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10015").put("[%s][%s]: Response encoding failed for on-demand stats\n", kOp,
                                                     name());
    return AGG_COLLECTION_FAILED;
  }
  return EnqueueStatsResponse(kOp, kOnDemandResponseType, *response, metadata);
}

}  // namespace ozn::exporter
