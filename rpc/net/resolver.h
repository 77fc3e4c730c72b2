// Keyed asynchronous resolver: one entry per key, one query per key however
// many requests wait for it, answers delivered outside the lock through
// NotifyImpl, and kept or dropped as the caching policy says.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/functional/hash.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>

#include "common/core/threading_policy.h"
#include "common/logging/logger.h"

namespace ozn {

namespace policy {
namespace caching {
// Turns concurrent lookups into state changes of per-key entries and hands the answers to
// callbacks. Resolve takes the lock through Run and passes the request to an Entry, whose first
// request starts QueryImpl. The outcome comes back later through Add, AddDefault, Failed or one of
// the cancelling calls, which move the entry to a final state and queue one notification per saved
// request. Run then releases the lock and its notifier delivers the queue. The table, the default
// value, the queue and the waiting count are shared under one mutex, and after Shutdown new
// requests are failed and new values ignored.
enum Policy : int {
  // An entry lives only while its query runs.
  DO_NOT_STORE = 0,
  // Entries and their values stay until removed.
  STORE_ALL = 2,
};
}  // namespace caching
}  // namespace policy

// Bundles compile-time choices into the Policy argument of Resolver. The caching choice is a
// constant, so Resolver can select its branches with if constexpr instead of testing at run time.
template <typename Threading, policy::caching::Policy Caching>
struct ResolverPolicy {
  using threading = Threading;
  static constexpr policy::caching::Policy caching = Caching;
};

// Logging of one resolver instance. Each instance specializes it with
//   static int32_t level();            the owning library's threshold
//   static const char* component();    second-level log component
//   static std::string key_to_string(const Key&);
//   static std::string value_to_string(const Value&);
template <typename Key, typename Value>
struct ResolverTraits;

// Equal decides when two keys share an entry, while hashing is fixed to boost::hash, so keys that
// Equal treats as the same must also hash the same. A ResolverTraits specialization for Key and
// Value has to exist too, since the log lines are built through it.
template <typename Key, typename Value, typename Equal, typename Policy>
class Resolver {
 public:
  // On success error is 0 and value is set; on failure value is empty. The resolver itself reports
  // ECANCELED for cancelling, removal and shutdown, and ENOBUFS for the waiting cap; other codes
  // are those given to Failed. The references point into the notification being delivered, so a
  // callback that needs them later must copy them.
  typedef boost::function<void(const Key& key, const boost::optional<Value>& value,
                               const boost::system::error_code& error)>
      callback;
  typedef ResolverTraits<Key, Value> traits;
  static constexpr bool kStoreAll = Policy::caching == policy::caching::STORE_ALL;

  explicit Resolver(const std::string& resolver_name)
      : name(resolver_name),
        inactive_error(ECANCELED, boost::system::generic_category()) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  virtual ~Resolver() = default;

  // Looks at the table without creating an entry or starting a query. It locks directly instead of
  // going through Run because it has nothing to deliver.
  boost::optional<Value> TryGet(const Key& key) {
    Log(OZN_DEBUG, "%s Trying to get '%s'", KeyText(key));
    boost::lock_guard<boost::mutex> guard(mutex);
    if (run_state != 0) {
      Log(OZN_DEBUG, "%s Inactive - failing lookup for '%s'", KeyText(key));
      return boost::none;
    }
    auto it = entries.find(key);
    if (it != entries.end()) {
      Entry& entry = *it->second;
      if (entry.state == Entry::RESOLVED && !entry.values.empty()) {
        Log(OZN_DEBUG, "%s Returning '%s' for '%s'", ValueText(entry.values.back()),
            KeyText(key));
        return entry.values.back();
      }
      // An existing entry hides the default. With STORE_ALL, a key whose query failed still yields
      // none here after AddDefault, until its entry is removed.
      Log(OZN_DEBUG, "%s Returning <none> - entry for '%s' is not resolved", KeyText(key));
      return boost::none;
    }
    if (default_value) {
      Log(OZN_DEBUG, "%s Returning default value '%s' for '%s'", ValueText(*default_value),
          KeyText(key));
      return default_value;
    }
    Log(OZN_DEBUG, "%s Returning <none> - entry for '%s' is not found", KeyText(key));
    return boost::none;
  }

