// Start-of-run defaults: the values every control word of the parameter block and the auxiliary
// record holds until an instruction sets it, and initialise_tables_and_defaults, which stores them with the tables.
#pragma once

#include <span>

#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

struct WordDefault {
  Word word;
  float value;
};

// Parameter-block defaults (the block and the identity operator, up to kParamBlockWithIdentity, are zero
// apart from these).
std::span<const WordDefault> param_block_defaults();
// Auxiliary-record defaults (the record is zero apart from these).
std::span<const WordDefault> aux_record_defaults();

inline constexpr const char* kReadInstructionsLine = " Read instructions and data";

// Constant tables, parameter-block and auxiliary-record defaults and the list pointers. [KMINIT]
void initialise_tables_and_defaults(Workspace& ws);

}  // namespace kramol
