/*
 * Gives the call and channel metrics hooks empty bodies, so reporting a call, message or queue
 * change through them records nothing. They keep no state and ignore their arguments, so the order
 * of the calls does not matter here.
 */
#include "rpc/metrics/call_metrics.h"

namespace ozn::rpc {

// The aggregates are counted by the RPC metrics; a handle without them
// counts nothing.
class CallAggregateMetrics {};
// Even an empty definition makes the type complete, which deleting one through a smart pointer
// requires.
class ChannelAggregateMetrics {};

void CallMetrics::on_create() {}
void CallMetrics::on_destroy() {}
void CallMetrics::on_start() {}
void CallMetrics::on_accept() {}
void CallMetrics::on_done() {}
void CallMetrics::on_cancel() {}
void CallMetrics::on_error() {}
void CallMetrics::on_local_error() {}
void CallMetrics::on_remote_error() {}
void CallMetrics::on_message_rx(size_t) {}
void CallMetrics::on_message_tx(size_t) {}
void CallMetrics::latency(std::chrono::nanoseconds, std::chrono::nanoseconds,
                          std::chrono::nanoseconds) {}

void ChannelMetrics::on_open(bool) {}
void ChannelMetrics::on_close(CloseReason) {}
void ChannelMetrics::on_destroyed() {}
void ChannelMetrics::on_message_rx(size_t) {}
void ChannelMetrics::on_message_tx(size_t) {}
void ChannelMetrics::on_call_unknown_id() {}
void ChannelMetrics::on_call_unknown_method() {}
void ChannelMetrics::on_queue_ingress(size_t) {}
void ChannelMetrics::on_queue_egress(size_t, std::chrono::nanoseconds) {}

}  // namespace ozn::rpc
