// Generated restraints: DELU, RIGU, SIMU and ISOR on displacement parameters, CHIV chiral volumes
// and FLAT planes, built from the connectivity lists.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/atom_labels.hpp"
#include "instructions/keyword_table.hpp"
#include "core/name_references.hpp"
#include "app/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "restraints/restraint_setup.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

namespace {

// Entry words after reference resolution.
inline constexpr Word kDeluS1 = 3;
inline constexpr Word kDeluS2 = 4;
inline constexpr Word kDeluAtoms = 5;
inline constexpr Word kSimuS = 3;
inline constexpr Word kSimuSt = 4;
inline constexpr Word kSimuDmax = 5;
inline constexpr Word kSimuAtoms = 6;
inline constexpr Word kIsorS = 3;
inline constexpr Word kIsorSt = 4;
inline constexpr Word kIsorEntryAtoms = 5;
inline constexpr Word kChivEntryVolume = 3;
inline constexpr Word kChivEntrySigma = 4;
inline constexpr Word kChivEntryAtoms = 5;

// Word 29 of every atom: the selection mark or sigma of the current pass.
inline constexpr Word kAtomPassMark = kAtomGroupWord;
inline constexpr float kMarkSelected = 0.1f;  // DELU/RIGU
inline constexpr float kMarkSimu = 1.0f;
inline constexpr float kMarkExcluded = -1.0f;

inline constexpr float kSigmaCap = 99.0f;
inline constexpr float kPairSigmaMinimum = 1e-4f;   // DELU/RIGU: smaller sigmas give no restraint
inline constexpr float kIsorSigmaMinimum = 1e-6f;
inline constexpr float kIsorNoRestraint = 9.0e9f;
inline constexpr float kIsorUnset = 99999.9f;
inline constexpr float kIsorLast = 99999.0f;
inline constexpr float kIsorTolerance = 1e-6f;
inline constexpr float kRemovedBelow = 0.1f;  // type word of a merged-away pair record
inline constexpr float kListedOffset = 100.0f;  // added to a pair sigma once it is listed
inline constexpr float kListedLimit = 99.8f;
inline constexpr float kSigmaMatch = 1e-4f;
inline constexpr float kPairLengthWord = 5.1f;
inline constexpr float kChivLengthWord = 8.1f;
inline constexpr float kGeneratedAtomOffset = 0.1f;

inline constexpr std::size_t kPairLineLimit = 92;
inline constexpr std::size_t kIsorItemsFrom = 10;
inline constexpr std::size_t kIsorLineLimit = 120;  // an item may not take the line beyond 119
inline constexpr std::size_t kFlatItemsFrom = 10;
inline constexpr std::size_t kFlatLineLimit = 116;
inline constexpr std::size_t kBadChivListLimit = 61;

inline constexpr std::string_view kDeluHeading = "(/' Sigma and atom pairs for rigid bond (DELU) ','restraints')";
inline constexpr std::string_view kSimuHeading = "(//' Sigma and atom pairs for similar-Uij (SIMU) restraints')";
inline constexpr std::string_view kRiguHeading =
    "(/' Sigma and atom pairs for rigid perpendicular ','motion (RIGU) restraints')";
inline constexpr std::string_view kIsorHeading = "(/' Sigma and atoms for isotropic restraints (ISOR)')";
inline constexpr std::string_view kFlatHeading = "(/' Sigma and atoms for FLAT')";
inline constexpr std::string_view kChivHeading = "(//' Atom, chiral volume, sigma and bonded atoms for CHIV')";
inline constexpr std::string_view kBadChiv = "(' ** Bad CHIV: ',A,' bonds to',A,' - ignored **')";

// The pair records of one pass start at `start`; SIMU finds an earlier record of a pair through
// `simu_pairs`. A pass with no entry of its type leaves `code` at 0.
struct PassState {
  int code = 0;
  Word start = 0;
  std::map<std::pair<Word, Word>, Word> simu_pairs;  // (P, Q) -> first word of its record
};
PassState pass_state;

void begin_pass_if_new(RestraintSetup& s, int code) {
  if (pass_state.code == code) return;
  pass_state = PassState{code, run_state.restr_end, {}};
  if (code == kw::kIsor) {
    for (Word q = first_atom_record(run_state); q <= run_state.atom_last; q += kAtomWords) {
      s.A.real(q + kAtomPassMark - 1) = kIsorUnset;
    }
  }
}

float& pass_mark(RestraintSetup& s, Word q) { return s.A.real(q + kAtomPassMark - 1); }

bool is_hydrogen(const WorkArray& A, Word q) { return AtomClasses(run_state).hydrogen_type(atom_type(A, q)); }

bool is_anisotropic(const WorkArray& A, Word q) {
  return A.real(q + kAtomSfacWord - 1) <= 0.0f || A.real(q + kAtomAfixWord - 1) <= 0.0f;
}

int part_of(const WorkArray& A, Word q) { return static_cast<int>(trunc_toward_zero(A.real(q + kAtomPartWord - 1))); }

bool is_real_atom(Word p) { return p <= run_state.atom_last; }

// The atom a connectivity entry refers to: itself, or the atom a symmetry equivalent came from.
Word source_atom(const WorkArray& A, Word p) {
  return is_real_atom(p) ? p : trunc_toward_zero(A.real(p + kSymequivSourceAtom - 1));
}

// The connectivity list of atom q in its order (the last entry is stored negative).
std::vector<Word> bonded(const WorkArray& A, Word q) {
  std::vector<Word> out;
  const Word start = trunc_toward_zero(A.real(q + kAtomConnListWord - 1));
  if (start == 0) return out;
  for (Word k = start + 1;; ++k) {
    const float w = A.real(k);
    out.push_back(trunc_toward_zero(std::fabs(w)));
    if (w < 0.0f) break;
  }
  return out;
}

bool no_bond(int part1, int part2) { return parts_exclude_bond(part1, part2, 0); }

// Atom pointers named by an entry from word `from`; empty for "all atoms".
std::vector<Word> named_atoms(EntryView& e, Word from) {
  std::vector<Word> out;
  for (Word k = from; k <= e.length(); ++k) out.push_back(trunc_toward_zero(e.word(k)));
  return out;
}

bool names(const std::vector<Word>& atoms, Word q) { return std::find(atoms.begin(), atoms.end(), q) != atoms.end(); }

void append_pair(RestraintSetup& s, float type, float sigma, Word p, Word q) {
  const float body[] = {sigma, static_cast<float>(p), static_cast<float>(q)};
  s.writer.append(type, kPairLengthWord, body);
}

// --- DELU and RIGU ---

void handle_delu_entry(RestraintSetup& s, int code, EntryView& e) {
  WorkArray& A = s.A;
  const RunState& rs = run_state;
  const std::vector<Word> atoms = named_atoms(e, kDeluAtoms);
  for (Word q = first_atom_record(rs); q <= rs.atom_last; q += kAtomWords) {
    const bool isotropic = !is_anisotropic(A, q);
    const bool unbonded = trunc_toward_zero(A.real(q + kAtomConnListWord - 1)) == 0;
    if (is_hydrogen(A, q) || isotropic || unbonded) {
      pass_mark(s, q) = kMarkExcluded;
    } else {
      pass_mark(s, q) = atoms.empty() || names(atoms, q) ? kMarkSelected : kMarkExcluded;
    }
  }
  const float type = code == kw::kDelu ? kRestraintTypeDelu : kRestraintTypeRigu;
  const float s1 = std::min(kSigmaCap, e.word(kDeluS1));
  const float s2 = std::min(kSigmaCap, e.word(kDeluS2));
  auto usable = [&](Word x) { return is_real_atom(x) && pass_mark(s, x) >= 0.0f; };
  for (Word p = first_atom_record(rs); p <= rs.atom_last; p += kAtomWords) {
    if (pass_mark(s, p) < 0.0f) continue;
    const int part_p = part_of(A, p);
    for (Word q : bonded(A, p)) {
      if (!usable(q)) continue;
      const int part_q = part_of(A, q);
      if (no_bond(part_p, part_q)) continue;
      if (p < q && s1 >= kPairSigmaMinimum) append_pair(s, type, s1, p, q);
      if (s2 < kPairSigmaMinimum) continue;
      for (Word r : bonded(A, q)) {
        if (r <= p || !usable(r)) continue;
        const int part_r = part_of(A, r);
        if (no_bond(part_r, part_q) || no_bond(part_r, part_p)) continue;
        append_pair(s, type, s2, p, r);
      }
    }
  }
}

// --- SIMU ---

bool is_terminal(const WorkArray& A, Word q) { return bonded(A, q).size() == 1; }

void handle_simu_entry(RestraintSetup& s, EntryView& e) {
  WorkArray& A = s.A;
  const RunState& rs = run_state;
  const std::vector<Word> atoms = named_atoms(e, kSimuAtoms);
  for (Word q = first_atom_record(rs); q <= rs.atom_last; q += kAtomWords) {
    if (atoms.empty()) {
      pass_mark(s, q) = is_hydrogen(A, q) ? kMarkExcluded : kMarkSimu;
    } else {
      pass_mark(s, q) = names(atoms, q) ? kMarkSimu : kMarkExcluded;
    }
  }
  const float sig = std::min(kSigmaCap, e.word(kSimuS));
  const float sig_terminal = std::min(kSigmaCap, e.word(kSimuSt));
  const float dmax = e.word(kSimuDmax);
  auto cart = [&A](Word q, int i) { return A.real(q + kAtomCartesian - 1 + i); };
  for (Word p = first_atom_record(rs); p <= rs.atom_last; p += kAtomWords) {
    if (pass_mark(s, p) < 0.0f) continue;
    const float sigma_p = is_terminal(A, p) ? sig_terminal : sig;
    for (Word q = p + kAtomWords; q <= rs.atom_last; q += kAtomWords) {
      if (pass_mark(s, q) < 0.0f) continue;
      const float dx = cart(p, 0) - cart(q, 0), dy = cart(p, 1) - cart(q, 1), dz = cart(p, 2) - cart(q, 2);
      if (std::sqrt(dx * dx + dy * dy + dz * dz) > dmax) continue;
      const float sigma = is_terminal(A, q) ? sig_terminal : sigma_p;
      const auto found = pass_state.simu_pairs.find({p, q});
      if (found != pass_state.simu_pairs.end()) {
        float& kept = RestraintRecordView(A, found->second).word(kPairSigma);
        kept = std::min(kept, sigma);
      } else {
        pass_state.simu_pairs[{p, q}] = run_state.restr_end;
        append_pair(s, restraint_type_word(kw::kSimu), sigma, p, q);
      }
    }
  }
}

// --- Tidying and listing of the pair records of a pass ---

void swap_records(WorkArray& A, Word a, Word b) {
  for (Word k = 0; k < kPairRecordWords; ++k) std::swap(A.real(a + k), A.real(b + k));
}

// Regroups the 5-word records from `start` by ascending first atom, merges repeated pairs (the
// earlier record keeps the smaller sigma) and closes up the list.
void tidy_pair_records(RestraintSetup& s, Word start) {
  WorkArray& A = s.A;
  RunState& rs = run_state;
  const Word count = (rs.restr_end - start) / kPairRecordWords;
  auto at = [&](Word i) { return RestraintRecordView(A, start + i * kPairRecordWords); };
  for (Word lo = 0; lo < count;) {
    Word smallest = at(lo).atom(kPairFirst);
    for (Word i = lo + 1; i < count; ++i) smallest = std::min(smallest, at(i).atom(kPairFirst));
    Word g = lo;
    for (Word end = count; g < end;) {
      if (at(g).atom(kPairFirst) == smallest) {
        ++g;
      } else {
        --end;
        swap_records(A, start + g * kPairRecordWords, start + end * kPairRecordWords);
      }
    }
    for (Word i = lo; i < g; ++i) {
      RestraintRecordView earlier = at(i);
      if (earlier.type_word() < kRemovedBelow) continue;
      for (Word j = i + 1; j < g; ++j) {
        RestraintRecordView later = at(j);
        if (later.type_word() < kRemovedBelow || later.atom(kPairSecond) != earlier.atom(kPairSecond)) continue;
        earlier.word(kPairSigma) = std::min(earlier.word(kPairSigma), later.word(kPairSigma));
        later.word(kRestrType) = 0.0f;
      }
    }
    lo = g;
  }
  Word out = start;
  for (Word i = 0; i < count; ++i) {
    const Word from = start + i * kPairRecordWords;
    if (A.real(from + kRestrType - 1) < kRemovedBelow) continue;
    if (out != from) {
      for (Word k = 0; k < kPairRecordWords; ++k) A.real(out + k) = A.real(from + k);
    }
    out += kPairRecordWords;
  }
  rs.restr_end = out;
  A.real(rs.restr_end) = 0.0f;
}

void list_pair_records(RestraintSetup& s, int code, Word start) {
  WorkArray& A = s.A;
  const Word end = run_state.restr_end;
  const std::string_view heading = code == kw::kDelu ? kDeluHeading : code == kw::kSimu ? kSimuHeading : kRiguHeading;
  for (;;) {
    float m = kListedLimit;
    for (Word r = start; r < end; r += kPairRecordWords) m = std::min(m, A.real(r + kPairSigma - 1));
    if (m >= kListedLimit) break;
    std::string line;
    auto flush = [&] {
      s.listing.line(heading, format_line("(F8.4)", m) + line);
      line.clear();
    };
    for (Word r = start; r < end; r += kPairRecordWords) {
      RestraintRecordView rec(A, r);
      if (std::fabs(rec.word(kPairSigma) - m) > kSigmaMatch) continue;
      rec.word(kPairSigma) += kListedOffset;
      if (line.size() >= kPairLineLimit) flush();
      line += "   " + atom_label(rec.atom(kPairFirst), A) + " - " + atom_label(rec.atom(kPairSecond), A);
    }
    if (!line.empty()) flush();
  }
  for (Word r = start; r < end; r += kPairRecordWords) {
    float& sigma = A.real(r + kPairSigma - 1);
    sigma = std::fmod(sigma, kListedOffset);
  }
}

// --- ISOR ---

void handle_isor_entry(RestraintSetup& s, EntryView& e) {
  WorkArray& A = s.A;
  const RunState& rs = run_state;
  const std::vector<Word> atoms = named_atoms(e, kIsorEntryAtoms);
  auto effective = [](float sigma) { return sigma < kIsorSigmaMinimum ? kIsorNoRestraint : sigma; };
  const float sig = effective(e.word(kIsorS));
  const float sig_terminal = effective(e.word(kIsorSt));
  auto take = [&](Word q) {
    if (!is_anisotropic(A, q)) return;
    const std::size_t bonds = bonded(A, q).size();
    const float candidate = bonds <= 1 ? sig_terminal : sig;
    pass_mark(s, q) = std::min(pass_mark(s, q), candidate);
  };
  if (atoms.empty()) {
    for (Word q = first_atom_record(rs); q <= rs.atom_last; q += kAtomWords) {
      if (!is_hydrogen(A, q)) take(q);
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
    for (Word q = first_atom_record(rs); q <= rs.atom_last; q += kAtomWords) m = std::min(m, pass_mark(s, q));
    if (m > kIsorLast) break;
    const Word start = rs.restr_end;
    RestraintRecordView rec(A, start);
    Word w = start + kIsorAtoms - 1;
    ItemLine line(s.listing, kIsorHeading, format_line("(F8.4)", m), kIsorItemsFrom, kIsorLineLimit, true);
    for (Word q = first_atom_record(rs); q <= rs.atom_last; q += kAtomWords) {
      if (pass_mark(s, q) > m + kIsorTolerance) continue;
      if (w >= s.a_length) fatal_error(kMsgArrayATooSmallCopy);
      A.real(w++) = static_cast<float>(q) + kGeneratedAtomOffset;
      pass_mark(s, q) = kIsorUnset;
      line.add("  " + atom_label(q, A));
    }
    rec.word(kRestrType) = restraint_type_word(kw::kIsor);
    rec.word(kRestrLength) = static_cast<float>(w - start) + kGeneratedAtomOffset;
    rec.word(kIsorSigma) = m;
    rs.restr_end = w;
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

void chiv_atom(RestraintSetup& s, Word p, float volume, float sigma) {
  WorkArray& A = s.A;
  const AtomClasses classes(run_state);
  if (!is_real_atom(p)) {
    refuse_chiv(s, p, {});
    return;
  }
  const std::vector<Word> neighbours = bonded(A, p);
  if (neighbours.size() <= 2) {
    refuse_chiv(s, p, neighbours);
    return;
  }
  std::vector<int> parts;
  int pmax = std::abs(part_of(A, p));
  for (Word n : neighbours) {
    parts.push_back(std::abs(part_of(A, source_atom(A, n))));
    pmax = std::max(pmax, parts.back());
  }
  const int own_part = std::abs(part_of(A, p));
  const bool test_hydrogen = neighbours.size() != 3;
  for (int t = own_part; t <= (own_part != 0 ? own_part : pmax); ++t) {
    std::vector<Word> chosen;
    for (std::size_t k = 0; k < neighbours.size(); ++k) {
      if (parts[k] != 0 && parts[k] != t) continue;
      if (test_hydrogen && classes.first_hydrogen_type(atom_type(A, source_atom(A, neighbours[k])))) continue;
      chosen.push_back(neighbours[k]);
    }
    if (chosen.size() < 3) continue;
    if (chosen.size() > 3) {
      refuse_chiv(s, p, neighbours);
      return;
    }
    // Name texts compared by character codes; a symmetry equivalent carries its source's name.
    std::stable_sort(chosen.begin(), chosen.end(), [&A](Word a, Word b) {
      return reference_text(A.real(a + kAtomNameRef - 1)) < reference_text(A.real(b + kAtomNameRef - 1));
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
  for (Word k = kChivEntryAtoms; k <= e.length(); ++k) chiv_atom(s, trunc_toward_zero(e.word(k)), volume, sigma);
}

}  // namespace

void handle_generated_entry(RestraintSetup& s, int code, EntryView& entry) {
  begin_pass_if_new(s, code);
  switch (code) {
    case kw::kDelu:
    case kw::kRigu:
      handle_delu_entry(s, code, entry);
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

void finish_generated_pass(RestraintSetup& s, int code) {
  if (pass_state.code != code) return;  // no entry of this pass was generated here
  const Word start = pass_state.start;
  if (code == kw::kDelu || code == kw::kRigu || code == kw::kSimu) {
    tidy_pair_records(s, start);
    if (s.listing.listed(code)) list_pair_records(s, code, start);
  } else if (code == kw::kIsor) {
    write_isor_records(s);
  }
  pass_state = PassState{};
}

void list_flat_record(RestraintSetup& s, EntryView& entry) {
  ItemLine line(s.listing, kFlatHeading, format_line("(F8.4)", entry.word(kFlatSigma)), kFlatItemsFrom,
                kFlatLineLimit);
  for (Word k = kFlatAtoms; k <= entry.length(); ++k) line.add(" " + atom_label(trunc_toward_zero(entry.word(k)), s.A));
  line.finish();
}

}  // namespace kramol
