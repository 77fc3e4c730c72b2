#include "agents/config/store/velkdb_client.h"

#include <vector>

#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/work_group.h"
#include "rpc/net/endpoint.h"
#include "store/client/velkdb_client.h"

namespace CfgAgent {

VelkdbClient::VelkdbClient(std::shared_ptr<DispatchQueue> queue, ozn::AsioOznProvider* provider)
    : queue_(std::move(queue)), writeQueue_(std::make_shared<WriteQueue>()) {
  if (provider != nullptr) {
    client_ = std::make_shared<ozn::velkdb::VelkDbClient>(CLIENT_ID, ozn::net::Endpoint(STORE_ENDPOINT), *provider,
                                                          nullptr, true, true, false);
  }
}

VelkdbClient::~VelkdbClient() = default;

void VelkdbClient::Start() {
  CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: start");
  if (client_) client_->StartAsync();
  PostWorkItem(this, &VelkdbClient::WriteMessageList);
}

void VelkdbClient::Stop() {
  CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: stop");
  writeQueue_->Close();
}

void VelkdbClient::WriteModifyRequests(const ModifyRequestList& requests) {
  auto* copy = new ModifyRequestList(requests);
  if (!writeQueue_->Put(copy)) {
    CFGAGENT_LOG(LEVEL_ERROR, "VelkdbClient: Fail to put message list into velkdb write queue");
    delete copy;
  }
}

void VelkdbClient::WriteMessageList() {
  CFGAGENT_LOG(LEVEL_INFO, "VelkdbClient: start thread to write message list to velkdb");
  if (!client_) return;  // nothing to write to: the lists stay queued
  while (ModifyRequestList* list = writeQueue_->Get()) {
    std::unique_ptr<ModifyRequestList> owned(list);
    std::vector<talvor::ozn::velkdb::ModifyRequestMsg> requests(owned->begin(), owned->end());
    client_->Modify(requests, [] {});
  }
}

bool VelkdbClient::Echo(const std::string& text, const EchoCallback& callback) {
  return client_ && client_->Echo(text, callback);
}

std::shared_ptr<ozn::velkdb::VelkDbClientInterface> VelkdbClient::GetClientInterface() const { return client_; }

}  // namespace CfgAgent