  // The callback runs on this thread before Resolve returns if the answer is already known, such
  // as a stored value, a default or an error. Otherwise it runs on whichever thread later settles
  // the entry. Callers must therefore not hold a lock that the callback also takes.
  void Resolve(const Key& key, const callback& cb) {
    Log(OZN_DEBUG, "%s Trying to resolve '%s'", KeyText(key));
    Run([&] {
      if (run_state != 0) {
        Log(OZN_DEBUG, "%s Inactive - failing request for '%s'", KeyText(key));
        Enqueue(cb, key, boost::none, inactive_error);
        return;
      }
      auto it = entries.find(key);
      // The default is answered without creating an entry, so once the default is removed the same
      // key starts a real query. A key that already has an entry goes by that entry's state
      // instead.
      if (it == entries.end() && default_value) {
        Enqueue(cb, key, default_value, boost::system::error_code(0, boost::system::generic_category()));
        return;
      }
      // A request that would wait beyond the cap is failed at once, so
      // keys that never resolve cannot gather requests without bound.
      if (max_waiting != 0 && waiting >= max_waiting &&
          (it == entries.end() || it->second->state == Entry::INIT || it->second->state == Entry::RESOLVING)) {
        Log(OZN_WARNING, "%s Too many waiting requests (%zu) - failing request for '%s'", waiting, KeyText(key));
        Enqueue(cb, key, boost::none, boost::system::error_code(ENOBUFS, boost::system::generic_category()));
        return;
      }
      GetOrCreate(key)->request(cb);
    });
  }

  // Supplies a value for a key, normally the answer to QueryImpl. With STORE_ALL it also works
  // unasked: a new entry goes from INIT straight to RESOLVED and no query runs. A CANCELLED or
  // FAILED entry refuses the value, so such a key must first be removed.
  void Add(const Key& key, const Value& value) {
    Log(OZN_DEBUG, "%s Adding mapping from '%s' to '%s'", KeyText(key), ValueText(value));
    Run([&] {
      if (run_state != 0) {
        Log(OZN_DEBUG, "%s Inactive - ignoring mapping update from '%s' to '%s'", KeyText(key),
            ValueText(value));
        return;
      }
      if constexpr (kStoreAll) {
        GetOrCreate(key)->resolved(value, false);
      } else {
        auto it = entries.find(key);
        if (it == entries.end()) {
          Log(OZN_DEBUG, "%s Not adding mapping update from '%s' to '%s' due to caching policy",
              KeyText(key), ValueText(value));
          return;
        }
        // The copy keeps the entry alive past the erase. Its requests are already in the queue by
        // then, so dropping it loses no answer, and the next Resolve for the key queries again.
        boost::shared_ptr<Entry> entry = it->second;
        entry->resolved(value, false);
        entries.erase(key);
      }
    });
  }

  // Sets the fallback for keys without an entry and also answers the requests waiting right now.
  // Entries that are already CANCELLED or FAILED keep their stored error.
  void AddDefault(const Value& value) {
    Log(OZN_DEBUG, "%s Adding default mapping to '%s'", ValueText(value));
    Run([&] {
      if (run_state != 0) {
        Log(OZN_DEBUG, "%s Inactive - ignoring default mapping update to '%s'", ValueText(value));
        return;
      }
      default_value = value;
      for (auto& kv : Snapshot()) {
        if (kv->state == Entry::RESOLVING) kv->resolved(value, false);
      }
    });
  }

  void RemoveDefault() {
    Log(OZN_DEBUG, "%s Removing default mapping");
    Run([&] {
      if (run_state != 0) {
        Log(OZN_DEBUG, "%s Inactive - ignoring default mapping update");
        return;
      }
      if (!default_value) return;
      default_value = boost::none;
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->second->from_default) {
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
    });
  }

  // Takes back one earlier Add. Values are compared with ==, and the entry leaves the table only
  // when its last value goes; until then the latest remaining value is the answer.
  void RemoveMapping(const Key& key, const Value& value) requires kStoreAll {
    Log(OZN_DEBUG, "%s Removing mapping from '%s' to '%s'", KeyText(key), ValueText(value));
    Run([&] {
      auto it = entries.find(key);
      if (it == entries.end()) {
        Log(OZN_DEBUG, "%s No entry '%s'", KeyText(key));
        return;
      }
      boost::shared_ptr<Entry> entry = it->second;
      if (entry->remove(value)) entries.erase(key);
    });
  }

