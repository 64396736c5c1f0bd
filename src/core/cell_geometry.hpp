// Cell geometry: the cell words of the parameter block read by name, fractional and Cartesian
// positions, the conversions between them through the upper-triangular orthogonalisation matrix,
// and distances through the cell metric. Each routine keeps one fixed order of operations; callers
// choose the precision (the float words are exact in double), so a result does not depend on
// which phase computes it.
#pragma once

#include <array>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/vec3.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Fractional coordinates x, y, z of the cell, and Cartesian coordinates in Å; CartesianF in the
// single precision of the bond search and every bond test.
using Fractional = Vec3;
using Cartesian = Vec3;
using CartesianF = Vec3f;

// The cell words of the parameter block. Indices count from 0: edge(0..2) = a, b, c; angle(0..2)
// = alpha, beta, gamma; the six-word blocks in the order their comments in param_block.hpp give.
template <class Array>
class BasicCellWords {
 public:
  explicit BasicCellWords(Array& A) : A_(A) {}
  decltype(auto) wavelength() const { return A_.real(kWavelength); }
  // The six parameters a, b, c (Å), alpha, beta, gamma (degrees) as CELL gives them, k = 0..5, and
  // their s.u.s as ZERR gives them.
  decltype(auto) parameter(int k) const { return A_.real(kCellParams + k); }
  decltype(auto) parameter_su(int k) const { return A_.real(kCellSu + k); }
  decltype(auto) edge(int i) const { return parameter(i); }
  decltype(auto) angle(int i) const { return A_.real(kCellAngles + i); }
  decltype(auto) edge_su(int i) const { return parameter_su(i); }
  decltype(auto) angle_su(int i) const { return parameter_su(3 + i); }
  // a², b², c², 2bc cos(alpha), 2ac cos(beta), 2ab cos(gamma).
  decltype(auto) metric(int k) const { return A_.real(kCellMetric + k); }
  // Coefficients of h², k², l², kl, hl, hk (their meaning changes with the phase, see kRecipMetric).
  decltype(auto) recip_metric(int k) const { return A_.real(kRecipMetric + k); }
  decltype(auto) recip_cosine(int i) const { return A_.real(kRecipCosines + i); }  // cos alpha*, ...
  decltype(auto) recip_cross_factor(int i) const { return A_.real(kRecipCrossFactors + i); }
  // o11 o12 o13 o22 o23 o33 of X = o11 x + o12 y + o13 z, Y = o22 y + o23 z, Z = o33 z.
  decltype(auto) orth(int k) const { return A_.real(kOrthMatrix + k); }
  decltype(auto) inv_orth(int k) const { return A_.real(kInvOrthMatrix + k); }
  // The same six elements for the cell of an open FRAG fragment.
  decltype(auto) fragment_orth(int k) const { return A_.real(kFragCellMatrix + k); }
  decltype(auto) volume() const { return A_.real(kCellVolume); }

 private:
  Array& A_;
};
using CellWords = BasicCellWords<WorkArray>;
using ConstCellWords = BasicCellWords<const WorkArray>;

// The reciprocal metric of the CELL line, k = 0..5 for h², k², l², kl, hl, hk, as the auxiliary
// record keeps it for the whole run (the kRecipMetric words change their meaning with the phase).
inline float cell_line_recip_metric(const AuxRecord& aux, int k) { return aux(kRecipMetricOrig + k); }

// An upper-triangular matrix kept as its six elements u11 u12 u13 u22 u23 u33, in precision T.
template <class T>
struct UpperTriangular {
  using Vector = std::array<T, 3>;
  std::array<T, 6> u{};

  // U v, each row summed from the left.
  Vector times(const Vector& v) const {
    return {u[0] * v[0] + u[1] * v[1] + u[2] * v[2], u[3] * v[1] + u[4] * v[2], u[5] * v[2]};
  }
  // U^T v, each row summed from the left (the fractional coefficients of a Cartesian plane normal).
  Vector transposed_times(const Vector& v) const {
    return {u[0] * v[0], u[1] * v[0] + u[3] * v[1], u[2] * v[0] + u[4] * v[1] + u[5] * v[2]};
  }
  // v with U v = w, by back-substitution from the last row.
  Vector solve(const Vector& w) const {
    const T z = w[2] / u[5];
    const T y = (w[1] - u[4] * z) / u[3];
    return {(w[0] - u[1] * y - u[2] * z) / u[0], y, z};
  }
  // v with U^T v = w, by forward substitution from the first row (a plane normal from the
  // coefficients of its fractional equation).
  Vector solve_transposed(const Vector& w) const {
    const T n1 = w[0] / u[0];
    const T n2 = (w[1] - u[1] * n1) / u[3];
    return {n1, n2, (w[2] - u[4] * n2 - u[2] * n1) / u[5]};
  }
  // The full 3 x 3 matrix by rows.
  std::array<Vector, 3> rows() const { return {{{u[0], u[1], u[2]}, {T(0), u[3], u[4]}, {T(0), T(0), u[5]}}}; }
};

