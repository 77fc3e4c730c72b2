/*
 * Builds what the event-monitoring tests run against: JSON text for definitions and
 * customisations, a temporary directory with a trap script, a reporter that keeps reports in
 * memory, and a provider on a loopback port. MakeDefinition feeds DefinitionsJson, whose text
 * MonitoringFiles writes to disk and points its settings at. Both recorders guard their lists with
 * a mutex and hand out copies, so a test can read them while reports still arrive on other
 * threads.
 */
#include "monitoring_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/testing/files.h"
#include "common/testing/wait.h"
#include "rpc/core/provider.h"

namespace ozn::monitoring::testing {

using namespace talvor::ozn::monitoring;

// Overrides are applied after the defaults and so win over them. Type 7, for example, gets a true
// OID ending in ".7.1" and a false OID ending in ".7.0" unless an override replaces them.
Definition MakeDefinition(const std::string& key, unsigned feature, unsigned type_id,
                          const std::map<std::string, std::string>& overrides) {
  Definition d{key,
               {{"feature_id", std::to_string(feature)},
                {"description", "Entity {entity_id} is down"},
                {"description_on_clear", "Entity {entity_id} is up"},
                {"disallow_snmp_trap", "false"},
                {"entity_resource_type", "port"},
                {"event_true_snmp_oid", "1.3.6.1.4.1.99.1." + std::to_string(type_id) + ".1"},
                {"event_false_snmp_oid", "1.3.6.1.4.1.99.1." + std::to_string(type_id) + ".0"},
                {"event_id", key + "_event"},
                {"event_type", key},
                {"event_type_id", std::to_string(type_id)},
                {"feature_name", "feature" + std::to_string(feature)},
                {"is_disabled", "false"},
                {"is_poll_based", "true"},
                {"is_threshold_fixed", "false"},
                {"min_sampling_interval", "1"},
                {"recommended_action", "check it"},
                {"sample_size", "1"},
                {"sampling_interval", "1"},
                {"sensitivity", "100"},
                {"severity", "warning"},
                {"suppress_alarm", "false"},
                {"suppress_clear_oid", "false"},
                {"suppress_snmp_trap", "false"},
                {"threshold", "0"}}};
  for (const auto& [member, value] : overrides) {
    // The dash is reserved as the drop marker, so a member cannot be given that text as its value.
    // Dropping a member that is not there does nothing.
    if (value == "-") {
      d.members.erase(member);
    } else {
      d.members[member] = value;
    }
  }
  return d;
}

// The property tree writes each leaf as a quoted string, so numbers and booleans reach the file as
// "1" and "false", unlike the bare values in CustomisationJson.
std::string DefinitionsJson(const std::vector<Definition>& definitions) {
  boost::property_tree::ptree root;
  for (const auto& d : definitions) {
    boost::property_tree::ptree entry;
    for (const auto& [member, value] : d.members) entry.put(member, value);
    // The key goes in with push_back because put would read a dot in it as a path separator and
    // nest the entry. A repeated key yields two entries.
    root.push_back({d.key, entry});
  }
  std::ostringstream out;
  boost::property_tree::write_json(out, root);
  return out.str();
}

// Returns one "key": {...} member without outer braces, so the caller wraps it in braces and joins
// several with commas. The key is written as it is, with no escaping.
std::string CustomisationJson(const std::string& key, bool disabled, unsigned interval, unsigned sensitivity,
                              int threshold) {
  std::ostringstream out;
  out << "\"" << key << "\": {\"is_disabled\": " << (disabled ? "true" : "false")
      << ", \"sampling_interval\": " << interval << ", \"sensitivity\": " << sensitivity
      << ", \"suppress_alarm\": false, \"suppress_snmp_trap\": false, \"threshold\": " << threshold << "}";
  return out.str();
}

// The first fifteen bytes are fixed at 0x10 to 0x1e, so two entities are equal exactly when their
// last byte is.
boost::uuids::uuid Entity(uint8_t last) {
  boost::uuids::uuid uuid{};
  for (int i = 0; i < 16; ++i) uuid.data[i] = static_cast<uint8_t>(0x10 + i);
  uuid.data[15] = last;
  return uuid;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return ozn::testing::Eventually(done, limit, std::chrono::milliseconds(10));
}

bool RecordingReporter::Report(const ReportedEventPtr& report) {
  // The hook runs outside the lock, so it may sleep or call Count() without blocking readers. If
  // it throws, the report is not recorded. It is read without the lock, so set it before reports
  // start to arrive.
  if (hook) hook(report);
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back(report);
  return true;
}

std::vector<ReportedEventPtr> RecordingReporter::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

size_t RecordingReporter::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_.size();
}

// With `serve` true the service is registered before the endpoint is added, so no client can
// connect and find it missing.
TestAlarmsProvider::TestAlarmsProvider(uint16_t port, bool serve) {
  AsioOznProvider::Options options;
  options.stop_on_signals = false;
  provider_ = std::make_unique<AsioOznProvider>(options);
  if (serve) Serve();
  rpc::ServerBuilder builder = provider_->rpc().NewServerBuilder();
  builder.AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:" + std::to_string(port)));
  server_.reset(builder.BuildStarted());
  provider_->RunAsync(2);
}

