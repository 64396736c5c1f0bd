// Principal mean-square displacements of the refined atoms (see the header).
#include "output/displacement_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "connectivity/connectivity_list.hpp"
#include "core/cell_geometry.hpp"
#include "core/atom_labels.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {
namespace {

// Pi/180 to six figures; the cell angles come in degrees and are turned to radians with it before
// any cosine or sine is taken.
constexpr double kRadiansPerDegree = 0.0174533;

// Jacobi diagonalisation: stop when every off-diagonal element is below this, or after so many
// rotations.
constexpr float kOffDiagonalLimit = 1.0e-6f;
// The cap ends the loop even if rounding keeps an off-diagonal element at or above the limit; the
// diagonal is then used as it stands.
constexpr int kMaxRotations = 100;

// Anisotropy s3/s1 of a tensor whose largest value is this small counts as 1 (a point).
constexpr float kSmallestForAnisotropy = 1.0e-5f;

// Listing levels: ordinary anisotropic atoms from |MORE| 0.5, isotropic ones above 2.5.
constexpr float kListAnisotropicMore = 0.5f;
// Compared with |MORE| by >, so MORE 3 lists isotropic atoms and MORE 2 does not; the anisotropic
// level is compared by >=, so MORE 1 is enough.
constexpr float kListIsotropicMore = 2.5f;

// The three-character lead and two-character tail around the label on every line.
const std::string kLabelLead = "   ";
const std::string kLabelTail = "  ";

using Matrix = std::array<std::array<float, 3>, 3>;

// The off-diagonal element to annihilate next: (p, q) of 23, 31, 12 in this order, the later one
// on equal magnitude.
std::pair<int, int> largest_off_diagonal(const Matrix& c) {
  constexpr std::array<std::pair<int, int>, 3> kPairs = {{{1, 2}, {2, 0}, {0, 1}}};
  std::pair<int, int> best = kPairs[0];
  for (const auto& pq : kPairs)
    if (std::fabs(c[static_cast<std::size_t>(pq.first)][static_cast<std::size_t>(pq.second)]) >=
        std::fabs(c[static_cast<std::size_t>(best.first)][static_cast<std::size_t>(best.second)]))
      best = pq;
  return best;
}

// One plane rotation that zeroes c(p, q), applied to c and accumulated into the columns of v.
void rotate(Matrix& c, Matrix& v, int p_index, int q_index) {
  const auto p = static_cast<std::size_t>(p_index), q = static_cast<std::size_t>(q_index);
  // The third index, since 0 + 1 + 2 = 3: for (p, q) = (2, 0) it is 1, and row and column r are
  // the only other elements the rotation changes.
  const std::size_t r = 3 - p - q;
  const float cpq = c[p][q];
  // The caller rotates only when |c(p, q)| is at least 1e-6, so this division is by a nonzero
  // value.
  const float theta = (c[q][q] - c[p][p]) / (2.0f * cpq);
  // t is the smaller root of t² + 2θt − 1 = 0, the tangent of the rotation angle, so |t| <= 1; for
  // c(p, p) = c(q, q), θ = 0 and t = 1, a 45° rotation.
  const float t = (theta >= 0.0f ? 1.0f : -1.0f) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0f));
  const float cs = 1.0f / std::sqrt(t * t + 1.0f), sn = t * cs;
  // With this t the diagonal changes by exactly −t·c(p, q) and +t·c(p, q), and c(p, q) is set to
  // zero directly rather than left to rounding.
  c[p][p] -= t * cpq;
  c[q][q] += t * cpq;
  c[p][q] = c[q][p] = 0.0f;
  const float crp = c[r][p], crq = c[r][q];
  c[r][p] = c[p][r] = cs * crp - sn * crq;
  c[r][q] = c[q][r] = sn * crp + cs * crq;
  // Applying the same rotation to columns p and q of v keeps v the product of all rotations, so
  // its columns end as the eigenvectors in the order of c's diagonal.
  for (auto& row : v) {
    const float vp = row[p], vq = row[q];
    row[p] = cs * vp - sn * vq;
    row[q] = sn * vp + cs * vq;
  }
}

}  // namespace

