// Judges numbered summation pulls by their seq_num and last_ack against the
// last pull that was answered.
//
// A pull is judged first (GetResponseInfo) and recorded only once its answer
// is queued (UpdateDeltaState): a pull that is accepted but never answered
// must not move the record, or the managers' next ack would look like an
// acknowledgement of an answer they never got, and that period's growth
// would be lost.
#pragma once

#include <cstdint>
#include <mutex>

namespace ozn::exporter {

enum DeltaStatus : int32_t {
  DELTA_ACKNOWLEDGED_RESPONSE = 0,
  DELTA_MP_FIRST_OR_RESET_REQUEST = 1,
  DELTA_FIRST_RECEIVED_REQUEST = 2,
  DELTA_RESEND_RESPONSE = 3,
  DELTA_INVALID_REQUEST = -1,
  DELTA_OLD_ACK = -2,
  DELTA_OLD_SEQ = -3,
  DELTA_BAD_REQUEST = -4,
};

class DeltaWorker {
 public:
  DeltaWorker() { Reset(); }
  virtual ~DeltaWorker() = default;

  // Judges the pull; for an accepted one (status >= 0) writes the answer's
  // sequence number to `response_seq`. Changes nothing.
  virtual int32_t GetResponseInfo(uint64_t seq, uint64_t ack, uint64_t& response_seq);
  virtual int32_t GetNextResponseInfo(uint64_t seq, uint64_t ack, uint64_t& response_seq);
  // Records a pull whose answer was queued; returns the answer's sequence
  // number, or 0 (nothing recorded) for a refused status.
  virtual uint64_t UpdateDeltaState(uint64_t seq, uint64_t ack, int32_t status);

  void Reset();

  uint64_t LastSent() const { return _lastSent; }
  uint64_t LastAck() const { return _lastAck; }
  bool FirstRequest() const { return _firstRequest; }

 private:
  int32_t JudgeNewerSeq(uint64_t ack) const;

  uint64_t _lastSent = 0;
  uint64_t _lastAck = 0;
  bool _firstRequest = true;
  std::recursive_mutex _mutex;
};

}  // namespace ozn::exporter
