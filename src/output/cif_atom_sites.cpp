// CIF atom-site loops: one row per atom with coordinates and U(eq) or U(iso) with their s.u.s, the
// chemical occupancy and site-symmetry order, the refinement flags that the constraints and
// restraints imply, the disorder assembly and group; then the anisotropic displacement loop.
#include "output/cif_atom_sites.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "connectivity/symmetry_equivalents.hpp"
#include "core/free_variables.hpp"
#include "core/afix_codes.hpp"
#include "core/atom_labels.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "output/cif_syntax.hpp"
#include "output/cif_values.hpp"
#include "output/cif_writer.hpp"
#include "core/layout/restraint_records.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

constexpr float kOccupancyOne = 0.001f;   // an occupancy this close to 1 is written as 1
constexpr float kNoSu = 1.0e-6f;
constexpr float kFixedCode = 5.0f;        // a code above this in magnitude is fixed or constrained
constexpr float kUnitOccupancyCode = 11.0f;
constexpr float kUnitOccupancyTolerance = 0.0001f;
constexpr float kRidingUisoLow = -0.5f;   // Uiso codes below this ride on the pivot's Ueq
constexpr float kSpecialPosition = 1.5f;  // multipliers from 2 up: the atom lies on a special position
constexpr int kLetters = 26;

// Restraint families that flag atoms: distances (DFIX, DANG; SADI, SAME) mark positions,
// DELU, SIMU, ISOR (codes 58 to 62) displacement parameters; RIGU (67) does not count.
constexpr int kDistanceRestraintCode = 50;
constexpr int kEqualDistanceRestraintCode = 51;
constexpr int kFirstDisplacementRestraintCode = 58;
constexpr int kLastDisplacementRestraintCode = 62;
constexpr Word kDisplacementRestraintAtoms = 4;

struct RestrainedAtoms {
  std::unordered_set<Word> positions;
  std::unordered_set<Word> displacements;
};

RestrainedAtoms restrained_atoms(WorkArray& A) {
  RestrainedAtoms r;
  if (run_state.restr_base <= 0) return r;
  for (RestraintRecordView record : restraint_records(A, run_state)) {
    const int code = record.code();
    Word from = 0;
    std::unordered_set<Word>* set = nullptr;
    if (code == kDistanceRestraintCode) {
      from = kDistancePairs;
      set = &r.positions;
    } else if (code == kEqualDistanceRestraintCode) {
      from = kEqualPairs;
      set = &r.positions;
    } else if (code >= kFirstDisplacementRestraintCode && code <= kLastDisplacementRestraintCode) {
      from = kDisplacementRestraintAtoms;
      set = &r.displacements;
    }
    if (set == nullptr) continue;
    for (Word k = from; k <= record.length(); ++k) set->insert(record.atom(k));
  }
  return r;
}

// The neighbours of an atom of the asymmetric unit (symmetry copies left out).
std::vector<Word> bonded_atoms(const WorkArray& A, Word q) {
  std::vector<Word> list;
  const Word start = trunc_toward_zero(ConstAtomView(A, q).word(kAtomConnListWord));
  if (start <= 0) return list;
  for (Word k = start + 1; k <= A.length(); ++k) {
    const float v = A.real(k);
    const Word p = trunc_toward_zero(std::fabs(v));
    if (p <= run_state.atom_last) list.push_back(p);
    if (v < 0.0f) break;
  }
  return list;
}

// One more field of a loop row, after one blank.
void add_field(std::string& line, std::string_view text) {
  line += ' ';
  line += text;
}

// AFIX m of atoms placed geometrically (the "calc" flag).
bool placed_geometrically(std::int64_t m) { return (m >= 1 && m <= 4) || m == 8 || m == 9 || (m >= 12 && m <= 16); }

std::string type_symbol(const WorkArray& A, const ConstAtomView& atom) {
  const std::string label = reference_text(ConstSfacView(A, atom.sfac_record()).label_ref());
  std::string symbol;
  for (std::size_t i = 0; i < 4 && i < label.size(); ++i) {
    const char ch = i == 1 ? static_cast<char>(std::tolower(static_cast<unsigned char>(label[i]))) : label[i];
    if (ch != ' ') symbol += ch;
  }
  return symbol;
}