  // Reports that a query failed. A value that arrived first wins, because a RESOLVED entry ignores
  // the failure. With STORE_ALL the FAILED entry stays, and later requests get the same error at
  // once without a new query until Remove or RemoveAll drops it.
  void Failed(const Key& key, const boost::system::error_code& error) {
    Log(OZN_DEBUG, "%s Failing requests for '%s'", KeyText(key));
    Run([&] {
      auto it = entries.find(key);
      if (it == entries.end()) {
        Log(OZN_DEBUG, "%s No entry '%s'", KeyText(key));
        return;
      }
      boost::shared_ptr<Entry> entry = it->second;
      entry->failed(error);
      if constexpr (!kStoreAll) entries.erase(key);
    });
  }

  // Answers the waiting requests with ECANCELED. With STORE_ALL the cancelled entry stays and goes
  // on answering ECANCELED; use Remove to let the key be queried again.
  void Cancel(const Key& key) {
    Log(OZN_DEBUG, "%s Canceling requests for '%s'", KeyText(key));
    Run([&] {
      auto it = entries.find(key);
      if (it == entries.end()) {
        Log(OZN_DEBUG, "%s No entry '%s'", KeyText(key));
        return;
      }
      boost::shared_ptr<Entry> entry = it->second;
      entry->cancel(Canceled());
      if constexpr (!kStoreAll) entries.erase(key);
    });
  }

  void CancelAll() {
    Log(OZN_DEBUG, "%s Canceling all requests");
    Run([&] {
      for (auto& entry : Snapshot()) entry->cancel(Canceled());
      if constexpr (!kStoreAll) entries.clear();
    });
  }

  // Unlike Cancel, this drops the entry under both caching policies, together with its stored
  // values or error. Cancelling comes first so that waiting requests are queued for an answer
  // before the entry goes.
  void Remove(const Key& key) {
    Log(OZN_DEBUG, "%s Removing requests for '%s'", KeyText(key));
    Run([&] {
      auto it = entries.find(key);
      if (it == entries.end()) {
        Log(OZN_DEBUG, "%s No entry '%s'", KeyText(key));
        return;
      }
      boost::shared_ptr<Entry> entry = it->second;
      entry->cancel(Canceled());
      entries.erase(key);
    });
  }

  void RemoveAll() {
    Log(OZN_DEBUG, "%s Removing all requests");
    Run([&] {
      for (auto& entry : Snapshot()) entry->cancel(Canceled());
      entries.clear();
    });
  }

  // Final: nothing sets run_state back to 0. Waiting requests get inactive_error, the table is
  // emptied under both caching policies, and a second call does nothing. The callbacks run before
  // the call returns, on the calling thread.
  void Shutdown() {
    Run([&] {
      if (run_state != 0) {
        Log(OZN_DEBUG, "%s Already shutdown");
        return;
      }
      Log(OZN_INFO, "%s Shutting down - removing all requests");
      // Set before the callbacks run, so one that calls Resolve again is failed as inactive rather
      // than starting a new query.
      run_state = 1;
      for (auto& entry : Snapshot()) entry->cancel(inactive_error);
      entries.clear();
    });
  }

  const std::string& Name() const { return name; }

  static std::string value_to_string(const Value& value) { return traits::value_to_string(value); }

 protected:
  // Runs without the lock, so an override or callback may call back into the resolver. It is
  // called from a destructor, which is noexcept by default, so an exception leaving it ends the
  // process.
  virtual void NotifyImpl(const callback& cb, const Key& key, const boost::optional<Value>& value,
                          const boost::system::error_code& error) {
    if (cb) cb(key, value, error);
  }
  // Starts the query for a key; runs under the lock, so it must not call
  // back into the resolver on this stack.
  virtual void QueryImpl(const Key& key) {}

  // Declared before the table and so destroyed after it, which matters because ~Entry still writes
  // a log line that reads this name.
  std::string name;
  boost::system::error_code inactive_error;
  // Most requests that may wait at once over all keys; 0: no cap.
  size_t max_waiting = 0;

