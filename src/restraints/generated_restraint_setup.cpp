// Generated restraints: DELU, RIGU, SIMU and ISOR on displacement parameters, CHIV chiral volumes
// and FLAT planes, built from the connectivity lists.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/atom_labels.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/connectivity_records.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "restraints/pair_grouping.hpp"
#include "restraints/restraint_setup.hpp"
#include "connectivity/neighbour_grid.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

namespace {

// Entry words after reference resolution.
inline constexpr Word kDeluS1 = 3;
// The DELU/RIGU sigma at word 3 (s1) governs pairs of bonded atoms and the one at word 4 (s2)
// governs pairs bonded through a common atom; the named atoms start at word 5, and none named
// means all atoms.
inline constexpr Word kDeluS2 = 4;
inline constexpr Word kDeluAtoms = 5;
// SIMU: sigma, the sigma used when either atom of a pair has exactly one bond, the distance limit
// dmax, then the named atoms.
inline constexpr Word kSimuS = 3;
inline constexpr Word kSimuSt = 4;
inline constexpr Word kSimuDmax = 5;
inline constexpr Word kSimuAtoms = 6;
// ISOR: sigma, the sigma used for atoms with at most one bond, then the named atoms.
inline constexpr Word kIsorS = 3;
inline constexpr Word kIsorSt = 4;
inline constexpr Word kIsorEntryAtoms = 5;
// CHIV: target volume, sigma, then each named central atom; every one is handled on its own.
inline constexpr Word kChivEntryVolume = 3;
inline constexpr Word kChivEntrySigma = 4;
inline constexpr Word kChivEntryAtoms = 5;

// Word 29 of every atom: the selection mark or sigma of the current pass.
inline constexpr Word kAtomPassMark = kAtomGroupWord;
// A non-negative mark selects an atom for DELU/RIGU or SIMU, and kMarkExcluded drops it; during an
// ISOR pass the word holds the smallest sigma requested so far instead.
inline constexpr float kMarkSelected = 0.1f;  // DELU/RIGU
inline constexpr float kMarkSimu = 1.0f;
inline constexpr float kMarkExcluded = -1.0f;

// Caps DELU, RIGU and SIMU sigmas at 99, below kListedLimit, so even a capped sigma is found and
// listed by list_pair_records.
inline constexpr float kSigmaCap = 99.0f;
inline constexpr float kPairSigmaMinimum = 1e-4f;   // DELU/RIGU: smaller sigmas give no restraint
inline constexpr float kIsorSigmaMinimum = 1e-6f;
// Both kIsorNoRestraint (a sigma below kIsorSigmaMinimum) and kIsorUnset lie above kIsorLast, so
// write_isor_records never picks such an atom and it gets no ISOR record.
inline constexpr float kIsorNoRestraint = 9.0e9f;
inline constexpr float kIsorUnset = 99999.9f;
inline constexpr float kIsorLast = 99999.0f;
inline constexpr float kIsorTolerance = 1e-6f;
// tidy_pair_records sets the type word of a duplicate pair to 0, which is below this value.
inline constexpr float kRemovedBelow = 0.1f;  // type word of a merged-away pair record
// Adding 100 lifts a listed sigma above kListedLimit, so the next search for the smallest sigma
// skips it; fmod by 100 restores it afterwards.
inline constexpr float kListedOffset = 100.0f;  // added to a pair sigma once it is listed
inline constexpr float kListedLimit = 99.8f;
inline constexpr float kSigmaMatch = 1e-4f;
inline constexpr float kPairLengthWord = 5.1f;
inline constexpr float kChivLengthWord = 8.1f;
inline constexpr float kGeneratedAtomOffset = 0.1f;

// Line widths for the listings; a pair line is flushed once it already holds 92 characters or
// more.
inline constexpr std::size_t kPairLineLimit = 92;
inline constexpr std::size_t kIsorItemsFrom = 10;
inline constexpr std::size_t kIsorLineLimit = 120;  // an item may not take the line beyond 119
inline constexpr std::size_t kFlatItemsFrom = 10;
inline constexpr std::size_t kFlatLineLimit = 116;
// Once the neighbour text of a refused CHIV reaches 61 characters, " etc." ends it.
inline constexpr std::size_t kBadChivListLimit = 61;

inline constexpr std::string_view kDeluHeading = "(/' Sigma and atom pairs for rigid bond (DELU) ','restraints')";
inline constexpr std::string_view kSimuHeading = "(//' Sigma and atom pairs for similar-Uij (SIMU) restraints')";
inline constexpr std::string_view kRiguHeading =
    "(/' Sigma and atom pairs for rigid perpendicular ','motion (RIGU) restraints')";
inline constexpr std::string_view kIsorHeading = "(/' Sigma and atoms for isotropic restraints (ISOR)')";
inline constexpr std::string_view kFlatHeading = "(/' Sigma and atoms for FLAT')";
inline constexpr std::string_view kChivHeading = "(//' Atom, chiral volume, sigma and bonded atoms for CHIV')";
inline constexpr std::string_view kBadChiv = "(' ** Bad CHIV: ',A,' bonds to',A,' - ignored **')";

// Opens a pass only when the code changes, recording restr_end as the start of its records so
// tidying and listing see just this pass. Only ISOR needs a reset of the marks, since
// handle_isor_entry keeps a running minimum; DELU/RIGU and SIMU entries overwrite every mark.
void begin_pass_if_new(RestraintSetup& s, int code) {
  if (s.generated_pass.code == code) return;
  s.generated_pass = GeneratedPass{code, run_state.restr_end, {}};
  if (code == kw::kIsor) {
    for (AtomView atom : atom_records(s.A, run_state)) atom.word(kAtomPassMark) = kIsorUnset;
  }
}

// Returns a reference, so callers can set or lower the mark in place.
float& pass_mark(RestraintSetup& s, Word q) { return AtomView(s.A, q).word(kAtomPassMark); }

bool is_hydrogen(const WorkArray& A, Word q) {
  return AtomClasses(run_state).hydrogen_type(ConstAtomView(A, q).sfac_record());
}

// Anisotropic, or isotropic with ANIS pending (negative AFIX word).
bool is_anisotropic(const WorkArray& A, Word q) {
  const ConstAtomView atom(A, q);
  return atom.sfac_word() <= 0.0f || atom.afix_word() <= 0.0f;
}

int part_of(const WorkArray& A, Word q) { return ConstAtomView(A, q).part(); }

// Atom records end at run_state.atom_last; larger pointers are skipped by the DELU/RIGU, ISOR and
// CHIV paths.
bool is_real_atom(Word p) { return p <= run_state.atom_last; }

// Atom pointers named by an entry from word `from`; empty for "all atoms".
std::vector<Word> named_atoms(EntryView& e, Word from) {
  // An entry whose length is below `from` yields an empty list, which callers read as all atoms.
  std::vector<Word> out;
  for (Word k = from; k <= e.length(); ++k) out.push_back(trunc_toward_zero(e.word(k)));
  return out;
}

bool is_named(const std::vector<Word>& atoms, Word q) {
  return std::find(atoms.begin(), atoms.end(), q) != atoms.end();
}

// A pair record holds sigma and the two atom pointers after its type and length words, appended at
// the end of the restraint list.
void append_pair(RestraintSetup& s, float type, float sigma, Word p, Word q) {
  const float body[] = {sigma, static_cast<float>(p), static_cast<float>(q)};
  s.writer.append(type, kPairLengthWord, body);
}

// --- DELU and RIGU ---

void handle_rigid_bond_entry(RestraintSetup& s, int code, EntryView& e) {
  WorkArray& A = s.A;
  const std::vector<Word> atoms = named_atoms(e, kDeluAtoms);
  for (AtomView atom : atom_records(A, run_state)) {
    const Word q = atom.base();
    const bool isotropic = !is_anisotropic(A, q);
    const bool unbonded = !has_bond_list(A, q);
    // Hydrogens, isotropic atoms and atoms without a bond list are excluded even when named.
    if (is_hydrogen(A, q) || isotropic || unbonded) {
      pass_mark(s, q) = kMarkExcluded;
    } else {
      pass_mark(s, q) = atoms.empty() || is_named(atoms, q) ? kMarkSelected : kMarkExcluded;
    }
  }
  const float type = code == kw::kDelu ? kRestraintTypeDelu : kRestraintTypeRigu;
  const float s1 = std::min(kSigmaCap, e.word(kDeluS1));
  const float s2 = std::min(kSigmaCap, e.word(kDeluS2));
  // A partner must also be a real atom and not excluded; `p` itself is tested by its mark alone.
  auto usable = [&](Word x) { return is_real_atom(x) && pass_mark(s, x) >= 0.0f; };
  for (ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
    const Word p = atom.base();
    if (pass_mark(s, p) < 0.0f) continue;
    const int part_p = atom.part();
    for (Word q : bonded_records(ConstAtomView(A, p))) {
      if (!usable(q)) continue;
      const int part_q = part_of(A, q);
      if (parts_exclude_bond(part_p, part_q, 0)) continue;
      // p < q makes each bonded pair appear once, although the bond is seen from both atoms.
      if (p < q && s1 >= kPairSigmaMinimum) append_pair(s, type, s1, p, q);
      if (s2 < kPairSigmaMinimum) continue;
      // The 1,3 pairs are found through every common neighbour q; r > p keeps one direction, but a
      // ring gives the same pair through two paths, and tidy_pair_records merges such repeats.
      for (Word r : bonded_records(ConstAtomView(A, q))) {
        if (r <= p || !usable(r)) continue;
        const int part_r = part_of(A, r);
        // The part test is made for both r-q and r-p, so a 1,3 pair is dropped when either
        // relation is excluded.
        if (parts_exclude_bond(part_r, part_q, 0) || parts_exclude_bond(part_r, part_p, 0)) continue;
        append_pair(s, type, s2, p, r);
      }
    }
  }
}

// --- SIMU ---

bool is_terminal(const WorkArray& A, Word q) { return bonded_records(ConstAtomView(A, q)).size() == 1; }

// Without named atoms every non-hydrogen is marked; with named atoms exactly those are marked,
// hydrogens included.
void handle_simu_entry(RestraintSetup& s, EntryView& e) {
  WorkArray& A = s.A;
  const std::vector<Word> atoms = named_atoms(e, kSimuAtoms);
  for (AtomView atom : atom_records(A, run_state)) {
    const Word q = atom.base();
    if (atoms.empty()) {
      pass_mark(s, q) = is_hydrogen(A, q) ? kMarkExcluded : kMarkSimu;
    } else {
      pass_mark(s, q) = is_named(atoms, q) ? kMarkSimu : kMarkExcluded;
    }
  }
  const float sig = std::min(kSigmaCap, e.word(kSimuS));
  const float sig_terminal = std::min(kSigmaCap, e.word(kSimuSt));
  const float dmax = e.word(kSimuDmax);
  // Cartesian coordinate i = 0..2 (A) of the atom at q.
  auto cart = [&A](Word q, int i) { return ConstAtomView(A, q).word(kAtomCartesian + i); };
  // The marked atoms in list order, on a grid that yields the partners within dmax of each; the
  // distance test below decides, so the pairs are those of a scan over all later atoms.
  std::vector<Word> marked;
  // lo and hi become the bounding box of the marked atoms, which sizes the neighbour grid.
  std::array<double, 3> lo{}, hi{};
  for (ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
    const Word q = atom.base();
    if (pass_mark(s, q) < 0.0f) continue;
    for (int i = 0; i < 3; ++i) {
      const auto k = static_cast<std::size_t>(i);
      lo[k] = marked.empty() ? cart(q, i) : std::min<double>(lo[k], cart(q, i));
      hi[k] = marked.empty() ? cart(q, i) : std::max<double>(hi[k], cart(q, i));
    }
    marked.push_back(q);
  }
  constexpr double kGridSlack_A = 1e-3;  // covers rounding between the grid and the float test
  NeighbourGrid grid;
  // A dmax that is not finite leaves the decision to the test alone: one cell, reached from all.
  const double reach_A = std::isfinite(dmax) ? static_cast<double>(dmax) : std::numeric_limits<double>::max();
  // Cell size follows dmax; the grid only narrows the candidates, and within_dmax decides.
  grid.reset(lo, hi, reach_A, marked.size());
  for (std::size_t k = 0; k < marked.size(); ++k) {
    grid.insert(static_cast<std::int32_t>(k), cart(marked[k], 0), cart(marked[k], 1), cart(marked[k], 2));
  }
  std::vector<std::int32_t> later;
  for (std::size_t k = 0; k < marked.size(); ++k) {
    const Word p = marked[k];
    // The terminal sigma applies when either atom has exactly one bond: p terminal sets sigma_p to
    // it, and a terminal q overrides sigma_p in the inner loop.
    const float sigma_p = is_terminal(A, p) ? sig_terminal : sig;
    auto within_dmax = [&](std::int32_t j) {
      // Only partners later in `marked` are taken, so each unordered pair is met once per entry.
      if (static_cast<std::size_t>(j) <= k) return false;
      const Word q = marked[static_cast<std::size_t>(j)];
      const float dx = cart(p, 0) - cart(q, 0), dy = cart(p, 1) - cart(q, 1), dz = cart(p, 2) - cart(q, 2);
      // Written as !(d > dmax) so a pair at exactly dmax is kept and an infinite dmax accepts
      // every pair.
      return !(std::sqrt(dx * dx + dy * dy + dz * dz) > dmax);
    };
    grid.gather_near(cart(p, 0), cart(p, 1), cart(p, 2), reach_A + kGridSlack_A, within_dmax, later);
    for (std::int32_t j : later) {
      const Word q = marked[static_cast<std::size_t>(j)];
      const float sigma = is_terminal(A, q) ? sig_terminal : sigma_p;
      // A pair already written by an earlier SIMU entry of this pass is not written again; its
      // stored record keeps the smaller of the two sigmas.
      const auto found = s.generated_pass.simu_pairs.find({p, q});
      if (found != s.generated_pass.simu_pairs.end()) {
        float& kept = PairRestraintView(A, found->second).sigma();
        kept = std::min(kept, sigma);
      } else {
        s.generated_pass.simu_pairs[{p, q}] = run_state.restr_end;
        append_pair(s, restraint_type_word(kw::kSimu), sigma, p, q);
      }
    }
  }
}

// --- Tidying and listing of the pair records of a pass ---

// Regroups the 5-word records from `start` by ascending first atom (exchange_grouping_order),
// merges repeated pairs (the earlier record keeps the smaller sigma) and closes up the list.
void tidy_pair_records(RestraintSetup& s, Word start) {
  // The records are copied into `grouped` first, so writing them back over the same words cannot
  // overwrite one not yet read.
  WorkArray& A = s.A;
  RunState& rs = run_state;
  const auto records = pair_records(A, start, rs.restr_end);
  const Word count = records.size();
  std::vector<Word> first_atoms, second_atoms;
  for (PairRestraintView rec : records) {
    first_atoms.push_back(rec.first());
    second_atoms.push_back(rec.second());
  }
  const std::vector<Word> order = exchange_grouping_order(first_atoms);

  // The records in their new order, then back into place without the merged ones.
  std::vector<float> grouped;
  grouped.reserve(static_cast<std::size_t>(count * kPairRecordWords));
  // `order` numbers records from 0 while the record view counts from 1, hence r + 1.
  for (Word r : order) {
    const PairRestraintView rec = records[r + 1];
    for (Word k = 1; k <= kPairRecordWords; ++k) grouped.push_back(rec.word(k));
  }
  auto word = [&grouped](Word i, Word k) -> float& {  // word k of grouped record i from 0
    return grouped[static_cast<std::size_t>(i * kPairRecordWords + k - 1)];
  };
  std::map<Word, Word> earliest;  // second atom -> earliest kept record of the group
  // Each group is a run of records with the same first atom; within it, the first record for each
  // second atom survives and later ones pass their sigma to it. Example: (5,9) sigma 0.01 then
  // (5,9) sigma 0.005 leaves one (5,9) record with 0.005.
  for (Word lo = 0; lo < count;) {
    Word g = lo;
    while (g < count && first_atoms[order[g]] == first_atoms[order[lo]]) ++g;
    earliest.clear();
    for (Word i = lo; i < g; ++i) {
      if (word(i, kRestrType) < kRemovedBelow) continue;
      const auto [found, first_seen] = earliest.try_emplace(second_atoms[order[i]], i);
      if (first_seen) continue;
      float& kept = word(found->second, kPairSigma);
      kept = std::min(kept, word(i, kPairSigma));
      word(i, kRestrType) = 0.0f;
    }
    lo = g;
  }
  // Survivors are packed from the start of the pass; restr_end moves back and a 0 word again ends
  // the list.
  Word kept = 0;
  for (Word i = 0; i < count; ++i) {
    if (word(i, kRestrType) < kRemovedBelow) continue;
    PairRestraintView to = records[++kept];
    for (Word k = 1; k <= kPairRecordWords; ++k) to.word(k) = word(i, k);
  }
  rs.restr_end = start + kept * kPairRecordWords;
  A.real(rs.restr_end) = 0.0f;
}

// Lists the records sigma by sigma, smallest first. Example: sigmas 0.01, 0.01, 0.02 give a line
// for 0.01 with two pairs (both become 100.01), then one for 0.02; the next search finds nothing
// below 99.8 and the loop ends.
void list_pair_records(RestraintSetup& s, int code, Word start) {
  WorkArray& A = s.A;
  const Word end = run_state.restr_end;
  const std::string_view heading = code == kw::kDelu ? kDeluHeading : code == kw::kSimu ? kSimuHeading : kRiguHeading;
  const auto records = pair_records(A, start, end);
  for (;;) {
    float m = kListedLimit;
    for (PairRestraintView rec : records) m = std::min(m, rec.sigma());
    if (m >= kListedLimit) break;
    std::string line;
    auto flush = [&] {
      s.listing.line(heading, format_line("(F8.4)", m) + line);
      line.clear();
    };
    for (PairRestraintView rec : records) {
      // Records within kSigmaMatch of the smallest sigma are listed under it.
      if (std::fabs(rec.sigma() - m) > kSigmaMatch) continue;
      rec.sigma() += kListedOffset;
      if (line.size() >= kPairLineLimit) flush();
      line += "   " + atom_label(rec.first(), A) + " - " + atom_label(rec.second(), A);
    }
    if (!line.empty()) flush();
  }
  for (PairRestraintView rec : records) rec.sigma() = std::fmod(rec.sigma(), kListedOffset);
}

// --- ISOR ---

void handle_isor_entry(RestraintSetup& s, EntryView& e) {
  WorkArray& A = s.A;
  const std::vector<Word> atoms = named_atoms(e, kIsorEntryAtoms);
  auto effective = [](float sigma) { return sigma < kIsorSigmaMinimum ? kIsorNoRestraint : sigma; };
  const float sig = effective(e.word(kIsorS));
  const float sig_terminal = effective(e.word(kIsorSt));
  auto take = [&](Word q) {
    if (!is_anisotropic(A, q)) return;
    const std::size_t bonds = bonded_records(ConstAtomView(A, q)).size();
    const float candidate = bonds <= 1 ? sig_terminal : sig;
    pass_mark(s, q) = std::min(pass_mark(s, q), candidate);
  };
  if (atoms.empty()) {
    for (ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
      if (!is_hydrogen(A, atom.base())) take(atom.base());
    }
  } else {
    for (Word q : atoms) {
      if (is_real_atom(q)) take(q);
    }
  }
}

// One 60.1 record per sigma, in ascending order of sigma.
void write_isor_records(RestraintSetup& s) {
  WorkArray& A = s.A;
  RunState& rs = run_state;
  for (;;) {
    float m = kIsorUnset;
    for (AtomView atom : atom_records(A, rs)) m = std::min(m, atom.word(kAtomPassMark));
    if (m > kIsorLast) break;
    const Word start = rs.restr_end;
    AtomListRestraintView rec(A, start);
    // The atom words must stay below the end of A, which the 0 word after the record may take.
    const Word last_atom_index = A.length() - start - kIsorAtoms + 1;
    Word i = 0;
    ItemLine line(s.listing, kIsorHeading, format_line("(F8.4)", m), kIsorItemsFrom, kIsorLineLimit, true);
    for (AtomView atom : atom_records(A, rs)) {
      if (atom.word(kAtomPassMark) > m + kIsorTolerance) continue;
      if (++i > last_atom_index) fatal_error(kMsgArrayATooSmallCopy);
      rec.atom_word(i) = static_cast<float>(atom.base()) + kGeneratedAtomOffset;
      atom.word(kAtomPassMark) = kIsorUnset;
      line.add("  " + atom_label(atom.base(), A));
    }
    rec.type_word() = restraint_type_word(kw::kIsor);
    // The length word counts the atoms written, i.
    rec.length_word() = static_cast<float>(kIsorAtoms - 1 + i) + kGeneratedAtomOffset;
    rec.sigma() = m;
    rs.restr_end = rec.next();
    A.real(rs.restr_end) = 0.0f;
    line.finish(false);
  }
}

// --- CHIV ---

void refuse_chiv(RestraintSetup& s, Word p, const std::vector<Word>& neighbours) {
  ++s.bad_chiv_count;
  std::string list;
  if (neighbours.empty()) list = " no atoms";
  for (Word n : neighbours) {
    if (list.size() >= kBadChivListLimit) {
      list += " etc.";
      break;
    }
    list += " " + atom_label(n, s.A);
  }
  units().write(kUnitLst, kBadChiv, atom_label(p, s.A), list);
}

// Needs at least three bonded neighbours. An atom in part t looks only at its own part; an atom in
// part 0 tries every part from 0 to the largest neighbour part. Neighbours of part 0 or t are
// kept, hydrogens are dropped unless there are exactly three neighbours, and each part giving
// exactly three writes a record. Example: C bonded to three carbons and one hydrogen, all part 0:
// the hydrogen is dropped and one record results.
void write_chiv_records(RestraintSetup& s, Word p, float volume, float sigma) {
  WorkArray& A = s.A;
  const AtomClasses classes(run_state);
  if (!is_real_atom(p)) {
    refuse_chiv(s, p, {});
    return;
  }
  const std::vector<Word> neighbours = bonded_records(ConstAtomView(A, p));
  if (neighbours.size() <= 2) {
    refuse_chiv(s, p, neighbours);
    return;
  }
  std::vector<int> parts;
  int pmax = std::abs(part_of(A, p));
  for (Word n : neighbours) {
    parts.push_back(std::abs(part_of(A, source_atom_record(A, n, run_state))));
    pmax = std::max(pmax, parts.back());
  }
  const int own_part = std::abs(part_of(A, p));
  const bool test_hydrogen = neighbours.size() != 3;
  for (int t = own_part; t <= (own_part != 0 ? own_part : pmax); ++t) {
    std::vector<Word> chosen;
    for (std::size_t k = 0; k < neighbours.size(); ++k) {
      if (parts[k] != 0 && parts[k] != t) continue;
      const ConstAtomView source(A, source_atom_record(A, neighbours[k], run_state));
      if (test_hydrogen && classes.first_hydrogen_type(source.sfac_record())) continue;
      chosen.push_back(neighbours[k]);
    }
    if (chosen.size() < 3) continue;
    // More than three candidates leave the chirality undefined, so the whole atom is refused and
    // no further part is tried.
    if (chosen.size() > 3) {
      refuse_chiv(s, p, neighbours);
      return;
    }
    // Name texts compared by character codes; a symmetry equivalent carries its source's name in
    // the same word as an atom.
    static_assert(kSymequivNameRef == kAtomNameRef);
    // Sorting the three neighbours by name gives the volume sign a fixed atom order whatever the
    // bond-list order; stable_sort keeps equal names in bond order.
    std::stable_sort(chosen.begin(), chosen.end(), [&A](Word a, Word b) {
      return reference_text(ConstAtomView(A, a).name_ref()) < reference_text(ConstAtomView(A, b).name_ref());
    });
    const float body[] = {volume,
                          sigma,
                          static_cast<float>(p),
                          static_cast<float>(chosen[0]) + kGeneratedAtomOffset,
                          static_cast<float>(chosen[1]) + kGeneratedAtomOffset,
                          static_cast<float>(chosen[2]) + kGeneratedAtomOffset};
    s.writer.append(restraint_type_word(kw::kChiv), kChivLengthWord, body);
    if (s.listing.listed(kw::kChiv)) {
      std::string line = atom_label(p, A) + format_line("(F10.4,F8.4)", volume, sigma);
      for (Word x : chosen) line += "  " + atom_label(x, A);
      s.listing.line(kChivHeading, line);
    }
  }
}

void handle_chiv_entry(RestraintSetup& s, EntryView& e) {
  const float volume = e.word(kChivEntryVolume);
  const float sigma = e.word(kChivEntrySigma);
  for (Word k = kChivEntryAtoms; k <= e.length(); ++k) {
    write_chiv_records(s, trunc_toward_zero(e.word(k)), volume, sigma);
  }
}

}  // namespace