// The s.u. block of an atom, or none after L.S. 0 (no least-squares pass assigned the blocks).
class SuBlock {
 public:
  SuBlock(const WorkArray& A, const ConstAtomView& atom) : A_(A) {
    if (std::fabs(A.real(kLsCycles)) >= 0.5f) base_ = decode_int(atom.word(kAtomSuBlock));
  }
  // Coordinate i = 1..3; U j = 1..6 (U11, or Uiso, first).
  float coordinate(int i) const { return at(kSuCoordinates + i - 1); }
  float occupancy() const { return at(kSuSof); }
  float u(int j) const { return at(kSuU + j - 1); }
  float ueq() const { return at(kSuAnisoUeq); }

 private:
  // Word k of the block; 0 without a block or beyond the end of A.
  float at(Word k) const {
    const Word w = record_word_number(base_, k);
    return base_ >= 1 && w <= A_.length() ? A_.real(w) : 0.0f;
  }

  const WorkArray& A_;
  Word base_ = 0;
};

// Decimals of an occupancy: as many as its value needs (up to four), two with an s.u. when whole.
int occupancy_code(float occupancy, float su) {
  const std::int64_t q = nint(std::fabs(occupancy) * 10000.0f);
  if (q % 10 != 0) return -4;
  if (q % 100 != 0) return -3;
  if (q % 1000 != 0) return -2;
  if (q % 10000 != 0) return -1;
  return su > kNoSu ? -2 : 0;
}

}  // namespace

int site_symmetry_order(const WorkArray& A, const AuxRecord& aux, Word atom) {
  const ConstAtomView a(A, atom);
  const float tolerance = aux(kSpecTolSq);
  int order = 0;
  for (const LattView lattice : lattice_entries(A, run_state)) {
    const float sign = lattice.sign();
    for (const ConstSymopView op : symop_records(A, run_state)) {
      std::array<float, 3> d{};
      for (int i = 1; i <= 3; ++i) {
        float image = op.translation(i);
        for (int j = 1; j <= 3; ++j) image += op.rotation(i, j) * a.coordinate(j);
        float diff = sign * image + lattice.translation(i) - a.coordinate(i);
        diff -= std::floor(diff + 0.5f);  // nearest image, in [-0.5, 0.5)
        d[static_cast<std::size_t>(i - 1)] = diff;
      }
      // An exact image counts even with SPEC 0, so that no atom has order 0.
      const float d2 = metric_distance_sq(A, d[0], d[1], d[2]);
      if (d2 < tolerance || d2 <= 0.0f) ++order;
    }
  }
  return order;
}

