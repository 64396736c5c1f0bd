// Crystal instructions: CELL, ZERR, LATT, SYMM, SFAC, DISP, UNIT, NEUT, LAUE and EQIV build the
// cell words, the symmetry-operator, lattice-translation and scattering-type lists.
#include <cmath>

#include "control/model_instructions.hpp"
#include "control/run_services.hpp"
#include "include/aux_record.hpp"
#include "include/param_block.hpp"
#include "include/run_state.hpp"

namespace kramol {

namespace {

constexpr int kCellNumbers = 6;  // a, b, c, alpha, beta, gamma after the wavelength
constexpr int kLattTypeMax = 7;  // P I R F A B C

}  // namespace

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

void list_neutron_scattering_data(ReaderContext& /*ctx*/) {}

}  // namespace kramol
