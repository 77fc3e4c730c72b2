// One outgoing message, queued on a client's dispatcher thread so that the
// thread serving requests never waits for the bus.
#pragma once

#include <string>

#include "exporter/aggsvc/base/thread.h"

namespace ozn::exporter {

// What a task sends through: the aggregation-service message client.
class MpaMessageSender {
 public:
  virtual bool SendMsgToMpaWrapper(const std::string& payload, const std::string& type,
                                   const std::string& correlation_id, const std::string& routing_key) = 0;
  virtual ~MpaMessageSender() = default;
};

class MpaMessageTask : public Runnable {
 public:
  // The sender outlives the dispatcher thread that runs the task.
  MpaMessageTask(MpaMessageSender& sender, std::string payload, std::string type, std::string correlation_id,
                 std::string reply_to)
      : sender_(sender),
        payload_(std::move(payload)),
        type_(std::move(type)),
        correlation_id_(std::move(correlation_id)),
        reply_to_(std::move(reply_to)) {}

  void Run() override { sender_.SendMsgToMpaWrapper(payload_, type_, correlation_id_, reply_to_); }

 private:
  MpaMessageSender& sender_;
  std::string payload_;
  std::string type_;
  std::string correlation_id_;
  std::string reply_to_;
};

}  // namespace ozn::exporter
