// An intrusive doubly linked list: the element carries its own links, so it is
// unlinked in constant time from wherever it sits (the buffer cache's recency
// order, a driver's directory objects, its files open for writing).
#pragma once

#include <cstddef>

template <typename T>
struct LruLink {
  T* lruPrev = nullptr;
  T* lruNext = nullptr;
  bool lruLinked = false;
};

// Front = least recently used, back = most recently used.
template <typename T>
class LruList {
 public:
  LruList() = default;
  LruList(const LruList&) = delete;
  LruList& operator=(const LruList&) = delete;

  T* Front() const { return front_; }
  T* Back() const { return back_; }
  static T* Next(const T* item) { return item->lruNext; }
  static T* Prev(const T* item) { return item->lruPrev; }
  bool Empty() const { return front_ == nullptr; }
  std::size_t Size() const { return size_; }

  void PushBack(T* item) {
    item->lruPrev = back_;
    item->lruNext = nullptr;
    if (back_) back_->lruNext = item; else front_ = item;
    back_ = item;
    item->lruLinked = true;
    ++size_;
  }
  void PushFront(T* item) {
    item->lruNext = front_;
    item->lruPrev = nullptr;
    if (front_) front_->lruPrev = item; else back_ = item;
    front_ = item;
    item->lruLinked = true;
    ++size_;
  }
  void Remove(T* item) {
    if (!item->lruLinked) return;
    if (item->lruPrev) item->lruPrev->lruNext = item->lruNext; else front_ = item->lruNext;
    if (item->lruNext) item->lruNext->lruPrev = item->lruPrev; else back_ = item->lruPrev;
    item->lruPrev = item->lruNext = nullptr;
    item->lruLinked = false;
    --size_;
  }
  // Moves a linked item to the most recently used end.
  void Touch(T* item) {
    if (back_ == item) return;
    Remove(item);
    PushBack(item);
  }

 private:
  T* front_ = nullptr;
  T* back_ = nullptr;
  std::size_t size_ = 0;
};
