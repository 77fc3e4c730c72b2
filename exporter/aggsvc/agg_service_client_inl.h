// The templates of AggServiceClient: status adapters are made per message
// type.
#pragma once

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

// Appends one string for each message that can be serialized and skips the others, so payloads can
// be shorter than the vertical's list. Of three messages with a null second one, two payloads
// result. The caller sees no error for a skipped message, only fewer payloads.
template <typename T>
void AggServiceClient::VerticalAdapter<T>::RunVerticalCb(const PullTargetList& targets,
                                                         std::vector<std::string>& payloads) {
  static constexpr const char* kOp = "RunVerticalCb";
  if (!statusCb) throw std::bad_function_call();
  std::vector<std::shared_ptr<T>> messages;
  statusCb(targets, messages);
  AGG_LOG(OZN_DEBUG).put("[%s] Number of protobufs msgs from vertical %zu\n", kOp, messages.size());
  AGG_LOG(OZN_DEBUG).put("[%s] Serialize protos from vertical\n", kOp);
  for (const auto& message : messages) {
    if (!message) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA10033").put("[%s] Null/Empty msg from vertical", kOp);
      continue;
    }
    std::string payload;
    if (!message->SerializeToString(&payload)) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA10017").put("[%s] Cannot serialize protobuf msg to string", kOp);
      continue;
    }
    payloads.push_back(std::move(payload));
  }
  AGG_LOG(OZN_TRACE).put("[%s] End of RunVerticalCb\n", kOp);
}

template <typename T>
int32_t AggServiceClient::RegisterStatusHandler(typename VerticalAdapter<T>::StatusCb callback) {
  // The full protobuf type name is the key, and status pulls look the adapter up by it.
  std::string key = T::default_instance().GetTypeName();
  // The first registration wins: a second one for the same T returns AGG_ALREADY_REGISTERED and
  // its callback is dropped. An empty callback is accepted here, but pulls for it are refused
  // through HasStatusCb.
  if (handlers_.count(key) != 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10024").put("Vertical already has pullHandler registered: %s", key.c_str());
    return AGG_ALREADY_REGISTERED;
  }
  auto adapter = std::make_unique<VerticalAdapter<T>>();
  adapter->statusCb = std::move(callback);
  handlers_.emplace(key, std::move(adapter));
  AGG_LOG(OZN_INFO).put("App (%s) registered status handler for msgType: %s", name(), key.c_str());
  return AGG_OK;
}

}  // namespace ozn::exporter