// Six single-precision elements as an upper-triangular matrix in precision T.
template <class T>
UpperTriangular<T> upper_triangular(const std::array<float, 6>& elements) {
  UpperTriangular<T> m;
  for (std::size_t k = 0; k < 6; ++k) m.u[k] = elements[k];
  return m;
}

// Six consecutive words of A from `first` as an upper-triangular matrix in precision T.
template <class T>
UpperTriangular<T> upper_triangular_words(const WorkArray& A, Word first) {
  UpperTriangular<T> m;
  for (Word k = 0; k < 6; ++k) m.u[static_cast<std::size_t>(k)] = A.real(first + k);
  return m;
}

// The orthogonalisation matrix (fractional -> Cartesian) and its inverse as stored.
template <class T = double>
UpperTriangular<T> orthogonalisation(const WorkArray& A) { return upper_triangular_words<T>(A, kOrthMatrix); }
template <class T = double>
UpperTriangular<T> deorthogonalisation(const WorkArray& A) { return upper_triangular_words<T>(A, kInvOrthMatrix); }
// The orthogonalisation of the cell of an open FRAG fragment.
template <class T = double>
UpperTriangular<T> fragment_orthogonalisation(const WorkArray& A) {
  return upper_triangular_words<T>(A, kFragCellMatrix);
}

// Cartesian coordinates of a fractional position or difference, in double precision.
inline Cartesian to_cartesian(const WorkArray& A, const Fractional& f) { return orthogonalisation(A).times(f); }
// Cartesian coordinates in single precision, as the bond search and the bond tests take them.
inline CartesianF to_cartesian(const WorkArray& A, float x, float y, float z) {
  return orthogonalisation<float>(A).times({x, y, z});
}
// Fractional coordinates of a Cartesian vector by back-substitution through the
// orthogonalisation matrix (no stored inverse needed).
inline Fractional to_fractional(const WorkArray& A, const Cartesian& c) { return orthogonalisation(A).solve(c); }

// Fractional position of an atom record or of a symmetry-equivalent record (which keeps x, y, z in
// the words of an atom record).
static_assert(kSymequivX == kAtomX);
inline Fractional fractional_position(const WorkArray& A, Word record) {
  const ConstAtomView r(A, record);
  return {r.x(), r.y(), r.z()};
}

// d² in Å² of a fractional difference in single precision, grouped as every bond and distance
// test groups it: dx (g11 dx + g12 dy + g13 dz) + (dy (g22 dy + g23 dz) + g33 dz²).
inline float metric_distance_sq(const WorkArray& A, float dx, float dy, float dz) {
  const ConstCellWords g(A);
  return dx * (g.metric(0) * dx + g.metric(5) * dy + g.metric(4) * dz) +
         (dy * (g.metric(1) * dy + g.metric(3) * dz) + g.metric(2) * dz * dz);
}

// The six metric words a², b², c², 2bc cos(alpha), 2ac cos(beta), 2ab cos(gamma) in double.
inline std::array<double, 6> cell_metric(const WorkArray& A) {
  const ConstCellWords w(A);
  std::array<double, 6> g{};
  for (int k = 0; k < 6; ++k) g[static_cast<std::size_t>(k)] = w.metric(k);
  return g;
}

// d² in Å² of a fractional difference in double precision, term by term:
// a² dx² + b² dy² + c² dz² + 2bc cos(alpha) dy dz + 2ac cos(beta) dx dz + 2ab cos(gamma) dx dy.
inline double metric_length_sq(const std::array<double, 6>& g, const Fractional& d) {
  return g[0] * d[0] * d[0] + g[1] * d[1] * d[1] + g[2] * d[2] * d[2] + g[3] * d[1] * d[2] + g[4] * d[0] * d[2] +
         g[5] * d[0] * d[1];
}
inline double metric_length_sq(const WorkArray& A, const Fractional& d) { return metric_length_sq(cell_metric(A), d); }

}  // namespace kramol
