// Idealised hydrogen positions (see the header). Geometry is computed in Cartesian A from the
// pivot X: u1, u2, ... are unit vectors towards the neighbours, d the X-H distance.
#include "constraints/hydrogen_placement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/afix_codes.hpp"
#include "constraints/riding_geometry.hpp"
#include "constraints/xh_distances.hpp"
#include "core/atom_labels.hpp"
#include "core/text_utilities.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

namespace {


constexpr double kDegenerateSq = 1e-8;        // squared length below which a direction is undefined
constexpr double kCloseLimit = 0.0001;        // A: a neighbour this close to X is no direction
constexpr double kFartherBy = 0.3;            // A: an extra bond is ignored only when this much longer
constexpr double kSameDirectionDot = 0.999;   // a reference atom in line with X-Y is no reference
constexpr double kTetrahedralAngle = 109.4712;  // degrees, H-X-Y of a tetrahedral group
constexpr double kCf3Angle = 112.5048;          // degrees, F-C-Y of a CF3 group
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kSin60 = 0.8660254;
// AFIX m = 2: the H-X-H half angle q = 1.0376 - 0.0349 |u1 - u2|^2 (radians) widens as the
// Y-X-Y angle closes.
constexpr double kSecondaryAngleBase = 1.0376;
constexpr double kSecondaryAngleSlope = 0.0349;
constexpr float kFluorineDistance = 1.328f;   // A, C-F of a riding CF3 group
constexpr float kDefaultDistanceMax = 0.2f;   // an AFIX distance up to this selects the default
constexpr float kSulfurDistance = 1.2f;       // A, S-H for X-rays
constexpr float kSulfurDistanceNeutron = 1.3f;
constexpr float kPlacedOnceWord = 0.01f;      // AFIX word of an atom placed once and then refined
constexpr float kCoordinatesGiven = 0.0001f;  // |x| + |y| + |z| codes from this: the atom has a position
constexpr float kMoreListsTable = 0.5f;
constexpr float kMoreListsEveryPass = 1.5f;

// Text of the labels after " BONDS TO" in the CONNECTIVITY error.
constexpr std::size_t kBondsToCutAt = 67;
constexpr std::size_t kBondsToMaxEnd = 80;
constexpr std::size_t kConformationColumn = 14;     // the neighbour labels start at character 15
constexpr std::size_t kTableLineFixedColumns = 53;  // the fields before the text of a table line
constexpr std::size_t kConnectivityLabelLength = 14;
constexpr std::size_t kUnsuitableLabelLength = 15;

Vec3 unit_of(const NeighbourEntry& e) { return {e.u[0], e.u[1], e.u[2]}; }

// Largest move (A) that leaves a riding group as it is: a few units of the sixth decimal of the
// written fractional coordinates along the longest cell edge.
constexpr double kIdealToleranceFactor = 5.0e-6;
float ideal_tolerance(const WorkArray& A) {
  const ConstCellWords cell(A);
  const float edge = std::max({cell.edge(0), cell.edge(1), cell.edge(2)});
  return static_cast<float>(kIdealToleranceFactor * edge);
}

bool is_pivot_m(int m) { return m == 0 || m == 5 || m == 6 || m == 10 || m == 11 || m >= 17; }

// Entry (1-based) of the X-H distance table kXhDistanceTable for m, on a nitrogen pivot or not.
int xh_table_index(int m, bool nitrogen) {
  if (nitrogen) {
    switch (m) {
      case 2: case 3: case 12: case 13: return 6;
      case 4: return 5;
      case 9: return 10;
      default: break;
    }
  }
  switch (m) {
    case 12: case 13: return 3;
    case 14: return 8;
    case 15: return 7;
    case 16: return 4;
    default: return m;
  }
}

// Entry for the record p seen from X; false when p coincides with X.
bool make_entry(const WorkArray& A, Word x, Word p, NeighbourEntry& e) {
  const Vec3 v = to_cartesian(A, vec_sub(fractional_position(A, p), fractional_position(A, x)));
  const double length = std::sqrt(vec_dot(v, v));
  if (!(length >= kCloseLimit)) return false;
  e.record = p;
  for (int i = 0; i < 3; ++i) e.u[i] = v[static_cast<std::size_t>(i)] / length;
  e.length = length;
  return true;
}

// One riding group being placed.
struct Group {
  Word pivot = 0;
  Word first = 0;
  int m = 0;
  int n = 0;
  int size = 0;
  float d = 0.0f;
  double angle_deg = kTetrahedralAngle;
};

class HydrogenPlacer {
 public:
  HydrogenPlacer(WorkArray& A, const AuxRecord& aux, int listing_flag) : A_(A), aux_(aux), flag_(listing_flag) {}

