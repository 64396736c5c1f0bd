// Atom lines and the reading state they use: AFIX, PART, RESI, SPEC, MOVE, FRAG, FEND, ANIS, HFIX
// and the default Uiso of TEMP.
#include "control/model_instructions.hpp"
#include "control/run_services.hpp"
#include "include/param_block.hpp"
#include "include/run_state.hpp"

namespace kramol {

namespace {

// Default Uiso below the two TEMP thresholds (degrees Celsius), A².
constexpr float kColdTemperature = -40.0f, kColdUiso = 0.04f;
constexpr float kVeryColdTemperature = -80.0f, kVeryColdUiso = 0.03f;

}  // namespace

void begin_model_reading(ReaderContext& ctx) {
  ctx.resi_values(1) = 1;  // count of the residue_definition_table
  ctx.state.default_uiso = kDefaultUiso;
}

void read_atom_line(ReaderContext& /*ctx*/, const InstructionLine& /*line*/) {}

void read_atom_state_instruction(ReaderContext& /*ctx*/, const InstructionLine& line) {
  RunState& rs = run_state;
  if (line.code == kw::kFrag) rs.frag_entry_open = rs.instr_list_end;
  if (line.code == kw::kFend) rs.frag_entry_open = 0;
}

void set_default_uiso_for_temperature(ReaderContext& ctx, float temperature_celsius) {
  if (temperature_celsius < kVeryColdTemperature) {
    ctx.state.default_uiso = kVeryColdUiso;
  } else if (temperature_celsius < kColdTemperature) {
    ctx.state.default_uiso = kColdUiso;
  }
}

void close_model_at_hklf(ReaderContext& /*ctx*/) {}

}  // namespace kramol
