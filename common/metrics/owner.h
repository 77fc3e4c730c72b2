// Marks a parameter through which the callee takes ownership of the object.
#pragma once

namespace ozn {

template <typename T>
class owner {
 public:
  explicit owner(T pointer) : pointer_(pointer) {}
  T get() const { return pointer_; }
  operator T() const { return pointer_; }  // NOLINT: implicit by design
  auto operator->() const { return pointer_; }

 private:
  T pointer_;
};

template <typename T>
owner<T*> make_owner(T* pointer) {
  return owner<T*>(pointer);
}

}  // namespace ozn
