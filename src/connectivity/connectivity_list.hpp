// Connectivity of the model: residue groups (main and side chain) with the automatic BIND of
// unplaced riding atoms, the connectivity list of every atom (bond rule, BIND/FREE edits, distance
// order, CONN limit) with its listing and the operators in use, and the marking of namesakes.
#pragma once

#include <string_view>
#include <vector>

#include "core/run_services.hpp"
#include "core/layout/records.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"
#include "connectivity/neighbour_grid.hpp"

namespace kramol {

inline constexpr std::string_view kConnectivityHeader = "(//' Covalent radii and connectivity table for ',A)";
inline constexpr std::string_view kOperatorHeader = "(//' Operators for generating equivalent atoms:')";
inline constexpr std::string_view kNoBondsFound = " no bonds found";
inline constexpr int kConnectivityLineLimit = 104;  // text position after which " etc." ends a line

// After the last symmetry-equivalent record (first word symequiv_last): its 20 words, 20 words not
// written, then the group vector (one word per atom) and the group records.
inline constexpr Word kGroupVectorOffset = 39;  // vector word of atom k is symequiv_last + 39 + k
inline constexpr Word kGroupAreaOffset = 30;    // restr_base before the first group: + N + 30

// residue_group_record: the atoms of one residue, main chain and side chain apart. The final
// analyses fill the sums and extremes; a record whose first word is 0 ends the records.
inline constexpr Word kResidueGroupWords = 10;
inline constexpr Word kResidueGroupKey = 1;     // residue number reference x 1.000001, negative: main chain
inline constexpr Word kResidueGroupClass = 2;   // residue class reference
inline constexpr Word kResidueGroupOccupancySum = 3;
inline constexpr Word kResidueGroupCount = 4;   // atoms of the group
inline constexpr Word kResidueGroupOccupancyUeqSum = 5;
inline constexpr Word kResidueGroupUeqMax = 6;
inline constexpr Word kResidueGroupOccupancyAnisotropySum = 7;
inline constexpr Word kResidueGroupAnisotropyMin = 8;  // starts at 1
inline constexpr Word kResidueGroupSimuMax = 9;        // largest SIMU deviation, final pass
inline constexpr Word kResidueGroupBumpMax = 10;       // largest BUMP deviation, final pass

// Last word of A that the groups stage needs whatever the groups: the group vector of `atoms`
// atoms after the last symmetry-equivalent record (first word `symequiv_last`) and the 0 word
// that ends the group area. Grows with every record, so it fails early for a search that fills A.
inline constexpr Word residue_group_area_floor(Word symequiv_last, Word atoms) {
  return symequiv_last + atoms + kGroupAreaOffset + kResidueGroupWords;
}

template <class Array>
class BasicResidueGroupView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) key() const { return word(kResidueGroupKey); }
  decltype(auto) residue_class() const { return word(kResidueGroupClass); }
  decltype(auto) count() const { return word(kResidueGroupCount); }
  decltype(auto) anisotropy_min() const { return word(kResidueGroupAnisotropyMin); }
};
using ResidueGroupView = BasicResidueGroupView<WorkArray>;
using ConstResidueGroupView = BasicResidueGroupView<const WorkArray>;

// Word of A holding the group-vector entry of the k-th atom (k = 1..N): the first word of its
// residue_group_record + 0.1, or 0 for an atom in no group.
Word residue_group_vector_word(Word k);

// Stage 5 of build_connectivity: residue groups, then an automatic BIND entry pairing every riding
// atom not yet placed with its pivot; leaves restr_base at the 0 word that ends the group area.
void build_residue_groups(Workspace& ws);

// Squared distances that differ by less than this fraction of the smaller one are equal: a few
// units in the last place of single precision, so that symmetry-equivalent neighbours at one
// distance keep their order whatever rounding the arithmetic took.
inline constexpr float kEqualDistanceSqRelative = 1.0e-6f;

// Orders a neighbour list nearest first and keeps its first `keep` entries; `distance_sq` holds the
// squared distances of the entries and is reordered and cut with them. Equal distances keep the
// order of the list (atoms of the asymmetric unit, then symmetry-equivalent positions in the order
// of their generation).
void order_nearest_first(std::vector<Word>& list, std::vector<float>& distance_sq, std::size_t keep);

// Stage 6 of build_connectivity: the connectivity list of every atom after the group area, the
// listing with MORE >= 0.5 and the operators of the $n codes in use. restr_base ends at the last list word.
void build_connectivity_lists(Workspace& ws, NeighbourSearch search = NeighbourSearch::kGrid);

// Stage 8 of build_connectivity: atoms sharing name, residue number and class with another atom get 0.2 added
// to the magnitude of their PART word (once per atom; the PART number is unchanged).
void mark_namesakes(WorkArray& A);

}  // namespace kramol
