// Runs a model through reading, set-up, connectivity and restraints, stands in for the end of the
// reflection input (the derived cell quantities), then runs the constraint set-up set_up_constraints.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "core/workspace.hpp"
#include "constraints/constraint_setup.hpp"
#include "core/layout/record_lists.hpp"
#include "core/units.hpp"
#include "reflections/cell_quantities.hpp"
#include "connectivity/symmetry_equivalents.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol::testing {

class ConstraintHarness {
 public:
  // Everything up to and including set_up_constraints; false when a phase stopped the run.
  bool run(const std::string& ins) {
    if (!run_to_restraints(t_, ins)) return false;
    return t_.runs_cleanly([this](TopologyHarness&) { finish_reflections_and_set_up_constraints(); });
  }

  // The phases after reading (inside a death test).
  void stages_after_reading() {
    t_.reader().run_connectivity();
    t_.reader().run_restraint_setup();
    finish_reflections_and_set_up_constraints();
  }

  // The pointer of the atom named `name` (as typed, upper case), 0 when absent.
  Word atom(const std::string& name) {
    for (ConstAtomView atom : atom_records(std::as_const(A()), run_state)) {
      if (ref_text(atom.name_ref()) == name) return atom.base();
    }
    return 0;
  }
  float code(const std::string& name, int k) { return AtomView(A(), atom(name)).code(k); }
  float value(const std::string& name, int k) { return AtomView(A(), atom(name)).value(k); }

  // Distance in A between two fractional positions.
  double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const std::array<double, 3> d = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt(metric_distance_sq(A(), static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])));
  }
  std::array<double, 3> position(const std::string& name) {
    AtomView v(A(), atom(name));
    return {v.x(), v.y(), v.z()};
  }

  std::string listing() {
    units().flush(kUnitLst);
    return t_.reader().listing();
  }
  const std::string& console() { return t_.reader().console(); }
  WorkArray& A() { return t_.A(); }
  AuxRecord& aux() { return t_.reader().aux_record(); }
  TopologyHarness& topology() { return t_; }

 private:
  static constexpr Word kBlock = 64;

  // The cell quantities that the reflection input leaves, reflection buffers, then the set-up.
  void finish_reflections_and_set_up_constraints() {
    derive_cell_quantities(t_.A());
    Workspace& ws = t_.reader().workspace();
    ws.refl_block_length = kBlock;
    ReflectionBuffers& r = ws.buffers;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(kBlock);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2, &r.refl_s2, &r.refl_lambda, &r.refl_fc_b})
      c->allocate(kBlock);
    set_up_constraints(ws);
  }

  TopologyHarness t_;
};

// The run stops with `message` in set_up_constraints (or a phase before it) after reading `ins`.
inline void expect_constraint_error(const std::string& ins, const std::string& message) {
  ConstraintHarness h;
  EXPECT_EXIT(
      {
        h.topology().load_expecting_error(ins);
        h.stages_after_reading();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), framed_message(message));
}

}  // namespace kramol::testing
