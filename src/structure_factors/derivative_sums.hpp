// The conjugate-gradient sums of a refinement pass without stored derivative rows. In CGLS mode a
// pass needs, for each refined parameter p, only Σ √w·Fo²·D_p, Σ √w·Fc²·D_p and Σ D_p² over the
// reflections (D_p = √w·dFc²/dp). The plan made here before the block loop says, for the atoms
// in list order, which of an atom's own derivatives feed which parameter's row, and after which
// atom a row is complete; a chunk then keeps rows only for the parameters still open (a few per
// atom: riding hydrogens follow their parent, rigid-group members each other) besides the rows of
// the overall block, and sums each row as soon as its last atom is done.
#pragma once

#include <cstdint>
#include <vector>

#include "core/work_arrays.hpp"

namespace kramol {

// One chain-rule term of an atom: `coefficient` times the atom's derivative `source` (0..2 x, y,
// z; 3 its share of Fc², the occupancy coefficient folded in; 4..9 U11 (Uiso) .. U12, as
// atom_gradients numbers them) goes into a row of the overall block (p - 1) or an open slot.
struct RowTerm {
  std::int32_t source = 0;
  std::int32_t row = 0;
  bool overall = false;
  bool store = false;  // the first term of a slot: stored over whatever the slot held
  float coefficient = 0.0f;
};

// A slot whose parameter has received its last term: its sums are taken and the slot reused.
struct RowRelease {
  std::int32_t slot = 0;
  Word parameter = 0;
};

// One atom of the structure factor (atoms left out of it have none).
struct StreamedAtom {
  Word atom = 0;        // record start in A
  Word sfac_index = 0;  // 1-based number of its scattering type
  bool anisotropic = false;
  std::int32_t first_term = 0;
  std::int32_t terms = 0;
  std::int32_t first_release = 0;
  std::int32_t releases = 0;
};

struct DerivativeSumPlan {
  std::vector<StreamedAtom> atoms;
  std::vector<RowTerm> terms;
  std::vector<RowRelease> releases;
  Word overall_rows = 0;  // rows 1..R of the overall block, kept for the whole chunk
  Word slots = 0;         // rows open at once, at most
};

// The plan for n refined parameters, of which the first `overall_rows` form the overall block
// (they stay open for the whole chunk: the finishing writes them). Reads the atom list and the
// chain rules of every atom (coordinate_derivatives, displacement_derivatives).
DerivativeSumPlan plan_derivative_sums(const WorkArray& A, Word n, Word overall_rows);

}  // namespace kramol