  void run();
  int errors() const { return errors_; }

 private:
  void place_group(Group& g);
  float distance_for(Group& g);
  bool build_list(const Group& g, std::vector<NeighbourEntry>& list);
  bool choose_reference(const Group& g, std::vector<NeighbourEntry>& list, double& s);
  bool far_side_reference(const Group& g, std::vector<NeighbourEntry>& list);
  bool extra_bonds_ignored(const Group& g, std::vector<NeighbourEntry>& list, std::size_t keep);
  bool compute(const Group& g, std::vector<NeighbourEntry>& list, double s, std::vector<Vec3>& h);
  void store(const Group& g, const std::vector<NeighbourEntry>& list, const std::vector<Vec3>& h);

  void write_console_and_listing(const std::string& line) {
    units().write(kUnitConsole, "(A)", line);
    units().write(run_state.unit_lst, "(A)", line);
  }
  void blank_before_first_error() {
    if (errors_ == 0) write_console_and_listing(" ");
  }
  void after_error(Word x);
  void unsuitable_error(Word x);
  void connectivity_error(const Group& g);

  AtomView atom(Word q) const { return AtomView(A_, q); }

  WorkArray& A_;
  const AuxRecord& aux_;
  int flag_;
  int errors_ = 0;
};

void HydrogenPlacer::after_error(Word x) {
  blank_before_first_error();
  const std::string label = atom_label(x, A_);
  for (int unit : {kUnitConsole, run_state.unit_lst}) {
    units().write(unit, kBadAfixAfter, kBadAfixPrefix, afix_mn(atom(x).afix_word()), std::string(kBadAfixAfterText) + label);
  }
  ++errors_;
}

void HydrogenPlacer::unsuitable_error(Word x) {
  blank_before_first_error();
  const std::string label = trim_right(atom_label(x, A_).substr(0, kUnsuitableLabelLength));
  write_console_and_listing(std::string(kUnsuitableAfixText) + label);
  write_console_and_listing("");
  ++errors_;
}

void HydrogenPlacer::connectivity_error(const Group& g) {
  std::string bonds;
  for (Word p : bonded_records(atom(g.pivot))) {
    if (bonds.size() >= kBondsToCutAt) {
      bonds += " etc";
      break;
    }
    bonds += ' ';
    bonds += atom_label(p, A_);
  }
  if (bonds.empty()) bonds = " NO ATOMS";
  if (bonds.size() > kBondsToMaxEnd) bonds = bonds.substr(0, kBondsToMaxEnd - 4) + " etc";
  const std::string label = trim_right(atom_label(g.pivot, A_).substr(0, kConnectivityLabelLength));
  const std::string line = format_line("(A,I4,A)", kBadAfixPrefix, afix_mn(atom(g.first).afix_word()),
                                       std::string(kBadAfixConnectivityText) + label + " BONDS TO" + bonds);
  write_console_and_listing(line);
  ++errors_;
}

void HydrogenPlacer::run() {
  const auto atoms = atom_records(A_, run_state);
  // i is the list index of the atom examined; the last atom of the list starts no group.
  for (Word i = 1; i < atoms.size();) {
    const AtomView x = atoms[i];
    if (!is_pivot_m(afix_m_of_nearest_code(x.afix_word()))) {
      // A riding atom that no pivot precedes; once errors exist, hydrogens are passed over silently.
      if (!(errors_ > 0 && hydrogen_or_deuterium(x))) after_error(x.base());
      ++i;
      continue;
    }
    const AtomView first = atoms[i + 1];
    Group g;
    g.pivot = x.base();
    g.first = first.base();
    g.m = afix_m_of_nearest_code(first.afix_word());
    if (!is_riding_afix_m(g.m)) {
      ++i;
      continue;
    }
    g.n = afix_n(first.afix_word());
    g.size = hydrogens_per_parent(g.m);
    const Word last = i + g.size;  // list index of the group's last atom
    if (last > atoms.size()) {
      after_error(x.base());
      ++i;
      continue;
    }
    bool suitable = true;
    for (Word k = i + 1; k <= last; ++k) {
      if (atoms[k].part() != first.part() || afix_m_of_nearest_code(atoms[k].afix_word()) != g.m) suitable = false;
    }
    if (!suitable) {
      unsuitable_error(x.base());
    } else {
      place_group(g);
    }
    i = last + 1;
  }
}

float HydrogenPlacer::distance_for(Group& g) {
  const AtomView first = atom(g.first);
  float d = afix_distance_of_hydrogens(first.afix_word());
  if ((g.n == 4 || g.n == 8) && d <= kDefaultDistanceMax) {
    const float given = std::fabs(first.code(1)) + std::fabs(first.code(2)) + std::fabs(first.code(3));
    if (given >= kCoordinatesGiven) {
      const Vec3 v = vec_sub(fractional_position(A_, g.first), fractional_position(A_, g.pivot));
      d = std::sqrt(std::max(metric_sq(A_, v), 0.0f));
    }
  }
  if (element_label(riding_group_atoms(A_, g.first, g.size)[g.size]) == "F") {
    g.angle_deg = kCf3Angle;
    if (d < kDefaultDistanceMax) d = kFluorineDistance;
  }
  if (d <= kDefaultDistanceMax) {
    const std::string x_type = element_label(atom(g.pivot));
    if (x_type == "S") {
      d = aux_(kNeutFlag) > 0.5f ? kSulfurDistanceNeutron : kSulfurDistance;
    } else {
      d = A_.real(kXhDistanceTable + xh_table_index(g.m, x_type == "N") - 1);
    }
  }
  return d;
}

bool HydrogenPlacer::build_list(const Group& g, std::vector<NeighbourEntry>& list) {
  if (!has_bond_list(A_, g.pivot)) return false;
  const int part_h = atom(g.first).part();
  for (Word p : bonded_records(atom(g.pivot))) {
    const bool equivalent = is_symmetry_record(p);
    const Word parent = source_atom(A_, p);
    if (parent <= 0 || parent > run_state.atom_last) continue;
    const AtomView source = atom(parent);
    if (equivalent && source.part() < 0) continue;
    if (is_riding_afix_m(afix_m_of_nearest_code(source.afix_word()))) continue;
    if (parts_exclude_bond(part_h, source.part(), equivalent ? 1 : 0)) continue;
    NeighbourEntry e;
    if (!make_entry(A_, g.pivot, p, e)) return false;
    list.push_back(e);
  }
  return true;
}

// Case 1 of the reference directions: an atom Z bonded to the first neighbour Y, on the far side.
bool HydrogenPlacer::far_side_reference(const Group& g, std::vector<NeighbourEntry>& list) {
  if (list.empty()) return false;
  if (list.size() > 1) report_ignored_bonds(list, g.pivot, 1, flag_, A_);
  const Word y = list[0].record;
  if (is_symmetry_record(y) || !has_bond_list(A_, y)) return false;
  const int part_h = atom(g.first).part();
  const Vec3 u1 = unit_of(list[0]);
  for (Word z : bonded_records(atom(y))) {
    if (z == g.pivot) continue;
    const bool equivalent = is_symmetry_record(z);
    const Word parent = source_atom(A_, z);
    if (parent <= 0 || parent > run_state.atom_last) continue;
    if (parts_exclude_bond(part_h, atom(parent).part(), equivalent ? 1 : 0)) continue;
    NeighbourEntry e;
    if (!make_entry(A_, g.pivot, z, e)) continue;
    if (vec_dot(unit_of(e), u1) >= kSameDirectionDot) continue;
    list.push_back(e);
    return true;
  }
  return false;
}

// With more than keep neighbours, the next must be 0.3 A farther than the last kept one; the
// extra bonds are then reported and dropped.
bool HydrogenPlacer::extra_bonds_ignored(const Group& g, std::vector<NeighbourEntry>& list, std::size_t keep) {
  if (list.size() < keep) return false;
  if (list.size() == keep) return true;
  if (list[keep].length - list[keep - 1].length < kFartherBy) return false;
  report_ignored_bonds(list, g.pivot, keep, flag_, A_);
  return true;
}

bool HydrogenPlacer::choose_reference(const Group& g, std::vector<NeighbourEntry>& list, double& s) {
  const bool fixed_n = g.n == 3 || g.n == 4;
  if (g.m == 9 || (fixed_n && (g.m == 3 || g.m == 12))) {
    s = -1.0;
    return far_side_reference(g, list);
  }
  if (g.m == 8 || g.m == 13 || g.m == 14 || g.m == 3 || g.m == 12) {
    // The group keeps its present rotation: its first atom stands for the reference atom.
    s = 1.0;
    if (list.empty()) return false;
    NeighbourEntry e;
    if (!make_entry(A_, g.pivot, g.first, e)) return false;
    if (list.size() == 1) {
      list.push_back(e);
    } else {
      list[1] = e;
    }
    return true;
  }
  // m = 1, 2, 4, 15, 16: the neighbours alone determine the positions, whatever n is.
  s = 1.0;
  return true;
}

bool HydrogenPlacer::compute(const Group& g, std::vector<NeighbourEntry>& list, double s, std::vector<Vec3>& h) {
  const double d = g.d;
  switch (g.m) {
    case 1: {
      if (!extra_bonds_ignored(g, list, 3)) return false;
      const Vec3 u1 = unit_of(list[0]), u2 = unit_of(list[1]), u3 = unit_of(list[2]);
      const Vec3 n = vec_cross(vec_sub(u2, u1), vec_sub(u3, u1));
      const double nn = vec_dot(n, n);
      if (nn < kDegenerateSq) return false;
      const double f = d / std::sqrt(nn);
      h.push_back(vec_scale(n, vec_dot(n, vec_add(vec_add(u1, u2), u3)) > 0.0 ? -f : f));
      return true;
    }
    case 2:
    case 4: {
      if (!extra_bonds_ignored(g, list, 2)) return false;
      const Vec3 u1 = unit_of(list[0]), u2 = unit_of(list[1]);
      const Vec3 m = vec_scale(vec_add(u1, u2), -1.0);
      const double mm = vec_dot(m, m);
      if (mm < kDegenerateSq) return false;
      const Vec3 mu = vec_scale(m, 1.0 / std::sqrt(mm));
      if (g.m == 4) {
        h.push_back(vec_scale(mu, d));
        return true;
      }
      const Vec3 dv = vec_sub(u1, u2);
      const double dd = vec_dot(dv, dv);
      if (dd < kDegenerateSq) return false;
      const Vec3 p = vec_cross(m, dv);
      const double pp = vec_dot(p, p);
      if (pp < kDegenerateSq) return false;
      const Vec3 pu = vec_scale(p, 1.0 / std::sqrt(pp));
      const double q = kSecondaryAngleBase - kSecondaryAngleSlope * dd;
      h.push_back(vec_scale(vec_add(vec_scale(mu, std::cos(q)), vec_scale(pu, std::sin(q))), d));
      h.push_back(vec_scale(vec_sub(vec_scale(mu, std::cos(q)), vec_scale(pu, std::sin(q))), d));
      return true;
    }
    case 15: {
      if (list.size() < 4) return false;
      Vec3 sum{0.0, 0.0, 0.0};
      for (const auto& e : list) sum = vec_add(sum, unit_of(e));
      const double ss = vec_dot(sum, sum);
      if (ss < kDegenerateSq) return false;
      h.push_back(vec_scale(sum, -d / std::sqrt(ss)));
      return true;
    }
    case 16: {
      if (!extra_bonds_ignored(g, list, 1)) return false;
      h.push_back(vec_scale(unit_of(list[0]), -d));
      return true;
    }
    default:
      break;
  }
  // m = 3, 8, 9, 12, 13, 14: u1 towards the bonded atom, u2 towards the reference atom.
  if (list.size() < 2) return false;
  const Vec3 u1 = unit_of(list[0]), u2 = unit_of(list[1]);
  const Vec3 c = vec_cross(u1, u2);
  const double cc = vec_dot(c, c);
  if (cc < kDegenerateSq) return false;
  const Vec3 e = vec_cross(c, u1);
  const double ee = vec_dot(e, e);
  if (ee < kDegenerateSq) return false;
  const Vec3 cu = vec_scale(c, 1.0 / std::sqrt(cc));
  const Vec3 eu = vec_scale(e, 1.0 / std::sqrt(ee));
  if (g.m == 9) {
    h.push_back(vec_scale(vec_add(vec_scale(u1, -0.5), vec_scale(eu, kSin60)), d));
    h.push_back(vec_scale(vec_sub(vec_scale(u1, -0.5), vec_scale(eu, kSin60)), d));
    return true;
  }
  const double t = g.angle_deg * kDegreesToRadians;
  const Vec3 axial = vec_scale(u1, std::cos(t));
  const double st = std::sin(t);
  auto at = [&](double e_factor, double c_factor) {
    return vec_scale(vec_add(vec_add(axial, vec_scale(eu, e_factor * s * st)), vec_scale(cu, c_factor * st)), d);
  };
  h.push_back(at(1.0, 0.0));
  if (g.m == 3 || g.m == 12 || g.m == 13) {
    h.push_back(at(-0.5, kSin60));
    h.push_back(at(-0.5, -kSin60));
  }
  if (g.m == 12) {
    h.push_back(at(-1.0, 0.0));
    h.push_back(at(0.5, -kSin60));
    h.push_back(at(0.5, kSin60));
  }
  return true;
}

void HydrogenPlacer::store(const Group& g, const std::vector<NeighbourEntry>& list, const std::vector<Vec3>& h) {
  std::string text;
  if (flag_ != 0) {
    text = atom_label(g.pivot, A_);
    if (text.size() < kConformationColumn) text.resize(kConformationColumn, ' ');
    for (const auto& e : list) text += atom_label(e.record, A_) + "  ";
  }
  // New positions and the distance each atom moves. A group that is ideal already, within what
  // the result file can express, keeps its coordinates: a rotation taken from the present first
  // atom would otherwise drift by the rounding of the written file, and a result file read back
  // would not reproduce itself.
  const Vec3 pivot = fractional_position(A_, g.pivot);
  const auto group = riding_group_atoms(A_, g.first, g.size);
  std::vector<Vec3> placed;
  std::vector<float> shifts;
  float largest = 0.0f;
  for (std::size_t k = 0; k < h.size(); ++k) {
    const Vec3 f = vec_add(pivot, to_fractional(A_, h[k]));
    const Vec3 old = fractional_position(A_, group[static_cast<Word>(k) + 1].base());
    std::array<float, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) v[i] = static_cast<float>(f[i]);
    const float shift = std::sqrt(std::max(metric_distance_sq(A_, v[0] - static_cast<float>(old[0]),
                                                              v[1] - static_cast<float>(old[1]),
                                                              v[2] - static_cast<float>(old[2])),
                                           0.0f));
    placed.push_back({v[0], v[1], v[2]});
    shifts.push_back(shift);
    largest = std::max(largest, shift);
  }
  const bool keep = largest < ideal_tolerance(A_);
  std::size_t k = 0;
  for (AtomView atom : group) {
    const Vec3 f = keep ? fractional_position(A_, atom.base()) : placed[k];
    const float shift = keep ? 0.0f : shifts[k];
    ++k;
    for (int i = 1; i <= 3; ++i) {
      const float v = static_cast<float>(f[static_cast<std::size_t>(i - 1)]);
      atom.code(i) = v;
      atom.coordinate(i) = v;
    }
    const int code = afix_mn(atom.afix_word());
    if (afix_n(atom.afix_word()) == 0) {
      // Placed this once; the atom is refined freely from the next pass on.
      float& w = atom.afix_word();
      w = w < 0.0f ? -kPlacedOnceWord : kPlacedOnceWord;
    }
    if (flag_ != 0) {
      if (flag_ < 0) {
        units().write(run_state.unit_lst, kHydrogenTableHeader, run_state.cycle_counter);
        flag_ = 1;
      }
      const std::string name = reference_text(atom.name_ref()).substr(0, 4);
      const std::size_t room = kListingWidth - kTableLineFixedColumns;
      units().write(run_state.unit_lst, kHydrogenTableLine, name, atom.x(), atom.y(), atom.z(), code, g.d, shift,
                    trim_right(text.substr(0, room)));
    }
  }
}

