// The channel through which a metric value describes itself to a reporter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ozn::metrics {

// Each aggregation is both a counter policy and the data it keeps per buffer.
namespace aggregation {

// The struct type itself selects the set_impl overload. value_last and sample_last have the same
// layout but stay separate types, so each reaches its own slot in MetricData; merging them into
// one type or an alias would make the two overloads collide.
struct value_last {
  uint64_t last = 0;
};
struct sample_last {
  uint64_t last = 0;
};
// Carries no data and has no set_impl overload, so passing one to a Serializer does not compile.
struct no_value {};
struct value_num {
  uint64_t num = 0;
};
// Both bounds start at 0. Folding samples 5 and 9 into these defaults with std::min would leave
// min at 0, so whoever fills the struct has to take the first sample as it is.
struct value_min_max {
  uint64_t min = 0;
  uint64_t max = 0;
};
struct value_sum {
  double sum = 0.0;
};
struct value_avg {
  double avg = 0.0;
};
struct sample_num {
  uint64_t num = 0;
};
struct sample_min_max {
  uint64_t min = 0;
  uint64_t max = 0;
};
struct sample_sum {
  double sum = 0.0;
};
struct sample_avg {
  double avg = 0.0;
};
struct sample_rate {
  double rate = 0.0;
};
struct sample_frequency {
  double freq = 0.0;
};
// Keeps working fields next to avg. BasicSerializer copies the struct whole, so a reporter sees
// them as well as the average.
struct sample_time_weighted_avg {
  double weighted_sum = 0.0;
  double avg = 0.0;
  uint64_t last = 0;
  uint64_t last_time_ns = 0;
};
struct sample_data_p90 {
  double p90 = 0.0;
};
// The word order differs from the p90 and p99 structs; the overloads and the MetricData field use
// this same spelling.
struct sample_p95_data {
  double p95 = 0.0;
};
struct sample_data_p99 {
  double p99 = 0.0;
};

}  // namespace aggregation

// A value describes itself by calling these setters, without knowing what the implementation does
// with them. Everything but the destructor is pure, so a new aggregation needs an overload here,
// one in each concrete serializer, and a field in MetricData if reporters are to read it.
class Serializer {
 public:
  // Returns the serializer to use for the nested level. It comes back by reference, so the caller
  // does not own it, and it may be the same object.
  virtual Serializer& subkey(const std::string& name) = 0;
  virtual void set_type(uint64_t type_id) = 0;
  virtual void set_name(const std::string& name) = 0;
  virtual void set_epoch(int64_t epoch_ms) = 0;
  virtual void set_units(const std::string& units) = 0;
  virtual void set_str(const std::string& text) = 0;
  virtual void set_tags(const std::string& tags) = 0;
  virtual ~Serializer() = default;

  // Overloads are resolved on the static type of the argument. A derived class that declares some
  // set_impl hides the others for calls made through its own type, which is why BasicSerializer
  // overrides the whole set.
  virtual void set_impl(const aggregation::value_last& data) = 0;
  virtual void set_impl(const aggregation::sample_last& data) = 0;
  virtual void set_impl(const aggregation::value_num& data) = 0;
  virtual void set_impl(const aggregation::value_min_max& data) = 0;
  virtual void set_impl(const aggregation::value_sum& data) = 0;
  virtual void set_impl(const aggregation::value_avg& data) = 0;
  virtual void set_impl(const aggregation::sample_num& data) = 0;
  virtual void set_impl(const aggregation::sample_min_max& data) = 0;
  virtual void set_impl(const aggregation::sample_sum& data) = 0;
  virtual void set_impl(const aggregation::sample_avg& data) = 0;
  virtual void set_impl(const aggregation::sample_rate& data) = 0;
  virtual void set_impl(const aggregation::sample_frequency& data) = 0;
  virtual void set_impl(const aggregation::sample_time_weighted_avg& data) = 0;
  virtual void set_impl(const aggregation::sample_data_p90& data) = 0;
  virtual void set_impl(const aggregation::sample_p95_data& data) = 0;
  virtual void set_impl(const aggregation::sample_data_p99& data) = 0;
};