std::vector<int> find_disorder_assemblies(const WorkArray& A) {
  const auto atoms = atom_records(A, run_state);
  const Word count = atoms.size();
  const Word first = first_atom_record(run_state);
  auto index = [&](Word p) { return static_cast<std::size_t>((p - first) / kAtomWords); };
  auto is_atom = [&](Word p) { return p >= first && p <= run_state.atom_last && (p - first) % kAtomWords == 0; };
  // id: 0 none; an atom pointer (the representative of the group so far); -j for assembly j.
  std::vector<Word> id(static_cast<std::size_t>(count), 0);
  auto id_of = [&](Word p) -> Word& { return id[index(p)]; };
  auto free_variable = [](const ConstAtomView& a) { return free_variable_tie(a.code(4)); };
  auto link_of = [&](Word p) {
    const Word l = atom_link(A, p).atom;
    return is_atom(l) ? l : Word{0};
  };

  // 1-3: every PART atom seeds its own group; riding atoms take their pivot's; all atoms whose
  // occupancies use one free variable join the first of them.
  std::unordered_map<std::int64_t, Word> first_of_variable;
  for (const ConstAtomView a : atoms) {
    const Word q = a.base();
    if (a.part() == 0) continue;
    const std::int64_t fv = free_variable(a);
    if (fv >= 2) {
      auto [it, inserted] = first_of_variable.try_emplace(fv, q);
      if (!inserted) it->second = std::min(it->second, q);
    }
    id_of(q) = q;
    const Word l = link_of(q);
    if (l != 0 && id_of(l) != 0) id_of(q) = id_of(l);
  }
  for (const ConstAtomView a : atoms) {
    const std::int64_t fv = free_variable(a);
    if (a.part() != 0 && fv >= 2) id_of(a.base()) = first_of_variable.at(fv);
  }

  // 4: an ordered atom bonded to a group passes it on to the atoms riding on it and to its partly
  // occupied neighbours.
  for (const ConstAtomView a : atoms) {
    const Word q = a.base();
    if (id_of(q) != 0) continue;
    const std::vector<Word> neighbours = bonded_atoms(A, q);
    Word s = 0;
    for (Word u : neighbours)
      if (is_atom(u) && id_of(u) > 0 && (s == 0 || id_of(u) < s)) s = id_of(u);
    if (s == 0) continue;
    auto join = [&](Word v) { id_of(v) = id_of(v) == 0 ? s : std::min(id_of(v), s); };
    for (Word v = q + kAtomWords; v <= run_state.atom_last; v += kAtomWords)
      if (link_of(v) == q) join(v);
    for (Word u : neighbours)
      if (is_atom(u) && std::fabs(ConstAtomView(A, u).sof() - 1.0f) >= kOccupancyOne) join(u);
  }

  // 5: groups joined by bonds become one, until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    for (const ConstAtomView a : atoms) {
      const Word q = a.base();
      const Word x = id_of(q);
      if (x == 0) continue;
      Word m = x;
      for (Word u : bonded_atoms(A, q)) {
        if (!is_atom(u)) continue;
        for (Word v = id_of(u); v > 0;) {
          m = std::min(m, v);
          const Word next = id_of(v);
          if (!(next < v)) break;
          v = next;
        }
      }
      if (m != x) {
        id_of(q) = m;
        changed = true;
      }
    }
  }

  // 6-8: riding atoms follow their group's representative; representatives number the assemblies
  // in list order; every member takes its representative's number.
  for (const ConstAtomView a : atoms) {
    const Word q = a.base();
    const Word x = id_of(q);
    if (link_of(q) != 0 && x > 0 && id_of(x) != 0) id_of(q) = std::min(x, id_of(x));
  }
  Word assembly = 0;
  for (const ConstAtomView a : atoms)
    if (id_of(a.base()) == a.base()) id_of(a.base()) = -(++assembly);
  for (const ConstAtomView a : atoms) {
    const Word x = id_of(a.base());
    if (x > 0) id_of(a.base()) = id_of(x);
  }
  std::vector<int> result(static_cast<std::size_t>(count), 0);
  for (std::size_t i = 0; i < id.size(); ++i) result[i] = id[i] < 0 ? static_cast<int>(-id[i]) : 0;
  return result;
}