TensorFrame tensor_frame(const WorkArray& A) {
  const ConstCellWords cell(A);
  const double a = cell.edge(0), b = cell.edge(1), c = cell.edge(2);
  const double alpha = cell.angle(0) * kRadiansPerDegree, beta = cell.angle(1) * kRadiansPerDegree;
  const double gamma = cell.angle(2) * kRadiansPerDegree;
  const double ca = std::cos(alpha), cb = std::cos(beta), cg = std::cos(gamma);
  const double sa = std::sin(alpha), sb = std::sin(beta), sg = std::sin(gamma);
  // With all angles 90° this ratio is 0 and its sine 1, t is the unit matrix, w is 1, the
  // reciprocal edges are 1/a, 1/b, 1/c and orthogonal comes out as diag(a, b, c).
  const double cos_gamma_star = (cg - ca * cb) / (sa * sb);
  const double sin_gamma_star = std::sqrt(std::max(0.0, 1.0 - cos_gamma_star * cos_gamma_star));
  const double t[3][3] = {{1.0, 0.0, 0.0},
                          {cos_gamma_star / sin_gamma_star, 1.0 / sin_gamma_star, 0.0},
                          {cb / (sb * sin_gamma_star), ca / (sa * sin_gamma_star), sg / (sa * sb * sin_gamma_star)}};
  // a* = sin(alpha) / (a w) and so on, w = V / abc.
  const double w = std::sqrt(std::max(0.0, 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg));
  const double reciprocal[3] = {sa / (a * w), sb / (b * w), sg / (c * w)};
  TensorFrame frame;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      frame.t[i][j] = static_cast<float>(t[i][j]);
      frame.orthogonal[i][j] = static_cast<float>(t[i][j] / reciprocal[j]);
    }
  return frame;
}

PrincipalAxes principal_axes(const TensorFrame& frame, const std::array<float, 6>& u) {
  // The six components become a symmetric matrix: U12 at (1,2) and (2,1), U13 at (1,3) and (3,1),
  // U23 at (2,3) and (3,2).
  const Matrix tensor = {{{u[0], u[5], u[4]}, {u[5], u[1], u[3]}, {u[4], u[3], u[2]}}};
  Matrix c{};
  // Each element of C = T U Tᵀ is the double sum over i and j of T(p, i) T(q, j) U(i, j).
  for (std::size_t p = 0; p < 3; ++p)
    for (std::size_t q = 0; q < 3; ++q) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) sum += frame.t[p][i] * frame.t[q][j] * tensor[i][j];
      c[p][q] = sum;
    }
  Matrix v = {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
  // A rotation can bring back small values at elements zeroed earlier, so the loop repeats until
  // the largest of the three is below the limit.
  for (int rotation = 0; rotation < kMaxRotations; ++rotation) {
    const auto [p, q] = largest_off_diagonal(c);
    if (std::fabs(c[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)]) < kOffDiagonalLimit) break;
    rotate(c, v, p, q);
  }

  std::array<float, 3> value = {c[0][0], c[1][1], c[2][2]};
  std::array<std::size_t, 3> column = {0, 1, 2};
  // The compare-swaps (0,1), (1,2), (0,1) sort the values descending and carry the column along:
  // {0.02, 0.05, 0.01} becomes {0.05, 0.02, 0.01} with columns {1, 0, 2}, so the largest axis is
  // column 1 of v.
  auto order = [&](std::size_t i) {
    if (value[i] < value[i + 1]) {
      std::swap(value[i], value[i + 1]);
      std::swap(column[i], column[i + 1]);
    }
  };
  order(0);
  order(1);
  order(0);
  PrincipalAxes axes;
  axes.value = value;
  for (std::size_t i = 0; i < 3; ++i) axes.largest_axis[i] = v[i][column[0]];
  return axes;
}

std::array<float, 3> split_offset(const TensorFrame& frame, const PrincipalAxes& axes) {
  // The axis is expressed in the tensor frame, so it goes back to fractional coordinates through
  // that frame's orthogonalisation (lower triangular: forward substitution).
  const float d = 0.5f * std::sqrt(axes.value[0] - axes.value[1]);
  const auto& m = frame.orthogonal;
  const auto& e = axes.largest_axis;
  const float dx = d * e[0] / m[0][0];
  const float dy = (d * e[1] - m[1][0] * dx) / m[1][1];
  const float dz = (d * e[2] - m[2][0] * dx - m[2][1] * dy) / m[2][2];
  return {dx, dy, dz};
}