 private:
  // Holds copies rather than references, since by delivery time the lock is released and the entry
  // may have changed or been destroyed.
  struct notification {
    callback cb;
    Key key;
    boost::optional<Value> value;
    boost::system::error_code error;
  };

  // Carries one operation's answers out of the locked region on that operation's own stack. Two
  // threads therefore deliver independently, and the order of their callbacks is not fixed by the
  // order in which they held the lock.
  class notifier {
   public:
    explicit notifier(Resolver& owner) : owner_(owner) {}
    notifier(const notifier&) = delete;
    notifier& operator=(const notifier&) = delete;
    ~notifier() {
      for (const notification& n : queue_) owner_.NotifyImpl(n.cb, n.key, n.value, n.error);
    }
    std::vector<notification>& queue() { return queue_; }

   private:
    Resolver& owner_;
    std::vector<notification> queue_;
  };

 public:
  // State machine of one key, run under the resolver's lock. INIT leads to RESOLVING or directly
  // to RESOLVED; RESOLVING ends in RESOLVED, CANCELLED or FAILED; RESOLVED becomes CANCELLED only
  // when its last value is removed. CANCELLED and FAILED have no way out, so the key needs a new
  // entry.
  class Entry : public boost::enable_shared_from_this<Entry> {
   public:
    enum State : int { INIT = 0, RESOLVING = 1, RESOLVED = 2, CANCELLED = 3, FAILED = 4 };

    static const char* ResolverEntryStateToCStr(int state) {
      switch (state) {
        case INIT:
          return "INIT";
        case RESOLVING:
          return "RESOLVING";
        case RESOLVED:
          return "RESOLVED";
        case CANCELLED:
          return "CANCELLED";
        case FAILED:
          return "FAILED";
        default:
          return "<Resolver::Entry::State::INVALID>";
      }
    }

    Entry(Resolver& owner_ref, const Key& k)
        : owner(owner_ref), key(k), error(EINVAL, boost::system::generic_category()) {
      owner.Log(OZN_TRACE, "%s Entry[%s] created", KeyText(key));
      // Called directly because state is already INIT, and change_state would return early without
      // entering it.
      on_enter(INIT);
    }
    ~Entry() { owner.Log(OZN_TRACE, "%s Entry[%s] destroyed", KeyText(key)); }

    void change_state(State s) {
      if (s == state) {
        owner.Log(OZN_DEBUG, "%s Entry[%s] won't change state to %s - already there", KeyText(key),
                  ResolverEntryStateToCStr(s));
        return;
      }
      on_exit(state);
      owner.Log(OZN_TRACE, "%s Entry[%s] changing state %s to %s", KeyText(key),
                ResolverEntryStateToCStr(state), ResolverEntryStateToCStr(s));
      // Assigned before on_enter, so the query or the notifications started there run with the new
      // state in place.
      state = s;
      on_enter(s);
    }

    void request(const callback& cb) {
      switch (state) {
        case INIT:
          // The query starts before the callback is saved. That works because an answer has to
          // take the lock held here, so it cannot be handled until save has run.
          change_state(RESOLVING);
          save(cb);
          break;
        case RESOLVING:
          save(cb);
          break;
        case RESOLVED:
          owner.Log(OZN_DEBUG, "%s Request for '%s' is already resolved to '%s' - delivering",
                    KeyText(key), CurrentText());
          owner.Enqueue(cb, key, current(), error);
          break;
        case CANCELLED:
          owner.Log(OZN_DEBUG, "%s Request for '%s' is already cancelled - delivering",
                    KeyText(key));
          owner.Enqueue(cb, key, boost::none, error);
          break;
        case FAILED:
          owner.Log(OZN_WARNING,
                    "%s Request for '%s' is already failed with error %i-%s - delivering",
                    KeyText(key), error.value(), error.message().c_str());
          owner.Enqueue(cb, key, boost::none, error);
          break;
      }
    }

