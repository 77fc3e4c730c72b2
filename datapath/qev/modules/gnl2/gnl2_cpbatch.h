// Update messages to the agent built entry by entry: entries of one TLV go
// into messages no longer than the agent's limit allows, each message posted
// when full and the rest at Flush. Private to the thread that builds it.
#pragma once

#include <cstddef>
#include <cstring>

#include "gnl2_int.h"
#include "gnl2_wire.h"

namespace gnl2cp {

// From the node's start: the message runs on into its body.
inline uint8_t* Bytes(ozn_CPMsgNode* node) { return reinterpret_cast<uint8_t*>(node) + offsetof(ozn_CPMsgNode, hdr); }

// A zero-filled message holding one TLV of `tlvLen` bytes.
inline ozn_CPMsgNode* NewTlvMsg(uint16_t type, uint16_t tlvType, uint16_t tlvLen) {
  const uint16_t len = static_cast<uint16_t>(GNL2_MSG_HDR_LEN + tlvLen);
  ozn_CPMsgNode* n = GNL2_CPTaskAlloc(len);
  if (n == nullptr) return nullptr;
  std::memset(Bytes(n), 0, len);
  gnl2wire::Put16(Bytes(n), type);
  gnl2wire::Put16(Bytes(n) + 2, len);
  gnl2wire::Put16(Bytes(n) + 4, tlvType);
  gnl2wire::Put16(Bytes(n) + 6, tlvLen);
  return n;
}

inline uint32_t InstanceIDOf(GNL2_Network* network) {
  return network->instance ? network->instance->instanceID : GNL2_INSTANCE_ANY;
}

class UpdateBatch {
 public:
  // del: the entries go as deleted ones (numDel counts them). The limit
  // leaves room for the TLV's head only, so a full message is 4 bytes over
  // it, as the agent expects.
  UpdateBatch(GNL2_Network* network, uint16_t tlvType, uint16_t entryLen, bool del = false)
      : network_(network), tlvType_(tlvType), entryLen_(entryLen), del_(del) {
    uint32_t room = gnl2CPCfgParams.maxMsgLen;
    const uint32_t most = 0xffff - GNL2_MSG_HDR_LEN;
    if (room > most) room = most;
    perMsg_ = room >= GNL2_UPDATE_HEAD_LEN + entryLen ? (room - GNL2_UPDATE_HEAD_LEN) / entryLen : 1;
  }
  UpdateBatch(const UpdateBatch&) = delete;
  UpdateBatch& operator=(const UpdateBatch&) = delete;
  ~UpdateBatch() {
    if (msg_ != nullptr) GNL2_CPTaskFree(msg_);
  }
  // Where the next entry goes; null when a message could not be had or sent.
  uint8_t* Next() {
    if (msg_ != nullptr && count_ == perMsg_ && Flush() != HXK_OK) return nullptr;
    if (msg_ == nullptr) {
      msg_ = NewTlvMsg(GNL2_MSG_UPDATE, tlvType_, static_cast<uint16_t>(GNL2_UPDATE_HEAD_LEN + perMsg_ * entryLen_));
      if (msg_ == nullptr) {
        status_ = HXK_NO_MEMORY;
        return nullptr;
      }
      uint8_t* t = Bytes(msg_) + GNL2_MSG_HDR_LEN;
      gnl2wire::Put32(t + 4, InstanceIDOf(network_));
      gnl2wire::Put32(t + 8, network_->networkID);
      count_ = 0;
    }
    return Bytes(msg_) + GNL2_MSG_HDR_LEN + GNL2_UPDATE_HEAD_LEN + count_++ * entryLen_;
  }
  // Sends what is gathered, its lengths cut to the entries filled.
  HXK_ReturnStatus Flush() {
    if (msg_ == nullptr) return status_;
    const uint16_t tlvLen = static_cast<uint16_t>(GNL2_UPDATE_HEAD_LEN + count_ * entryLen_);
    gnl2wire::Put16(Bytes(msg_) + 2, static_cast<uint16_t>(GNL2_MSG_HDR_LEN + tlvLen));
    gnl2wire::Put16(Bytes(msg_) + 6, tlvLen);
    if (del_) gnl2wire::Put16(Bytes(msg_) + GNL2_MSG_HDR_LEN + 12, static_cast<uint16_t>(count_));
    ozn_CPMsgNode* n = msg_;
    msg_ = nullptr;
    HXK_ReturnStatus st = GNL2_CPWorldPostTask(n);
    if (st != HXK_OK) status_ = st;
    return st;
  }
  HXK_ReturnStatus status() const { return status_; }

 private:
  GNL2_Network* network_;
  uint16_t tlvType_, entryLen_;
  bool del_;
  uint32_t perMsg_ = 1, count_ = 0;
  ozn_CPMsgNode* msg_ = nullptr;
  HXK_ReturnStatus status_ = HXK_OK;
};

}  // namespace gnl2cp
