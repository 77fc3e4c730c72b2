// What the store client tests share: a client provider, a fake store and
// small builders of store messages.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/tests/fake_store.h"
#include "store/client/velkdb_client.h"

namespace ozn::velkdb::testing {

// Provider settings that turn off stopping on signals. Tests run several providers in one process,
// one for the client and one in each fake store.
inline boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

using ozn::testing::Eventually;

// Builds a request with a single put. Without vdbs the put names no VDb at all.
inline pb::ModifyRequestMsg PutRequest(pb::ObjectType type, const std::string& body, std::vector<uint32_t> vdbs = {}) {
  pb::ModifyRequestMsg request;
  auto* put = request.add_modify()->mutable_put();
  put->mutable_object()->set_object_type(type);
  put->mutable_object()->set_object_body(body);
  for (uint32_t vdb : vdbs) put->add_vdb_id(vdb);
  return request;
}

inline pb::MonitorStatementMsg Statement(pb::ObjectType type, bool old_values = true) {
  pb::MonitorStatementMsg statement;
  statement.mutable_object()->set_object_type(type);
  statement.set_include_old_values(old_values);
  return statement;
}

// One update per type, each with the value "v". With end false the transaction part is left out,
// not sent as false.
inline pb::MonitorResponseMsg Updates(std::vector<pb::ObjectType> types, bool end) {
  pb::MonitorResponseMsg message;
  for (auto type : types) {
    auto* update = message.add_object();
    update->set_object_type(type);
    update->set_value("v");
  }
  if (end) message.mutable_transaction()->set_transaction_end(true);
  return message;
}

// The store is declared first and so destroyed last: client and provider are gone before their
// peer.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : provider_(NoSignals()) { provider_.RunAsync(2); }
  // The client is released while the provider it uses still runs; only then are the threads
  // stopped.
  ~ClientTest() override {
    client_.reset();
    provider_.StopAndWait();
  }

  // The fixture keeps a reference besides the one returned, so a test that wants the client gone
  // must drop both. The flags are passed to the constructor in a different order from the
  // parameters here.
  std::shared_ptr<VelkDbClient> MakeClient(bool check_schema_version = false, bool default_session = true,
                                           bool enable_sessions = true) {
    client_ = std::make_shared<VelkDbClient>("test-agent", net::Endpoint(store_.endpoint()), provider_, nullptr,
                                             default_session, enable_sessions, check_schema_version);
    return client_;
  }

  // Started and connected.
  std::shared_ptr<VelkDbClient> Connected(bool check_schema_version = false) {
    auto client = MakeClient(check_schema_version);
    client->Start();
    return client;
  }

  // Counts recorded calls, so it stays at 0 when record_modify is off.
  size_t ModifyCalls() {
    return store_.Read<size_t>([](const FakeStore& s) { return s.modify_calls.size(); });
  }
  size_t MonitorCalls() {
    return store_.Read<size_t>([](const FakeStore& s) { return s.monitors.size(); });
  }
  // Returns a copy taken under the store's lock. An index not yet recorded throws, so wait for the
  // monitor first.
  FakeStore::Monitor MonitorAt(size_t i) {
    return store_.Read<FakeStore::Monitor>([i](const FakeStore& s) { return s.monitors.at(i); });
  }

  FakeStore store_;
  AsioOznProvider provider_;
  std::shared_ptr<VelkDbClient> client_;
};

}  // namespace ozn::velkdb::testing
