// The tree of named metric keys and the typed handles components hold.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/metrics/metric_value.h"
#include "common/metrics/serializer.h"

namespace ozn::metrics {

class MetricKey;
namespace impl {
class RootKey;
}

// Only the registry's collector can make one, so no other code can start the
// collection of a single key.
class CollectAccessKey {
 private:
  friend class impl::RootKey;
  CollectAccessKey() = default;
};

// Ordered (key, value) pairs that name an instance of a metric.
class tags {
 public:
  using pair_type = std::pair<std::string, std::string>;

  tags() = default;
  tags(std::initializer_list<pair_type> pairs) : pairs_(pairs) {}

  tags& add(const std::string& key, const std::string& value) {
    pairs_.emplace_back(key, value);
    return *this;
  }
  bool empty() const { return pairs_.empty(); }
  const std::vector<pair_type>& pairs() const { return pairs_; }
  // "a=1,b=2"; empty for no pairs.
  std::string to_string() const;

 private:
  std::vector<pair_type> pairs_;
};

class MetricKey {
 public:
  enum Type : int32_t { type_root = 1, type_key = 2, type_instance = 3 };
  using Ptr = boost::intrusive_ptr<MetricKey>;
  using SubkeyMap = std::unordered_map<std::string, Ptr>;

  explicit MetricKey(const std::string& name);
  MetricKey(const std::string& name, MetricKey* parent, Type type);
  MetricKey(const MetricKey&) = delete;
  MetricKey& operator=(const MetricKey&) = delete;
  virtual ~MetricKey();

  Ptr key(const std::string& path);
  Ptr instance(const std::string& name);
  Ptr make_key(const std::string& path, Type type);

  template <typename Factory>
  MetricValuePtr get_or_create_value(Factory&& factory) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!value_) value_ = MetricValuePtr(factory());
    return value_;
  }
  void reset_value(const MetricValuePtr& value);
  MetricValuePtr value() const;

  void collect(CollectAccessKey);
  void serialize(Serializer& serializer, bool current) const;
  std::string value_string(bool current) const;
  void subkeys(SubkeyMap* out) const;

  const std::string& name() const { return name_; }
  Type type() const { return type_; }
  bool is_instance() const { return type_ == type_instance; }
  MetricKey* parent() const { return parent_; }
  uint32_t refcount() const { return refcount_.load(std::memory_order_acquire); }
  std::string name_for_log() const;

  void add_ref();
  void release();
  void sweep_released_subkeys();

  // Pre-order walk; the children are copied before they are visited so no
  // key's mutex is held while the functor runs.
  template <typename Functor>
  void traverse(Functor& functor) {
    functor(*this);
    for (const Ptr& child : children()) child->traverse(functor);
  }

  // Reporting walk: the key, its instances, then each other child with a
  // proxy for the child level.
  template <typename Proxy>
  void traverse_hierarchical(Proxy& proxy) {
    proxy(*this);
    std::vector<Ptr> kids = children();
    for (const Ptr& child : kids) {
      if (child->is_instance()) proxy(*child);
    }
    for (const Ptr& child : kids) {
      if (child->is_instance()) continue;
      auto child_proxy = proxy[child->name()];
      child->traverse_hierarchical(child_proxy);
    }
    proxy.done();
  }

 private:
  std::vector<Ptr> children() const;
  void destroy_children_locked();

  const Type type_;
  const std::string name_;
  MetricKey* const parent_;
  MetricValuePtr value_;
  std::unordered_map<std::string, MetricKey*> subkeys_;
  mutable std::mutex mutex_;
  std::atomic<uint32_t> refcount_{0};
};

inline void intrusive_ptr_add_ref(MetricKey* key) { key->add_ref(); }
inline void intrusive_ptr_release(MetricKey* key) { key->release(); }

template <typename T>
MetricValue* create0() {
  return new T();
}

template <typename T, typename A>
auto create1(const A& arg) {
  return [&arg]() -> MetricValue* { return new T(arg); };
}

// Anything that resolves a path to a key: a key itself or a registry.
template <typename R>
concept KeySource = requires(R& source, const std::string& path) {
  { source.key(path) } -> std::convertible_to<MetricKey::Ptr>;
};

namespace detail {
[[noreturn]] void throw_wrong_value_type(uint64_t found, uint64_t expected);
}

// A component's handle on the value of type T at a key; all handles of one
// path share one value.
template <typename T>
class Metric {
 public:
  Metric() = default;

  explicit Metric(const MetricKey::Ptr& key) : key_(key) { check_or_create_value(create0<T>); }

  Metric(const MetricKey::Ptr& key, const tags& t) : key_(key) {
    check_or_create_value(create0<T>);
    if (!t.empty()) {
      typed_ = nullptr;
      value_.reset();
      key_ = key_->instance(t.to_string());
      check_or_create_value(create0<T>);
    }
  }

  template <KeySource R>
  Metric(R& source, const std::string& path) : Metric(MetricKey::Ptr(source.key(path))) {}

  template <KeySource R>
  Metric(R& source, const std::string& path, const tags& t)
      : Metric(MetricKey::Ptr(source.key(path)), t) {}

  template <KeySource R, typename A>
  Metric(R& source, const std::string& path, const A& arg) : key_(source.key(path)) {
    check_or_create_value(create1<T, A>(arg));
  }

  T* get() const { return typed_; }
  T* operator->() const { return typed_; }
  T& operator*() const { return *typed_; }
  explicit operator bool() const { return typed_ != nullptr; }
  const MetricKey::Ptr& key() const { return key_; }
  const MetricValuePtr& value() const { return value_; }

 private:
  template <typename Factory>
  void check_or_create_value(Factory&& factory) {
    value_ = key_->get_or_create_value(factory);
    if (value_->type_id() != T::kTypeId) {
      detail::throw_wrong_value_type(value_->type_id(), T::kTypeId);
    }
    typed_ = static_cast<T*>(value_.get());
  }

  // Declared in this order so the value goes before the key.
  MetricKey::Ptr key_;
  MetricValuePtr value_;
  T* typed_ = nullptr;
};

}  // namespace ozn::metrics
