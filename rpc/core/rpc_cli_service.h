// The RPC command-line service: lists a transport's RPC connections and
// streams for operator tools. A daemon that offers it registers service() on
// its RPC server.
#pragma once

#include "rpc/core/service.h"
#include "rpc/core/transport.h"

namespace ozn::rpc {

class RpcCliService {
 public:
  class impl;

  explicit RpcCliService(RpcTransport& transport);
  ~RpcCliService();
  RpcCliService(const RpcCliService&) = delete;
  RpcCliService& operator=(const RpcCliService&) = delete;

  ServiceBase* service();

 private:
  impl* impl_;
};

}  // namespace ozn::rpc
