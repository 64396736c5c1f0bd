// Conjugate-gradient solution of the sparse normal equations with a Jacobi preconditioner.
//
// Cost model: one iteration is about 5n flops for the diagonal part and the vector updates plus
// 4 flops per stored restraint-row entry (one gather for the row dot product, one scatter for the
// product); the preconditioner and the row scaling are done once before the loop.
#include "solve/conjugate_gradients.hpp"

#include <cmath>

#include "core/numeric.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

// Calls `visit(count_word, m)` for every row of the store from `first` and returns the word
// holding the 0 that ends it. A count or a row that would pass the end of the column ends the
// walk there, so a damaged store can never make the solver read outside B.
template <class Visit>
Word walk_restraint_rows(ColumnArray& B, Word first, Word b_length, Visit visit) {
  Word r = first;
  while (r <= b_length) {
    const Word m = decode_int(B.real(r));
    if (m <= 0 || r + 2 * m > b_length) break;
    visit(r, m);
    r += 2 * m + 1;
  }
  return r;
}

}  // namespace

void solve_by_conjugate_gradients(int lst_unit, Word n, float eps, Word b_length, ColumnArray& B) {
  float* x = &B.real(cgls_solution_word(n, 1));
  float* dq = &B.real(cgls_operator_diagonal_word(n, 1));
  float* z = &B.real(cgls_residual_word(n, 1));
  float* u = &B.real(cgls_direction_word(n, 1));
  float* p = &B.real(cgls_preconditioner_word(n, 1));
  float* q = &B.real(cgls_product_word(n, 1));
  float* b = &B.real(cgls_saved_rhs_word(n, 1));
  const Word store = restraint_row_store_word(n);

  for (Word k = 0; k < n; ++k) {
    b[k] = x[k];
    p[k] = dq[k];
  }
  // The full diagonal: data part plus the squares of every restraint-row value.
  const Word store_end = walk_restraint_rows(B, store, b_length, [&](Word r, Word m) {
    for (Word j = 1; j <= m; ++j) {
      const Word a = decode_int(B.real(r + j));
      const float v = B.real(r + m + j);
      p[a - 1] += v * v;
    }
  });

  double gamma0 = 0.0;
  for (Word k = 0; k < n; ++k) {
    // A parameter whose full diagonal is no larger than eps, the floor under which the full-matrix
    // solution takes a diagonal for nothing (coordinates of an atom of zero occupancy, a parameter
    // no reflection and no restraint depends on), has no derivative worth the name: its
    // right-hand side over its diagonal would throw it anywhere. Its preconditioner is 0, which
    // keeps it out of the iteration with a zero shift.
    const float g = p[k] > eps ? 1.0f / (p[k] + eps) : 0.0f;
    dq[k] *= g;
    p[k] = std::sqrt(g);
    z[k] = b[k] * p[k];
    u[k] = z[k];
    x[k] = 0.0f;
    gamma0 += static_cast<double>(z[k]) * z[k];
  }
  walk_restraint_rows(B, store, b_length, [&](Word r, Word m) {
    for (Word j = 1; j <= m; ++j) B.real(r + m + j) *= p[decode_int(B.real(r + j)) - 1];
  });

  // Iteration on (P M P) y = P b; x holds y until the final scaling. A zero right-hand side
  // (gamma0 = 0) has the zero solution and takes no iteration.
  int iterations = 0;
  double ratio = 0.0;
  double gamma = gamma0;
  while (gamma0 > 0.0) {
    for (Word k = 0; k < n; ++k) q[k] = u[k] * dq[k];
    walk_restraint_rows(B, store, b_length, [&](Word r, Word m) {
      const float* v = &B.real(r + m + 1);
      double t = 0.0;
      for (Word j = 1; j <= m; ++j) t += static_cast<double>(v[j - 1]) * u[decode_int(B.real(r + j)) - 1];
      const float tf = static_cast<float>(t);
      for (Word j = 1; j <= m; ++j) q[decode_int(B.real(r + j)) - 1] += v[j - 1] * tf;
    });
    double uq = 0.0;
    for (Word k = 0; k < n; ++k) uq += static_cast<double>(u[k]) * q[k];
    // No curvature along u (possible only for parameters with no data, no restraint and a
    // non-zero right-hand side): the step would be infinite, so keep the solution reached.
    if (!(uq > 0.0)) break;
    const double alpha = gamma / uq;
    double gamma_new = 0.0;
    for (Word k = 0; k < n; ++k) {
      x[k] = static_cast<float>(x[k] + alpha * u[k]);
      z[k] = static_cast<float>(z[k] - alpha * q[k]);
      gamma_new += static_cast<double>(z[k]) * z[k];
    }
    ratio = gamma_new / gamma0;
    const double beta = gamma_new / gamma;
    for (Word k = 0; k < n; ++k) u[k] = static_cast<float>(z[k] + beta * u[k]);
    ++iterations;
    if (iterations >= kCgMaxIterations || ratio <= kCgResidualRatio) break;
    gamma = gamma_new;
  }
  for (Word k = 0; k < n; ++k) x[k] *= p[k];

  units().write(lst_unit, "(/A)", kCgHeading);
  units().write(lst_unit, kCgSummaryLayout, iterations, ratio, store_end);
}

}  // namespace kramol
