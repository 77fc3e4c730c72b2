/*
 * Implements the tree of metric keys: path lookup, the value at each key, and the lifetime of
 * keys. A parent stores its children as raw pointers, while a child's first reference takes one on
 * its parent, so a key in use keeps its ancestors alive. A child whose count falls to zero stays
 * in the tree until a sweep or its parent's destruction deletes it; a key without a parent is
 * deleted on its last release. Each key's mutex guards its value and its map of subkeys, and tree
 * walks lock from parent to child.
 */
#include "common/metrics/metric_key.h"

#include <cstdlib>
#include <exception>

#include "common/core/strings.h"
#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"

namespace ozn::metrics {

namespace {

// Components of a path; empty ones (leading, trailing, doubled "/") dropped.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.emplace_back(path, start, end - start);
    // Steps past the slash, and past the end after the last component, which stops the loop. For
    // "/a//b" the empty pieces at 0 and 3 are skipped and "a" and "b" remain.
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Pairs keep the order they were added in, and Metric uses the result as an instance name, so the
// same pairs in another order name another instance.
std::string tags::to_string() const {
  std::string out;
  for (const pair_type& p : pairs_) {
    if (!out.empty()) out += ',';
    out += p.first;
    out += '=';
    out += p.second;
  }
  return out;
}

namespace detail {
// Logs before throwing, so the mismatch is on record even if the caller swallows the exception.
// The found id comes first: a SimpleUnitCounter where a UnitCounter is wanted gives (0 !=
// 6442450944).
void throw_wrong_value_type(uint64_t found, uint64_t expected) {
  std::string text =
      string_format("Metric: wrong value type (%lu != %lu)", static_cast<unsigned long>(found),
                    static_cast<unsigned long>(expected));
  OZN_METRICS_LOG(OZN_ERROR).tag("errorCode:MXLIB200").put("%s", text.c_str());
  throw std::runtime_error(text);
}
}  // namespace detail

// The count starts at 0 and the last release deletes the key, so a root held by Ptr must come from
// new.
MetricKey::MetricKey(const std::string& name) : type_(type_root), name_(name), parent_(nullptr) {}

MetricKey::MetricKey(const std::string& name, MetricKey* parent, Type type)
    : type_(type), name_(name), parent_(parent) {
  OZN_METRICS_LOG(OZN_TRACE).put("%s: creating @ %p", name_for_log().c_str(),
                                 static_cast<void*>(this));
}

MetricKey::~MetricKey() {
  // An exception must not leave a destructor, so it is logged and the process aborted.
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    OZN_METRICS_LOG(OZN_TRACE).put("%s: is being deleted (%zu subkeys) @ %p",
                                   name_for_log().c_str(), subkeys_.size(),
                                   static_cast<void*>(this));
    destroy_children_locked();
    // Drops only the key's own reference; a handle that still holds the value keeps it alive.
    value_.reset();
  } catch (...) {
    ::ozn::LogExceptionAndAbort("~MetricKey", "errorCode:MXLIB9999", kLogComponent, library_log_level);
  }
}

void MetricKey::destroy_children_locked() {
  for (auto& entry : subkeys_) {
    MetricKey* child = entry.second;
    if (child->refcount() != 0) {
      child->sweep_released_subkeys();
    } else {
      delete child;
    }
  }
  subkeys_.clear();
}

MetricKey::Ptr MetricKey::key(const std::string& path) { return make_key(path, type_key); }

// Slashes become backslashes so that the name stays a single component: "dir=/var/log" is stored
// as "dir=\var\log". An empty name yields this key itself.
MetricKey::Ptr MetricKey::instance(const std::string& name) {
  std::string copy = name;
  for (char& c : copy) {
    if (c == '/') c = '\\';
  }
  return make_key(copy, type_instance);
}

MetricKey::Ptr MetricKey::make_key(const std::string& path, Type type) {
  Ptr current(this);
  for (const std::string& component : SplitPath(path)) {
    Ptr child;
    {
      // Held over lookup, creation and the taking of the reference: a sweep of this parent needs
      // the same mutex, so it cannot delete the child in between.
      std::lock_guard<std::mutex> guard(current->mutex_);
      auto [it, inserted] = current->subkeys_.try_emplace(component, nullptr);
      if (it->second == nullptr) {
        OZN_METRICS_LOG(OZN_TRACE).put("%s: adding subkey '%s'", current->name_for_log().c_str(),
                                       component.c_str());
        try {
          it->second = new MetricKey(component, current.get(), type);
        } catch (...) {
          // Removes the null placeholder, which walks over the subkeys would otherwise
          // dereference.
          current->subkeys_.erase(it);
          throw;
        }
      }
      child = Ptr(it->second);
    }
    // The child already holds a reference on the old current, so dropping that one here cannot
    // free the new key's parent. It happens after the guard's scope because the mutex belongs to
    // the old key.
    current = std::move(child);
  }
  return current;
}

// Handles made earlier hold the old value themselves and go on updating it; only later lookups get
// the new one.
void MetricKey::reset_value(const MetricValuePtr& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (value_ && value && value_->type_id() != value->type_id()) {
    OZN_METRICS_LOG(OZN_WARNING).put("%s: changing value type!", name_for_log().c_str());
  }
  value_ = value;
}

MetricValuePtr MetricKey::value() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return value_;
}

