// Restraint equations in the normal equations: sparse derivative lists merged by merge_sparse_derivatives and added as
// weighted observational equations by add_restraint_equation (packed full matrix or conjugate-gradient row store).
// Cost: merge_sparse_derivatives is linear in the accumulator per input entry; add_restraint_equation touches m(m+1)/2 packed elements
// (full matrix) or 2m + 1 store words, plus an m² scan for repeated parameter numbers.
#include "restraints/restraint_equations.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "core/run_services.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {

int merge_sparse_derivatives(std::span<float> acc_values, std::span<std::int32_t> acc_numbers, int acc_count,
                             std::span<const float> in_values, std::span<const std::int32_t> in_numbers,
                             float factor, Word length) {
  const Word capacity = std::min<Word>(
      {length, static_cast<Word>(acc_values.size()), static_cast<Word>(acc_numbers.size())});
  const int in_count = static_cast<int>(std::min(in_values.size(), in_numbers.size()));
  for (int j = 0; j < in_count; ++j) {
    const float v = in_values[static_cast<std::size_t>(j)];
    if (std::fabs(v) < kSparseDropLimit) continue;
    const std::int32_t p = in_numbers[static_cast<std::size_t>(j)];
    int s = 0;
    while (s < acc_count && acc_numbers[static_cast<std::size_t>(s)] != p) ++s;
    if (s == acc_count) {
      // Guard against writing past the caller's work arrays.
      if (acc_count >= capacity) fatal_error(kMsgDerivativeListTooLong);
      acc_numbers[static_cast<std::size_t>(s)] = p;
      acc_values[static_cast<std::size_t>(s)] = 0.0f;
      ++acc_count;
    }
    float& a = acc_values[static_cast<std::size_t>(s)];
    a += v * factor;
    if (std::fabs(a) <= kSparseDropLimit) {
      const auto last = static_cast<std::size_t>(acc_count - 1);
      acc_values[static_cast<std::size_t>(s)] = acc_values[last];
      acc_numbers[static_cast<std::size_t>(s)] = acc_numbers[last];
      --acc_count;
    }
  }
  return acc_count;
}

namespace {

// The derivative of entry i after merging repeated parameter numbers: none when the entry is a
// later copy of an earlier number, when its number lies outside 1..n (it has no row or column to
// go to), or when its repeated copies cancel. A number that occurs once keeps its value as given.
std::optional<float> merged_entry(std::span<const float> values, std::span<const std::int32_t> numbers, int m,
                                  Word n, int i) {
  const std::int32_t p = numbers[static_cast<std::size_t>(i)];
  if (p < 1 || p > n) return std::nullopt;
  for (int j = 0; j < i; ++j)
    if (numbers[static_cast<std::size_t>(j)] == p) return std::nullopt;
  float d = values[static_cast<std::size_t>(i)];
  bool repeated = false;
  for (int j = i + 1; j < m; ++j) {
    if (numbers[static_cast<std::size_t>(j)] != p) continue;
    if (!repeated) {
      repeated = true;
      if (std::fabs(d) < kSparseDropLimit) d = 0.0f;
    }
    const float v = values[static_cast<std::size_t>(j)];
    if (std::fabs(v) >= kSparseDropLimit) d += v;
  }
  if (repeated && !(std::fabs(d) > kSparseDropLimit)) return std::nullopt;
  return d;
}

}  // namespace

void add_restraint_equation(std::span<const float> values, std::span<const std::int32_t> numbers, float weight,
                            float error, Word n, Word& row_next, Word b_length, ColumnArray& B) {
  const int m = static_cast<int>(std::min(values.size(), numbers.size()));
  if (m <= 0) return;
  // The merged list, in scratch that grows with the longest list seen and is then reused.
  thread_local std::vector<float> merged_values;
  thread_local std::vector<std::int32_t> merged_numbers;
  merged_values.clear();
  merged_numbers.clear();
  for (int i = 0; i < m; ++i) {
    const std::optional<float> d = merged_entry(values, numbers, m, n, i);
    if (!d) continue;
    merged_values.push_back(*d);
    merged_numbers.push_back(numbers[static_cast<std::size_t>(i)]);
  }
  const auto kept = static_cast<Word>(merged_values.size());
  if (kept == 0) return;

  if (row_next > 0) {
    const Word r = row_next;
    row_next = r + restraint_row_words(kept);
    // The row and the 0 word that ends the store must both fit.
    if (r + restraint_row_words(kept) > b_length) fatal_error(kMsgRestraintStoreFull);
    B.real(r) = static_cast<float>(kept) + kRowWordOffset;
    B.real(r + restraint_row_words(kept)) = 0.0f;
    const float we = weight * error;
    const float root_w = std::sqrt(weight);
    for (Word j = 1; j <= kept; ++j) {
      const std::int32_t p = merged_numbers[static_cast<std::size_t>(j - 1)];
      const float dj = merged_values[static_cast<std::size_t>(j - 1)];
      B.real(p) -= we * dj;
      B.real(r + j) = static_cast<float>(p) + kRowWordOffset;
      B.real(r + kept + j) = dj * root_w;
    }
    return;
  }
  for (Word i = 0; i < kept; ++i) {
    const std::int32_t pi = merged_numbers[static_cast<std::size_t>(i)];
    const float t = merged_values[static_cast<std::size_t>(i)] * weight;
    B.real(pi) -= error * t;
    for (Word j = i; j < kept; ++j) {
      B.real(ls_matrix_word(n, pi, merged_numbers[static_cast<std::size_t>(j)])) +=
          merged_values[static_cast<std::size_t>(j)] * t;
    }
  }
}

}  // namespace kramol
