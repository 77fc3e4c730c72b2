/*
 * Gathers options, publishers and monitor names through chainable setters, then hands them to
 * MetricRegistry::init. Both ways to finish, build() and the conversion operator, first run
 * PreBuild to fill in a missing publisher and then move the publishers out. They differ in how a
 * failed init reaches the caller: a null pointer or an exception. The publishers leave with the
 * first registry while options and monitors stay, so a second build from the same builder starts
 * from an empty publisher list.
 */
#include "common/metrics/registry_builder.h"

#include <boost/property_tree/ptree.hpp>
#include <stdexcept>

#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"
#include "common/metrics/text_publisher.h"

namespace ozn::metrics {

namespace {
constexpr const char* kInitFailed = "Metrics: failed to initialize Registry";
}

MetricRegistryBuilder::MetricRegistryBuilder(TimerFactory& timer_factory)
    : timer_factory_(timer_factory) {}

MetricRegistryBuilder::~MetricRegistryBuilder() = default;

MetricRegistryBuilder& MetricRegistryBuilder::set_io_service(boost::asio::io_service* io_service) {
  io_service_ = io_service;
  return *this;
}

MetricRegistryBuilder& MetricRegistryBuilder::set_options(const MetricRegistryOptions& options) {
  options_ = options;
  defaults_ = false;
  return *this;
}

// The boost::ptr_vector owns what is pushed and deletes it with the container; a null pointer
// makes push_back throw.
MetricRegistryBuilder& MetricRegistryBuilder::add_publisher(owner<Publisher*> publisher) {
  publishers_.push_back(publisher.get());
  return *this;
}

// Options are replaced as a whole, while publishers and monitors are appended to those already
// added.
MetricRegistryBuilder& MetricRegistryBuilder::from_config(const boost::property_tree::ptree& tree) {
  options_ = MetricRegistryOptions(tree);
  defaults_ = false;

  if (auto publishers = tree.get_child_optional("publishers")) {
    for (const auto& [kind, node] : *publishers) {
      if (kind == "log") {
        publishers_.push_back(new LogPublisher(LogPublisherOptions(node)));
      } else if (kind == "text") {
        publishers_.push_back(new TextPublisher(filesystem::FileRotation::Options(node)));
      } else if (kind == "noop") {
        publishers_.push_back(new NoopPublisher());
      } else if (kind == "rpc") {
        // The RPC layer adds its own publisher to the running registry.
      } else {
        OZN_METRICS_LOG(OZN_WARNING)
            .put("Metrics: unsupported publisher '%s' in configuration", kind.c_str());
      }
    }
  }

  if (auto monitors = tree.get_child_optional("monitors")) {
    for (const auto& [kind, node] : *monitors) {
      if (kind != "file-system") {
        monitors_.push_back(kind);
        continue;
      }
      // The paths are joined onto one monitor name: paths /a and /b give file-system:/a:/b, and no
      // usable path leaves plain file-system.
      std::string entry = "file-system";
      for (const auto& [name, child] : node) {
        if (name == "path" && !child.data().empty()) entry += ":" + child.data();
      }
      monitors_.push_back(entry);
    }
  }
  return *this;
}

Publishers* MetricRegistryBuilder::TakePublishers() {
  // Swapping with an empty container moves the pointers without cloning the publishers, and leaves
  // the builder with none to delete.
  auto* taken = new Publishers();
  taken->swap(publishers_);
  return taken;
}

bool MetricRegistryBuilder::PreBuild() {
  built_ = true;
  if (defaults_) {
    OZN_METRICS_LOG(OZN_INFO).put("Metrics: using default settings for Registry");
  }
  // A configuration that names just rpc also lands here, because that branch adds nothing to the
  // list.
  if (publishers_.empty()) {
    OZN_METRICS_LOG(OZN_INFO).put("Metrics: using default noop publisher for Registry");
    publishers_.push_back(new NoopPublisher());
  }
  return true;
}

std::unique_ptr<MetricRegistry> MetricRegistryBuilder::build() {
  PreBuild();
  auto registry = std::make_unique<MetricRegistry>();
  if (!registry->init(timer_factory_, options_, make_owner(TakePublishers()), monitors_)) {
    OZN_METRICS_LOG(OZN_ERROR).tag("errorCode:MXLIB100").put("%s", kInitFailed);
    return nullptr;
  }
  return registry;
}

MetricRegistryBuilder::operator MetricRegistry() {
  PreBuild();
  MetricRegistry registry;
  if (!registry.init(timer_factory_, options_, make_owner(TakePublishers()), monitors_)) {
    OZN_METRICS_LOG(OZN_ERROR).tag("errorCode:MXLIB100").put("%s", kInitFailed);
    throw std::runtime_error(kInitFailed);
  }
  return registry;
}

}  // namespace ozn::metrics
