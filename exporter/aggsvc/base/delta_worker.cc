/*
 * Decides from two numbers, a pull's seq and the ack of the last answer received, whether to send
 * a full sync, a delta or a repeat, or to refuse. Judging reads the record of the last answered
 * pull, and UpdateDeltaState replaces it later, so a caller must judge first and update after
 * answering.
 */
#include "exporter/aggsvc/base/delta_worker.h"

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

namespace {
constexpr const char* kJudge = "GetNextResponseInfo";
constexpr const char* kUpdate = "UpdateDeltaState";
constexpr const char* kErrSequence = "errorCode:MPA10034";
constexpr const char* kErrInvalid = "errorCode:MPA10014";

using ull = unsigned long long;
}  // namespace

void DeltaWorker::Reset() {
  _lastSent = 0;
  _lastAck = 0;
  _firstRequest = true;
}

int32_t DeltaWorker::GetResponseInfo(uint64_t seq, uint64_t ack, uint64_t& response_seq) {
  return GetNextResponseInfo(seq, ack, response_seq);
}

int32_t DeltaWorker::GetNextResponseInfo(uint64_t seq, uint64_t ack, uint64_t& response_seq) {
  AGG_LOG(OZN_INFO).put("[%s] Incoming pull stat request with seq:%llu, ack:%llu \n", kJudge, ull(seq), ull(ack));
  AGG_LOG(OZN_INFO).put("[%s] Current internal _lastSent: %llu, _lastAck: %llu \n", kJudge, ull(_lastSent),
                        ull(_lastAck));
  // A pull can acknowledge only an earlier answer, so seq must be above ack: seq 5 with ack 5 is
  // refused.
  if (seq == 0 || seq <= ack) {
    AGG_LOG(OZN_ERROR).tag(kErrSequence).put("[%s] Got bad request seq: %llu or request ack: %llu\n", kJudge,
                                             ull(seq), ull(ack));
    return DELTA_BAD_REQUEST;
  }
  int32_t status = DELTA_MP_FIRST_OR_RESET_REQUEST;
  // A seq that does not advance is accepted only with ack 0, which lets a manager restart its
  // numbering. With _lastSent at 40, seq 1 ack 0 is a full sync, while seq 30 ack 29 is old.
  if (seq <= _lastSent) {
    if (ack != 0) {
      AGG_LOG(OZN_ERROR).tag(kErrSequence).put("[%s] Got request old seq: %llu <= %llu _lastSentreqAckNum: %llu \n",
                                               kJudge, ull(seq), ull(_lastSent), ull(ack));
      return DELTA_OLD_SEQ;
    }
    AGG_LOG(OZN_DEBUG).put("[%s] Pull stat request valid as ack is 0\n", kJudge);
  } else {
    status = JudgeNewerSeq(ack);
    if (status < 0) return status;
  }
  // Written on acceptance only; a refused pull leaves the caller's value alone.
  response_seq = seq;
  return status;
}

int32_t DeltaWorker::JudgeNewerSeq(uint64_t ack) const {
  if (ack == 0) {
    AGG_LOG(OZN_DEBUG).put("[%s] Pull stat request valid as ack is 0\n", kJudge);
    return DELTA_MP_FIRST_OR_RESET_REQUEST;
  }
  if (ack < _lastAck) {
    AGG_LOG(OZN_ERROR).tag(kErrSequence).put("[%s] Got request with old ack: %llu < %llu _lastAck\n", kJudge,
                                             ull(ack), ull(_lastAck));
    return DELTA_OLD_ACK;
  }
  // Must precede the comparisons below. After Reset both recorded numbers are 0, so a first pull
  // with seq 9 ack 8 would match neither and be refused as invalid.
  if (_firstRequest) {
    AGG_LOG(OZN_DEBUG).put("[%s] First pull stat request after start/restart is always valid \n", kJudge);
    return DELTA_FIRST_RECEIVED_REQUEST;
  }
  if (ack == _lastAck) {
    AGG_LOG(OZN_DEBUG).put("[%s] Got request ack: %llu == %llu _lastAck indicating last response was missed\n",
                           kJudge, ull(ack), ull(ack));
    return DELTA_RESEND_RESPONSE;
  }
  if (ack == _lastSent) {
    AGG_LOG(OZN_DEBUG).put("[%s] Got request ack: %llu == %llu _lastSent acknowledgingthe last response\n", kJudge,
                           ull(ack), ull(ack));
    return DELTA_ACKNOWLEDGED_RESPONSE;
  }
  // The ack names neither the last answer nor the one before it. With _lastAck 2 and _lastSent 4,
  // an ack of 3 or 5 ends here.
  AGG_LOG(OZN_ERROR).tag(kErrInvalid).put("[%s] Incoming pull stat request is invalid \n", kJudge);
  return DELTA_INVALID_REQUEST;
}

uint64_t DeltaWorker::UpdateDeltaState(uint64_t seq, uint64_t ack, int32_t status) {
  if (status < 0) {
    AGG_LOG(OZN_ERROR).tag(kErrInvalid).put("[%s] Invalid request status: %d", kUpdate, status);
    return 0;
  }
  // Assigned even when seq is lower than before, so that after a full sync restarts at 1 the next
  // pull is compared with 1.
  _lastSent = seq;
  _lastAck = ack;
  if (status == DELTA_MP_FIRST_OR_RESET_REQUEST || status == DELTA_FIRST_RECEIVED_REQUEST) {
    AGG_LOG(OZN_INFO).put("[%s] First pull request received", kUpdate);
    _firstRequest = false;
  }
  AGG_LOG(OZN_INFO).put("[%s] Updated internal _lastSent: %llu, _lastAck: %llu \n", kUpdate, ull(_lastSent),
                        ull(_lastAck));
  return seq;
}

}  // namespace ozn::exporter
