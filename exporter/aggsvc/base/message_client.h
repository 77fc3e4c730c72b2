// What the aggregation-service client and its message client know of each
// other: the client receives through AggSvcReceiver, the message client
// sends, opens and closes through AggSvcMessageClient.
#pragma once

#include <cstdint>
#include <memory>

#include "exporter/aggsvc/base/mpa_message_task.h"
#include "exporter/aggsvc/base/request_keys.h"

namespace ozn::exporter {

class AggSvcReceiver {
 public:
  virtual void SetMPVersion(uint32_t major, uint32_t minor) = 0;
  // Negative on failure; a refused request gets no answer.
  virtual int32_t ProcessReceivedMessage(const uint8_t* data, int32_t length, const MsgMetadata& metadata) = 0;
  virtual ~AggSvcReceiver() = default;
};

class AggSvcMessageClient : public MpaMessageSender {
 public:
  virtual void RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver> receiver) = 0;
  virtual bool Open() = 0;
  virtual void Close() = 0;
};

}  // namespace ozn::exporter
