// The atoms' standard-uncertainty blocks: their place above work_top.
#include "solve/su_blocks.hpp"

#include "core/numeric.hpp"
#include "core/run_services.hpp"
#include "core/run_state.hpp"

namespace kramol {

void reserve_su_block(WorkArray& A, AtomView atom, bool reserve) {
  RunState& rs = run_state;
  atom.word(kAtomSuBlock) = encode_int(rs.work_top + 1);
  if (!reserve) return;
  // An atom still waiting for ANIS gets the anisotropic block as well.
  const Word size = su_block_words(atom.anisotropic() || atom.afix_word() < 0.0f);
  if (rs.work_top + size > A.length()) fatal_error(kMsgSuBlocksIncreaseA);
  if (rs.cycle_counter == 1) A.fill_real(rs.work_top + 1, rs.work_top + size, 0.0f);
  rs.work_top += size;
}

}  // namespace kramol
