// Turns a daemon's "metrics" configuration into a running registry.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <memory>

#include "common/metrics/owner.h"
#include "common/metrics/registry.h"

namespace ozn {
class TimerFactory;
}

namespace ozn::metrics {

class MetricRegistryBuilder {
 public:
  explicit MetricRegistryBuilder(TimerFactory& timer_factory);
  MetricRegistryBuilder(const MetricRegistryBuilder&) = delete;
  MetricRegistryBuilder& operator=(const MetricRegistryBuilder&) = delete;
  virtual ~MetricRegistryBuilder();

  // Recorded for the provider; the registry does not use it.
  MetricRegistryBuilder& set_io_service(boost::asio::io_service* io_service);
  MetricRegistryBuilder& set_options(const MetricRegistryOptions& options);
  MetricRegistryBuilder& add_publisher(owner<Publisher*> publisher);
  // Reads the registry options and the "publishers" and "monitors" sections.
  MetricRegistryBuilder& from_config(const boost::property_tree::ptree& tree);

  bool PreBuild();
  // A new registry owned by the caller, or null when it failed to start.
  std::unique_ptr<MetricRegistry> build();
  // A running registry; throws std::runtime_error when it failed to start.
  operator MetricRegistry();  // NOLINT: conversion by design

  const MetricRegistryOptions& options() const { return options_; }
  const Publishers& publishers() const { return publishers_; }
  const MonitorNames& monitors() const { return monitors_; }
  boost::asio::io_service* io_service() const { return io_service_; }

 private:
  // A heap container holding this builder's publishers, for the registry.
  Publishers* TakePublishers();

  bool built_ = false;
  TimerFactory& timer_factory_;
  boost::asio::io_service* io_service_ = nullptr;
  MetricRegistryOptions options_;
  bool defaults_ = true;
  Publishers publishers_;
  MonitorNames monitors_;
};

}  // namespace ozn::metrics