// One serialized metric as reporters read it; aggregates are absent until set.
struct MetricData {
  // A type_id of 0 or an empty string cannot be told apart from a field that was never set, unlike
  // the optional fields.
  uint64_t type_id = 0;
  std::string name;
  // Optional because 0 is itself a valid epoch time.
  std::optional<int64_t> epoch_ms;
  std::string units;
  std::string str;
  std::string tags;
  // An empty optional means the metric did not report this aggregate, while an engaged one holding
  // 0 is a real zero. Reporters have to test for presence before reading.
  std::optional<aggregation::value_last> value_last;
  std::optional<aggregation::sample_last> sample_last;
  std::optional<aggregation::value_num> value_num;
  std::optional<aggregation::value_min_max> value_min_max;
  std::optional<aggregation::value_sum> value_sum;
  std::optional<aggregation::value_avg> value_avg;
  std::optional<aggregation::sample_num> sample_num;
  std::optional<aggregation::sample_min_max> sample_min_max;
  std::optional<aggregation::sample_sum> sample_sum;
  std::optional<aggregation::sample_avg> sample_avg;
  std::optional<aggregation::sample_rate> sample_rate;
  std::optional<aggregation::sample_frequency> sample_frequency;
  std::optional<aggregation::sample_time_weighted_avg> sample_time_weighted_avg;
  std::optional<aggregation::sample_data_p90> sample_data_p90;
  std::optional<aggregation::sample_p95_data> sample_p95_data;
  std::optional<aggregation::sample_data_p99> sample_data_p99;
};

// Fills one MetricData; every level of a value goes into the same record.
class BasicSerializer : public Serializer {
 public:
  // Since the name is dropped and the same object returned, the last writer wins: if an outer
  // level sets value_last to 3 and a subkey then sets it to 7, the record ends with 7.
  Serializer& subkey(const std::string&) override { return *this; }
  void set_type(uint64_t type_id) override { data_.type_id = type_id; }
  void set_name(const std::string& name) override { data_.name = name; }
  void set_epoch(int64_t epoch_ms) override { data_.epoch_ms = epoch_ms; }
  void set_units(const std::string& units) override { data_.units = units; }
  void set_str(const std::string& text) override { data_.str = text; }
  void set_tags(const std::string& tags) override { data_.tags = tags; }

  // Assigning engages the optional even if the data is all zeros, and replaces an earlier value of
  // the same aggregation instead of combining the two.
  void set_impl(const aggregation::value_last& d) override { data_.value_last = d; }
  void set_impl(const aggregation::sample_last& d) override { data_.sample_last = d; }
  void set_impl(const aggregation::value_num& d) override { data_.value_num = d; }
  void set_impl(const aggregation::value_min_max& d) override { data_.value_min_max = d; }
  void set_impl(const aggregation::value_sum& d) override { data_.value_sum = d; }
  void set_impl(const aggregation::value_avg& d) override { data_.value_avg = d; }
  void set_impl(const aggregation::sample_num& d) override { data_.sample_num = d; }
  void set_impl(const aggregation::sample_min_max& d) override { data_.sample_min_max = d; }
  void set_impl(const aggregation::sample_sum& d) override { data_.sample_sum = d; }
  void set_impl(const aggregation::sample_avg& d) override { data_.sample_avg = d; }
  void set_impl(const aggregation::sample_rate& d) override { data_.sample_rate = d; }
  void set_impl(const aggregation::sample_frequency& d) override { data_.sample_frequency = d; }
  void set_impl(const aggregation::sample_time_weighted_avg& d) override {
    data_.sample_time_weighted_avg = d;
  }
  void set_impl(const aggregation::sample_data_p90& d) override { data_.sample_data_p90 = d; }
  void set_impl(const aggregation::sample_p95_data& d) override { data_.sample_p95_data = d; }
  void set_impl(const aggregation::sample_data_p99& d) override { data_.sample_data_p99 = d; }

  // Both accessors refer to the member, so the reference is good for as long as the serializer
  // lives. No setter clears the record: a serializer reused for a second metric keeps aggregates
  // of the first that the second does not set, unless the caller resets it through the mutable
  // overload.
  const MetricData& data() const { return data_; }
  MetricData& data() { return data_; }

 private:
  MetricData data_;
};

}  // namespace ozn::metrics
