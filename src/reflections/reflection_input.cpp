// Reflection input: reads the diffraction data in the format of HKLF, applies the observation
// rules, and leaves the reflections in blocks on the reflection scratch unit, merged or not,
// followed by the statistics and the cell quantities of the refinement passes.
#include <cmath>

#include "app/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/phases.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "reflections/cell_quantities.hpp"
#include "reflections/observation_rules.hpp"
#include "reflections/reflection_reading.hpp"
#include "reflections/reflection_store.hpp"

namespace kramol {

void read_reflections(Workspace& ws) {
  Word& a_length = ws.a_length;
  Word& b_length = ws.b_length;
  Word& refl_block_length = ws.refl_block_length;
  int& space_group_index = ws.space_group_index;
  IntColumn& refl_h = ws.buffers.refl_h;
  IntColumn& refl_k = ws.buffers.refl_k;
  IntColumn& refl_l = ws.buffers.refl_l;
  IntColumn& refl_batch = ws.buffers.refl_batch;
  RealColumn& refl_fo2 = ws.buffers.refl_fo2;
  RealColumn& refl_sigma = ws.buffers.refl_sigma;
  RealColumn& refl_fc2 = ws.buffers.refl_fc2;
  RealColumn& refl_s2 = ws.buffers.refl_s2;
  RealColumn& refl_lambda = ws.buffers.refl_lambda;
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  AuxRecord& aux_param_record = ws.aux_param_record;
  RunState& rs = run_state;
  ReflectionStore store;
  store.bind(a_length, b_length, refl_block_length, refl_h, refl_k, refl_l, refl_batch, refl_fo2, refl_sigma,
             refl_fc2, refl_s2, refl_lambda, A, B, aux_param_record);
  store.peak_b = rs.instr_list_top;

  set_up_anisotropic_scaling(a_length, space_group_index, A, aux_param_record);
  switch_phase(TimePhase::kReadIntensityData);
  copy_basf_and_omit_lists(a_length, A, B);
  set_up_floating_origin(A);

  const float ls_nrf = A.real(kLsNrf);
  store.free_r_counter = free_r_counter_start(rs.refl_group_current, ls_nrf);
  A.real(kSin2MaxData) = 0.0f;
  A.real(kSin2MinData) = 1.0f;
  rs.block_fill = 0;
  rs.refl_block_count = 0;
  rs.supplied_cif_lines.clear();
  const int code = static_cast<int>(trunc_toward_zero(std::fabs(A.real(kHklfCode))));

  if (code != 0) {
    const float merg_on_entry = A.real(kMergCode);
    check_hklf_code(code, A, aux_param_record);
    if (A.real(kHklfCode) >= 0.5f) {
      // The instruction file and its open include files are done with.
      for (int unit = rs.input_unit; unit >= rs.base_input_unit; --unit) units().close(unit);
      rs.input_unit = kUnitHkl;
    }
    warn_if_merg_lowered(merg_on_entry, A);

    ObservationRules rules(store, code);
    ReadingSettings settings;
    settings.code = code;
    settings.wavelength = A.real(kWavelength);
    settings.scale = A.real(kHklfScale);
    settings.sigma_mult = A.real(kHklfSigmaMult);
    settings.packed_start = A.real(kHklfM);
    settings.ls_nrf = ls_nrf;
    settings.basf_count = static_cast<int>(basf_list_length());
    read_reflection_records(rs.input_unit, settings, A, [&rules](const Observation& obs) { rules.add(obs); });

    rules.list_rejection_counts();
    rules.write_reading_summary();
    if (A.real(kMergCode) >= 1.5f) {
      merge_reflections(store);
    } else {
      list_unmerged_summary(store);
    }
  }

  units().close(rs.input_unit);
  finish_blocks(store);  // the last blocks, then the reflection scratch unit is rewound
  switch_phase(TimePhase::kSetUpConstraints);
  count_completeness(refl_block_length, b_length, refl_h, refl_k, refl_l, refl_batch, refl_fo2, refl_sigma, refl_s2, refl_lambda,
       A, aux_param_record);
  derive_cell_quantities(A);
}

}  // namespace kramol
