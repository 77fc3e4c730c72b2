/*
 * Answers a numbered summation pull with absolute values, with deltas, or with the response kept
 * from an earlier pull. The request is parsed and matched to its adapter, then deltaWorker_ judges
 * its numbers, and that status decides how the response is obtained. The response is then
 * numbered, serialized and queued. After that lastResponse_, lastResponseStatus_ and the worker's
 * record move on together; they must stay in step, because the next pull is judged by the record
 * and may be answered from the kept response.
 */
#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/aggsvc/stores/response_arena.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {

namespace messaging = talvor::ozn::agg_service::messaging;

namespace {
constexpr const char* kOp = "SummationStatsRequestHandler";
constexpr const char* kErrCollect = "errorCode:MPA10015";
}  // namespace

int32_t AggServiceClient::SummationStatsRequestHandler(const uint8_t* data, int32_t length,
                                                       const MsgMetadata& metadata) {
  messaging::PullSummationStatsRequestMsg request;
  if (!request.ParseFromArray(data, length)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA10009")
        .put("[%s][%s]: Unable to parse PullSummationStatsRequestMsg from msg type: %s\n", kOp, name(),
             metadata.GetMsgType().c_str());
    return AGG_BAD_BODY;
  }
  // The key is the protobuf name of the parsed message, the same string registration took from the
  // default instance. The type name in the metadata is used just for logging.
  const std::string key = request.GetTypeName();
  Adapter* adapter = FindAdapter(key);
  if (adapter == nullptr) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA10012")
        .put("[%s][%s]: No vertical adapter registered for statistics message type: %s\n", kOp, name(), key.c_str());
    return AGG_NO_ADAPTER;
  }
  // Presence is tested because the getter of an unset field returns a default, and an ack of 0 has
  // a meaning of its own to DeltaWorker: a request for a full sync.
  if (!request.has_seq_num() || !request.has_last_ack()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10034").put("[%s][%s]: Summation stats request is missing seq_num/last_ack\n",
                                                     kOp, name());
    return AGG_NO_SEQUENCE;
  }
  uint64_t response_seq = 0;
  // This judges without recording. For example, seq 1 ack 0 asks for a full sync; seq 2 ack 0
  // repeats it; seq 3 ack 2 acknowledges the second answer and gets a delta; seq 4 ack 2 shows
  // that answer 3 was missed, so it is resent as number 4.
  const int32_t status = deltaWorker_.GetResponseInfo(request.seq_num(), request.last_ack(), response_seq);
  if (status < 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10014").put("[%s][%s]: Bad summation stats request: %d \n", kOp, name(),
                                                     status);
    return AGG_FAILED;
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: Valid summation stats request: %d \n", kOp, name(), status);

  std::shared_ptr<SummationStatsResponseMsg> response;
  int32_t rc = SummationResponseFor(status, data, length, metadata, *adapter, response);
  // Leaving here skips both the caching and the record, so the next pull is still judged against
  // the last one that was answered.
  if (rc < 0) return rc;
  // A resent response changes in place: the kept one carries the new number.
  response->set_seq_num(response_seq);
  AGG_LOG(OZN_TRACE).put("[%s][%s]: Create & enqueue msg for send, msgtype: %s\n", kOp, name(),
                         kSummationResponseType);
  std::string payload;
  if (!response->SerializeToString(&payload)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA10017")
        .put("[%s][%s]: SummationStatsResponseMsg serialize to string failed for delta stats.", kOp, name());
    return AGG_SERIALIZE_FAILED;
  }
  // The answer carries the request's correlation id and goes to its reply-to address. The result
  // is held in rc, not returned at once, so that the kept response and the record below are
  // updated in either case.
  rc = CreateAndEnqueueMpaMessageTask(payload, MsgMetadata(kSummationResponseType, metadata.GetCorrelationId(),
                                                           metadata.GetReplyTo()));
  // On a resend, response already points to the object in lastResponse_, so there is nothing new
  // to keep.
  if (status != DELTA_RESEND_RESPONSE) {
    AGG_LOG(OZN_INFO).put("[%s][%s]: Caching current summation response message\n", kOp, name());
    lastResponse_ = response;
  }
  // Kept for the full-sync case in SummationResponseFor, which resends if the pull before was a
  // full sync too. A delta or a resend in between changes this value, and the next full sync then
  // collects afresh.
  lastResponseStatus_ = status;
  // The pull counts as answered only now that its answer was built and
  // handed on: the record moves with the kept response, so a pull that got
  // no answer is judged again against the last one that did.
  deltaWorker_.UpdateDeltaState(request.seq_num(), request.last_ack(), status);
  // If queueing failed, the message is nevertheless the kept one: a following pull with a higher
  // seq and the same nonzero ack is judged a resend and gets it again.
  if (rc < 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10011").put("[%s][%s]: Dispatch message to mpa failed\n", kOp, name());
  }
  return rc;
}

