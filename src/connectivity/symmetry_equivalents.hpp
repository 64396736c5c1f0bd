// Symmetry-equivalent atoms: Cartesian coordinates and bond radii of the atoms, the search for
// symmetry images that bond to the asymmetric unit (stage 4 of build_connectivity), their $n codes, and the
// bond rules and distance services (parts_exclude_bond, atom_distance) that the connectivity and restraints share.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/cell_geometry.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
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
// kAtomBondRadius = bond radius + this, so two atoms bond when 0.5 <= d <= r1 + r2 + 0.5 A.
inline constexpr float kBondRadiusMargin = 0.25f;
inline constexpr float kMinBondDistanceSq = 0.25f;  // (0.5 A)²
inline constexpr float kSameSiteSq = 0.01f;         // (0.1 A)²: positions this close are one site

// True when no bond may join atoms of these PARTs. `symmetry` is non-zero when part2 belongs to a
// symmetry-generated atom. [KMPARTX]
bool parts_exclude_bond(int part1, int part2, int symmetry);

// Distance in A between the fractional positions (kAtomX, kSymequivX) of atoms or records i and j. [KMDIST]
float atom_distance(Word i, Word j, const WorkArray& A);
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
    return is_xray_hydrogen_type(type, rs_);
  }
  bool first_hydrogen_type(std::int64_t type) const {
    return is_hydrogen_type(type, rs_);
  }

 private:
  const RunState& rs_;
};

// Words of an atom that the bond rules read.
// CONN limit bmax: the integer part of kAtomConnWord (its fraction carries the radius).
template <class Array>
std::int64_t atom_bmax(const BasicAtomView<Array>& atom) {
  return trunc_toward_zero(std::abs(atom.word(kAtomConnWord)));
}
// Scattering type of the atom at q (ConstAtomView::sfac_record, for callers holding a pointer).
inline std::int64_t atom_type(const WorkArray& A, Word q) { return ConstAtomView(A, q).sfac_record(); }
// PART number with the sign dropped.
template <class Array>
int part_magnitude(const BasicAtomView<Array>& atom) { return std::abs(atom.part()); }
// No coordinate codes yet: a riding atom that is still to be placed.
template <class Array>
bool atom_coordinates_unset(const BasicAtomView<Array>& atom) {
  return std::abs(atom.code(1)) + std::abs(atom.code(2)) + std::abs(atom.code(3)) < 0.0001f;
}
// A riding atom whose position has not yet been computed (AFIX m other than 0, 5, 6, 10, 11).
template <class Array>
bool unplaced_riding(const BasicAtomView<Array>& atom) {
  const std::int64_t m = atom.afix_m();
  return m != 0 && m != 5 && m != 6 && m != 10 && m != 11 && m < 17 && atom_coordinates_unset(atom);
}
// Occupancy code 10: the occupancy is fixed at zero.
template <class Array>
bool occupancy_fixed_zero(const BasicAtomView<Array>& atom) {
  return std::abs(atom.word(kAtomCodeSof) - 10.0f) <= 0.0001f;
}

// Cartesian position and bond radius word of an atom, written by write_bond_geometry.
template <class Array>
CartesianF atom_cartesian(const BasicAtomView<Array>& atom) {
  return {atom.word(kAtomCartesian), atom.word(kAtomCartesian + 1), atom.word(kAtomCartesian + 2)};
}
inline void set_atom_cartesian(const AtomView& atom, const CartesianF& c) {
  atom.word(kAtomCartesian) = c[0];
  atom.word(kAtomCartesian + 1) = c[1];
  atom.word(kAtomCartesian + 2) = c[2];
}
template <class Array>
float atom_bond_radius(const BasicAtomView<Array>& atom) { return atom.word(kAtomBondRadius); }

// Number of atoms in the atom list.
inline Word atom_count(const RunState& rs) {
  return rs.atom_last >= first_atom_record(rs) ? (rs.atom_last - first_atom_record(rs)) / kAtomWords + 1 : 0;
}

// Extents of the non-hydrogen atoms (own storage, in place of the work area borrowed from the
// reflection buffers); a centre's search limits are these widened by its radius word.
struct SearchBox {
  std::array<float, 3> cart_min{}, cart_max{};  // X - r, X + r over the atoms, r their kAtomBondRadius
  // The fractional extents are widened from the origin. The cell translations of an image are
  // counted from the lower extent, whose rounding sets the last bits of every generated position:
  // from the origin, equal bonds through symmetry keep the lengths and the order of the
  // published tables.
  std::array<float, 3> frac_min{}, frac_max{};
  bool empty = true;
  // Widens the box to hold an atom at `cart` (A) and `frac` with radius word r.
  void include(const std::array<float, 3>& cart, const std::array<float, 3>& frac, float r);
};

// Stage 4, step 2: the Cartesian words (kAtomCartesian) of every atom and kAtomBondRadius (bond
// radius + 0.25) of every atom of non-hydrogen type; returns the extents of those atoms.
SearchBox write_bond_geometry(WorkArray& A);

// Stage 4 of build_connectivity: phase switch, bond geometry, then the image search that appends the
// symmetry_equivalent_records after the records of $n references. `resolve_capacity` bounds the
// number of records.
void generate_symmetry_equivalents(WorkArray& A, AuxRecord& aux_param_record, Word resolve_capacity,
                                   NeighbourSearch search = NeighbourSearch::kGrid);

// The $n code of the operation of `record` (kSymequivRotation, kSymequivTranslation): an existing
// slot 1..69 that matches, or the first free one, which gets "$n" and a negative reference.
void assign_search_code(SymequivView record, AuxRecord& aux_param_record);

}  // namespace kramol
