// Intrusive, thread-safe reference counting driven by boost::intrusive_ptr.
#pragma once

#include <atomic>
#include <cstdint>

namespace ozn {

class IRefCountable {
 public:
  virtual ~IRefCountable() = default;
  virtual void AddRef() const = 0;
  virtual void Release() const = 0;
};

// Counts references for `Interface` (IRefCountable or an interface of its
// own that declares AddRef/Release); `T` is the most-derived class. A new
// object has a count of 0: the first intrusive_ptr adopts it.
template <class T, class Interface>
class RefCounted : public Interface {
 public:
  RefCounted() noexcept = default;
  // A copy is a new object with owners of its own.
  RefCounted(const RefCounted&) noexcept : Interface() {}
  RefCounted& operator=(const RefCounted&) noexcept { return *this; }

  void AddRef() const override;
  void Release() const override;

 private:
  template <class U, class I>
  friend void intrusive_ptr_add_ref(const RefCounted<U, I>* p);
  template <class U, class I>
  friend void intrusive_ptr_release(const RefCounted<U, I>* p);

  mutable std::atomic<int32_t> ref_count_{0};
};

// Chosen over the IRefCountable overloads for counted classes, so the count
// changes without a virtual call.
template <class T, class I>
inline void intrusive_ptr_add_ref(const RefCounted<T, I>* p) {
  p->ref_count_.fetch_add(1, std::memory_order_seq_cst);
}

template <class T, class I>
inline void intrusive_ptr_release(const RefCounted<T, I>* p) {
  if (p->ref_count_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    delete static_cast<const T*>(p);
  }
}

// For pointers typed by an interface: dispatch to the object's counter.
inline void intrusive_ptr_add_ref(const IRefCountable* p) { p->AddRef(); }
inline void intrusive_ptr_release(const IRefCountable* p) { p->Release(); }

template <class T, class Interface>
void RefCounted<T, Interface>::AddRef() const {
  intrusive_ptr_add_ref(this);
}

template <class T, class Interface>
void RefCounted<T, Interface>::Release() const {
  intrusive_ptr_release(this);
}

}  // namespace ozn
