// Reflection input: reads the diffraction data in the format of HKLF, applies the observation
// rules, and leaves the reflections in blocks on the reflection scratch unit, merged or not,
// followed by the statistics and the cell quantities of the refinement passes.
#include <cmath>
#include <cstdint>
#include <string>

#include "core/format.hpp"
#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "reflections/reflection_input.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "reflections/cell_quantities.hpp"
#include "reflections/observation_rules.hpp"
#include "reflections/reflection_reading.hpp"
#include "reflections/reflection_store.hpp"

namespace kramol {

namespace {

void warn_unterminated_data(const std::string& file, std::int64_t reflections) {
  const std::string text = format_line(kUnterminatedDataLayout, file, std::to_string(reflections));
  units().write(kUnitConsole, "(A)", text);
  flush_console();
  units().write(run_state.unit_lst, "(/A)", text);
}

}  // namespace

void read_reflections(Workspace& ws) {
  WorkArray& A = ws.A;
  AuxRecord& aux_param_record = ws.aux_param_record;
  RunState& rs = run_state;
  ReflectionStore store;
  store.bind(ws);
  store.peak_b = rs.instr_list_top;

  set_up_anisotropic_scaling(ws.space_group_index, A, aux_param_record);
  switch_phase(TimePhase::kReadIntensityData);
  copy_basf_and_omit_lists(A, ws.B);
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
    settings.basf_count = static_cast<int>(basf_value_count(rs));
    const RecordsRead read =
        read_reflection_records(rs.input_unit, settings, A, [&rules](const Observation& obs) { rules.add(obs); });
    if (!read.terminated) warn_unterminated_data(units().path_of(rs.input_unit), rules.read_count());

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
  count_completeness(store);
  derive_cell_quantities(A);
}

}  // namespace kramol
