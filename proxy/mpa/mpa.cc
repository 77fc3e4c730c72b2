/*
 * Runs the forwarding engine on a thread of its own once its inputs are known. Init comes before
 * Start, because the server thread reads the build number and services endpoint it stores without
 * a lock. That thread waits for a node uuid if none was given, then for the hubs' configuration,
 * builds the engine, publishes it under engine_mutex_ and stays inside its Run. Stop interrupts
 * the thread, joins it and only then gives up the engine.
 */
#include "proxy/mpa/mpa.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "proxy/mpa/mpa_log.h"
#include "proxy/mpa/voz_config_manager.h"

namespace ozn::mpa {

namespace {

constexpr int kMpaBuild = 1;
// The text before the last dot of the issue file's first line must be the prefix and exactly this
// version. Init logs the same version from separate literals, so the two change together.
constexpr const char* kMpaVersion = "3.0.0.0.0";
constexpr const char* kVersionPrefix = "version: ";
constexpr int kRetrySeconds = 10;
// A multiple of kRetrySeconds: the waits count in steps of that length and log when the count
// divides evenly, here on every 90th pass.
constexpr int kLogEverySeconds = 900;
constexpr uint64_t kQueueCapacity = 255;

std::string ThreadIdText() {
  const boost::thread::id id = boost::this_thread::get_id();
  if (id == boost::thread::id()) return "{Not-any-thread}";
  std::ostringstream text;
  text << std::hex << id;
  return text.str();
}

}  // namespace

MPA::MPA(AsioOznProvider& provider, std::shared_ptr<UAconnection> connection, std::string node_uuid,
         std::unique_ptr<ForwardingFrontendProvider>* frontend, std::shared_ptr<VozConfigManager> config, int no_exit,
         std::string messaging_endpoint)
    : provider_(provider),
      connection_(std::move(connection)),
      node_uuid_(std::move(node_uuid)),
      frontend_provider_(frontend),
      messaging_endpoint_(std::move(messaging_endpoint)),
      voz_config_(std::move(config)),
      no_exit_(no_exit) {}

MPA::~MPA() {
  // Joining is an interruption point in Boost, so Stop can throw when the destroying thread is
  // itself interrupted; nothing may leave a destructor.
  try {
    Stop();
  } catch (const boost::thread_interrupted&) {
    MPA_LOG(OZN_DEBUG).put("~MPA(): boost::thread_interrupted exception in stop()");
  } catch (...) {
    MPA_LOG(OZN_DEBUG).put("~MPA(): unknown exception in stop()");
  }
}

int32_t MPA::ReadBuildNumber(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0107").put("OZN issue file: %s doesn't exist.", path.c_str());
    return 0;
  }
  MPA_LOG(OZN_DEBUG).put("Read from OZN issue file: %s", path.c_str());
  std::ifstream in(path);
  if (!in) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0107").put("Cannot read from OZN issue file: %s", path.c_str());
    return 0;
  }
  std::string line;
  std::getline(in, line);
  // Everything before the last dot is the version, everything after it the build: "version:
  // 3.0.0.0.0.42" splits into "version: 3.0.0.0.0" and 42.
  const size_t dot = line.rfind('.');
  if (dot == std::string::npos) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0107").put("Cannot find build number from line: %s", line.c_str());
    return 0;
  }
  const std::string version = line.substr(0, dot);
  const std::string expected = std::string(kVersionPrefix) + kMpaVersion;
  if (version != expected) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0112").put("OZN version \"%s\" is not equal to MPA version \"%s\".",
                                                   version.c_str(), expected.c_str());
    // A negative result makes Init fail, whereas the 0 of a missing or unreadable file lets it go
    // on.
    return -1;
  }
  int32_t build = 0;
  const char* begin = line.data() + dot + 1;
  // Parsing stops at the first non-digit, so trailing text is ignored; with no digits or an
  // overflowing number, build keeps its 0.
  std::from_chars(begin, line.data() + line.size(), build);
  return build;
}

bool MPA::Init(const std::string& endpoint, bool print_build) {
  if (print_build) {
    std::printf("MPA build: %d\n", kMpaBuild);
    std::fflush(stdout);
    return true;
  }
  build_number_ = ReadBuildNumber(files_.issue);
  if (build_number_ < 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0107").put("Cannot get OZN build number.");
    return false;
  }
  MPA_LOG(OZN_INFO).put("OZN version %d.%d.%d.%d.%d [OZN build: %d, MPA build: %d]", 3, 0, 0, 0, 0, build_number_,
                        kMpaBuild);
  appl_proxy_info_endpoint_ = endpoint;
  return true;
}

