// Special-position constraints: the site symmetry of each atom from the operations that map it
// onto itself, turned into fixed and linked coordinates, zero and linked Uij and the occupancy
// 1/multiplicity, written as constraint codes and listed.
#include "constraints/special_positions.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/afix_codes.hpp"
#include "constraints/riding_geometry.hpp"
#include "constraints/special_position_codes.hpp"
#include "constraints/xh_distances.hpp"
#include "core/atom_labels.hpp"
#include "core/free_variables.hpp"
#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

namespace {

constexpr float kMinSpecDistance = 1.0e-6f;
constexpr double kCoordinateCoefficientMin = 0.1;  // smaller coefficients of a site equation count as 0
constexpr double kSlopeDifferenceMin = 0.1;        // two relations with closer slopes are the same line
constexpr double kUijCoefficientMin = 0.01;
constexpr float kFreeCodeMax = 4.999f;             // |code| up to this: a freely refined parameter
constexpr float kFreeVariableCodeMax = 14.999f;    // above: tied to a free variable m >= 2
constexpr float kDefaultSofCode = 11.0f;
constexpr float kDefaultSofTolerance = 1.0e-4f;
constexpr int kTermsPerLine = 5;
constexpr int kMaxEliminationRounds = 64;           // each round removes a free component; 6 suffice

constexpr std::string_view kHeading = "(/' Special position constraints for ',A)";
constexpr std::string_view kFixedTerm = "(A1,A2,F8.4,14X)";
constexpr std::string_view kYLinkTerm = "(A3,F5.1,A5,A1,F7.4,4X)";
constexpr std::string_view kZLinkTerm = "(A3,F5.1,A3,3A1,F7.4,4X)";
constexpr std::string_view kZeroUTerm = "(A1,I2,A4,18X)";
constexpr std::string_view kLinkedUTerm = "(A1,I2,A2,F4.1,A4,I2,10X)";
constexpr std::string_view kSofTerm = "(A5,F8.5,12X)";
constexpr std::string_view kRetainedLine = "(' Input constraints retained (at least in part) for ',4A)";

// Component numbers of U11, U22, U33, U23, U13, U12 and the rows (p, q) of R they combine.
constexpr std::array<int, 6> kUNumber = {11, 22, 33, 23, 13, 12};
constexpr std::array<int, 6> kURowP = {0, 1, 2, 2, 2, 1};
constexpr std::array<int, 6> kURowQ = {0, 1, 2, 1, 0, 0};

bool is_set(float slot) { return slot <= kSiteSlotSetLimit; }

// One equation a x + b y + c z = r of the coordinates.
void add_coordinate_equation(SiteSymmetry& s, const std::array<double, 3>& row, double r) {
  std::array<bool, 3> nonzero{};
  int count = 0;
  for (int j = 0; j < 3; ++j) {
    nonzero[j] = std::fabs(row[j]) >= kCoordinateCoefficientMin;
    count += nonzero[j] ? 1 : 0;
  }
  if (count == 1) {
    for (int j = 0; j < 3; ++j) {
      if (nonzero[j]) s.fixed[j] = static_cast<float>(r / row[j] + 0.0);  // + 0.0 turns -0 into 0
    }
    return;
  }
  if (count != 2) return;
  // Relation `slot` (0 y(x), 1 z(x), 2 z(y)): dependent = slope x independent + constant.
  int slot = 0, independent = 0, dependent = 1;
  if (!nonzero[2]) {
    slot = 0, independent = 0, dependent = 1;
  } else if (!nonzero[1]) {
    slot = 1, independent = 0, dependent = 2;
  } else {
    slot = 2, independent = 1, dependent = 2;
  }
  const double slope = -row[independent] / row[dependent];
  const double constant = r / row[dependent];
  // The first relation met for a slot is stored as it is.
  if (!is_set(s.slope[slot])) {
    s.slope[slot] = static_cast<float>(slope);
    s.constant[slot] = static_cast<float>(constant);
    return;
  }
  const double stored_slope = s.slope[slot];
  // Only the slopes are compared, so a second relation with a close slope but another constant is
  // dropped.
  if (std::fabs(stored_slope - slope) < kSlopeDifferenceMin) return;
  // Two different lines through the site: their intersection fixes both coordinates.
  if (!is_set(s.fixed[independent])) {
    s.fixed[independent] = static_cast<float>((constant - s.constant[slot]) / (stored_slope - slope));
  }
  if (!is_set(s.fixed[dependent])) {
    s.fixed[dependent] = static_cast<float>(slope * s.fixed[independent] + constant);
  }
}

using UEquations = std::array<std::array<double, 6>, 6>;

// Points every component that refers to a dependent one at that one's target.
void shorten_chains(SiteSymmetry& s) {
  for (int i = 5; i >= 0; --i) {
    if (s.u_target[i] == i) continue;
    for (int j = i + 1; j < 6; ++j) {
      if (s.u_target[j] != i) continue;
      s.u_target[j] = s.u_target[i];
      s.u_factor[j] = s.u_target[i] < 0 ? 1.0f : s.u_factor[i] * s.u_factor[j];
    }
  }
}

// Substitutes the current mapping into every equation: a dependent column's coefficient moves to
// its target, scaled by its factor, and a zeroed column is dropped. It runs right after
// shorten_chains, so every target it adds to is free.
void eliminate_dependent(const SiteSymmetry& s, UEquations& e) {
  for (auto& row : e) {
    for (int c = 0; c < 6; ++c) {
      if (s.u_target[c] == c || std::fabs(row[c]) < kUijCoefficientMin) continue;
      if (s.u_target[c] >= 0) row[s.u_target[c]] += row[c] * s.u_factor[c];
      row[c] = 0.0;
    }
  }
}

// The relations U' = R U R^T = U of one operation, merged into the atom's component mapping.
void add_displacement_equations(SiteSymmetry& s, const ConstSymopView& op) {
  // Row i is (R U R^T)_pq - U_pq over the six independent components, with symmetric off-diagonal
  // products summed. For the fourfold (x, y, z) -> (-y, x, z), the U22 row is U11 - U22, which
  // links U22 to U11 with factor 1.
  UEquations e{};
  for (int i = 0; i < 6; ++i) {
    const int p = kURowP[i] + 1, q = kURowQ[i] + 1;
    auto r = [&](int row, int col) { return static_cast<double>(op.rotation(row, col)); };
    e[i][0] = r(p, 1) * r(q, 1);
    e[i][1] = r(p, 2) * r(q, 2);
    e[i][2] = r(p, 3) * r(q, 3);
    e[i][3] = r(p, 2) * r(q, 3) + r(p, 3) * r(q, 2);
    e[i][4] = r(p, 1) * r(q, 3) + r(p, 3) * r(q, 1);
    e[i][5] = r(p, 1) * r(q, 2) + r(p, 2) * r(q, 1);
    e[i][i] -= 1.0;
  }
  // Each round applies only the first equation left with one term (that component is zero) or two
  // (the later one is -a/b times the earlier), then substitutes again. The search stops when no
  // such equation remains; equations with three or more terms are left unused.
  for (int round = 0; round < kMaxEliminationRounds; ++round) {
    shorten_chains(s);
    eliminate_dependent(s, e);
    bool changed = false;
    for (const auto& row : e) {
      std::vector<int> terms;
      for (int c = 0; c < 6; ++c) {
        if (std::fabs(row[c]) >= kUijCoefficientMin) terms.push_back(c);
      }
      if (terms.size() == 1) {
        s.u_target[terms[0]] = -1;
        s.u_factor[terms[0]] = 1.0f;
      } else if (terms.size() == 2) {
        s.u_target[terms[1]] = terms[0];
        s.u_factor[terms[1]] = static_cast<float>(-row[terms[0]] / row[terms[1]]);
      } else {
        continue;
      }
      changed = true;
      break;
    }
    if (!changed) return;
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The listing terms, five to a line.
void list_terms(const std::vector<std::string>& terms) {
  std::string line;
  int on_line = 0;
  for (const auto& term : terms) {
    if (on_line == kTermsPerLine) {
      units().write(run_state.unit_lst, "(1X,A)", line);
      line.clear();
      on_line = 0;
    }
    line += trimmed(term) + "   ";
    ++on_line;
  }
  if (on_line > 0) units().write(run_state.unit_lst, "(1X,A)", line);
}

// A linked code builds on its reference parameter, so the run ends when that parameter's code
// magnitude exceeds kFreeVariableCodeMax.
void check_no_clash(float reference_code) {
  if (std::fabs(reference_code) > kFreeVariableCodeMax) fatal_error(kMsgLocalConstraintsClash);
}

// Occupancy f (code 10 + f) for the atom; the riding atoms right after it follow.
void set_site_occupancy(AtomView atom, float f) {
  WorkArray& A = atom.array();
  atom.sof() = f;
  atom.code(kSofSlot) = kDefaultSofCode - 1.0f + f;
  const auto followers = atoms_after(atom);
  if (followers.empty()) return;
  const int m = afix_m(followers[1].afix_word());
  // Riders are left alone when the AFIX m is 0, not a riding code, or 16.
  if (m == 0 || !is_riding_afix_m(m) || m == 16) return;
  // A disordered methyl (m 12) has six half hydrogens.
  const float share = m == 12 ? 0.5f * f : f;
  const float fv1 = A.real(free_variable_word(1, run_state));
  for (AtomView rider : followers) {
    // Only the unbroken run of followers with the same m gets the share; each sof is then decoded
    // from its new code with free variable 1.
    if (afix_m(rider.afix_word()) != m) break;
    rider.code(kSofSlot) = kDefaultSofCode - 1.0f + share;
    rider.sof() = decode_free_variable_code(rider.code(kSofSlot), fv1);
  }
}

}  // namespace

bool analyses_special_position(ConstAtomView atom) {
  const int m = afix_m(atom.afix_word());
  if (m != 0 && is_riding_afix_m(m)) return false;
  if (atom.word(kAtomSpecDistance) < kMinSpecDistance) return false;
  return atom.part() >= 0;
}

SiteSymmetry find_site_symmetry(ConstAtomView atom, bool with_displacements) {
  SiteSymmetry s;
  // Every slot starts out unset and every displacement component starts out free, mapped to itself
  // with factor 1.
  for (int i = 0; i < 3; ++i) s.fixed[i] = s.slope[i] = s.constant[i] = kSiteSlotUnset;
  for (int i = 0; i < 6; ++i) {
    s.u_target[i] = i;
    s.u_factor[i] = 1.0f;
  }
  const WorkArray& A = atom.array();
  const std::array<double, 3> x = {atom.x(), atom.y(), atom.z()};
  const float tolerance = atom.word(kAtomSpecDistance);
  const float tolerance_sq = tolerance * tolerance;
  const Word first_latt = first_lattice_entry(run_state);
  // Each symmetry operation is combined with each lattice entry, whose sign applies the inversion,
  // and the image is tested against the site.
  for (ConstSymopView op : symop_records(A, run_state)) {
    for (LattView latt : lattice_entries(A, run_state)) {
      if (op.base() == kFirstSymop && latt.base() == first_latt) continue;  // the identity itself
      const double sign = latt.sign();
      std::array<double, 3> offset{}, delta{};
      for (int k = 0; k < 3; ++k) {
        double image = 0.0;
        for (int j = 0; j < 3; ++j) image += op.rotation(k + 1, j + 1) * x[j];
        // sigma t + L + 99.5: the stored lattice word carries the 99.5.
        offset[k] = sign * op.translation(k + 1) + latt.stored(k + 1);
        // The 99.5 puts a coincident image at a fraction of 0.5: a whole-cell difference gives
        // 100.5, fraction 0.5 and delta 0. Any other image reduces into [-0.5, 0.5).
        const double sum = sign * image + offset[k] - x[k];
        delta[k] = (sum - std::trunc(sum)) - 0.5;
      }
      const float d2 = metric_distance_sq(A, static_cast<float>(delta[0]), static_cast<float>(delta[1]),
                                          static_cast<float>(delta[2]));
      if (d2 > tolerance_sq) continue;
      // Counts the coincident operations on top of the identity's starting 1.
      s.multiplicity += 1.0f;
      for (int k = 0; k < 3; ++k) {
        std::array<double, 3> row{};
        double lhs = offset[k];
        for (int j = 0; j < 3; ++j) {
          row[j] = sign * op.rotation(k + 1, j + 1) - (j == k ? 1.0 : 0.0);
          lhs += row[j] * x[j];
        }
        // The integer part taken from the actual coordinates picks the whole-cell translation.
        // Example: a mirror z -> -z with z = 0.02 gives row (0, 0, -2), lhs 99.46 and r = 0, so z
        // is fixed at 0.
        const double r = std::trunc(lhs) + 0.5 - offset[k];
        add_coordinate_equation(s, row, r);
      }
      // Only the rotation enters the Uij relations; the sign and translations leave R U R^T
      // unchanged.
      if (with_displacements) add_displacement_equations(s, op);
    }
  }
  return s;
}

void constrain_special_position(AtomView atom, const InputConstraintFlags& flags) {
  WorkArray& A = atom.array();
  const ConstAtomView read_only(A, atom.base());
  if (!analyses_special_position(read_only)) return;
  const bool with_u = atom.anisotropic() || atom.afix_word() <= 0.0f;
  SiteSymmetry s = find_site_symmetry(read_only, with_u);
  // A multiplicity of 1 means only the identity fixes the site, so nothing is listed or written.
  if (s.multiplicity < 1.5f) return;
  const int lst = run_state.unit_lst;
  units().write(lst, kHeading, atom_label(atom.base(), A));

  // Relations between relations.
  float* fixed = s.fixed;
  // Combines y = s0 x + c0 with z = s2 y + c2 into z = s2 s0 x + (s2 c0 + c2).
  if (!is_set(s.slope[1]) && is_set(s.slope[0]) && is_set(s.slope[2])) {
    s.slope[1] = s.slope[0] * s.slope[2];
    s.constant[1] = s.constant[0] * s.slope[2] + s.constant[2];
  }
  // Fixed values are carried through the known relations to the coordinates that are not yet
  // fixed.
  if (is_set(fixed[1]) && is_set(s.slope[2]) && !is_set(fixed[2])) fixed[2] = s.slope[2] * fixed[1] + s.constant[2];
  if (is_set(fixed[0])) {
    if (is_set(s.slope[1]) && !is_set(fixed[2])) fixed[2] = s.slope[1] * fixed[0] + s.constant[1];
    if (is_set(s.slope[0]) && !is_set(fixed[1])) fixed[1] = s.slope[0] * fixed[0] + s.constant[0];
  }

  std::vector<std::string> terms;
  static constexpr const char* kLetters[3] = {"x", "y", "z"};
  for (int k = 0; k < 3; ++k) {
    if (!is_set(fixed[k])) continue;
    terms.push_back(format_line(kFixedTerm, kLetters[k], " =", fixed[k]));
    // Only freely refined codes are replaced; fixed or free-variable input codes keep their value.
    if (std::fabs(atom.code(k + 1)) <= kFreeCodeMax) atom.code(k + 1) = encode_fixed_coordinate(fixed[k]);
  }
  auto sign_char = [](float c) { return c >= 0.0f ? "+" : "-"; };
  if (is_set(s.slope[0]) && !is_set(fixed[1])) {
    terms.push_back(format_line(kYLinkTerm, "y =", s.slope[0], " * x ", sign_char(s.constant[0]),
                                 std::fabs(s.constant[0])));
    // The clash test is needed only when the slope gives x a real weight.
    if (std::fabs(s.slope[0]) >= kCoordinateCoefficientMin) check_no_clash(atom.code(1));
    if (std::fabs(atom.code(2)) <= kFreeCodeMax) atom.code(2) = encode_linked_coordinate(s.slope[0], 0, s.constant[0]);
  }
  if (!is_set(fixed[2]) && (is_set(s.slope[1]) || is_set(s.slope[2]))) {
    // The z(x) relation is preferred over z(y).
    const int slot = is_set(s.slope[1]) ? 1 : 2;
    const int reference = slot == 1 ? 0 : 1;
    terms.push_back(format_line(kZLinkTerm, "z =", s.slope[slot], " * ", kLetters[reference], " ",
                                 sign_char(s.constant[slot]), std::fabs(s.constant[slot])));
    if (std::fabs(s.slope[slot]) >= kCoordinateCoefficientMin) check_no_clash(atom.code(reference + 1));
    if (std::fabs(atom.code(3)) <= kFreeCodeMax) {
      atom.code(3) = encode_linked_coordinate(s.slope[slot], reference, s.constant[slot]);
    }
  }
  for (int i = 0; i < 6; ++i) {
    const int target = s.u_target[i];
    if (target == i) continue;
    const int slot = kFirstUijSlot + i;
    if (target < 0) {
      terms.push_back(format_line(kZeroUTerm, "U", kUNumber[i], " = 0"));
      // A zero Uij code is written unless the input tied some displacement code, whatever this
      // component's own code is.
      if (!flags.displacements) atom.code(slot) = kZeroUijCode;
      continue;
    }
    terms.push_back(format_line(kLinkedUTerm, "U", kUNumber[i], " =", s.u_factor[i], " * U", kUNumber[target]));
    check_no_clash(atom.code(kFirstUijSlot + target));
    if (std::fabs(atom.code(slot)) <= kFreeCodeMax) {
      atom.code(slot) = encode_linked_uij(s.u_factor[i], kFirstUijSlot + target);
    }
  }
  // Example: four coincident operations give sof = 0.25.
  const float f = 1.0f / s.multiplicity;
  terms.push_back(format_line(kSofTerm, "sof =", f));
  list_terms(terms);

  bool sof_kept = true;
  // The occupancy is set only while the sof code still holds the default 11 and no free variable
  // is used for it; otherwise the sof counts as retained.
  if (std::fabs(atom.code(kSofSlot) - kDefaultSofCode) < kDefaultSofTolerance && !flags.occupancy) {
    set_site_occupancy(atom, f);
    sof_kept = false;
  }
  std::vector<std::string> items;
  if (flags.coordinates) items.emplace_back(" xyz");
  if (sof_kept) items.emplace_back(" sof");
  if (flags.displacements) items.emplace_back(" Uij");
  if (items.empty()) return;
  // Example: xyz, sof and Uij become " xyz", " sof", " and", " Uij"; shorter lists are padded with
  // blanks to the four strings the format takes.
  if (items.size() >= 2) items.insert(items.end() - 1, " and");
  while (items.size() < 4) items.emplace_back("");
  units().write(lst, kRetainedLine, items[0], items[1], items[2], items[3]);
}

}  // namespace kramol
