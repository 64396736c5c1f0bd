// CIF writer (first layer: writes nothing yet).
#include "include/phases.hpp"

namespace kramol {

void KMCIF(Word& /*a_length*/, Word& /*refl_block_length*/, int& /*space_group_index*/,
           IntColumn& /*refl_batch*/, WorkArray& /*A*/, AuxRecord& /*aux_param_record*/) {}

}  // namespace kramol