void MetricKey::collect(CollectAccessKey) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (value_) value_->collect();
}

void MetricKey::serialize(Serializer& serializer, bool current) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (type_ == type_instance) {
    serializer.set_name("instance");
    serializer.set_tags(name_);
  } else {
    serializer.set_name(name_);
  }
  if (value_) value_->serialize(serializer, current);
}

std::string MetricKey::value_string(bool current) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return value_ ? value_->string(current) : std::string();
}

// emplace leaves an entry already in the map alone, so on a name clash the earlier one stays.
void MetricKey::subkeys(SubkeyMap* out) const {
  OZN_METRICS_LOG(OZN_TRACE).put("%s: subkeys", name_for_log().c_str());
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : subkeys_) out->emplace(entry.first, Ptr(entry.second));
}

// References are taken under the lock, so the copies stay valid when the caller visits them
// without it.
std::vector<MetricKey::Ptr> MetricKey::children() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Ptr> out;
  out.reserve(subkeys_.size());
  for (const auto& entry : subkeys_) out.emplace_back(entry.second);
  return out;
}

std::string MetricKey::name_for_log() const {
  return string_format("MKey[%s %d]", name_.c_str(), static_cast<int>(refcount()));
}

// Only the step from 0 to 1 is passed up, so a key counts its own holders plus one for each
// referenced child: three handles on a leaf add one to its parent.
void MetricKey::add_ref() {
  OZN_METRICS_LOG(OZN_TRACE).put("%s: add ref", name_for_log().c_str());
  if (refcount_.fetch_add(1, std::memory_order_acq_rel) == 0 && parent_ != nullptr) {
    parent_->add_ref();
  }
}

void MetricKey::release() {
  OZN_METRICS_LOG(OZN_TRACE).put("%s: release", name_for_log().c_str());
  // Once the count reaches 0 a sweep of the parent may delete this key at
  // any moment, so nothing of it is read after the decrement.
  MetricKey* const parent = parent_;
  uint32_t count = refcount_.load(std::memory_order_acquire);
  // A compare-exchange loop rather than a plain subtraction, so that a release at 0 does nothing
  // instead of wrapping the count.
  do {
    if (count == 0) return;
  } while (!refcount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire));
  // count is the value before the decrement, so 1 means this was the last reference.
  if (count != 1) return;
  if (parent != nullptr) {
    parent->release();
  } else {
    delete this;
  }
}

void MetricKey::sweep_released_subkeys() {
  OZN_METRICS_LOG(OZN_TRACE).put("%s: sweep_released_subkeys", name_for_log().c_str());
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = subkeys_.begin(); it != subkeys_.end();) {
    MetricKey* child = it->second;
    if (child->refcount() != 0) child->sweep_released_subkeys();
    // Read again, since the last holder may have let go during the sweep below. Deleting the child
    // also destroys what is left of its subtree.
    if (child->refcount() == 0) {
      delete child;
      it = subkeys_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ozn::metrics
