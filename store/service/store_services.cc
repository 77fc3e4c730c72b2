/*
 * Starts and stops the database and the three services on it. Start must succeed before
 * RegisterServices, which hands out raw pointers, so the services have to outlive the RPC server's
 * use of them. StopServing shuts the RPC and network sides first, then drains the main loop while
 * the services still exist for its handlers. The schema and provider are held by reference and
 * must outlive this object.
 */
#include "store/service/store_services.h"

#include <chrono>
#include <future>
#include <memory>

#include "rpc/core/provider.h"
#include "rpc/net/net_provider.h"
#include "store/server/log.h"

namespace ozn::velkdb {

namespace {

// The provider's internal thread may hand the stopped main loop more while
// this runs it, so it goes on until two rounds in a row find nothing after
// that thread passed a mark.
void DrainMainLoop(AsioOznProvider& provider) {
  constexpr int kMaxRounds = 100;
  constexpr size_t kMaxHandlersPerRound = 1000000;
  boost::asio::io_service& main = provider.dispatcher().service();
  for (int round = 0, quiet = 0; round < kMaxRounds && quiet < 2; ++round) {
    // Shared with the posted handler, because the wait below gives up after five seconds and the
    // handler may still run later.
    auto passed = std::make_shared<std::promise<void>>();
    provider.internal_dispatcher().Post([passed] { passed->set_value(); });
    passed->get_future().wait_for(std::chrono::seconds(5));
    // A stopped io_service runs no handlers until it is restarted, so poll_one would find nothing.
    main.restart();
    size_t ran = 0;
    while (ran < kMaxHandlersPerRound && main.poll_one()) ++ran;
    quiet = ran == 0 ? quiet + 1 : 0;
  }
}

}  // namespace

StoreServices::StoreServices(Schema& schema, AsioOznProvider& provider, ServiceSettings settings)
    : schema_(schema), provider_(provider), settings_(std::move(settings)), db_(&provider.metrics()) {}

StoreServices::~StoreServices() {
  // Reset by hand because the members would otherwise be destroyed only after this body, with the
  // database already closed.
  health_.reset();
  ops_.reset();
  store_.reset();
  db_.Close();
}

void StoreServices::StopServing() {
  provider_.rpc().Shutdown();
  provider_.net().Shutdown();
  if (store_) store_->set_deferred_runner(nullptr);  // the sync under way ends
  DrainMainLoop(provider_);
}

bool StoreServices::Start() {
  DbStatus opened = db_.Open(settings_.database);
  if (!opened.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0101")
        .put("DbAccess::Open() failed on directory '%s' with error: %s", settings_.database.c_str(),
             opened.message.c_str());
    return false;
  }
  store_ = std::make_unique<VelkDbServer>(schema_, db_, settings_.txn_log_size, provider_.metrics(), certificates_,
                                          settings_.disable_flush_ephemeral, settings_.highest_vdb_id);
  // Posts deferred work to the provider's main dispatcher instead of running it in the caller.
  store_->set_deferred_runner([this](std::function<void()> work) { provider_.dispatcher().Post(work); });
  ops_ = std::make_unique<VelkDbOpsServer>(schema_, db_, provider_.metrics(), provider_.net().security_manager(),
                                           certificates_, settings_.key_file, settings_.cert_file);
  health_ = std::make_unique<DaemonHealthService>(talvor::ozn::ProductVersionMsg());
  return true;
}

void StoreServices::RegisterServices(rpc::ServerBuilder& builder) {
  builder.RegisterService(store_.get(), 0);
  builder.RegisterService(ops_.get(), 0);
  builder.RegisterService(health_.get(), 0);
}

}  // namespace ozn::velkdb
