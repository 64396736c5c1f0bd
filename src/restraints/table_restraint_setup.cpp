// Tables and linear restraints: SUMP, BOND, CONF, RTAB, MPLA and EXYZ records, and the check that
// the 1,2 and 1,3 distances of atoms in residues are covered by distance restraints (BUMP).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/atom_labels.hpp"
#include "core/text_utilities.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/connectivity_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "restraints/restraint_setup.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

// check_residue_distances writes this to console and listing with the counts of uncovered 1,2 and
// 1,3 pairs.
inline constexpr std::string_view kResidueCheckWarning =
    "(' ** Warning:',I6,' 1,2- and',I6,' 1,3-distances ','in residues not restrained **')";
// The I1 field receives the kind, 2 or 3; one heading is written per kind that is listed.
inline constexpr std::string_view kResidueCheckHeading =
    "(/' The following 1,',I1,'-distances involving ','residues are not restrained:')";
inline constexpr std::string_view kSumpHeading =
    "(/' c, sigma, c1, #fv1, c2, #fv2, ... for SUMP:','  c = c1*fv1 + c2*fv2 + ...')";
// Two F10.5 values (c and sigma, per the heading) come first, then repeated groups of up to five
// coefficient/free-variable pairs per line.
inline constexpr std::string_view kSumpLayout = "(2F10.5,(5(F12.5,F6.0)))";