    void resolved(const Value& value, bool default_flag) {
      switch (state) {
        case INIT:
        case RESOLVING:
          // The value is stored before the state changes, because entering RESOLVED queues the
          // current value for the waiting requests.
          values.push_back(value);
          from_default = default_flag;
          change_state(RESOLVED);
          break;
        case RESOLVED:
          if constexpr (kStoreAll) {
            std::string prev = CurrentText();
            // Values form a history whose last element is the answer, and repeated values are
            // kept. No one is notified, since the requests were already served on entering
            // RESOLVED; the new value shows in later lookups.
            values.push_back(value);
            owner.Log(OZN_DEBUG, "%s Updating mapping from '%s' to '%s' (prev: '%s')",
                      KeyText(key), ValueText(value), prev.c_str());
          } else {
            owner.Log(OZN_DEBUG,
                      "%s Ignoring resolve update for '%s' in %s state for DO_NOT_STORE policy",
                      KeyText(key), ResolverEntryStateToCStr(state));
          }
          break;
        case CANCELLED:
        case FAILED:
          owner.Log(OZN_DEBUG, "%s Cannot resolve request for '%s' - already in %s state",
                    KeyText(key), ResolverEntryStateToCStr(state));
          break;
      }
    }

    void failed(const boost::system::error_code& ec) {
      if (state == RESOLVING) {
        // Set first, because entering FAILED logs this code and sends it to the waiting requests.
        error = ec;
        change_state(FAILED);
      } else if (state == RESOLVED) {
        owner.Log(OZN_DEBUG, "%s Already resolved '%s' to '%s' - ignoring failure", KeyText(key),
                  CurrentText());
      }
    }

    void cancel(const boost::system::error_code& ec) {
      if (state == RESOLVING) {
        error = ec;
        change_state(CANCELLED);
      } else if (state != INIT) {
        owner.Log(OZN_DEBUG,
                  "%s Cannot cancel request for '%s' (with error %i-%s) - already in %s state",
                  KeyText(key), ec.value(), ec.message().c_str(), ResolverEntryStateToCStr(state));
      }
    }

    // True when the entry has lost its last value and leaves the table.
    bool remove(const Value& value) {
      switch (state) {
        case RESOLVED: {
          // Finds the oldest match. From A, B, A, removing A leaves B, A and the answer is still
          // A; removing A again leaves B, which becomes the answer.
          auto it = std::find(values.begin(), values.end(), value);
          if (it == values.end()) {
            owner.Log(OZN_DEBUG, "%s Couldn't find mapping from '%s' to '%s'", KeyText(key),
                      ValueText(value));
            return false;
          }
          const bool was_current = (it + 1 == values.end());
          values.erase(it);
          if (values.empty()) {
            error = boost::system::error_code(ECANCELED, boost::system::generic_category());
            change_state(CANCELLED);
            return true;
          }
          if (was_current) {
            owner.Log(OZN_DEBUG, "%s Updating mapping from '%s' to '%s' (prev: '%s')",
                      KeyText(key), CurrentText(), ValueText(value));
          }
          return false;
        }
        case CANCELLED:
        case FAILED:
          owner.Log(OZN_DEBUG, "%s Cannot remove mapping for '%s' - already in %s state",
                    KeyText(key), ResolverEntryStateToCStr(state));
          return false;
        default:
          return false;
      }
    }

    Resolver& owner;
    Key key;
    State state = INIT;
    std::vector<Value> values;
    bool from_default = false;
    // Starts as EINVAL, becomes 0 on RESOLVED and the reported code on CANCELLED or FAILED.
    // Requests that arrive after the entry is settled are answered with it.
    boost::system::error_code error;
    std::vector<callback> requests;

   private:
    boost::optional<Value> current() const {
      if (values.empty()) return boost::none;
      return values.back();
    }
    std::string CurrentText() const {
      return values.empty() ? std::string() : Resolver::value_to_string(values.back());
    }

    void save(const callback& cb) {
      owner.Log(OZN_DEBUG, "%s Saving request for '%s' resolution", KeyText(key));
      requests.push_back(cb);
      ++owner.waiting;
    }

    void on_exit(State s) {
      owner.Log(OZN_TRACE, "%s Entry[%s] exiting %s state", KeyText(key),
                ResolverEntryStateToCStr(s));
    }