void HydrogenPlacer::place_group(Group& g) {
  g.d = distance_for(g);
  std::vector<NeighbourEntry> list;
  double s = 1.0;
  std::vector<Vec3> h;
  if (!build_list(g, list) || !choose_reference(g, list, s) || !compute(g, list, s, h) ||
      static_cast<int>(h.size()) != g.size) {
    connectivity_error(g);
    return;
  }
  store(g, list, h);
}

}  // namespace

int hydrogen_listing_flag(const WorkArray& A, int cycle_counter, int final_pass) {
  const float more = std::fabs(A.real(kMoreLevel));
  if (more >= kMoreListsTable && (more > kMoreListsEveryPass || cycle_counter >= final_pass)) return -1;
  return 0;
}

void report_ignored_bonds(std::vector<NeighbourEntry>& list, Word pivot, std::size_t keep, int& listing_flag,
                          WorkArray& A) {
  if (listing_flag != 0 && list.size() > keep) {
    if (listing_flag < 0) {
      units().write(run_state.unit_lst, kHydrogenTableHeader, run_state.cycle_counter);
      listing_flag = 1;
    }
    const std::string pivot_label = atom_label(pivot, A);
    const std::string tail = std::string(kIgnoredBondsMiddle) + pivot_label + " **";
    const std::size_t room =
        kListingWidth > kIgnoredBondsText.size() + tail.size() ? kListingWidth - kIgnoredBondsText.size() - tail.size() : 0;
    std::string labels;
    for (std::size_t k = keep; k < list.size(); ++k) {
      std::string label = atom_label(list[k].record, A);
      if (!labels.empty()) label = " " + label;
      if (labels.size() + label.size() > room) break;
      labels += label;
    }
    units().write(run_state.unit_lst, "(A)", std::string(kIgnoredBondsText) + labels + tail);
  }
  if (list.size() > keep) list.resize(keep);
}

void idealize_hydrogens(Workspace& ws, int final_pass) {
  switch_phase(TimePhase::kIdealizeHydrogens);
  HydrogenPlacer placer(ws.A, ws.aux_param_record, hydrogen_listing_flag(ws.A, run_state.cycle_counter, final_pass));
  placer.run();
  if (placer.errors() > 0) fatal_error(kMsgBadHfixOrAfix);
  switch_phase(TimePhase::kSetUpLeastSquares);
}

}  // namespace kramol
