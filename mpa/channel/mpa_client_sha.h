// The system-health application: reports go to the managers' system-health
// service as one-way calls; it needs no handshake, so the daemon gets a
// synthetic registration acknowledgement once the master hub's stub exists.
#pragma once

#include <memory>
#include <string>

#include "mpa/channel/mpa_client_app_layer.h"
#include "mpa/channel/mpa_client_private.h"
#include "talvor/ozn/sha/sha.rpc.pb.h"

namespace ozn {

class MpaClientSha : public MpaClientAppSpecific {
 public:
  typedef talvor::ozn::sha::ShaMpService::Stub Stub;
  typedef MpaClientPrivate<Stub> Client;

  static constexpr const char* kAppType = "ShaVerticalCheck";

  MpaClientSha(const std::string& appType, const std::shared_ptr<MpaClient>& client);
  ~MpaClientSha() override;

  int32_t SendMsg(rmqClientMessage* message, const std::string& vozId) override;
  int32_t RespondMsg(rmqClientMessage*) override { return 0; }
  bool IsInitHandshakeNeeded() override { return false; }

  class VoidMsgObserver;
  class ShaServiceObserver;

 private:
  boost::optional<Stub> ChooseStub(const std::string& vozId);
};

}  // namespace ozn
