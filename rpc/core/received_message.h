// Holders of received messages. Every frame read becomes a message whose
// control parts are decoded into protobuf objects; a message let go of keeps
// those objects (emptied) for the next frame, so decoding a frame like the
// last one makes nothing anew.
#pragma once

#include <boost/shared_ptr.hpp>

#include "rpc/core/message.h"

namespace ozn::rpc {

// An empty message, shared; when the last holder lets go it is emptied and
// kept (under the address sanitizer it is destroyed, so a use after shows).
boost::shared_ptr<OznRpcMessage> TakeReceivedMessage();

}  // namespace ozn::rpc
