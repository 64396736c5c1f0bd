// Symmetry-equivalent atoms: Cartesian coordinates and bond radii of the atoms, the search for
// symmetry images that bond to the asymmetric unit (stage 4 of build_connectivity), their $n codes, and the
// bond rules and distance services (parts_exclude_bond, atom_distance) that the connectivity and restraints share.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/work_arrays.hpp"
#include "connectivity/neighbour_grid.hpp"

namespace kramol {

inline constexpr std::string_view kMsgTooManySymequiv = "TOO MANY SYMMETRY EQUIVALENT ATOMS GENERATED";
inline constexpr std::string_view kMsgImpossibleOverflow = "IMPOSSIBLE MEMORY OVERFLOW";
inline constexpr std::string_view kMsgTooManySearchCodes = "MORE THAN 69 $n SYMMETRY CODES USED";

// EQIV slots 1..69 may take codes made by the search; 70..999 belong to EQIV alone.
inline constexpr Word kSearchCodeSlots = 69;
// Word 31 = bond radius + this, so two atoms bond when 0.5 <= d <= r1 + r2 + 0.5 A.
inline constexpr float kBondRadiusMargin = 0.25f;
inline constexpr float kMinBondDistanceSq = 0.25f;  // (0.5 A)²

// True when no bond may join atoms of these PARTs. `symmetry` is non-zero when part2 belongs to a
// symmetry-generated atom. [KMPARTX]
bool parts_exclude_bond(int part1, int part2, int symmetry);

// Distance in A between the fractional positions (words 18..20) of atoms or records i and j. [KMDIST]
float atom_distance(Word i, Word j, const WorkArray& A);
// d² of atom_distance for fractional differences, in the grouping the distance service uses.
inline float metric_distance_sq(const WorkArray& A, float dx, float dy, float dz) {
  return dx * (A.real(kCellMetric) * dx + A.real(kCellMetric + 5) * dy + A.real(kCellMetric + 4) * dz) +
         (dy * (A.real(kCellMetric + 1) * dy + A.real(kCellMetric + 3) * dz) + A.real(kCellMetric + 2) * dz * dz);
}

// Cartesian coordinates of a fractional position with orth_matrix A(94..99).
struct Cartesian {
  float x, y, z;
};
inline Cartesian to_cartesian(const WorkArray& A, float x, float y, float z) {
  return {A.real(kOrthMatrix) * x + A.real(kOrthMatrix + 1) * y + A.real(kOrthMatrix + 2) * z,
          A.real(kOrthMatrix + 3) * y + A.real(kOrthMatrix + 4) * z, A.real(kOrthMatrix + 5) * z};
}

// The bond criterion between atoms with radius words r1, r2 (bond radius + 0.25 each) and a
// Cartesian separation (dx, dy, dz), in the single-precision form every bond test uses.
inline bool within_bond(float r1, float r2, float dx, float dy, float dz) {
  const float reach = r1 + r2;
  if (std::abs(dx) > reach) return false;
  const float d2 = dx * dx + dy * dy + dz * dz;
  return d2 >= kMinBondDistanceSq && d2 <= reach * reach;
}

// Atom classification shared by the search, the lists and the displacement.
class AtomClasses {
 public:
  explicit AtomClasses(const RunState& rs) : rs_(rs) {}
  // Hydrogen and deuterium in X-ray work (no types with NEUT).
  bool hydrogen_type(std::int64_t type) const {
    return (rs_.xray_h_sfac != 0 && type == rs_.xray_h_sfac) || (rs_.xray_d_sfac != 0 && type == rs_.xray_d_sfac);
  }
  bool first_hydrogen_type(std::int64_t type) const {
    return (rs_.first_h_sfac != 0 && type == rs_.first_h_sfac) || (rs_.first_d_sfac != 0 && type == rs_.first_d_sfac);
  }

 private:
  const RunState& rs_;
};

// Words of the atom at q that the bond rules read.
inline std::int64_t atom_type(const WorkArray& A, Word q) { return trunc_toward_zero(std::abs(A.real(q + kAtomSfacWord - 1))); }
inline std::int64_t atom_bmax(const WorkArray& A, Word q) { return trunc_toward_zero(std::abs(A.real(q + kAtomConnWord - 1))); }
inline std::int64_t atom_afix_m(const WorkArray& A, Word q) { return trunc_toward_zero(0.1f * std::abs(A.real(q + kAtomAfixWord - 1))); }
inline bool atom_coordinates_unset(const WorkArray& A, Word q) {
  return std::abs(A.real(q + kAtomCodeX - 1)) + std::abs(A.real(q + kAtomCodeX)) + std::abs(A.real(q + kAtomCodeX + 1)) < 0.0001f;
}
// A riding atom whose position has not yet been computed (AFIX m other than 0, 5, 6, 10, 11).
inline bool unplaced_riding(const WorkArray& A, Word q) {
  const std::int64_t m = atom_afix_m(A, q);
  return m != 0 && m != 5 && m != 6 && m != 10 && m != 11 && m < 17 && atom_coordinates_unset(A, q);
}
inline bool occupancy_fixed_zero(const WorkArray& A, Word q) { return std::abs(A.real(q + kAtomCodeSof - 1) - 10.0f) <= 0.0001f; }

// First atom record and number of atoms.
inline Word first_atom(const RunState& rs) { return rs.sfac_last + kSfacWords; }
inline Word atom_count(const RunState& rs) {
  return rs.atom_last >= first_atom(rs) ? (rs.atom_last - rs.sfac_last) / kAtomWords + 1 : 0;
}

// Extents of the non-hydrogen atoms (own storage, in place of the work area borrowed from the
// reflection buffers); a centre's search limits are these widened by its radius word.
struct SearchBox {
  std::array<float, 3> cart_min{}, cart_max{};  // X - r, X + r over the atoms, r their word 31
  std::array<float, 3> frac_min{}, frac_max{};
  bool empty = true;
};

// Stage 4, step 2: words 21..23 (Cartesian) of every atom and word 31 (bond radius + 0.25) of every
// atom of non-hydrogen type; returns the extents of those atoms.
SearchBox write_bond_geometry(WorkArray& A);

// Stage 4 of build_connectivity: phase switch, bond geometry, then the image search that appends the
// symmetry_equivalent_records after the records of $n references. `resolve_capacity` bounds the
// number of records.
void generate_symmetry_equivalents(Word a_length, WorkArray& A, AuxRecord& aux_param_record, Word resolve_capacity,
                                   NeighbourSearch search = NeighbourSearch::kGrid);

// The $n code of the operation of the record at r (words 6..17): an existing slot 1..69 that
// matches, or the first free one, which gets "$n" and a negative reference.
void assign_search_code(WorkArray& A, AuxRecord& aux_param_record, Word r);

}  // namespace kramol
