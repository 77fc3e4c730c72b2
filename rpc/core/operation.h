// Work queued on a channel: a move-only callable that keeps a small closure
// inside itself. A call queues several operations (link, start, send, done),
// each capturing a few handles; held by a boost::function each was a heap
// block of its own, since that one stores inline only trivially copyable
// closures.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace ozn::rpc {

class Operation {
 public:
  // Room for a call, its payload, a status and a handle or two.
  static constexpr std::size_t kInlineBytes = 96;

  Operation() noexcept = default;

  template <typename F, typename Fn = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<Fn, Operation> && std::is_invocable_v<Fn&>>>
  Operation(F&& f) {  // NOLINT: converts like the function it replaces
    if constexpr (kFitsInline<Fn>) {
      ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
      ops_ = &kInlineOps<Fn>;
    } else {
      *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(f));
      ops_ = &kHeapOps<Fn>;
    }
  }

  // Moves copy what a closure holds as const (handles a lambda captured
  // from const references): they may throw where the closure's copy does.
  Operation(Operation&& other) { TakeFrom(other); }
  Operation& operator=(Operation&& other) {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() { Reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->call(storage_); }

  void swap(Operation& other) {
    Operation held(std::move(other));
    other = std::move(*this);
    *this = std::move(held);
  }

 private:
  struct Ops {
    void (*call)(void* storage);
    // Move-constructs into `to`, then destroys what `from` held.
    void (*relocate)(void* from, void* to);
    void (*destroy)(void* storage) noexcept;
  };

  template <typename Fn>
  static constexpr bool kFitsInline = sizeof(Fn) <= kInlineBytes && alignof(Fn) <= alignof(std::max_align_t);

  template <typename Fn>
  static constexpr Ops kInlineOps{
      [](void* s) { (*std::launder(static_cast<Fn*>(s)))(); },
      [](void* from, void* to) {
        Fn* f = std::launder(static_cast<Fn*>(from));
        ::new (to) Fn(std::move(*f));
        f->~Fn();
      },
      [](void* s) noexcept { std::launder(static_cast<Fn*>(s))->~Fn(); },
  };

  template <typename Fn>
  static constexpr Ops kHeapOps{
      [](void* s) { (**static_cast<Fn**>(s))(); },
      [](void* from, void* to) noexcept { *static_cast<Fn**>(to) = *static_cast<Fn**>(from); },
      [](void* s) noexcept { delete *static_cast<Fn**>(s); },
  };

  void TakeFrom(Operation& other) {
    if (!other.ops_) return;
    other.ops_->relocate(other.storage_, storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }
  void Reset() noexcept {
    if (!ops_) return;
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace ozn::rpc
