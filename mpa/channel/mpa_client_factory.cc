// Which client class and which application layer serve an application type.
#include "mpa/channel/mpa_client_sha.h"

namespace ozn {

std::shared_ptr<MpaClient> MpaClient::CreateInstance(AsioOznProvider& provider, MpaRxCallback callback,
                                                     const std::string& appType, const std::string& appId,
                                                     int32_t clientType, uint16_t port) {
  if (appType != MpaClientSha::kAppType) return nullptr;
  auto tnproxy = TnProxyClientCommon::getInstance();
  if (!tnproxy) return nullptr;
  return std::make_shared<MpaClientSha::Client>(provider, tnproxy->GetFwdProvider(), std::move(callback), appType,
                                                appId, clientType, port);
}

std::shared_ptr<MpaClientAppSpecific> CreateAppLayer(const std::string& appType,
                                                     const std::shared_ptr<MpaClient>& client) {
  if (appType == MpaClientSha::kAppType) return std::make_shared<MpaClientSha>(appType, client);
  return nullptr;
}

}  // namespace ozn
