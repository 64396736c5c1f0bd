// Similarity restraints: SAME, SADI and NCSY say that certain distances are equal without giving
// the common value. Every pair of such distances becomes a work record; the records are joined into
// classes of mutually equal distances, each written as one 51.1 entry and then one 51.1 record.
// NCSY also asks for similar Uiso of equivalent atoms (59.1 records).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/atom_labels.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/connectivity_records.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "restraints/restraint_list.hpp"
#include "restraints/restraint_setup.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

namespace {

inline constexpr std::string_view kEqualDistanceHeading =
    "(/' Sigma and equivalent (non)bonds for SAME, SADI and NCSY')";
inline constexpr std::string_view kSfacMismatch = "(' ** SAME/SADI sfac type mismatch for',A,' **')";

// Entry words after reference resolution.
inline constexpr Word kSadiSigma = 3;
inline constexpr Word kSadiAtoms = 4;
inline constexpr Word kSameSigma12 = 3;     // s1: 1,2 distances
inline constexpr Word kSameSigma13 = 4;     // s2: 1,3 distances
inline constexpr Word kSameFollowing = 5;   // first atom after the SAME instruction
inline constexpr Word kSameAtoms = 6;
inline constexpr Word kNcsyOffset = 3;      // residue-number offset DN
inline constexpr Word kNcsySigmaD = 4;      // distance sigma
inline constexpr Word kNcsySigmaU = 5;      // Uiso similarity sigma
inline constexpr Word kNcsyAtoms = 6;

// Where the work records would lie in B (7 words each from instr_list_top + 14), kept for the
// room check although the records themselves live in their own container.
inline constexpr Word kWorkRecordWords = 7;
inline constexpr Word kWorkRecordStart = 14;
inline constexpr Word kBMargin = 1000;

inline constexpr float kSameSigmaMinimum = 1e-6f;
inline constexpr float kNcsyDistanceMinimum = 1e-5f;
inline constexpr float kNcsyUisoMinimum = 1e-6f;
inline constexpr float kSigmaGroupTolerance = 1e-6f;
inline constexpr float kAtomWordTolerance = 0.2f;  // atom words agree: pointer, pointer + 0.1
inline constexpr float kGeneratedAtom = 0.1f;      // generated atom words carry pointer + 0.1
inline constexpr std::size_t kNcsyResidueDigits = 4;

inline constexpr std::size_t kItemLimit = 120;
inline constexpr std::size_t kItemsFrom = 8;  // after (F8.4)

// One distance: two atom words, smaller first once ordered.
struct Distance {
  float a;
  float b;
};

// Two distances that should be equal, with the sigma of that equality.
struct WorkRecord {
  float sigma;
  Distance first;
  Distance second;
};

Word pointer_of(float atom_word) { return trunc_toward_zero(atom_word); }

bool same_atom(float x, float y) { return std::fabs(x - y) <= kAtomWordTolerance; }
bool same_distance(const Distance& d, const Distance& e) { return same_atom(d.a, e.a) && same_atom(d.b, e.b); }
Distance ordered(Distance d) { return d.a <= d.b ? d : Distance{d.b, d.a}; }

bool contains(const std::vector<Word>& list, Word q) { return std::find(list.begin(), list.end(), q) != list.end(); }

// |PART| of the atom a position stands for.
int part_of(const WorkArray& A, Word q) {
  return std::abs(ConstAtomView(A, source_atom_record(A, q, run_state)).part());
}

// Appends records, checking the room reserved for them in B.
class WorkList {
 public:
  explicit WorkList(Word b_length) : b_length_(b_length), first_(run_state.instr_list_top + kWorkRecordStart) {}
  void add(float sigma, Distance first, Distance second) {
    const Word position = first_ + kWorkRecordWords * static_cast<Word>(records.size());
    if (position + kBMargin > b_length_) fatal_error(kMsgArrayBTooSmall);
    records.push_back({sigma, first, second});
  }
  std::vector<WorkRecord> records;