// Starts a new pass whenever the code differs from the open one, so entries of one code add to the
// same pass until finish_generated_pass closes it.
void handle_generated_entry(RestraintSetup& s, int code, EntryView& entry) {
  begin_pass_if_new(s, code);
  switch (code) {
    case kw::kDelu:
    case kw::kRigu:
      handle_rigid_bond_entry(s, code, entry);
      break;
    case kw::kSimu:
      handle_simu_entry(s, entry);
      break;
    case kw::kIsor:
      handle_isor_entry(s, entry);
      break;
    case kw::kChiv:
      handle_chiv_entry(s, entry);
      break;
    default:
      break;
  }
}

// Pair passes are merged and optionally listed; ISOR writes its records only now, after all its
// entries. Resetting generated_pass makes a later entry of the same code start a fresh pass.
void finish_generated_pass(RestraintSetup& s, int code) {
  if (s.generated_pass.code != code) return;  // no entry of this pass was generated here
  const Word start = s.generated_pass.start;
  if (code == kw::kDelu || code == kw::kRigu || code == kw::kSimu) {
    tidy_pair_records(s, start);
    if (s.listing.listed(code)) list_pair_records(s, code, start);
  } else if (code == kw::kIsor) {
    write_isor_records(s);
  }
  s.generated_pass = GeneratedPass{};
}

// One FLAT line per entry: its sigma, then each atom label, wrapped by ItemLine at 116 characters.
void list_flat_record(RestraintSetup& s, EntryView& entry) {
  ItemLine line(s.listing, kFlatHeading, format_line("(F8.4)", entry.word(kFlatSigma)), kFlatItemsFrom,
                kFlatLineLimit);
  for (Word k = kFlatAtoms; k <= entry.length(); ++k) line.add(" " + atom_label(trunc_toward_zero(entry.word(k)), s.A));
  line.finish();
}

}  // namespace kramol
