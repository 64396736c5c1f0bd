// Constant tables, parameter-block and auxiliary-record defaults, and the list pointers,
// stored before the first instruction is read.
#include "setup/defaults.hpp"

#include <array>

#include "core/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/element_table.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

// Each pair is a word and its value, stored over a block that has already been zeroed; any word
// not listed stays 0. The first three grid-limit words get -2 and the next three get +2.
constexpr std::array kParamDefaults = {
    WordDefault{kGridLimits + 0, -2.0f},   WordDefault{kGridLimits + 1, -2.0f},
    WordDefault{kGridLimits + 2, -2.0f},   WordDefault{kGridLimits + 3, 2.0f},
    WordDefault{kGridLimits + 4, 2.0f},    WordDefault{kGridLimits + 5, 2.0f},
    WordDefault{kExtiSwatG, kExtiNotGiven},
    WordDefault{kMergCode, 2.0f},
    WordDefault{kShelSin2Upper, 1.0f},
    WordDefault{kMoreLevel, 1.0f},
    WordDefault{kOmitSHalf, -1.0f},
    WordDefault{kOmitSin2Limit, 1.0f},
    WordDefault{kFmapSections, 53.0f},
    WordDefault{kPlanD2, 3.0f},
    WordDefault{kMoveSign, 1.0f},
    WordDefault{kWghtParams + 0, 0.1f},
    // The single-precision value of the decimal 0.3333333, not the float nearest to 1/3.
    WordDefault{kWghtF, 0.3333333f},
    WordDefault{kWghtQTerms, 1.0f},
    WordDefault{kDampFactor, 0.7f},
    WordDefault{kTempCelsius, 20.0f},
    WordDefault{kAfixCode, 0.001f},
    WordDefault{kAfixNextCode, 0.001f},
    WordDefault{kAfixOccupancy, kNotGiven},
    WordDefault{kAfixU, kNotGiven},
    WordDefault{kSpecD, 0.2f},
    WordDefault{kConnBmaxDefault, 12.0f},
    WordDefault{kPartSof, kNotGiven},
    WordDefault{kDefsParams + 0, 0.02f},   WordDefault{kDefsParams + 1, 0.1f},
    WordDefault{kDefsParams + 2, 0.01f},   WordDefault{kDefsParams + 3, 0.04f},
    WordDefault{kListFscale, 1.0f},
    WordDefault{kDampLimse, 15.0f},
    WordDefault{kBumpS, kNotGivenNegative},
    WordDefault{kSwatDmin, 6.5f},
    WordDefault{kPrigP, -0.4f},
    WordDefault{kHtabParam, kNotGivenNegative},
    WordDefault{kXnpdParam, -0.001f},
    WordDefault{kDefsParam5, 4.0f},
    WordDefault{kStirParams + 1, 0.01f},
    WordDefault{kSwatU, kNotGivenNegative},
    // The identity operator.
    WordDefault{record_word_number(kFirstSymop, symop_rotation_word(1, 1)), 1.0f},
    WordDefault{record_word_number(kFirstSymop, symop_rotation_word(2, 2)), 1.0f},
    WordDefault{record_word_number(kFirstSymop, symop_rotation_word(3, 3)), 1.0f},
};

// These are stored over a cleared auxiliary record; words not listed stay 0.
constexpr std::array kAuxDefaults = {
    WordDefault{kAnsrSu, 0.001f},
    WordDefault{kTdsParams, 0.2f},
    WordDefault{kConfMaxAngle, 170.0f},
    WordDefault{kConfMaxBond, 1.9f},
    WordDefault{kTwstComponent, 1.0f},
};

}  // namespace

// The spans view arrays with static storage, so they stay valid for the whole run.
std::span<const WordDefault> param_block_defaults() { return kParamDefaults; }
std::span<const WordDefault> aux_record_defaults() { return kAuxDefaults; }

void initialise_tables_and_defaults(Workspace& ws) {
  WorkArray& A = ws.A;
  ElementTable& element_table = ws.element_table;
  AuxRecord& aux_param_record = ws.aux_param_record;
  RunState& rs = run_state;
  rs.title_text.assign(kTitleLength, ' ');
  element_table.rows = kElementData;

  // The symmetry list holds only the identity operator, which kParamDefaults sets as the diagonal
  // of 1s of the first record.
  rs.symop_last = kFirstSymop;
  rs.latt_type() = 1;  // a primitive lattice, until the first SFAC builds the lattice list
  rs.sfac_last = 0;
  rs.atom_last = 0;
  rs.fvar_base = 0;
  // A value of 1 marks an empty instruction list.
  rs.instr_list_end = 1;
  rs.frag_entry_open = 0;
  rs.frag_coord_next = 0;
  rs.xray_h_sfac = rs.xray_d_sfac = 0;
  rs.first_h_sfac = rs.first_d_sfac = rs.first_f_sfac = 0;

  // The fill must come before the defaults, or it would erase them. It also zeroes the identity
  // record apart from its diagonal.
  A.fill_real(1, kParamBlockWithIdentity, 0.0f);
  for (const auto& d : kParamDefaults) A.real(d.word) = d.value;

  // The record is cleared first, so only the listed words differ from zero.
  aux_param_record.clear();
  for (const auto& d : kAuxDefaults) aux_param_record(d.word) = d.value;

  // The line is flushed so it shows on the console before reading starts.
  units().write_line(kUnitConsole, kReadInstructionsLine);
  flush_console();
}

}  // namespace kramol
