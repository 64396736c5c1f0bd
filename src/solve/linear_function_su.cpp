// Standard uncertainty of a linear function of the refined parameters, and the time of day.
#include "solve/linear_function_su.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/run_services.hpp"
#include "solve/normal_solution.hpp"

namespace kramol {

float linear_function_su(std::span<const float> coefficients, std::span<const std::int32_t> numbers,
                         float scale, Word n, const ColumnArray& B) {
  const Word terms = static_cast<Word>(std::min(coefficients.size(), numbers.size()));
  // The quadratic form over the refined terms, each unordered pair once and doubled; a parameter
  // named by two terms meets itself through the diagonal element.
  double sum = 0.0;
  for (Word t = 0; t < terms; ++t) {
    const Word qt = numbers[t];
    if (qt <= 0 || qt > n) continue;
    const double ct = coefficients[t];
    sum += ct * ct * B.real(ls_matrix_word(n, qt, qt));
    for (Word u = t + 1; u < terms; ++u) {
      const Word qu = numbers[u];
      if (qu <= 0 || qu > n) continue;
      sum += 2.0 * ct * coefficients[u] * B.real(ls_matrix_word(n, qt, qu));
    }
  }
  // The absolute value keeps rounding from asking for the root of a tiny negative number.
  return static_cast<float>(std::sqrt(std::fabs(sum))) * scale;
}

std::string time_of_day() {
  const ClockReading now = read_local_clock();
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", now.hour % 100, now.minute % 100, now.second % 100);
  return text;
}

}  // namespace kramol
