// The work arrays of a run: `A` (the model and every list), `B` (instruction list, merge table,
// normal equations; one column per thread) and the 1-based typed columns that the reflection
// buffers and small records are made of. Words are numbered from 1 as the design requires.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace kramol {

// A word number (1-based) or a count of words; 64-bit so that sizes never overflow.
using Word = std::int64_t;

// One 4-byte cell: a single-precision real or a 32-bit integer.
union Cell {
  float real;
  std::int32_t integer;
};
static_assert(sizeof(Cell) == 4);

namespace detail {
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// Zeroed storage without touching pages until they are used; nullptr on failure.
template <class T>
T* allocate_zeroed(Word count) {
  if (count <= 0) count = 1;
  return static_cast<T*>(std::calloc(static_cast<std::size_t>(count), sizeof(T)));
}
// A constructor cannot return the failure: it throws as `new` would, and the run ends as when
// memory runs out anywhere else (core/memory_exhaustion).
inline void require_allocated(bool allocated) {
  if (!allocated) throw std::bad_alloc();
}
}  // namespace detail

// A 1-based array of 4-byte cells.
class WorkArray {
 public:
  WorkArray() = default;
  // Allocates `length` zeroed cells; std::bad_alloc when they cannot be had.
  explicit WorkArray(Word length) { detail::require_allocated(allocate(length)); }
  // (Re)allocates `length` zeroed cells; false, and no array, when they cannot be had.
  bool allocate(Word length) {
    cells_.reset(detail::allocate_zeroed<Cell>(length));
    length_ = cells_ ? length : 0;
    return static_cast<bool>(cells_);
  }
  bool ok() const { return static_cast<bool>(cells_); }
  Word length() const { return length_; }

  float& real(Word k) { return cells_.get()[k - 1].real; }
  float real(Word k) const { return cells_.get()[k - 1].real; }
  std::int32_t& integer(Word k) { return cells_.get()[k - 1].integer; }
  std::int32_t integer(Word k) const { return cells_.get()[k - 1].integer; }
  float& operator()(Word k) { return real(k); }
  float operator()(Word k) const { return real(k); }
  // Pointer to word k, for handing a run of words to a kernel.
  float* real_ptr(Word k) { return &cells_.get()[k - 1].real; }
  const float* real_ptr(Word k) const { return &cells_.get()[k - 1].real; }

  void fill_real(Word first, Word last, float value) {
    for (Word k = first; k <= last; ++k) real(k) = value;
  }

 private:
  std::unique_ptr<Cell[], detail::FreeDeleter> cells_;
  Word length_ = 0;
};

// `B`: `column_length` cells per column, one column per thread, stored column by column.
class ColumnArray {
 public:
  ColumnArray() = default;
  // False, and no array, when the cells cannot be had.
  bool allocate(Word column_length, int columns) {
    const Word total = column_length * static_cast<Word>(columns);
    cells_.reset(detail::allocate_zeroed<Cell>(total));
    column_length_ = cells_ ? column_length : 0;
    columns_ = cells_ ? columns : 0;
    return static_cast<bool>(cells_);
  }
  bool ok() const { return static_cast<bool>(cells_); }
  Word column_length() const { return column_length_; }
  int columns() const { return columns_; }

  // Word k of column 1 (the shared column).
  float& real(Word k) { return cells_.get()[k - 1].real; }
  float real(Word k) const { return cells_.get()[k - 1].real; }
  std::int32_t& integer(Word k) { return cells_.get()[k - 1].integer; }
  float& operator()(Word k) { return real(k); }
  // Word k of column t (1-based), the private column of thread t in the block loop.
  float& real(Word k, int t) { return cells_.get()[(static_cast<Word>(t) - 1) * column_length_ + k - 1].real; }
  float* column_ptr(int t) { return &cells_.get()[(static_cast<Word>(t) - 1) * column_length_].real; }

 private:
  std::unique_ptr<Cell[], detail::FreeDeleter> cells_;
  Word column_length_ = 0;
  int columns_ = 0;
};

// A 1-based column of one element type (the reflection buffers, small records and tables).
template <class T>
class Column {
 public:
  Column() = default;
  // std::bad_alloc when the column cannot be had.
  explicit Column(Word length) { detail::require_allocated(allocate(length)); }
  // (Re)allocates `length` zeroed elements; false, and no column, when they cannot be had.
  bool allocate(Word length) {
    data_.reset(detail::allocate_zeroed<T>(length));
    length_ = data_ ? length : 0;
    return static_cast<bool>(data_);
  }
  bool ok() const { return static_cast<bool>(data_); }
  Word length() const { return length_; }
  T& operator()(Word k) { return data_.get()[k - 1]; }
  const T& operator()(Word k) const { return data_.get()[k - 1]; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  void fill(T value) {
    for (Word k = 0; k < length_; ++k) data_.get()[k] = value;
  }

 private:
  std::unique_ptr<T[], detail::FreeDeleter> data_;
  Word length_ = 0;
};

using RealColumn = Column<float>;
using IntColumn = Column<std::int32_t>;

// Copies n words, for real and integer arrays alike; n <= 0 copies nothing. [KMCOPY]
template <class T>
void copy_words(const T* source, T* destination, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) destination[i] = source[i];
}
// Clears n words to zero; n <= 0 clears nothing. [KMZERO]
template <class T>
void zero_words(T* array, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) array[i] = T{};
}

}  // namespace kramol
