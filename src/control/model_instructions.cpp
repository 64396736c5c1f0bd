// Model instructions, first layer: keeps what the line reader and the control instructions read
// back (wavelength and cell, lattice type, NEUT, an open FRAG section, the default Uiso) and
// accepts every other model line as it stands.
#include "control/model_instructions.hpp"

#include <cmath>

#include "control/run_services.hpp"
#include "include/aux_record.hpp"
#include "include/param_block.hpp"
#include "include/run_state.hpp"

namespace kramol {

namespace {

constexpr int kCellNumbers = 6;  // a, b, c, alpha, beta, gamma after the wavelength
constexpr int kLattTypeMax = 7;  // P I R F A B C
// Default Uiso below the two TEMP thresholds (degrees Celsius), A².
constexpr float kColdTemperature = -40.0f, kColdUiso = 0.04f;
constexpr float kVeryColdTemperature = -80.0f, kVeryColdUiso = 0.03f;

}  // namespace

void begin_model_reading(ReaderContext& ctx) {
  ctx.resi_values(1) = 1;  // count of the residue_definition_table
  ctx.state.default_uiso = kDefaultUiso;
}

void read_crystal_instruction(ReaderContext& ctx, const InstructionLine& line) {
  switch (line.code) {
    case kw::kCell:
      ctx.A.real(kWavelength) = ctx.x(1);
      for (int i = 0; i < kCellNumbers; ++i) ctx.A.real(kCellParams + i) = ctx.x(2 + i);
      break;
    case kw::kLatt: {
      const std::int64_t type = line_trunc(std::fabs(ctx.x(1)) + 0.5f);
      if (type < 1 || type > kLattTypeMax) KMERROR(kMsgParameterOutOfRange);
      if (ctx.x(1) < 0.0f) ctx.A.real(kNoncentroFlag) = 1.0f;
      run_state.latt_last = type;  // latt_type until the first SFAC
      break;
    }
    case kw::kNeut:
      ctx.aux(kNeutFlag) = 1.0f;
      break;
    default:
      break;
  }
}

void read_atom_line(ReaderContext& /*ctx*/, const InstructionLine& /*line*/) {}

void read_atom_state_instruction(ReaderContext& /*ctx*/, const InstructionLine& line) {
  RunState& rs = run_state;
  if (line.code == kw::kFrag) rs.frag_entry_open = rs.instr_list_end;
  if (line.code == kw::kFend) rs.frag_entry_open = 0;
}

void add_instruction_entry(ReaderContext& /*ctx*/, const InstructionLine& /*line*/) {}

void set_default_uiso_for_temperature(ReaderContext& ctx, float temperature_celsius) {
  if (temperature_celsius < kVeryColdTemperature) {
    ctx.state.default_uiso = kVeryColdUiso;
  } else if (temperature_celsius < kColdTemperature) {
    ctx.state.default_uiso = kColdUiso;
  }
}

void list_neutron_scattering_data(ReaderContext& /*ctx*/) {}

void close_model_at_hklf(ReaderContext& /*ctx*/) {}

}  // namespace kramol