    void on_enter(State s) {
      owner.Log(OZN_TRACE, "%s Entry[%s] entering %s state", KeyText(key),
                ResolverEntryStateToCStr(s));
      switch (s) {
        case INIT:
          break;
        case RESOLVING:
          owner.QueryImpl(key);
          break;
        case RESOLVED:
          owner.Log(OZN_DEBUG, "%s Resolved from '%s' to '%s'", KeyText(key), CurrentText().c_str());
          error = boost::system::error_code(0, boost::system::generic_category());
          notify();
          break;
        case CANCELLED:
          owner.Log(OZN_DEBUG, "%s Canceled resolution of '%s' with error %i-%s", KeyText(key),
                    error.value(), error.message().c_str());
          notify();
          break;
        case FAILED:
          owner.Log(OZN_DEBUG, "%s Failed to resolve '%s' with error  %i-%s", KeyText(key),
                    error.value(), error.message().c_str());
          notify();
          break;
      }
    }

    // Queues one answer per saved request, and runs once on entering a final state. The value is
    // empty for CANCELLED and FAILED, since neither is entered while values remain.
    void notify() {
      owner.Log(OZN_DEBUG, "%s Fulfill %zu request(s) for '%s' with status %i-%s",
                requests.size(), KeyText(key), error.value(), error.message().c_str());
      boost::optional<Value> value = current();
      for (const callback& cb : requests) owner.Enqueue(cb, key, value, error);
      // Must match the increments in save, or the cap in Resolve drifts. With 5 waiting overall
      // and 2 saved here, 3 remain.
      owner.waiting -= requests.size();
      requests.clear();
    }
  };

 private:
  friend class Entry;

  // The text arguments of log lines; built only when the line is written.
  struct Text {
    std::string text;
    const char* c_str() const { return text.c_str(); }
  };
  static Text KeyText(const Key& key) { return Text{traits::key_to_string(key)}; }
  static Text ValueText(const Value& value) { return Text{traits::value_to_string(value)}; }

  template <typename A>
  static auto Arg(const A& a) {
    if constexpr (std::is_same_v<A, Text>) {
      return a.c_str();
    } else if constexpr (std::is_same_v<A, std::string>) {
      return a.c_str();
    } else {
      return a;
    }
  }

  template <typename... Args>
  void Log(LibraryLogLevel level, const char* format, const Args&... args) const {
    if (!::ozn::LogEnabled(level, traits::level())) return;
    Logger logger(level);
    logger.s2comp(traits::component());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The resolver's name is put first, so each format passed to Log must begin with a %s for it,
    // followed by conversions matching the remaining arguments.
    logger.put(format, name.c_str(), Arg(args)...);
#pragma GCC diagnostic pop
  }

  static boost::system::error_code Canceled() {
    return boost::system::error_code(ECANCELED, boost::system::generic_category());
  }

  void Enqueue(const callback& cb, const Key& key, const boost::optional<Value>& value,
               const boost::system::error_code& error) {
    queue.push_back(notification{cb, key, value, error});
  }

  boost::shared_ptr<Entry> GetOrCreate(const Key& key) {
    auto it = entries.find(key);
    if (it != entries.end()) return it->second;
    boost::shared_ptr<Entry> entry = boost::make_shared<Entry>(*this, key);
    entries.emplace(key, entry);
    return entry;
  }

  // Entries are visited from a copy, so an entry's action may change the table.
  std::vector<boost::shared_ptr<Entry>> Snapshot() const {
    std::vector<boost::shared_ptr<Entry>> out;
    out.reserve(entries.size());
    for (const auto& kv : entries) out.push_back(kv.second);
    return out;
  }

  // The frame of every operation: work under the lock, deliveries after it.
  template <typename Work>
  void Run(Work&& work) {
    notifier n(*this);
    boost::lock_guard<boost::mutex> guard(mutex);
    struct Swap {
      std::vector<notification>& a;
      std::vector<notification>& b;
      ~Swap() { a.swap(b); }
    } swap{queue, n.queue()};
    work();
  }

  boost::mutex mutex;
  boost::unordered_map<Key, boost::shared_ptr<Entry>, boost::hash<Key>, Equal> entries;
  // 0 while active, 1 after Shutdown.
  int run_state = 0;
  boost::optional<Value> default_value;
  // Empty between operations: each Run swaps its contents for the notifier's empty vector before
  // unlocking.
  std::vector<notification> queue;
  // Sum of the saved requests over the entries, compared with max_waiting in Resolve.
  size_t waiting = 0;
};

}  // namespace ozn