void MPA::Start() {
  // The handle decides, not whether the thread still runs: once the server thread has ended by
  // itself, Start does nothing until Stop resets the handle.
  if (thread_) return;
  thread_ = std::make_unique<boost::thread>([this] { Server(); });
}

void MPA::Stop() {
  if (thread_) {
    thread_->interrupt();
    // A thread cannot join itself, so a Stop reached from the server thread leaves out the wait.
    if (thread_->get_id() != boost::this_thread::get_id()) thread_->join();
    thread_.reset();
  }
  std::shared_ptr<ForwardingEngine> engine;
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    // The engine moves into a local so that its destructor, if this was the last reference, runs
    // after engine_mutex_ is released and cannot block callers of engine().
    engine.swap(engine_);
  }
}

std::shared_ptr<ForwardingEngine> MPA::engine() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return engine_;
}

void MPA::Pause() { boost::this_thread::sleep_for(boost::chrono::seconds(kRetrySeconds)); }

void MPA::Server() {
  try {
    ServerBody();
  } catch (const boost::thread_interrupted&) {
    MPA_LOG(OZN_INFO).put("MPA interrupted");
  }
}

void MPA::ReadNodeUuid() {
  const std::string& path = files_.host_config;
  for (int waited = 0;; waited += kRetrySeconds) {
    std::string failure;
    try {
      std::error_code error;
      if (!std::filesystem::exists(path, error)) {
        failure = error ? error.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
      } else {
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(path, tree, boost::property_tree::xml_parser::trim_whitespace);
        // A missing element reads as empty and is retried like an absent file.
        const std::string uuid = tree.get<std::string>("config.uuid", "");
        if (!uuid.empty()) {
          node_uuid_ = uuid;
          MPA_LOG(OZN_INFO).put("Found UUID %s in %s", uuid.c_str(), path.c_str());
          return;
        }
        failure = "Empty uuid in config.";
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (waited % kLogEverySeconds == 0) {
      MPA_LOG(OZN_INFO).put("MPA: Waiting for node uuid in %s. %s", path.c_str(), failure.c_str());
    }
    Pause();
  }
}

void MPA::ServerBody() {
  MPA_LOG(OZN_INFO).put("MPA: started on thread_id %s", ThreadIdText().c_str());
  if (node_uuid_.empty()) ReadNodeUuid();
  if (voz_config_->IsInitialized()) {
    MPA_LOG(OZN_INFO).put("MPA: VOZ config already initialized. Continuing execution.");
  } else {
    MPA_LOG(OZN_INFO).put("MPA: Check for VOZ config in the config file.");
    for (int waited = 0; !voz_config_->CheckForConfig();) {
      Pause();
      waited += kRetrySeconds;
      // waited is already 10 at the first check, so the first message appears after 900 seconds,
      // unlike the uuid wait, which logs at once.
      if (waited % kLogEverySeconds == 0) {
        MPA_LOG(OZN_INFO).put("MPA: Waiting for config file to get created ...");
      }
    }
    // The engine starts here and now: ending the process would leave the
    // node without its managers until something started it again.
    MPA_LOG(OZN_INFO).put(no_exit_ ? "MPA: VOZ config successfully retrieved. Found no_exit_ flag. Continuing execution."
                                   : "MPA: VOZ config successfully retrieved. Continuing execution.");
  }
  // Checked only after both waits, so a node without a connection still learns its uuid and hubs
  // before the thread ends.
  if (!connection_) {
    MPA_LOG(OZN_WARNING).put("MPA: no connection towards the hubs on this node. The forwarding engine is not started.");
    return;
  }
  ForwardingEngine::Settings settings;
  settings.node_uuid = node_uuid_;
  settings.config = voz_config_;
  settings.connection = connection_;
  settings.frontend = frontend_provider_;
  settings.services_endpoint = appl_proxy_info_endpoint_;
  settings.messaging_endpoint = messaging_endpoint_;
  settings.build_number = static_cast<uint32_t>(build_number_);
  settings.queue_capacity = kQueueCapacity;
  settings.timing = timing_;
  auto engine = ForwardingEngine::Create(provider_, std::move(settings));
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    // Published before Run, so engine() can hand it out while this thread is busy there; the lock
    // is dropped first, since holding it through Run would block those callers.
    engine_ = engine;
  }
  engine->Run();
}

}  // namespace ozn::mpa
