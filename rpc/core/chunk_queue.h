// A first-in first-out queue of items held in fixed chunks of slots, chained
// front to back. Items never move once in, so an item whose move may throw
// (a channel's operations) is safe in it, and a backlog costs one block per
// chunk, not one per item. An emptied chunk is kept for the next one needed;
// others go as they empty, so what it holds follows its backlog down.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace ozn::queue {

template <typename T>
class ChunkQueue {
 public:
  static constexpr size_t kChunkSlots = 32;

  ChunkQueue() = default;
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;
  ~ChunkQueue() {
    clear();
    delete head_;
    delete spare_;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  T& front() { return head_->slot(head_index_); }
  const T& front() const { return head_->slot(head_index_); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (tail_ == nullptr || tail_index_ == kChunkSlots) add_chunk();
    T* item = ::new (static_cast<void*>(tail_->room + tail_index_ * sizeof(T))) T(std::forward<Args>(args)...);
    ++tail_index_;
    ++size_;
    return *item;
  }

  void pop_front() {
    head_->slot(head_index_).~T();
    ++head_index_;
    --size_;
    if (head_index_ == kChunkSlots && head_ != tail_) {
      Chunk* done = head_;
      head_ = head_->next;
      head_index_ = 0;
      retire(done);
    } else if (size_ == 0) {
      // Empty: the one chunk left starts over from its first slot.
      head_index_ = 0;
      tail_index_ = 0;
    }
  }

  void clear() {
    while (size_ > 0) pop_front();
  }

  void swap(ChunkQueue& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(spare_, other.spare_);
    std::swap(head_index_, other.head_index_);
    std::swap(tail_index_, other.tail_index_);
    std::swap(size_, other.size_);
  }

 private:
  struct Chunk {
    Chunk* next = nullptr;
    alignas(T) unsigned char room[kChunkSlots * sizeof(T)];

    T& slot(size_t i) { return *std::launder(reinterpret_cast<T*>(room + i * sizeof(T))); }
  };

  // A chunk the next item goes into: the kept one, else a new one. Linked
  // before the item is made, so an item that throws leaves an empty tail.
  void add_chunk() {
    Chunk* chunk = spare_ ? spare_ : new Chunk();
    spare_ = nullptr;
    chunk->next = nullptr;
    if (tail_ == nullptr) {
      head_ = chunk;
      head_index_ = 0;
    } else {
      tail_->next = chunk;
    }
    tail_ = chunk;
    tail_index_ = 0;
  }

  void retire(Chunk* chunk) {
    if (spare_ == nullptr) {
      spare_ = chunk;
    } else {
      delete chunk;
    }
  }

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  Chunk* spare_ = nullptr;
  size_t head_index_ = 0;
  size_t tail_index_ = 0;
  size_t size_ = 0;
};

}  // namespace ozn::queue