 private:
  Word b_length_;
  Word first_;
};

void add_sadi_work_records(EntryView& e, WorkList& work) {
  const float sigma = e.word(kSadiSigma);
  std::vector<Distance> distances;
  for (Word k = kSadiAtoms; k + 1 <= e.length(); k += 2) {
    const Distance d = ordered({e.word(k), e.word(k + 1)});
    if (pointer_of(d.a) == pointer_of(d.b) || pointer_of(d.a) == 0) continue;
    distances.push_back(d);
  }
  for (std::size_t i = 0; i < distances.size(); ++i) {
    for (std::size_t j = i + 1; j < distances.size(); ++j) {
      if (pointer_of(distances[i].a) == pointer_of(distances[j].a) &&
          pointer_of(distances[i].b) == pointer_of(distances[j].b)) {
        continue;
      }
      work.add(sigma, distances[i], distances[j]);
    }
  }
}

// The named atoms are matched by position with the non-hydrogen atoms that follow the SAME
// instruction; each 1,2 or 1,3 distance among the following atoms is paired with the distance
// between the corresponding named atoms.
void add_same_work_records(const WorkArray& A, EntryView& e, WorkList& work) {
  const RunState& rs = run_state;
  const AtomClasses classes(rs);
  const float s1 = e.word(kSameSigma12);
  const float s2 = e.word(kSameSigma13);
  std::vector<Word> following;  // F_1, F_2, ...
  std::vector<float> named;
  const Word first_following = pointer_of(e.word(kSameFollowing));
  if (first_following <= 0) return;
  const auto after_same = atom_records_from(A, first_following, rs);
  auto next = after_same.begin();
  for (Word k = kSameAtoms; k <= e.length(); ++k) {
    while (next != after_same.end() && classes.hydrogen_type((*next).sfac_record())) ++next;
    if (next == after_same.end()) return;
    const Word fi = (*next).base();
    ++next;
    following.push_back(fi);
    named.push_back(e.word(k));
    const float ni = e.word(k);
    if (!has_bond_list(A, fi) || pointer_of(ni) == 0) continue;
    const std::vector<Word> list_i = bonded_records(ConstAtomView(A, fi));
    for (std::size_t j = 0; j + 1 < following.size(); ++j) {
      const Word fj = following[j];
      if (!has_bond_list(A, fj)) break;
      const float nj = named[j];
      if (pointer_of(nj) == 0) continue;
      float sigma = 0.0f;
      if (s1 >= kSameSigmaMinimum && contains(list_i, fj)) {
        sigma = s1;
      } else if (s2 >= kSameSigmaMinimum) {
        const std::vector<Word> list_j = bonded_records(ConstAtomView(A, fj));
        for (Word x : list_i) {
          if (contains(list_j, x)) {
            sigma = s2;
            break;
          }
        }
      }
      if (sigma == 0.0f) continue;
      const Word pi = pointer_of(ni), pj = pointer_of(nj);
      if (parts_exclude_bond(part_of(A, pj), part_of(A, pi), pi > rs.atom_last ? 1 : 0)) continue;
      if (parts_exclude_bond(part_of(A, fi), part_of(A, fj), 0)) continue;
      work.add(sigma, {nj, ni}, {static_cast<float>(fi) + kGeneratedAtom, static_cast<float>(fj) + kGeneratedAtom});
    }
  }
}

std::string trimmed_reference(float reference) {
  std::string t = reference_text(reference);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  return t;
}

// The equivalent of atom E under NCSY offset DN: the first atom of the same name whose residue
// number is n + DN, n read from the digits of the first four characters of E's residue number.
Word ncsy_equivalent(const WorkArray& A, Word e, int offset) {
  const ConstAtomView atom_e(A, e);
  const std::string residue = reference_text(atom_e.resi_number_ref());
  std::int64_t n = 0;
  for (std::size_t k = 0; k < std::min(residue.size(), kNcsyResidueDigits); ++k) {
    if (residue[k] >= '0' && residue[k] <= '9') n = 10 * n + (residue[k] - '0');
  }
  const std::string wanted = std::to_string(n + offset);
  const std::int64_t name = nint(atom_e.name_ref());
  for (ConstAtomView atom : atom_records(A, run_state)) {
    if (nint(atom.name_ref()) != name) continue;
    if (trimmed_reference(atom.resi_number_ref()) == wanted) return atom.base();
  }
  return 0;
}

// The 1,4 distances between the NCSY atoms, each paired with the distance between their equivalents.
void add_ncsy_work_records(WorkArray& A, EntryView& e, WorkList& work) {
  const RunState& rs = run_state;
  const float sd = e.word(kNcsySigmaD);
  if (sd < kNcsyDistanceMinimum) return;
  const int offset = static_cast<int>(nint(e.word(kNcsyOffset)));
  for (AtomView atom : atom_records(A, rs)) atom.word(kAtomNcsyEquivalent) = 0.0f;
  switch_phase(TimePhase::kElectronDensity);
  for (Word k = kNcsyAtoms; k <= e.length(); ++k) {
    const Word ep = pointer_of(e.word(k));
    // A symmetry-equivalent position has no residue and no connectivity list of its own.
    if (ep <= 0 || ep > rs.atom_last) continue;
    const Word d = ncsy_equivalent(A, ep, offset);
    if (d == 0) continue;
    AtomView(A, ep).word(kAtomNcsyEquivalent) = static_cast<float>(d) + kGeneratedAtom;
    if (!has_bond_list(A, ep)) continue;
    const std::vector<Word> list_e = bonded_records(ConstAtomView(A, ep));
    std::vector<Word> near = list_e;  // neighbours and neighbours of neighbours of E
    for (Word x : list_e) {
      if (x > rs.atom_last) continue;
      for (Word y : bonded_records(ConstAtomView(A, x))) near.push_back(y);
    }
    for (Word x : list_e) {
      if (x > rs.atom_last || !has_bond_list(A, x)) continue;
      for (Word y : bonded_records(ConstAtomView(A, x))) {
        if (y > rs.atom_last || y == ep || !has_bond_list(A, y)) continue;
        for (Word z : bonded_records(ConstAtomView(A, y))) {
          if (z > rs.atom_last || z == ep) continue;
          const float z_equivalent = AtomView(A, z).word(kAtomNcsyEquivalent);
          if (z_equivalent == 0.0f || contains(near, z)) continue;
          work.add(sd, {static_cast<float>(ep) + kGeneratedAtom, static_cast<float>(z) + kGeneratedAtom},
                   {static_cast<float>(d) + kGeneratedAtom, z_equivalent});
        }
      }
    }
  }
  switch_phase(TimePhase::kElectronDensity);
}

// Orders both distances of every record and drops the records that restrain nothing; the last
// record fills the place of a dropped one and the place is examined again.
void drop_empty_work_records(std::vector<WorkRecord>& work) {
  for (WorkRecord& r : work) {
    r.first = ordered(r.first);
    r.second = ordered(r.second);
  }
  for (std::size_t k = 0; k < work.size();) {
    const WorkRecord& r = work[k];
    if (same_atom(r.first.a, r.first.b) || same_atom(r.second.a, r.second.b) || same_distance(r.first, r.second)) {
      work[k] = work.back();
      work.pop_back();
    } else {
      ++k;
    }
  }
}

std::string label(WorkArray& A, float atom_word) { return atom_label(pointer_of(atom_word), A); }

// A warning when the two distances join atoms of different scattering types, unless one
// lies inside a residue and the other outside. [KMSAMCK]
void warn_mixed_type_distances(const Distance& d1, const Distance& d2, WorkArray& A) {
  const float atoms[4] = {d1.a, d1.b, d2.a, d2.b};
  int outside = 0;
  std::int64_t type[4];
  for (int k = 0; k < 4; ++k) {
    const Word q = pointer_of(atoms[k]);
    std::string residue =
        q > run_state.atom_last ? std::string() : trimmed_reference(ConstAtomView(A, q).resi_number_ref());
    if (residue.empty() || residue == "0") ++outside;
    type[k] = nint(std::fabs(ConstAtomView(A, source_atom_record(A, q, run_state)).sfac_word()));
  }
  if (outside != 0 && outside != 4) return;
  if (type[0] == type[2] && type[1] == type[3]) return;
  if (type[0] == type[3] && type[1] == type[2]) return;
  std::string line;
  for (float w : atoms) line.append(" ").append(label(A, w));
  units().write(kUnitConsole, kSfacMismatch, line);
  units().write(kUnitLst, kSfacMismatch, line);
}

bool class_has_distance(const std::vector<Distance>& entry, const Distance& d) {
  return std::any_of(entry.begin(), entry.end(), [&d](const Distance& e) { return same_distance(e, d); });
}

void write_equal_distance_entry(ColumnArray& B, Word b_length, float sigma, const std::vector<Distance>& entry) {
  RunState& rs = run_state;
  const Word length = kEqualPairs - 1 + 2 * static_cast<Word>(entry.size());
  if (rs.instr_list_top + length - 1 + kBMargin > b_length) fatal_error(kMsgArrayBTooSmall);
  EntryView out(B, rs.instr_list_top);
  out.word(kEntryCode) = restraint_type_word(kw::kSame);
  out.word(kEntryLength) = encode_int(length);
  out.word(kEqualSigma) = sigma;
  Word w = kEqualPairs;
  for (const Distance& d : entry) {
    out.word(w++) = d.a;
    out.word(w++) = d.b;
  }
  rs.instr_list_top += length;
  B.real(rs.instr_list_top) = 0.0f;
}

// Joins the work records into classes of equal distances, smallest sigma first; each class holds
// every distance linked to its first two through a chain of records of the same sigma.
void write_equal_distance_classes(std::vector<WorkRecord>& work, RestraintSetup& s) {
  while (!work.empty()) {
    float m = work.front().sigma;
    for (const WorkRecord& r : work) m = std::min(m, r.sigma);
    // The smallest sigma always belongs to its group: from |m| = 32 on, m + 1e-6 rounds to m in
    // single precision, and a group without it would leave the work list as it was for ever.
    const auto in_group = [m](const WorkRecord& r) { return r.sigma <= m || r.sigma < m + kSigmaGroupTolerance; };
    // Gather the group at the front: a record of larger sigma changes place with the last group
    // record further back.
    std::size_t i = 0, last = work.size();
    while (i < last) {
      if (in_group(work[i])) {
        ++i;
        continue;
      }
      while (last > i + 1 && !in_group(work[last - 1])) --last;
      if (last <= i + 1) break;
      std::swap(work[i], work[last - 1]);
      --last;
      ++i;
    }
    const std::size_t group_end = i;

    std::size_t front = 0;
    while (front < group_end) {
      const WorkRecord lead = work[front++];
      std::vector<Distance> entry = {lead.first, lead.second};
      warn_mixed_type_distances(lead.first, lead.second, s.A);
      for (bool appended = true; appended;) {
        appended = false;
        for (std::size_t k = front; k < group_end; ++k) {
          const WorkRecord r = work[k];
          const bool has_first = class_has_distance(entry, r.first);
          const bool has_second = class_has_distance(entry, r.second);
          if (!has_first && !has_second) continue;
          if (has_first != has_second) {
            const Distance& other = has_first ? r.second : r.first;
            entry.push_back(other);
            warn_mixed_type_distances(entry.front(), other, s.A);
            appended = true;
          }
          work[k] = work[front++];
        }
      }
      write_equal_distance_entry(s.B, s.b_length, lead.sigma, entry);
    }
    work.erase(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(group_end));
  }
}

// Pass for code 43: similar Uiso for each isotropic NCSY atom and its isotropic equivalent.
void write_ncsy_uiso_records(RestraintSetup& s, EntryView& e) {
  const RunState& rs = run_state;
  const float su = e.word(kNcsySigmaU);
  if (su < kNcsyUisoMinimum) return;
  const int offset = static_cast<int>(nint(e.word(kNcsyOffset)));
  // Isotropic: type word positive and no ANIS pending (AFIX word positive).
  const auto isotropic = [&s](Word q) {
    const ConstAtomView atom(s.A, q);
    return atom.sfac_word() > 0.0f && atom.afix_word() > 0.0f;
  };
  for (Word k = kNcsyAtoms; k <= e.length(); ++k) {
    const Word ep = pointer_of(e.word(k));
    if (ep <= 0 || ep > rs.atom_last || !isotropic(ep)) continue;
    const Word d = ncsy_equivalent(s.A, ep, offset);
    if (d == 0 || !isotropic(d)) continue;
    const float body[] = {su, static_cast<float>(ep), static_cast<float>(d)};
    s.writer.append(restraint_type_word(kw::kSimu), encode_int(kPairRecordWords), body);
  }
}

void list_equal_distance_record(RestraintSetup& s, EntryView& e) {
  ItemLine line(s.listing, kEqualDistanceHeading, format_line("(F8.4)", e.word(kEqualSigma)), kItemsFrom,
                kItemLimit);
  for (Word k = kEqualPairs; k + 1 <= e.length(); k += 2) {
    line.add("   " + label(s.A, e.word(k)) + " - " + label(s.A, e.word(k + 1)));
  }
  line.finish();
}

}  // namespace

void derive_equal_distance_entries(RestraintSetup& s) {
  RunState& rs = run_state;
  WorkList work(s.b_length);
  const Word top = rs.instr_list_top;
  for (Word p = rs.instr_list_end; p < top;) {
    EntryView e(s.B, p);
    const Word length = e.length();
    if (length <= 0) break;
    p += length;
    switch (e.code()) {
      case kw::kSadi:
        add_sadi_work_records(e, work);
        break;
      case kw::kSame:
        e.word(kEntryCode) = 0.0f;
        add_same_work_records(s.A, e, work);
        break;
      case kw::kNcsy:
        add_ncsy_work_records(s.A, e, work);
        break;
      default:
        break;
    }
  }
  drop_empty_work_records(work.records);
  write_equal_distance_classes(work.records, s);
}

void handle_similarity_entry(RestraintSetup& s, int code, EntryView& entry) {
  if (code == kw::kNcsy) {
    write_ncsy_uiso_records(s, entry);
    return;
  }
  // Code 51: the equal-distance classes, already in record form.
  s.writer.copy_entry(restraint_type_word(kw::kSame), entry);
  if (s.listing.listed(kw::kSame)) list_equal_distance_record(s, entry);
}

}  // namespace kramol
