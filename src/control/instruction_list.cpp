// Instruction-list entries: the coded instructions in B column 1 that the residue expansion,
// restraint set-up and later phases read.
#include "control/model_instructions.hpp"

namespace kramol {

void add_instruction_entry(ReaderContext& /*ctx*/, const InstructionLine& /*line*/) {}

}  // namespace kramol
