// Cycle completion: in a least-squares pass the normal equations are solved, a stop file makes the
// next pass the final one, and the shifts are applied to the overall, atom and group parameters;
// the final pass writes the final statistics and the absolute structure and ends the loop.
#include <cmath>
#include <cstdint>
#include <string>

#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "solve/cycle_completion.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/pass_control.hpp"
#include "solve/atom_shifts.hpp"
#include "solve/derived_geometry.hpp"
#include "solve/final_statistics.hpp"
#include "solve/normal_solution.hpp"
#include "solve/overall_shifts.hpp"
#include "solve/shift_listing.hpp"

namespace kramol {
namespace {

// Time-profile phases: solution of the equations, then the dependent quantities.

// Derived geometry is computed in the last least-squares pass (in every pass with BLOC, except
// those that refine displacement parameters only), or in the final pass after L.S. 0.
bool derived_geometry_due(const WorkArray& A, int cycle_counter, int final_pass) {
  return (cycle_counter == 1 || A.real(kBlocTypeSwitch) >= -0.5f) &&
         (A.real(kBlocMax) > 0.5f || cycle_counter >= final_pass - 1);
}

// Fewer observations than parameters leave the least-squares problem underdetermined: the
// damped matrix still inverts and the model fits whatever data there are, so a run that went on
// would report a perfect fit. It stops instead; the first pass has not replaced the earlier
// job.res (pass driver).
void stop_when_fewer_observations_than_parameters(const WorkArray& A, Word n) {
  const auto reflections = nint(A.real(kNData));
  const auto restraints = nint(A.real(kRestraintCount));
  if (reflections + restraints >= n) return;
  fatal_error(std::string(kMsgFewerReflectionsThanParameters) + std::to_string(reflections) + " REFLECTIONS AND " +
              std::to_string(restraints) + " RESTRAINTS FOR " + std::to_string(n) + " PARAMETERS");
}

}  // namespace

void complete_cycle(Workspace& ws) {
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  RunState& rs = run_state;
  const int final_pass = final_pass_number(A.real(kLsCycles));
  if (rs.cycle_counter < final_pass) {
    // A pass without data (HKLF 0) leaves nothing to solve: the model stays as it is.
    const Word n = A.real(kNData) >= 0.5f ? rs.ls_param_count : 0;
    if (n >= 1) stop_when_fewer_observations_than_parameters(A, n);
    switch_phase(TimePhase::kSolve);
    if (n >= 1) solve_normal_equations(rs.unit_lst, n, rs.cycle_counter, rs.work_top, ws.b_length, A, B);
    switch_phase(TimePhase::kDependentQuantities);
    if (check_stop_file()) {
      // The stop file makes the next pass the final one: keep the cycles done, with their sign.
      const float cycles = static_cast<float>(rs.cycle_counter) + 0.1f;
      A.real(kLsCycles) = A.real(kLsCycles) < 0.0f ? -cycles : cycles;
    }
    if (n >= 1) {
      const bool full_matrix = A.real(kLsCycles) > 0.0f;
      // The last least-squares pass (a stop file may just have made it so) lists more.
      const bool last_pass = rs.cycle_counter == final_pass_number(A.real(kLsCycles)) - 1;
      ShiftListing listing(A, B, n, full_matrix, last_pass);
      listing.begin();
      const LsParameterList list =
          apply_overall_shifts(A, B, ws.aux_param_record, n, full_matrix, ws.b_length, &listing);
      apply_atom_shifts(A, B, n, full_matrix, list, &listing);
      listing.finish(list, ws.refl_block_length);
    }
    // After the shift listing has used the parameter list: the geometry has storage of its own.
    if (derived_geometry_due(A, rs.cycle_counter, final_pass_number(A.real(kLsCycles)))) compute_derived_geometry(ws, n);
    units().rewind(kUnitScratch8);
    A.real(kStirDmin) -= A.real(kStirStepWork);
    return;
  }
  switch_phase(TimePhase::kDependentQuantities);
  // After L.S. 0 the geometry gets its values here, without s.u.s.
  if (std::fabs(A.real(kLsCycles)) < 0.5f && derived_geometry_due(A, rs.cycle_counter, final_pass)) {
    compute_derived_geometry(ws, 0);
  }
  units().rewind(kUnitScratch8);
  write_final_statistics(ws);
  A.real(kStirDmin) -= A.real(kStirStepWork);
  write_distance_restraint_deviations(A);
  rs.cycle_counter = 0;
}

}  // namespace kramol
