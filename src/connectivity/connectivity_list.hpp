// Connectivity of the model: residue groups (main and side chain) with the automatic BIND of
// unplaced riding atoms, the connectivity list of every atom (bond rule, BIND/FREE edits, distance
// order, CONN limit) with its listing and the operators in use, and the marking of namesakes.
#pragma once

#include <string_view>
#include <vector>

#include "app/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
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

inline constexpr Word kResidueGroupWords = 10;
inline constexpr Word kResidueGroupKey = 1;     // key x 1.000001, negative for the main chain
inline constexpr Word kResidueGroupClass = 2;
inline constexpr Word kResidueGroupCount = 4;
inline constexpr Word kResidueGroupWord8 = 8;   // 1.0
inline constexpr float kBindCode = 49.0f;
inline constexpr float kFreeCode = 48.0f;

// Word of A holding the group-vector entry of the k-th atom (k = 1..N).
Word residue_group_vector_word(Word k);

// Stage 5 of build_connectivity: residue groups, then an automatic BIND entry pairing every riding atom not
// yet placed with its pivot; leaves restr_base at the 0 word that ends the group area.
void build_residue_groups(Word a_length, Word b_length, WorkArray& A, ColumnArray& B,
                          const AuxRecord& aux_param_record);

// Stage 6 of build_connectivity: the connectivity list of every atom after the group area, the listing with
// MORE >= 0.5 and the operators of the $n codes in use. restr_base ends at the last list word.
void build_connectivity_lists(Word a_length, WorkArray& A, ColumnArray& B, AuxRecord& aux_param_record,
                              NeighbourSearch search = NeighbourSearch::kGrid);

// Stage 8 of build_connectivity: atoms sharing name, residue number and class with another atom get 0.2 added
// to the magnitude of their PART word (once per atom; the PART number is unchanged).
void mark_namesakes(WorkArray& A);

}  // namespace kramol
