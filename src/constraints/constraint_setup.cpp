// Constraint and hydrogen set-up before the first pass (set_up_constraints): parameter values from their codes
// with riding Uiso resolved, site-symmetry constraints, default X-H distances and riding-group
// checks, the cell contents per scattering type, first positions of unplaced riding hydrogens,
// the comparison with UNIT, and the start values of the pass words.
#include <array>
#include <cmath>
#include <string>

#include "core/afix_codes.hpp"
#include "constraints/difference_density_hydrogens.hpp"
#include "constraints/riding_setup.hpp"
#include "constraints/special_position_codes.hpp"
#include "constraints/special_positions.hpp"
#include "constraints/xh_distances.hpp"
#include "core/atom_labels.hpp"
#include "core/free_variables.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "constraints/constraint_setup.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/fc_finishing.hpp"

namespace kramol {

namespace {

// Values that make the first stability test of the pass driver pass.
constexpr float kFirstPrevWr2 = 9.0e9f;
constexpr float kFirstWr2 = 8.0e9f;
constexpr float kNoUeqYet = -9.0e9f;
// Uiso codes strictly between these two ride on the Ueq of the last non-riding atom.
constexpr float kRidingUisoLow = -5.0f;
constexpr float kRidingUisoHigh = -0.5f;
constexpr int kFirstFreeVariableTie = 2;  // occupancy codes of FV(2) and up count as input constraints
constexpr float kUnitMismatchLimit = 0.1f;
constexpr float kUnitTableMoreLevel = 1.5f;
constexpr float kSwatResolutionNumerator = 0.25f;  // (sin theta / lambda)² = 1 / (4 d²)

constexpr std::string_view kMsgBadUeqDependence = "BAD Ueq DEPENDENCE FOR ";
constexpr std::string_view kUnitMismatch = " ** Cell contents from UNIT instruction and atom list do not agree **";
constexpr std::string_view kUnitTableHeading = "(//' Unit-cell contents from UNIT instruction and atom list resp.'/)";
constexpr std::string_view kUnitTableLine = "(1X,A4,2F10.2)";

// One atom after its decoding: input-constraint flags, riding Uiso, release of ANIS-pending Uiso.
InputConstraintFlags resolve_atom(AtomView atom, float& last_ueq) {
  const WorkArray& A = atom.array();
  InputConstraintFlags flags;
  const int decoded = atom.anisotropic() ? kAtomParamCount : kFirstUijSlot;
  for (int k = 1; k <= decoded; ++k) {
    const float v = atom.code(k);
    if (free_variable_tie(v) == 0) continue;
    if (k < kSofSlot) flags.coordinates = true;
    if (k >= kFirstUijSlot) flags.displacements = true;
    if (k == kSofSlot && free_variable_number(v) >= kFirstFreeVariableTie) flags.occupancy = true;
  }
  if (atom.anisotropic()) {
    double ueq = 0.0;
    for (int i = 0; i < 6; ++i) ueq += static_cast<double>(A.real(kUeqFactors + i)) * atom.value(kFirstUijSlot + i);
    last_ueq = static_cast<float>(ueq);
    return flags;
  }
  const float u = atom.code(kFirstUijSlot);
  if (u > kRidingUisoLow && u < kRidingUisoHigh) {
    if (last_ueq < 0.0f) fatal_error(std::string(kMsgBadUeqDependence) + atom_label(atom.base(), atom.array()));
    atom.value(kFirstUijSlot) = std::fabs(u) * last_ueq;
  } else {
    last_ueq = atom.value(kFirstUijSlot);
  }
  // ANIS pending: the first pass makes the atom anisotropic from a freely refined Uiso.
  if (atom.afix_word() <= 0.0f) {
    atom.code(kFirstUijSlot) = atom.value(kFirstUijSlot);
    flags.displacements = false;
  }
  return flags;
}

// Atoms per cell of each scattering type from the occupancies, in the type's last word.
void count_cell_contents(WorkArray& A) {
  const auto general =
      trunc_toward_zero(static_cast<double>(symop_records(A, run_state).size()) * A.real(kLattMultiplicity));
  for (SfacView type : sfac_records(A, run_state)) type.atom_count() = 0.0f;
  for (AtomView atom : atom_records(A, run_state)) {
    SfacView(A, atom.sfac_record()).atom_count() += static_cast<float>(general) * atom.sof();
  }
}

void check_unit_contents(WorkArray& A) {
  const RunState& rs = run_state;
  double difference = 0.0;
  for (SfacView type : sfac_records(A, rs)) difference += std::fabs(type.unit_count() - type.atom_count());
  const int lst = rs.unit_lst;
  const bool mismatch = difference >= kUnitMismatchLimit;
  if (mismatch) {
    units().write(lst, "(//A)", kUnitMismatch);
    if (A.real(kActa2Theta) > 0.5f) units().write(kUnitConsole, "(A)", kUnitMismatch);
    flush_console();
  }
  if (!mismatch && std::fabs(A.real(kMoreLevel)) < kUnitTableMoreLevel) return;
  units().write(lst, kUnitTableHeading);
  for (SfacView type : sfac_records(A, rs)) {
    units().write(lst, kUnitTableLine, reference_text(type.label_ref()), type.unit_count(), type.atom_count());
  }
}

void set_pass_start_words(WorkArray& A) {
  A.real(kExtiSwatGSu) = 0.0f;
  A.real(kPrevWr2) = kFirstPrevWr2;
  A.real(kWr2) = kFirstWr2;
  A.real(kBlocTypeSwitch) = 0.0f;
  A.real(kAntibumpS) = A.real(kBumpS);
  const float d = A.real(kSwatDmin);
  A.real(kSwatS2Floor) = d > 0.0f ? kSwatResolutionNumerator / (d * d) : 0.0f;
  run_state.cycle_counter = 0;
}

}  // namespace

void set_up_constraints(Workspace& ws) {
  WorkArray& A = ws.A;
  AuxRecord& aux_param_record = ws.aux_param_record;
  check_weight_numerators(A, aux_param_record, run_state.data_s2_min, run_state.data_s2_max);
  // Values, riding Uiso and site symmetry, atom by atom in list order.
  decode_atom_parameters(A);
  float last_ueq = kNoUeqYet;
  bool h_afix_present = false;
  for (AtomView atom : atom_records(A, run_state)) {
    const int m = afix_m(atom.afix_word());
    if (m != 0 && is_riding_afix_m(m)) h_afix_present = true;
    const InputConstraintFlags flags = resolve_atom(atom, last_ueq);
    constrain_special_position(atom, flags);
  }
  // Riding hydrogen distances and checks.
  if (h_afix_present) {
    set_xh_distance_table(A, aux_param_record);
    check_riding_groups(A);
  }
  // Time-profile phase of the scale and difference-density hydrogen pass; cell contents first.
  switch_phase(TimePhase::kScaleAndDifferenceMapH);
  count_cell_contents(A);
  place_density_hydrogens(ws);
  // First positions of the geometric riding groups.
  place_riding_groups(A);
  // The cell contents against UNIT, and the words the first pass starts from.
  check_unit_contents(A);
  set_pass_start_words(A);
}

}  // namespace kramol