// Builds a server object with no endpoint of its own. It comes from the same provider_->rpc() as
// the listening one, which lets a test add the service after listening has begun.
void TestAlarmsProvider::Serve() {
  rpc::ServerBuilder builder = provider_->rpc().NewServerBuilder();
  builder.RegisterService(this, 0);
  service_.reset(builder.BuildStarted());
}

// The provider stops first so that no handler still runs while the servers go, and it is released
// last because both servers were built from it. Left to the implicit order, mutex_ and reports_
// would be destroyed before the servers whose handlers use them.
TestAlarmsProvider::~TestAlarmsProvider() {
  provider_->StopAndWait();
  server_.reset();
  service_.reset();
  provider_.reset();
}

std::vector<TestAlarmsProvider::Received> TestAlarmsProvider::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

size_t TestAlarmsProvider::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_.size();
}

// The count is checked under the mutex before the first sleep, so a report that came in earlier is
// not missed. It waits for at least `count` reports, not exactly that many, and returns false when
// the time runs out first.
bool TestAlarmsProvider::WaitForCount(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
}

void TestAlarmsProvider::FullSync(rpc::CallContext*, const talvor::ozn::VoidMsg&,
                                  const boost::intrusive_ptr<rpc::CallHandle<MonitoringFullSyncResponseMsg>>& handle) {
  handle->writer()->Last(MonitoringFullSyncResponseMsg());
}

void TestAlarmsProvider::Sync(rpc::CallContext*, const MonitoringSyncRequestMsg&,
                              const boost::intrusive_ptr<rpc::CallHandle<MonitoringSyncResponseMsg>>& handle) {
  handle->writer()->Last(MonitoringSyncResponseMsg());
}

void TestAlarmsProvider::ProcessEventReport(
    rpc::CallContext* context, const MonitoringEventReportMsg& request,
    const boost::intrusive_ptr<rpc::CallHandle<MonitoringProcessEventReportResponseMsg>>& handle) {
  {
    // The report is stored before the reply goes out, so a client that has its answer can rely on
    // the report being counted. The inner block frees the mutex before the notification, so a
    // woken waiter can take it at once.
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(Received{context->server_context.client_id, request});
  }
  changed_.notify_all();
  MonitoringProcessEventReportResponseMsg response;
  response.set_result(true);
  handle->writer()->Last(response);
}

void TestAlarmsProvider::Subscribe(rpc::CallContext*, const MonitoringSubClientSubscribeMsg&,
                                   const boost::intrusive_ptr<rpc::CallHandle<MonitoringSubClientRequestMsg>>& handle) {
  // Ends the call without a message, where the other handlers pass one to Last().
  handle->writer()->Done();
}

void TestAlarmsProvider::SendMsg(rpc::CallContext*, const MonitoringSubClientResponseMsg&,
                                 const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) {
  handle->writer()->Last(talvor::ozn::VoidMsg());
}

MonitoringFiles::MonitoringFiles(const std::vector<Definition>& definitions) {
  settings.definitions_path = dir.Write("events.json", DefinitionsJson(definitions));
  // Only the path is set here; the file does not exist until WriteCustomisations is called.
  settings.customisations_path = dir.file("event_customizations.json");
  settings.check_period_ms = 100;
  // The path stands in single quotes inside the script so that spaces in it do no harm. The
  // separator is written after the document, and TrapDocuments relies on that to tell finished
  // documents from partial ones.
  const std::string script = dir.Write("trap.sh", "#!/bin/sh\ncat >> '" + dir.file("traps.txt") +
                                                      "'\necho ---- >> '" + dir.file("traps.txt") + "'\n");
  ::chmod(script.c_str(), 0755);
  settings.trap_command = {script};
  // Nobody listens here unless a test starts a provider on it.
  settings.provider_endpoint = "tcp://127.0.0.1:1";
}

// The offset counts from now, so two writes in quick succession need different offsets, such as 0
// and 2, to get different whole seconds.
void MonitoringFiles::WriteCustomisations(const std::string& json, int mtime_offset_s) {
  ozn::testing::WriteFile(settings.customisations_path, json);
  // Modification times count in whole seconds: each write gets its own.
  std::filesystem::last_write_time(settings.customisations_path,
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(mtime_offset_s));
}

std::string MonitoringFiles::Traps() const {
  std::error_code error;
  // No file yet just means that no trap has run, and that reads as empty text. The error_code
  // overload keeps exists() from throwing.
  if (!std::filesystem::exists(dir.file("traps.txt"), error)) return std::string();
  return ozn::testing::ReadFile(dir.file("traps.txt"));
}

std::vector<std::string> MonitoringFiles::TrapDocuments() const {
  std::vector<std::string> documents;
  std::string all = Traps();
  size_t start = 0;
  // Text after the last separator belongs to a document still being written and is left out:
  // "a\n----\nb" gives just "a\n". The separator need not start a line, so a document without a
  // final line feed is still split off.
  for (size_t end = all.find("----\n"); end != std::string::npos; end = all.find("----\n", start)) {
    documents.push_back(all.substr(start, end - start));
    // Five is the length of the separator, four dashes and the line feed.
    start = end + 5;
  }
  return documents;
}

}  // namespace ozn::monitoring::testing
