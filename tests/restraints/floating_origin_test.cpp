// Floating-origin restraint on small models read from instructions and numbered as a pass would:
// only the coordinate parameters along the floating direction change, with weights checked by hand.
#include "restraints/floating_origin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "structure_factors/pass_model.hpp"

namespace kramol {
namespace {

// P2(1): the origin floats along b.
constexpr const char* kP21Header =
    "TITL origin\n"
    "CELL 0.71073 10 11 12 90 100 90\n"
    "ZERR 2 0.001 0.001 0.001 0 0.01 0\n"
    "LATT -1\n"
    "SYMM -X, 0.5+Y, -Z\n"
    "SFAC C H\n"
    "UNIT 8 8\n"
    "L.S. 4\n"
    "FVAR 1\n";

std::string atom_line(int i) {
  const double x = 0.05 * i;
  return "C" + std::to_string(i) + " 1 " + std::to_string(x) + " " + std::to_string(0.3 - x / 2) + " " +
         std::to_string(0.1 + x / 3) + " 11 0.05\n";
}

struct OriginModel {
  explicit OriginModel(int atoms) : model(header_and_atoms(atoms)) {
    WorkArray& A = model.A();
    select_pass_parameters(A, 1, false);
    link_exyz_eadp(A);
    n = number_pass_parameters(A, model.aux(), 1, anisotropy_delay(A)).n;
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b) A.real(kFloatOriginProj + 3 * (a - 1) + (b - 1)) = (a == 2 && b == 2) ? 1.0f : 0.0f;
    A.real(kFloatOriginTrace) = 1.0f;
  }
  static std::string header_and_atoms(int atoms) {
    std::string s = kP21Header;
    for (int i = 1; i <= atoms; ++i) s += atom_line(i);
    return s + "HKLF 4\n";
  }
  // Parameter number of coordinate `axis` (1 x, 2 y, 3 z) of atom `name` (free coordinates).
  Word coordinate(const std::string& name, int axis) {
    return atom_param_base(model.A(), model.atom(name)).last_group_number + axis;
  }
  testing::PassModel model;
  Word n = 0;
};

// Three atoms with equal y diagonal s = 8: T = 3s, c = 1/2, W = s √(c/(T - 2s)) = √(s/2) = 2 in
// every round (all weights equal, so X stays 0); every pair of y parameters gains W² = 4.
TEST(FloatingOrigin, p21_changes_only_the_y_block_and_counts_one_restraint) {
  OriginModel m(3);
  ASSERT_EQ(m.n, 1 + 3 * 4);  // scale, then x y z Uiso of each atom
  ColumnArray& B = m.model.ws.B;
  for (Word i = 1; i <= m.n; ++i) {
    B.real(i) = 0.5f;
    B.real(ls_matrix_word(m.n, i, i)) = 1.0f;
  }
  std::vector<Word> y;
  for (const char* name : {"C1", "C2", "C3"}) {
    y.push_back(m.coordinate(name, 2));
    B.real(ls_matrix_word(m.n, y.back(), y.back())) = 8.0f;
  }
  std::vector<float> before(static_cast<std::size_t>(m.n * (m.n + 3) / 2) + 1);
  for (Word k = 1; k < static_cast<Word>(before.size()); ++k) before[static_cast<std::size_t>(k)] = B.real(k);
  m.model.A().real(kRestraintCount) = 2.0f;

  ASSERT_TRUE(apply_floating_origin_restraint(m.model.A(), B, m.n, m.model.ws.b_length));
  EXPECT_FLOAT_EQ(m.model.A().real(kRestraintCount), 3.0f);
  auto is_y = [&](Word p) { return std::find(y.begin(), y.end(), p) != y.end(); };
  for (Word i = 1; i <= m.n; ++i) {
    EXPECT_EQ(B.real(i), 0.5f) << "rhs " << i;
    for (Word j = i; j <= m.n; ++j) {
      const Word w = ls_matrix_word(m.n, i, j);
      const float want = before[static_cast<std::size_t>(w)] + (is_y(i) && is_y(j) ? 4.0f : 0.0f);
      EXPECT_NEAR(B.real(w), want, 1e-5) << i << "," << j;
    }
  }
  EXPECT_EQ(run_state.cgls_row_next, m.n * (m.n + 3) / 2);
}

// Unequal weights: the iteration as written with its quadratic sums over l != k, in double, gives
// the increments W_i W_j of the y block.
TEST(FloatingOrigin, weight_iteration_matches_the_direct_sums_over_the_other_atoms) {
  OriginModel m(4);
  ColumnArray& B = m.model.ws.B;
  const std::vector<double> s2 = {2.0, 8.0, 18.0, 32.0};
  std::vector<Word> y;
  for (int i = 1; i <= 4; ++i) {
    y.push_back(m.coordinate("C" + std::to_string(i), 2));
    B.real(ls_matrix_word(m.n, y.back(), y.back())) = static_cast<float>(s2[static_cast<std::size_t>(i - 1)]);
  }
  const std::size_t atoms = s2.size();
  std::vector<double> w(atoms, 0.0), x(atoms, 0.0);
  double t = 0.0;
  for (double v : s2) t += v;
  const double c = (atoms - 2.0) / (atoms - 1.0);
  for (int round = 0; round < kOriginWeightRounds; ++round) {
    for (std::size_t k = 0; k < atoms; ++k) w[k] = s2[k] * std::sqrt(c / std::max(1.0e-8, t - 2.0 * s2[k] + x[k]));
    for (std::size_t k = 0; k < atoms; ++k) {
      double mean = 0.0;
      for (std::size_t l = 0; l < atoms; ++l)
        if (l != k) mean += w[l] / (atoms - 1.0);
      x[k] = 0.0;
      for (std::size_t l = 0; l < atoms; ++l)
        if (l != k) x[k] += (w[l] - mean) * (w[l] - mean);
    }
  }
  ASSERT_TRUE(apply_floating_origin_restraint(m.model.A(), B, m.n, m.model.ws.b_length));
  for (std::size_t i = 0; i < atoms; ++i) {
    for (std::size_t j = i; j < atoms; ++j) {
      const double want = (i == j ? s2[i] : 0.0) + w[i] * w[j];
      EXPECT_NEAR(B.real(ls_matrix_word(m.n, y[i], y[j])), want, 1e-5 * want) << i << "," << j;
    }
  }
}

// One refined atom: W = √max(10000, S2) = 100, so its y diagonal gains 10000.
TEST(FloatingOrigin, single_atom_gets_the_weight_floor) {
  OriginModel m(1);
  ColumnArray& B = m.model.ws.B;
  const Word y = m.coordinate("C1", 2);
  B.real(ls_matrix_word(m.n, y, y)) = 3.0f;
  ASSERT_TRUE(apply_floating_origin_restraint(m.model.A(), B, m.n, m.model.ws.b_length));
  EXPECT_FLOAT_EQ(B.real(ls_matrix_word(m.n, y, y)), 10003.0f);
  EXPECT_EQ(B.real(ls_matrix_word(m.n, m.coordinate("C1", 1), m.coordinate("C1", 1))), 0.0f);
}

// A block cycle that leaves eight candidates out keeps the origin as it is.
TEST(FloatingOrigin, eight_unrefined_candidates_skip_the_restraint) {
  OriginModel m(9);
  WorkArray& A = m.model.A();
  for (int i = 2; i <= 9; ++i) set_atom_refine(A, m.model.atom("C" + std::to_string(i)), AtomRefine{0, false, true});
  ColumnArray& B = m.model.ws.B;
  const Word y = m.coordinate("C1", 2);
  A.real(kRestraintCount) = 0.0f;
  EXPECT_FALSE(apply_floating_origin_restraint(A, B, m.n, m.model.ws.b_length));
  EXPECT_EQ(B.real(ls_matrix_word(m.n, y, y)), 0.0f);
  EXPECT_EQ(A.real(kRestraintCount), 0.0f);
  // Seven left out: the restraint is applied.
  set_atom_refine(A, m.model.atom("C9"), AtomRefine{0, true, true});
  EXPECT_TRUE(apply_floating_origin_restraint(A, B, m.n, m.model.ws.b_length));
}

}  // namespace
}  // namespace kramol