void list_principal_displacements(WorkArray& A) {
  const int lst = run_state.unit_lst;
  Units& out = units();
  const float more = std::fabs(A.real(kMoreLevel));
  const TensorFrame frame = tensor_frame(A);
  int npd = 0, split = 0;
  bool heading_written = false;
  // The heading goes out once, just before the first listed line, so a run that lists no atom gets
  // no heading.
  auto list = [&](std::string_view layout, auto... values) {
    if (!heading_written) out.write(lst, kDisplacementHeadingLayout);
    heading_written = true;
    out.write(lst, layout, values...);
  };

  // n is the 1-based position of the atom in the atom list, the index into the residue-group
  // vector.
  Word n = 0;
  for (const ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
    ++n;
    const bool anisotropic = atom.anisotropic();
    PrincipalAxes axes;
    if (anisotropic) {
      std::array<float, 6> u{};
      for (int j = 1; j <= 6; ++j) u[static_cast<std::size_t>(j - 1)] = atom.u(j);
      axes = principal_axes(frame, u);
    } else {
      // An isotropic atom gets Uiso as all three values: it is NPD when Uiso <= 0, but never
      // split, since s1 >= 2.5 s2 fails for equal positive values.
      axes.value = {atom.u(1), atom.u(1), atom.u(1)};
    }
    const float s1 = axes.value[0], s2 = axes.value[1], s3 = axes.value[2];
    const std::string label = kLabelLead + atom_label(atom.base(), A) + kLabelTail;

    const Word group = decode_int(A.real(residue_group_vector_word(n)));
    if (group != 0 && record_inside(A, group, kResidueGroupWords)) {
      ResidueGroupView g(A, group);
      const float ueq = (s1 + s2 + s3) / 3.0f;
      // For s = 0.04, 0.02, 0.01 this gives Ueq 0.0233 and anisotropy 0.25; a largest value of
      // 1e-5 or less counts as anisotropy 1.
      const float anisotropy = s1 > kSmallestForAnisotropy ? s3 / s1 : 1.0f;
      const float sof = atom.sof();
      g.word(kResidueGroupOccupancySum) += sof;
      g.word(kResidueGroupOccupancyUeqSum) += sof * ueq;
      g.word(kResidueGroupUeqMax) = std::max(g.word(kResidueGroupUeqMax), ueq);
      g.word(kResidueGroupOccupancyAnisotropySum) += sof * anisotropy;
      g.word(kResidueGroupAnisotropyMin) = std::min(g.word(kResidueGroupAnisotropyMin), anisotropy);
    }

    // The NPD test comes first, so an atom with s3 <= 0 is never also reported as split, whatever
    // s1 and s2 are.
    if (s3 <= 0.0f) {
      list(kNonPositiveDefiniteLayout, s1, s2, s3, label);
      ++npd;
    } else if (s1 >= kSplitMinimum && s1 >= kSplitRatio * s2) {
      const std::array<float, 3> d = split_offset(frame, axes);
      const float x = atom.x(), y = atom.y(), z = atom.z();
      list(kSplitAtomLayout, s1, s2, s3, label, x + d[0], y + d[1], z + d[2], x - d[0], y - d[1], z - d[2]);
      ++split;
    } else if (more >= kListAnisotropicMore && (anisotropic || more > kListIsotropicMore)) {
      list(kDisplacementLineLayout, s1, s2, s3, label);
    }
  }

  // The blank line closes the table in the listing even when no atom line was written.
  out.write(lst, "(A)", " ");
  // The warning form is chosen when any atom is split or NPD; both forms take the split count
  // before the NPD count.
  const std::string_view layout = npd + split > 0 ? kSplitWarningLayout : kSplitCountLayout;
  out.write(kUnitConsole, layout, split, npd);
  out.write(lst, layout, split, npd);
}

}  // namespace kramol