// Chooses the message for an accepted status. The caller may use `response` only when AGG_OK is
// returned. On the two resend paths it shares the object with lastResponse_, so no callback runs
// and no new values are collected.
int32_t AggServiceClient::SummationResponseFor(int32_t status, const uint8_t* data, int32_t length,
                                               const MsgMetadata& metadata, Adapter& adapter,
                                               std::shared_ptr<SummationStatsResponseMsg>& response) {
  switch (status) {
    case DELTA_RESEND_RESPONSE:
      // A resend status comes from the worker's record, which the handler moves along with
      // lastResponse_. A null here means the two are out of step, and there is nothing to send.
      if (!lastResponse_) {
        AGG_LOG(OZN_FATAL)
            .tag("errorCode:MPA10022")
            .put("[%s][%s]: Status: 'DELTA_RESEND_RESPONSE', no previous response, should not happen", kOp, name());
        return AGG_FAILED;
      }
      AGG_LOG(OZN_INFO).put("[%s][%s]: Status: 'DELTA_RESEND_RESPONSE', resending previous response", kOp, name());
      response = lastResponse_;
      return AGG_OK;
    case DELTA_MP_FIRST_OR_RESET_REQUEST:
      // Both conditions are needed: a response must exist, and the last answered pull must have
      // been a full sync. Otherwise the kept message may hold deltas, which cannot stand in for
      // absolute values.
      if (lastResponse_ && lastResponseStatus_ == DELTA_MP_FIRST_OR_RESET_REQUEST) {
        AGG_LOG(OZN_INFO).put(
            "[%s][%s]: Status: 'DELTA_MP_FIRST_OR_RESET_REQUEST', previous response was a full sync got full sync "
            "again. Assuming previous full sync response was lost, resending previous cached response",
            kOp, name());
        response = lastResponse_;
        return AGG_OK;
      }
      AGG_LOG(OZN_INFO).put(
          "[%s][%s]: Status: 'DELTA_MP_FIRST_OR_RESET_REQUEST', A new full sync request, do callback and send "
          "absolute values.\n",
          kOp, name());
      if (!GetResponse(data, length, metadata, adapter, response, true)) {
        AGG_LOG(OZN_ERROR).tag(kErrCollect).put("[%s][%s]: Summation stats GetResponse for full stats failed.\n", kOp,
                                                name());
        return AGG_COLLECTION_FAILED;
      }
      AGG_LOG(OZN_DEBUG).put("[%s][%s]: Summation stats GetResponse for full stats succeeded.\n", kOp, name());
      return AGG_OK;
    // The first pull after a start may carry a nonzero ack that this process has no record of. It
    // is answered with deltas, just like an acknowledged one.
    case DELTA_ACKNOWLEDGED_RESPONSE:
    case DELTA_FIRST_RECEIVED_REQUEST:
      return SummationDelta(data, length, metadata, adapter, response);
    // Negative statuses were turned away by the handler, so this branch catches a non-negative
    // value that has no case above.
    default:
      AGG_LOG(OZN_FATAL).tag("errorCode:MPA10023").put("[%s][%s]: Status: %d, should not have happened\n", kOp, name(),
                                                       status);
      return AGG_BAD_DELTA_STATUS;
  }
}

// Collects a new period's deltas. It runs for acknowledged and first received pulls but not for
// resends, so a repeated pull does not advance the stored previous values.
int32_t AggServiceClient::SummationDelta(const uint8_t* data, int32_t length, const MsgMetadata& metadata,
                                         Adapter& adapter, std::shared_ptr<SummationStatsResponseMsg>& response) {
  if (!diffStore_) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10016").put("[%s][%s]: Diff Callback interface for delta stats is Null", kOp,
                                                     name());
    return AGG_NO_DIFF_STORE;
  }
  AGG_LOG(OZN_DEBUG).put(
      "[%s][%s]: Status: 'DELTA_FIRST_RECEIVED_REQUEST or DELTA_ACKNOWLEDGED_RESPONSE', update previous with current "
      "before doing callback.\n",
      kOp, name());
  // This must come before the callback: the values of the last collection become the previous
  // ones, and the callback then supplies the current ones to compare with them.
  diffStore_->UpdatePrevious();
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: Summation callback to send delta values.\n", kOp, name());
  OnPullRequest(data, length, metadata);
  adapter.RunPollStatsCb(POLL_STAT_SUMMATION, diffStore_);
  response = NewArenaResponse<SummationStatsResponseMsg>();
  // Encodes straight into the new message. On failure `response` is already set but may be
  // incomplete; the negative code keeps the caller from sending or caching it.
  if (!diffStore_->EncodeResponse(response->mutable_stats())) {
    AGG_LOG(OZN_ERROR).tag(kErrCollect).put("[%s][%s]: Summation stats GetResponse for delta stats failed.\n", kOp,
                                            name());
    return AGG_COLLECTION_FAILED;
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s]: Summation stats GetResponse for delta stats succeeded.\n", kOp, name());
  return AGG_OK;
}

}  // namespace ozn::exporter