namespace {

// Entry words read here (resolved entries: numbers, then one atom word per atom).
inline constexpr Word kExyzAtoms = 3;
inline constexpr Word kBondEntryAtoms = 3;
// DFIX/DANG and DIRE entries share this first atom word, so drop_restrained_pairs reads both kinds
// from one index.
inline constexpr Word kDistanceEntryAtoms = 5;  // DFIX/DANG (merged) and DIRE
inline constexpr Word kSadiEntryAtoms = 4;
inline constexpr Word kConfEntryLimits = 3;     // 3, 4
inline constexpr Word kConfEntryAtoms = 5;
inline constexpr Word kRtabEntryQualifier = 3;
inline constexpr Word kRtabEntryLabel = 4;
inline constexpr Word kMplaEntryCount = 3;
inline constexpr Word kMplaEntryAtoms = 4;

// exyz_marked truncates the stored word before comparing, so a word such as 2.1 also counts as
// marked.
inline constexpr float kExyzMark = 2.0f;  // atom word kAtomExyzMark: left out of the BOND and CONF tables
inline constexpr float kTenth = 0.1f;  // + 0.1 on generated atom, count and length words

// BOND switch kBondSwitch.
inline constexpr int kBondAll = 1;
// These values are compared with word kBondSwitch of A. 1 takes all connectivity neighbours, 0
// only those named with the atom in a BOND instruction, and -1 also adds hydrogen atoms found by
// riding or distance.
inline constexpr int kBondNamed = 0;
inline constexpr int kBondWithHydrogen = -1;

// A hydrogen atom bonds to P within (r + 0.82 A); symmetry images closer than 0.1 A to a
// neighbour already tabulated are the same hydrogen.
inline constexpr float kHydrogenBondReach = 0.82f;
// 0.01 Å² is the square of the 0.1 Å same-site limit.
inline constexpr float kSameSiteSq = 0.01f;

// Residue check: unrestrained pairs listed up to this line length before a new line begins.
inline constexpr std::size_t kPairLineLimit = 98;
inline constexpr std::size_t kPairArrayMinimum = 5000;  // pairs (10,000 words)

// No bond may join the PARTs of atoms p and q.
bool parts_apart(const WorkArray& A, Word p, Word q) {
  return parts_exclude_bond(ConstAtomView(A, p).part(), ConstAtomView(A, q).part(), 0);
}

// Pointers above atom_last are symmetry-equivalent positions, which have no connectivity list or
// residue of their own.
bool real_atom(Word q) { return q <= run_state.atom_last; }
// This also rejects zero and any pointer below the first atom record.
bool atom_pointer(Word q) { return q >= first_atom_record(run_state) && real_atom(q); }

bool hydrogen_atom(const WorkArray& A, Word q) {
  return AtomClasses(run_state).hydrogen_type(ConstAtomView(A, q).sfac_record());
}

// Only atoms carry the EXYZ mark; symmetry-equivalent records hold their operator in that word.
bool exyz_marked(const WorkArray& A, Word q) {
  if (!real_atom(q)) return false;
  return trunc_toward_zero(ConstAtomView(A, q).word(kAtomExyzMark)) == static_cast<Word>(kExyzMark);
}

bool has_bonds(const WorkArray& A, Word q) { return real_atom(q) && has_bond_list(A, q); }

// The connectivity list of atom q; empty for a symmetry-equivalent position.
std::vector<Word> bonded_to(const WorkArray& A, Word q) {
  return real_atom(q) ? bonded_records(ConstAtomView(A, q)) : std::vector<Word>{};
}

Word entry_atom(EntryView& e, Word k) { return trunc_toward_zero(e.word(k)); }

// --- Residue check. ---

struct ResiduePair {
  Word first;    // 0 once a restraint covers the pair
  Word partner;  // negated for a 1,3 distance
};

bool in_residue(const WorkArray& A, Word q) {
  // An atom counts as in a residue when its residue-number text, with trailing blanks removed, is
  // not empty.
  return !trim_right(reference_text(ConstAtomView(A, q).resi_number_ref())).empty();
}

std::vector<ResiduePair> residue_pairs(const WorkArray& A) {
  std::vector<ResiduePair> pairs;
  const auto atoms = atom_records(A, run_state);
  // Reserves about 2.5 pairs per atom and never fewer than 5000, so 4000 atoms reserve 10000.
  pairs.reserve(std::max<std::size_t>(kPairArrayMinimum, static_cast<std::size_t>(atoms.size()) * 5 / 2));
  for (ConstAtomView atom : atoms) {
    const Word p = atom.base();
    // Hydrogen atoms, atoms outside residues and atoms without a connectivity list start no pairs.
    // The partners themselves need not lie in a residue.
    if (!in_residue(A, p) || hydrogen_atom(A, p) || !has_bonds(A, p)) continue;
    const std::size_t from = pairs.size();
    for (Word q : bonded_to(A, p)) {
      if (!real_atom(q) || hydrogen_atom(A, q) || parts_apart(A, p, q)) continue;
      // Each pair is kept once, from its lower pointer. For a chain 10-20-30, atom 10 yields {10,
      // 20} and {10, -30}, atom 20 yields {20, 30}, and atom 30 yields nothing.
      if (p < q) pairs.push_back({p, q});
      for (Word r : bonded_to(A, q)) {
        if (r > p && real_atom(r) && !hydrogen_atom(A, r) && !parts_apart(A, p, r)) pairs.push_back({p, -r});
      }
    }
    // A partner met twice (a ring) keeps the kind under which it was met first.
    std::size_t kept = from;
    // Example: in a ring 10-20-30, atom 10 first records 30 as a 1,3 partner through 20. The later
    // 1,2 entry for 30 is then dropped, and the pair counts as 1,3.
    for (std::size_t k = from; k < pairs.size(); ++k) {
      bool seen = false;
      for (std::size_t j = from; j < kept && !seen; ++j) seen = std::abs(pairs[j].partner) == std::abs(pairs[k].partner);
      if (!seen) pairs[kept++] = pairs[k];
    }
    pairs.resize(kept);
  }
  return pairs;
}

// Clears the pairs that a DFIX/DANG, DIRE or SADI pair covers; SAME and NCSY do not count.
void drop_restrained_pairs(ColumnArray& B, std::vector<ResiduePair>& pairs) {
  // Pairs are indexed by their first atom, so each restraint pair only scans the pairs that start
  // at its lower pointer.
  std::unordered_map<Word, std::vector<std::size_t>> by_first;
  for (std::size_t k = 0; k < pairs.size(); ++k) by_first[pairs[k].first].push_back(k);
  for_each_entry(B, run_state.instr_list_top, [&](EntryView& e) {
    const int code = e.code();
    Word from = 0;
    if (code == kw::kDfix || code == kw::kDire) from = kDistanceEntryAtoms;
    if (code == kw::kSadi) from = kSadiEntryAtoms;
    if (from == 0) return;
    for (Word k = from; k + 1 <= e.length(); k += 2) {
      Word a = entry_atom(e, k), b = entry_atom(e, k + 1);
      // Pairs are stored lower pointer first, so the restraint pair is put in the same order
      // before lookup. A covered pair of either kind is cleared by setting first to 0; the index
      // built above does not depend on that field.
      if (a > b) std::swap(a, b);
      const auto found = by_first.find(a);
      if (found == by_first.end()) continue;
      for (std::size_t i : found->second) {
        if (std::abs(pairs[i].partner) == b) pairs[i].first = 0;
      }
    }
  });
}

void list_unrestrained(WorkArray& A, const std::vector<ResiduePair>& pairs, int kind) {
  units().write(kUnitLst, kResidueCheckHeading, kind);
  std::string line = " ";
  bool has_item = false;
  for (const ResiduePair& pr : pairs) {
    // Kind 2 lists positive partners (1,2 distances), kind 3 negative ones (1,3 distances).
    if (pr.first == 0 || (kind == 2) != (pr.partner > 0)) continue;
    if (has_item) line += "  ";
    line.append(atom_label(pr.first, A)).append("-").append(atom_label(std::abs(pr.partner), A));
    has_item = true;
    // A line is written once it reaches 98 characters, so the item that crosses the limit stays on
    // that line.
    if (line.size() >= kPairLineLimit) {
      units().write(kUnitLst, "(A)", line);
      line.erase(1);  // the leading blank stays
      has_item = false;
    }
  }
  if (has_item) units().write(kUnitLst, "(A)", line);
}

// --- BOND tables. ---

// Moves the neighbours named with P in BOND instructions to the front; returns how many.
std::size_t named_neighbours(ColumnArray& B, Word p, std::vector<Word>& nb) {
  const RunState& rs = run_state;
  std::size_t moved = 0;
  // Walks the instruction entries from instr_list_end to instr_list_top. It stops early at a
  // non-positive length or once every neighbour has been moved.
  for (Word at = rs.instr_list_end; at < rs.instr_list_top && moved < nb.size();) {
    EntryView e(B, at);
    const Word length = e.length();
    if (length <= 0) break;
    at += length;
    if (e.code() != kw::kBond) continue;
    bool names_p = false;
    for (Word k = kBondEntryAtoms; k <= length; ++k) names_p = names_p || entry_atom(e, k) == p;
    if (!names_p) continue;
    // Example: nb = {5, 7, 9} and one BOND instruction naming P and 9 give nb = {9, 7, 5} and a
    // return of 1. The caller then keeps only the front of the list.
    for (Word k = kBondEntryAtoms; k <= length && moved < nb.size(); ++k) {
      const Word other = entry_atom(e, k);
      if (other == p) continue;
      for (std::size_t j = moved; j < nb.size(); ++j) {
        if (nb[j] == other) {
          std::swap(nb[j], nb[moved++]);
          break;
        }
      }
    }
  }
  return moved;
}

// Hydrogen atoms bonded to P: riding ones that follow P, others and images within r + 0.82 A.
void add_hydrogen_neighbours(const WorkArray& A, Word p, std::vector<Word>& nb, std::size_t capacity) {
  const ConstAtomView atom_p(A, p);
  // Example: a radius of 0.77 for P's type gives a reach of 1.59 Å, compared below as about 2.53
  // Å².
  const float reach = ConstSfacView(A, atom_p.sfac_record()).radius() + kHydrogenBondReach;
  const float reach_sq = reach * reach;
  auto add = [&](Word h) {
    if (nb.size() < capacity && std::find(nb.begin(), nb.end(), h) == nb.end()) nb.push_back(h);
  };
  // Squared distance (A²) of a Cartesian position from P.
  auto cartesian_sq = [&](float x, float y, float z) {
    const float dx = x - atom_p.word(kAtomCartesian), dy = y - atom_p.word(kAtomCartesian + 1),
                dz = z - atom_p.word(kAtomCartesian + 2);
    return dx * dx + dy * dy + dz * dz;
  };

  // The unbroken run of riding hydrogen atoms of one m directly after P.
  std::vector<Word> run;
  std::int64_t run_m = -1;
  // The run ends at the first non-hydrogen atom, at a non-riding hydrogen, or at a hydrogen with a
  // different m. Hydrogens in excluded PARTs are passed over without ending it.
  for (ConstAtomView atom : atom_records_after(A, p, run_state)) {
    const Word q = atom.base();
    if (!hydrogen_atom(A, q)) break;
    if (parts_apart(A, p, q)) continue;
    const std::int64_t m = ConstAtomView(A, q).afix_m();
    if (!is_riding_afix_m(m) || (run_m >= 0 && m != run_m)) break;
    run_m = m;
    run.push_back(q);
  }

  for (ConstAtomView atom : atom_records(A, run_state)) {
    const Word h = atom.base();
    if (!hydrogen_atom(A, h) || parts_apart(A, p, h)) continue;
    // Riding hydrogens are taken only from P's own run, so those riding on a nearby atom are not
    // picked up by distance. Other hydrogens qualify by Cartesian distance.
    if (is_riding_afix_m(ConstAtomView(A, h).afix_m())) {
      if (std::find(run.begin(), run.end(), h) != run.end()) add(h);
    } else if (cartesian_sq(atom.word(kAtomCartesian), atom.word(kAtomCartesian + 1),
                            atom.word(kAtomCartesian + 2)) <= reach_sq) {
      add(h);
    }
  }

  for (ConstSymequivView image : symequiv_records(A, run_state)) {
    if (!hydrogen_atom(A, image.source_atom())) continue;
    const float x = image.x(), y = image.y(), z = image.z();
    const CartesianF c = to_cartesian(A, x, y, z);
    if (cartesian_sq(c[0], c[1], c[2]) > reach_sq) continue;
    // An image within 0.1 Å of any entry already in nb, including images added earlier, is the
    // same hydrogen and is not added again.
    bool apart = true;
    for (Word n : nb) {
      const ConstAtomView near(A, n);
      const float d2 = metric_distance_sq(A, x - near.x(), y - near.y(), z - near.z());
      if (d2 < kSameSiteSq) apart = false;
    }
    if (apart) add(image.base());
  }
}

void write_bond_records(RestraintSetup& s) {
  WorkArray& A = s.A;
  // The truncated value is compared below with kBondNamed and kBondWithHydrogen; any other value
  // takes all connectivity neighbours.
  const int bond_switch = static_cast<int>(trunc_toward_zero(A.real(kBondSwitch)));
  // No atom gets more neighbours than s.neighbours has room for, in either the connectivity step
  // or the hydrogen step.
  const std::size_t capacity = s.neighbours.size();
  std::vector<Word> nb;
  std::vector<float> body;
  for (ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
    const Word p = atom.base();
    // EXYZ-marked atoms are left out of the table both as centres and as neighbours.
    if (exyz_marked(A, p)) continue;
    nb.clear();
    if (has_bonds(A, p)) {
      for (Word q : bonded_to(A, p)) {
        if (!exyz_marked(A, q) && nb.size() < capacity) nb.push_back(q);
      }
      if (bond_switch == kBondNamed) nb.resize(named_neighbours(s.B, p, nb));
    } else if (bond_switch != kBondWithHydrogen || hydrogen_atom(A, p)) {
      continue;
    }
    if (bond_switch == kBondWithHydrogen) add_hydrogen_neighbours(A, p, nb, capacity);
    if (nb.empty()) continue;

    const Word n = static_cast<Word>(nb.size());
    body.clear();
    body.push_back(static_cast<float>(p));
    // The body is P, then, for the k-th neighbour, its pointer followed by k unset value/su pairs.
    for (Word k = 1; k <= n; ++k) {
      body.push_back(static_cast<float>(nb[static_cast<std::size_t>(k - 1)]));
      for (Word j = 0; j < k; ++j) {
        body.push_back(kResultValueUnset);
        body.push_back(kResultSuUnset);
      }
    }
    // The length counts the body plus two words. For n = 2 the body is 1 + 2 + 6 = 9 words and the
    // length is 11.
    s.writer.append(restraint_type_word(kw::kBond), static_cast<float>(3 + n + n * (n + 1)), body);
  }
}

// One torsion Y-Q-P-X for every bond Q-P (Q < P) and every choice of the outer neighbours.
void write_all_torsions(RestraintSetup& s) {
  WorkArray& A = s.A;
  // The bond and angle limits for generated torsions come from the auxiliary words.
  const float max_bond = s.aux(kConfMaxBond);
  const float max_angle = s.aux(kConfMaxAngle);
  for (ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
    const Word p = atom.base();
    if (!has_bonds(A, p) || exyz_marked(A, p)) continue;
    const std::vector<Word> around_p = bonded_to(A, p);
    for (std::size_t iq = 0; iq < around_p.size(); ++iq) {
      const Word q = around_p[iq];
      // Requiring q < p makes each bond Q-P yield its torsions only once, from its higher-numbered
      // end.
      if (q >= p || exyz_marked(A, q)) continue;
      const std::vector<Word> around_q = bonded_to(A, q);
      for (std::size_t ix = 0; ix < around_p.size(); ++ix) {
        const Word x = around_p[ix];
        if (ix == iq || exyz_marked(A, x)) continue;
        for (Word y : around_q) {
          // Excluding y == x skips the torsion a three-membered ring would close on itself. With P
          // bonded to Q, X1, X2 and Q bonded to P, Y1, the torsions Y1-Q-P-X1 and Y1-Q-P-X2 are
          // written.
          if (y == p || y == x || exyz_marked(A, y)) continue;
          const std::array<float, 8> body{max_bond,
                                          max_angle,
                                          static_cast<float>(y),
                                          static_cast<float>(q),
                                          static_cast<float>(p) + kTenth,
                                          static_cast<float>(x),
                                          kResultValueUnset,
                                          kResultSuUnset};
          // The tenth added to P and to the length word marks these records as generated rather
          // than taken from a CONF instruction.
          s.writer.append(restraint_type_word(kw::kConf), static_cast<float>(kConfWords) + kTenth, body);
        }
      }
    }
  }
}

// --- Pass entries. ---

void write_conf_entry(RestraintSetup& s, EntryView& e) {
  // Each run of four consecutive named atoms gives one torsion with the entry's two limits. Five
  // atoms give 1-2-3-4 and 2-3-4-5.
  for (Word k = kConfEntryAtoms; k + 3 <= e.length(); ++k) {
    const std::array<float, 8> body{e.word(kConfEntryLimits), e.word(kConfEntryLimits + 1), e.word(k), e.word(k + 1),
                                    e.word(k + 2), e.word(k + 3), kResultValueUnset, kResultSuUnset};
    s.writer.append(restraint_type_word(kw::kConf), static_cast<float>(kConfWords), body);
  }
}

void write_rtab_entry(RestraintSetup& s, EntryView& e) {
  std::vector<float> body{e.word(kRtabEntryQualifier), kResultValueUnset, kResultSuUnset};
  for (Word k = kRtabEntryLabel; k <= e.length(); ++k) body.push_back(e.word(k));
  // The body has 3 + (length - 3) words, so the length word is the body plus two.
  s.writer.append(restraint_type_word(kw::kRtab), static_cast<float>(e.length() + 2), body);
}

void write_mpla_entry(RestraintSetup& s, EntryView& e) {
  const Word atoms = e.length() - kMplaEntryAtoms + 1;
  float n = e.word(kMplaEntryCount);
  // A count of zero means every named atom defines the plane. Six atoms give 6.1, where the tenth
  // marks the count as derived.
  if (std::abs(n) < 0.5f) n = static_cast<float>(atoms) + kTenth;  // all atoms define the plane
  std::vector<float> body{n};
  for (int k = 0; k < 4; ++k) {
    body.push_back(kResultValueUnset);
    body.push_back(kResultSuUnset);
  }
  for (Word k = kMplaEntryAtoms; k <= e.length(); ++k) {
    body.push_back(e.word(k));
    body.push_back(kResultValueUnset);
    body.push_back(kResultSuUnset);
  }
  // The body is the count, four result pairs, then each atom with its own result pair, 9 + 3 ×
  // atoms words in all. The length adds two.
  s.writer.append(restraint_type_word(kw::kMpla), static_cast<float>(11 + 3 * atoms), body);
}

}  // namespace