void write_cif_atom_site_loops(CifWriter& cif, WorkArray& A, const AuxRecord& aux) {
  CifLoop sites(cif,
                {" _atom_site_label", " _atom_site_type_symbol", " _atom_site_fract_x", " _atom_site_fract_y",
                 " _atom_site_fract_z", " _atom_site_U_iso_or_equiv", " _atom_site_adp_type", " _atom_site_occupancy",
                 " _atom_site_site_symmetry_order  ", " _atom_site_calc_flag", " _atom_site_refinement_flags_posn",
                 " _atom_site_refinement_flags_adp", " _atom_site_refinement_flags_occupancy",
                 " _atom_site_disorder_assembly", " _atom_site_disorder_group"},
                CifLoop::WhenEmpty::kUnknownRow);
  const RestrainedAtoms restrained = restrained_atoms(A);
  const std::vector<int> assemblies = find_disorder_assemblies(A);
  bool any_anisotropic = false;
  std::size_t row = 0;
  for (const ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
    const Word q = atom.base();
    const SuBlock su(A, atom);
    const bool anisotropic = atom.anisotropic();
    any_anisotropic = any_anisotropic || anisotropic;
    const std::int64_t m = afix_m(atom.afix_word());
    const std::int64_t n = afix_n(atom.afix_word());
    const int part = atom.part();

    std::string line = cif_text(atom_label(-q, A));
    add_field(line, cif_text(type_symbol(A, atom)));
    for (int i = 1; i <= 3; ++i) append_value_su(line, atom.coordinate(i), su.coordinate(i), -6);
    if (anisotropic) {
      double ueq = 0.0;
      for (int j = 0; j < 6; ++j) ueq += static_cast<double>(atom.u(j + 1)) * A.real(kUeqFactors + j);
      append_value_su(line, static_cast<float>(ueq), su.ueq(), -3);
      add_field(line, "Uani");
    } else {
      append_value_su(line, atom.u(1), su.u(1), -3);
      add_field(line, "Uiso");
    }

    const int order = part < 0 ? 1 : site_symmetry_order(A, aux, q);
    const float multiplier = static_cast<float>(order);
    float occupancy = multiplier * atom.sof();
    if (std::fabs(occupancy - 1.0f) <= kOccupancyOne) occupancy = 1.0f;
    const float occupancy_su = multiplier * su.occupancy();
    append_value_su(line, occupancy, occupancy_su, occupancy_code(occupancy, occupancy_su));
    add_field(line, std::to_string(order));
    add_field(line, placed_geometrically(m) ? "calc" : "d");

    const bool special = multiplier >= kSpecialPosition;
    std::string position_flags;
    if (restrained.positions.count(q)) position_flags += 'D';
    if (n == 5 || n == 6 || n == 9) position_flags += 'G';
    if (n == 3 || n == 4 || n == 7 || n == 8) position_flags += 'R';
    bool coordinate_constrained = false;
    for (int i = 1; i <= 3; ++i) coordinate_constrained = coordinate_constrained || std::fabs(atom.code(i)) > kFixedCode;
    if (special && coordinate_constrained) position_flags += 'S';
    add_field(line, position_flags.empty() ? "." : position_flags);

    std::string displacement_flags;
    bool u_constrained = false;
    for (int j = 1; j <= 6; ++j) u_constrained = u_constrained || std::fabs(atom.code(4 + j)) > kFixedCode;
    if (special && anisotropic && u_constrained) displacement_flags += 'T';
    const float uiso_code = atom.code(5);
    if (restrained.displacements.count(q) || (!anisotropic && (uiso_code > kFixedCode || uiso_code < kRidingUisoLow))) {
      displacement_flags += 'U';
    }
    add_field(line, displacement_flags.empty() ? "." : displacement_flags);

    const float occupancy_code_word = atom.code(4);
    const bool occupancy_constrained = std::fabs(occupancy_code_word) > kFixedCode &&
                                       std::fabs(occupancy_code_word - kUnitOccupancyCode) > kUnitOccupancyTolerance;
    add_field(line, occupancy_constrained ? "P" : ".");
    const int assembly = assemblies[row++];
    add_field(line, assembly > 0 ? std::string(1, static_cast<char>('A' + (assembly - 1) % kLetters)) : ".");
    add_field(line, part != 0 ? std::to_string(part) : ".");
    sites.row(line);
  }
  sites.finish();

  if (any_anisotropic) cif.line(" ");
  CifLoop aniso(cif, {" _atom_site_aniso_label", " _atom_site_aniso_U_11", " _atom_site_aniso_U_22",
                      " _atom_site_aniso_U_33", " _atom_site_aniso_U_23", " _atom_site_aniso_U_13",
                      " _atom_site_aniso_U_12"});
  for (const ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
    if (!atom.anisotropic()) continue;
    const SuBlock su(A, atom);
    std::string line = cif_text(atom_label(-atom.base(), A));
    for (int j = 1; j <= 6; ++j) append_value_su(line, atom.u(j), su.u(j), -3);
    aniso.row(line);
  }
  cif.line(" ");
}

}  // namespace kramol
