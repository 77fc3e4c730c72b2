#include "exporter/aggsvc/base/delta_worker.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/testing/log_capture.h"

namespace ozn::exporter {
namespace {

struct Pull {
  uint64_t seq;
  uint64_t ack;
  int32_t status;
  // The record after the pull was answered.
  uint64_t last_sent;
  uint64_t last_ack;
};

// Feeds pulls in order, each one recorded as its answer is queued.
void RunPulls(DeltaWorker& worker, const std::vector<Pull>& pulls) {
  for (const Pull& p : pulls) {
    SCOPED_TRACE("pull (" + std::to_string(p.seq) + ", " + std::to_string(p.ack) + ")");
    uint64_t response_seq = 777;
    int32_t status = worker.GetResponseInfo(p.seq, p.ack, response_seq);
    EXPECT_EQ(status, p.status);
    if (status >= 0) {
      EXPECT_EQ(response_seq, p.seq);
      EXPECT_EQ(worker.UpdateDeltaState(p.seq, p.ack, status), p.seq);
    } else {
      EXPECT_EQ(response_seq, 777u) << "a refused pull writes no response sequence";
    }
    EXPECT_EQ(worker.LastSent(), p.last_sent);
    EXPECT_EQ(worker.LastAck(), p.last_ack);
  }
}

TEST(DeltaWorker, SummationSequence) {
  DeltaWorker worker;
  RunPulls(worker, {
                       {1, 0, DELTA_MP_FIRST_OR_RESET_REQUEST, 1, 0},   // first pull
                       {2, 1, DELTA_ACKNOWLEDGED_RESPONSE, 2, 1},       // acknowledged
                       {3, 1, DELTA_RESEND_RESPONSE, 3, 1},             // answer to 2 missed
                       {4, 3, DELTA_ACKNOWLEDGED_RESPONSE, 4, 3},       // ack of the resend
                       {4, 3, DELTA_OLD_SEQ, 4, 3},                     // old sequence
                       {2, 1, DELTA_OLD_SEQ, 4, 3},
                       {5, 2, DELTA_OLD_ACK, 4, 3},                     // old ack
                       {6, 5, DELTA_INVALID_REQUEST, 4, 3},             // ack of nothing sent
                       {0, 0, DELTA_BAD_REQUEST, 4, 3},                 // seq 0
                       {5, 5, DELTA_BAD_REQUEST, 4, 3},
                       {5, 9, DELTA_BAD_REQUEST, 4, 3},
                       {5, 0, DELTA_MP_FIRST_OR_RESET_REQUEST, 5, 0},   // managers reset
                       {6, 0, DELTA_MP_FIRST_OR_RESET_REQUEST, 6, 0},   // ack 0 again: full answer again
                       {1, 0, DELTA_MP_FIRST_OR_RESET_REQUEST, 1, 0},   // restarted manager counts from 1
                   });
}

TEST(DeltaWorker, FirstPullWithAckIsAcceptedAndResetForgetsTheRecord) {
  DeltaWorker worker;
  RunPulls(worker, {{10, 7, DELTA_FIRST_RECEIVED_REQUEST, 10, 7}, {11, 10, DELTA_ACKNOWLEDGED_RESPONSE, 11, 10}});
  worker.Reset();  // the managers' version changed
  EXPECT_TRUE(worker.FirstRequest());
  RunPulls(worker, {{20, 19, DELTA_FIRST_RECEIVED_REQUEST, 20, 19}, {21, 19, DELTA_RESEND_RESPONSE, 21, 19}});
}

// A pull accepted but never answered must leave the record alone: the next
// ack then shows the answer as missed instead of acknowledged.
TEST(DeltaWorker, JudgingAloneRecordsNothing) {
  DeltaWorker worker;
  RunPulls(worker, {{1, 0, DELTA_MP_FIRST_OR_RESET_REQUEST, 1, 0}, {2, 1, DELTA_ACKNOWLEDGED_RESPONSE, 2, 1}});
  uint64_t response_seq = 0;
  ASSERT_EQ(worker.GetResponseInfo(3, 2, response_seq), DELTA_ACKNOWLEDGED_RESPONSE);
  EXPECT_EQ(worker.LastSent(), 2u);
  // Pull 3 had no answer; the managers repeat ack 2 on pull 4, which stays
  // an acknowledgement of 2, not of 3.
  EXPECT_EQ(worker.GetResponseInfo(4, 3, response_seq), DELTA_INVALID_REQUEST);
  EXPECT_EQ(worker.GetResponseInfo(4, 2, response_seq), DELTA_ACKNOWLEDGED_RESPONSE);
}

TEST(DeltaWorker, RefusalsAreLoggedWithTheirCodes) {
  testing::LogCapture capture(OZN_INFO);
  DeltaWorker worker;
  uint64_t response_seq = 0;
  worker.GetResponseInfo(0, 0, response_seq);
  EXPECT_EQ(worker.UpdateDeltaState(3, 1, DELTA_OLD_ACK), 0u);
  worker.UpdateDeltaState(1, 0, worker.GetResponseInfo(1, 0, response_seq));
  std::string text = capture.Stop();
  EXPECT_NE(text.find("errorCode=\"MPA10034\""), std::string::npos) << text;
  EXPECT_NE(text.find("Got bad request seq: 0 or request ack: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("[UpdateDeltaState] Invalid request status: -2"), std::string::npos) << text;
  EXPECT_NE(text.find("[UpdateDeltaState] First pull request received"), std::string::npos) << text;
  EXPECT_EQ(worker.LastSent(), 1u);
}

}  // namespace
}  // namespace ozn::exporter