void check_residue_distances(RestraintSetup& s) {
  std::vector<ResiduePair> pairs;
  try {
    // The pair vector may be large, so an allocation failure ends the run with a message instead
    // of an uncaught exception.
    pairs = residue_pairs(s.A);
  } catch (const std::bad_alloc&) {
    fatal_error(kMsgCannotAllocateIp);
  }
  drop_restrained_pairs(s.B, pairs);
  int n12 = 0, n13 = 0;
  for (const ResiduePair& pr : pairs) {
    if (pr.first == 0) continue;
    (pr.partner > 0 ? n12 : n13) += 1;
  }
  if (n12 + n13 == 0) return;
  // The counts go to console and listing; the pair lists go only to the listing.
  units().write(kUnitConsole, kResidueCheckWarning, n12, n13);
  units().write(kUnitLst, kResidueCheckWarning, n12, n13);
  if (n12 > 0) list_unrestrained(s.A, pairs, 2);
  if (n13 > 0) list_unrestrained(s.A, pairs, 3);
}

void mark_exyz_atoms(RestraintSetup& s) {
  WorkArray& A = s.A;
  for_each_entry(s.B, run_state.instr_list_top, [&](EntryView& e) {
    if (e.code() != kw::kExyz || e.length() < kExyzAtoms) return;
    const Word first = entry_atom(e, kExyzAtoms);
    for (Word k = kExyzAtoms + 1; k <= e.length(); ++k) {
      const Word q = entry_atom(e, k);
      // Every later atom of an EXYZ entry is marked unless PARTs keep it apart from the first. The
      // first atom stays unmarked and keeps its BOND and CONF entries, and symmetry-equivalent
      // pointers are ignored.
      if (atom_pointer(q) && atom_pointer(first) && !parts_apart(A, first, q)) {
        AtomView(A, q).word(kAtomExyzMark) = kExyzMark;
      }
    }
  });
}

// BOND records are written before any generated torsions; conf_all adds a torsion for every bond.
void write_table_records(RestraintSetup& s, bool conf_all) {
  write_bond_records(s);
  if (conf_all) write_all_torsions(s);
}

void handle_table_entry(RestraintSetup& s, int code, EntryView& entry) {
  switch (code) {
    case kw::kConf: write_conf_entry(s, entry); break;
    case kw::kRtab: write_rtab_entry(s, entry); break;
    case kw::kMpla: write_mpla_entry(s, entry); break;
    default: break;
  }
}

void list_sump_record(RestraintSetup& s, EntryView& entry) {
  s.listing.headings(kSumpHeading);
  std::vector<FormatValue> values;
  // Values from kSumpTarget to the end of the entry fill the layout in order.
  for (Word k = kSumpTarget; k <= entry.length(); ++k) values.emplace_back(static_cast<double>(entry.word(k)));
  units().write_lines(kUnitLst, format_lines(kSumpLayout, values));
}

}  // namespace kramol
