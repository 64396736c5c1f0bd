// A model for the restraint families: instruction text read and set up, its restraint list built,
// the parameters of a first pass numbered, and restraint passes run on it with hand-set agreement
// sums (mean weighted squared residual 0.25, so a restraint's weight is 0.25/σ²).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "restraints/restraint_pass.hpp"
#include "solve/solve_fixture.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "structure_factors/pass_model.hpp"
#include "restraints/restraint_setup.hpp"

namespace kramol::testing {

inline constexpr double kMeanWdelta2 = 0.25;

// An orthogonal cell without symmetry and the types C H N O F S.
inline constexpr const char* kCubicCellHeader =
    "TITL restraint model\n"
    "CELL 0.71073 10 10 10 90 90 90\n"
    "ZERR 2 0.001 0.001 0.001 0 0 0\n"
    "LATT -1\n"
    "SFAC C H N O F S\n"
    "UNIT 8 8 4 4 4 4\n"
    "L.S. 5\n";

// Five atoms in the monoclinic cell of kPassCellHeader (Å, from C1): C2 and C3 at 1.5, C4 at 1.575
// in a distorted tetrahedron about C1; O5 bonded to C2 (1.334). Anisotropic, each tensor its own.
inline constexpr const char* kFiveAtoms =
    "C1 1 0.352898 0.272727 0.253857 11 0.030 0.040 0.050 0.004 0.002 -0.003\n"
    "C2 1 0.454771 0.351457 0.327139 11 0.045 0.035 0.055 -0.006 0.005 0.002\n"
    "C3 1 0.424230 0.193998 0.180575 11 0.038 0.052 0.041 0.003 -0.004 0.006\n"
    "C4 1 0.245932 0.355393 0.176910 11 0.060 0.033 0.047 0.001 0.007 -0.002\n"
    "O5 4 0.565955 0.378730 0.284829 11 0.050 0.061 0.039 -0.008 0.003 0.004\n";

class RestraintModel : public PassModel {
 public:
  explicit RestraintModel(const std::string& ins) : PassModel(ins, false, set_up_restraints) {
    // The constraint set-up hands BUMP s to the pass.
    A().real(kAntibumpS) = A().real(kBumpS);
    A().real(kLsCycles) = 5.1f;
    A().real(kBlocTypeSwitch) = static_cast<float>(select_pass_parameters(A(), 1, false));
    link_exyz_eadp(A());
    n_ = number_pass_parameters(A(), aux(), 1, 0).n;
  }

  Word n() const { return n_; }

  // One restraint pass of cycle 1 (or the final pass) on empty normal equations.
  void run(bool final_pass = false) {
    RunState& rs = run_state;
    rs.cycle_counter = final_pass ? 6 : 1;
    rs.ls_param_count = final_pass ? 0 : n_;
    rs.ls_vector_base = n_ * (n_ + 3) / 2 + 1;
    for (Word k = 1; k <= ws.b_length; ++k) ws.B.real(k) = 0.0f;
    set_hand_worked_pass_sums(A(), aux());
    apply_restraints(ws);
  }

  float rhs(Word p) { return ws.B.real(p); }
  float matrix(Word p, Word q) { return ws.B.real(ls_matrix_word(n_, p, q)); }
  float chi2() { return A().real(kRestraintChi2); }
  float restraint_count() { return A().real(kRestraintCount); }
  // Restraints counted in summary column c (1 ANTIBUMP .. 12 SUMP).
  float column_count(Word c) { return ws.buffers.refl_lambda(c); }

  // Number of the parameter of coordinate `axis` (1 x, 2 y, 3 z) of an atom with free coordinates.
  Word coordinate_parameter(const std::string& name, int axis) {
    return static_cast<Word>(atom_param_base(A(), atom(name)).last_group_number) + axis;
  }

  // A refined parameter and the model word it moves: an atom's own parameter or a free variable.
  enum Kind { kFreeVariable = 1, kCoordinate = 2, kOccupancy = 4, kDisplacement = 8 };
  struct Parameter {
    Word number = 0;
    float* value = nullptr;
    Kind kind = kFreeVariable;
  };
  std::vector<Parameter> parameters() {
    std::vector<Parameter> out;
    for (Word m = 2; m <= free_variable_count(run_state); ++m)
      out.push_back({m, &A().real(run_state.fvar_base + m), kFreeVariable});
    for (AtomView atom : atom_records(A(), run_state)) {
      auto number = static_cast<Word>(atom_param_base(A(), atom.base()).last_group_number);
      const int codes = atom.anisotropic() ? kAtomParamCount : 5;
      for (int k = 1; k <= codes; ++k) {
        if (!is_free_parameter_code(atom.code(k))) continue;
        const Kind kind = k <= 3 ? kCoordinate : (k == 4 ? kOccupancy : kDisplacement);
        out.push_back({++number, &atom.value(k), kind});
      }
    }
    return out;
  }

 private:
  Word n_ = 0;
};

// The derivative of Σ(e/σ)² over the restraints of the model with respect to every parameter of
// the kinds `kinds` (those the families differentiate), by central finite differences of the pass
// itself, against the right-hand side the pass builds: ∂χ²/∂p = 2 Σ e d_p/σ² = -2 f B(p)/0.25
// (weight factor f, errors within 100σ and unclipped).
inline void expect_derivatives_match_finite_differences(RestraintModel& m, int kinds, double factor, double step) {
  m.run();
  ASSERT_GT(m.restraint_count(), 0.0f);
  ASSERT_GT(m.chi2(), 0.01f) << "no error to differentiate";
  std::vector<double> analytic;
  std::vector<RestraintModel::Parameter> parameters;
  for (const auto& p : m.parameters())
    if ((p.kind & kinds) != 0) parameters.push_back(p);
  double largest = 0.0;
  for (const auto& p : parameters) {
    analytic.push_back(-2.0 * factor * m.rhs(p.number) / kMeanWdelta2);
    largest = std::max(largest, std::fabs(analytic.back()));
  }
  ASSERT_GT(largest, 0.0);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    float& v = *parameters[i].value;
    const float saved = v;
    v = saved + static_cast<float>(step);
    m.run();
    const double plus = m.chi2();
    const double h_plus = static_cast<double>(v) - saved;
    v = saved - static_cast<float>(step);
    m.run();
    const double minus = m.chi2();
    const double h_minus = saved - static_cast<double>(v);
    v = saved;
    const double numeric = (plus - minus) / (h_plus + h_minus);
    EXPECT_NEAR(analytic[i], numeric, 2e-3 * largest + 2e-3 * std::fabs(numeric))
        << "parameter " << parameters[i].number;
  }
}

}  // namespace kramol::testing
