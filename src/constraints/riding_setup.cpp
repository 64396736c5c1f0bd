// Riding hydrogen set-up: default X-H distances by radiation and temperature, the checks of the
// riding groups and their occupancies, and first positions for AFIX 3, 8 and 12 groups built from
// the pivot X, its one bonded atom Y and a neighbour Z of Y.
#include "constraints/riding_setup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/afix_codes.hpp"
#include "constraints/riding_geometry.hpp"
#include "constraints/xh_distances.hpp"
#include "core/atom_labels.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

namespace {

constexpr float kFreeAfixWord = 0.01f;       // AFIX word of a placed atom that refines freely
constexpr float kOccupancySlack = 0.001f;
constexpr float kUnplacedSum = 0.0001f;      // |x| + |y| + |z| up to this: no coordinates yet
constexpr float kDefaultDistanceMax = 0.2f;  // an AFIX distance up to this selects the default
constexpr double kMinBondLength = 0.01;      // A; shorter bonds make the frame undefined
constexpr double kMinFrameSq = 0.01;
constexpr double kPlanarLimit = 0.2;
constexpr double kProbeReach = 3.0;          // acceptor probe at 3 x the O-H vector
constexpr double kCosTetrahedral = -0.333333;   // cos(109.47 deg)
constexpr double kSinTetrahedral = 0.942809;
constexpr double kStaggerOffset = 0.816497;     // sin(60 deg) x sin(109.47 deg)
constexpr int kLabelsField = 76;
constexpr int kLabelsEtcAt = 63;
constexpr int kLabelsEtcLatest = 72;         // " etc" starts no later than column 73

// Table entries (1-based from A(105)) of the groups placed here.
constexpr int kXhMethyl = 3;
constexpr int kXhAmmonium = 6;
constexpr int kXhHydroxyl = 8;

constexpr std::string_view kXhHeading = "(//' Default effective X-H and X-D distances for T =',F7.1,'C',A)";
constexpr std::string_view kXhCodes =
    " AFIX m =    1     2     3     4   4[N]  3[N]  15[B]  8[O]   9   9[N]   16";
constexpr std::string_view kXhValues = "(' d(X-H) =',11F6.2)";
constexpr std::array<std::string_view, 4> kXrayNote = {
    " Note that these distances are chosen to give the best fit to the X-ray data",
    " and so avoid the introduction of systematic error.  The true internuclear",
    " distances are longer and do not vary with temperature!  The apparent",
    " variation with temperature is caused by libration."};

// A neighbour taken for the frame: its record and the Cartesian vector from the pivot.
struct FrameEntry {
  Word record;
  Vec3 unit;
  double length;
};

[[noreturn]] void stop_not_bonded(WorkArray& A, Word pivot) {
  fatal_error(atom_label(pivot, A) + std::string(kMsgNotBondedForAfix));
}

[[noreturn]] void stop_bad_geometry(WorkArray& A, Word pivot, const std::vector<Word>& bonded) {
  std::string text = std::string(kMsgBadAfixGeometry) + atom_label(pivot, A) + " BONDS TO";
  for (Word p : bonded) {
    if (static_cast<int>(text.size()) >= kLabelsEtcAt) {
      text.resize(std::min<std::size_t>(text.size(), kLabelsEtcLatest));
      text += " etc";
      break;
    }
    text += ' ';
    text += atom_label(p, A);
  }
  if (static_cast<int>(text.size()) > kLabelsField) text.resize(kLabelsField);
  fatal_error(text);
}

class GroupFrame {
 public:
  GroupFrame(WorkArray& A, Word pivot, Word first, int size) : A_(A), pivot_(pivot), first_(first), size_(size) {
    origin_ = orthogonal(A, fractional_position(A, pivot));
  }

  // Adds the bonded atoms of `centre` that the group and the pivot may bond to; vectors from X.
  void collect(Word centre) {
    const int pivot_part = AtomView(A_, pivot_).part();
    const int group_part = AtomView(A_, first_).part();
    for (Word p : bonded_records(AtomView(A_, centre))) {
      if (p == pivot_ || in_group(p)) continue;
      int symmetry = 0;
      if (is_symmetry_record(p)) {
        if (pivot_part < 0) continue;
        symmetry = 1;
      }
      const int part = AtomView(A_, source_atom(A_, p)).part();
      if (parts_exclude_bond(group_part, part, symmetry) || parts_exclude_bond(pivot_part, part, symmetry)) continue;
      const Vec3 v = vec_sub(orthogonal(A_, fractional_position(A_, p)), origin_);
      const double length = std::sqrt(vec_dot(v, v));
      taken_.push_back(p);
      if (length < kMinBondLength) stop_bad_geometry(A_, pivot_, taken_);
      entries_.push_back({p, vec_scale(v, 1.0 / length), length});
    }
  }

  std::vector<FrameEntry>& entries() { return entries_; }
  const std::vector<Word>& taken() const { return taken_; }
  const Vec3& origin() const { return origin_; }

 private:
  bool in_group(Word p) const {
    for (AtomView h : riding_group_atoms(A_, first_, size_)) {
      if (h.base() == p) return true;
    }
    return false;
  }

  WorkArray& A_;
  Word pivot_, first_;
  int size_;
  Vec3 origin_;
  std::vector<FrameEntry> entries_;
  std::vector<Word> taken_;
};

bool is_acceptor(const std::string& el) { return el == "N" || el == "O" || el == "F" || el == "CL"; }

double reduce(double d) { return d - std::floor(d + 0.5); }

// Image of a fractional position under an operator and a lattice entry.
Vec3 image_of(const ConstSymopView& op, const LattView& latt, const Vec3& x) {
  Vec3 out{};
  for (int k = 0; k < 3; ++k) {
    double s = op.translation(k + 1);
    for (int j = 0; j < 3; ++j) s += op.rotation(k + 1, j + 1) * x[j];
    out[k] = latt.sign() * s + latt.translation(k + 1);
  }
  return out;
}

// The candidate whose probe (X + 3 offsets) lies nearest to an N, O, F or Cl acceptor that none of
// its own bonded neighbours screens; the first candidate when no acceptor qualifies.
std::size_t choose_acceptor_candidate(WorkArray& A, Word pivot, const std::vector<Vec3>& offsets_frac) {
  const Vec3 x = fractional_position(A, pivot);
  const Word first_latt = first_lattice_entry(run_state);
  double best = std::numeric_limits<double>::max();
  std::size_t chosen = 0;
  for (std::size_t c = 0; c < offsets_frac.size(); ++c) {
    const Vec3 probe = vec_add(x, vec_scale(offsets_frac[c], kProbeReach));
    for (ConstAtomView atom : atom_records(std::as_const(A), run_state)) {
      if (!is_acceptor(element_label(atom))) continue;
      const Vec3 pos = fractional_position(A, atom.base());
      const std::vector<Word> neighbours = bonded_records(atom);
      for (ConstSymopView op : symop_records(std::as_const(A), run_state)) {
        for (LattView latt : lattice_entries(A, run_state)) {
          // The pivot itself is no acceptor for its own hydrogen.
          if (atom.base() == pivot && op.base() == kFirstSymop && latt.base() == first_latt) continue;
          const Vec3 raw = vec_sub(image_of(op, latt, pos), probe);
          Vec3 shift{};
          Vec3 delta{};
          for (int k = 0; k < 3; ++k) {
            delta[k] = reduce(raw[k]);
            shift[k] = delta[k] - raw[k];
          }
          const double d2 = metric_sq(A, delta);
          if (d2 > best) continue;
          bool screened = false;
          for (Word nb : neighbours) {
            const Vec3 nd = vec_add(vec_sub(image_of(op, latt, fractional_position(A, nb)), probe), shift);
            if (metric_sq(A, nd) < d2) {
              screened = true;
              break;
            }
          }
          if (screened) continue;
          best = d2;
          chosen = c;
        }
      }
    }
  }
  return chosen;
}

// Places the `size` atoms of a group of code m from `first`, riding on `pivot`.
void place_group(WorkArray& A, Word pivot, Word first, int m, int size) {
  const AtomView pivot_atom(A, pivot);
  const float afix = AtomView(A, first).afix_word();
  const int mn = afix_mn(afix);
  // The group's atoms follow the pivot with its AFIX code and a PART that may bond to it.
  for (AtomView h : riding_group_atoms(A, first, size)) {
    if (h.base() > run_state.atom_last || afix_mn(h.afix_word()) != mn ||
        parts_exclude_bond(h.part(), pivot_atom.part(), 0)) {
      fatal_error(std::string(kMsgUnsuitableAfixHydrogens) + atom_label(pivot, A));
    }
  }
  // The AFIX distance, else the CF3 or default X-H distance.
  float d = afix_distance(afix);
  if (d <= kDefaultDistanceMax) {
    if (fluorine(AtomView(A, first))) {
      d = kCf3Distance;
    } else {
      int entry = m == 8 ? kXhHydroxyl : kXhMethyl;
      if (element_label(pivot_atom) == "N") entry = kXhAmmonium;
      d = A.real(kXhDistanceTable + entry - 1);
    }
  }
  // Y, the one bonded atom of the pivot X, then the neighbours of Y (vectors still from X).
  GroupFrame frame(A, pivot, first, size);
  frame.collect(pivot);
  if (frame.entries().empty()) stop_not_bonded(A, pivot);
  if (frame.entries().size() > 1) stop_bad_geometry(A, pivot, frame.taken());
  const Word y = frame.entries()[0].record;
  if (is_symmetry_record(y)) stop_not_bonded(A, pivot);
  if (!has_bond_list(A, y)) stop_bad_geometry(A, pivot, frame.taken());
  frame.collect(y);
  auto& entries = frame.entries();
  if (entries.size() < 2) stop_not_bonded(A, pivot);
  // A carbon neighbour of Y is the preferred torsion reference Z.
  if (entries.size() >= 3 && element_label(AtomView(A, source_atom(A, entries[1].record))) != "C" &&
      element_label(AtomView(A, source_atom(A, entries[2].record))) == "C") {
    std::swap(entries[1], entries[2]);
  }
  // Frame: a along X->Y, n normal to the X, Y, Z plane, q in that plane normal to a (towards Z).
  const Vec3 a = entries[0].unit;
  const Vec3 b = entries[1].unit;
  const Vec3 n = vec_cross(a, b);
  const Vec3 q = vec_cross(n, a);
  const double q2 = vec_dot(q, q);
  if (q2 < kMinFrameSq) stop_bad_geometry(A, pivot, frame.taken());
  const double n2 = vec_dot(n, n);
  if (n2 < kMinFrameSq) stop_not_bonded(A, pivot);
  const Vec3 qh = vec_scale(q, 1.0 / std::sqrt(q2));
  const Vec3 nh = vec_scale(n, 1.0 / std::sqrt(n2));
  // Candidate offsets from X: staggered to Z, or the two in-plane ones of a planar hydroxyl.
  const double c1 = kCosTetrahedral * d;
  const double c2 = kSinTetrahedral * d;
  const double c3 = kStaggerOffset * d;
  std::vector<Vec3> offsets;
  auto staggered = [&](double sense) {
    offsets.push_back(vec_add(vec_scale(a, c1), vec_scale(qh, -c2 * sense)));
    offsets.push_back(vec_add(vec_add(vec_scale(a, c1), vec_scale(qh, 0.5 * c2 * sense)), vec_scale(nh, -c3 * sense)));
    offsets.push_back(vec_add(vec_add(vec_scale(a, c1), vec_scale(qh, 0.5 * c2 * sense)), vec_scale(nh, c3 * sense)));
  };
  if (m == 8) {
    bool planar = false;
    if (entries.size() == 3 && afix_m(AtomView(A, y).afix_word()) != 1) {
      const double e3n = vec_dot(entries[2].unit, n);
      planar = e3n * e3n <= kPlanarLimit * std::sqrt(n2);
    }
    if (planar) {
      offsets.push_back(vec_add(vec_scale(a, c1), vec_scale(qh, -c2)));
      offsets.push_back(vec_add(vec_scale(a, c1), vec_scale(qh, c2)));
    } else {
      staggered(1.0);
    }
  } else {
    staggered(1.0);
    if (m == 12) staggered(-1.0);
  }
  // Fractional offsets; the hydroxyl hydrogen takes the acceptor-directed one.
  std::vector<Vec3> frac;
  frac.reserve(offsets.size());
  for (const Vec3& o : offsets) frac.push_back(to_fractional(A, o));
  const Vec3 x = fractional_position(A, pivot);
  std::size_t next = m == 8 ? choose_acceptor_candidate(A, pivot, frac) : 0;
  for (AtomView h : riding_group_atoms(A, first, size)) {
    const Vec3 pos = vec_add(x, frac[next++]);
    for (int j = 0; j < 3; ++j) {
      h.code(j + 1) = static_cast<float>(pos[j]);
      h.value(j + 1) = static_cast<float>(pos[j]);
    }
    // Codes n = 0 and 5 only place the atoms: they refine freely from here on.
    if (mn % 5 == 0) {
      float& w = h.afix_word();
      w = w < 0.0f ? -kFreeAfixWord : kFreeAfixWord;
    }
  }
}

}  // namespace

bool fluorine_rides_with_afix_m(int m) { return m == 3 || m == 12 || m == 13; }

void set_xh_distance_table(WorkArray& A, const AuxRecord& aux_param_record) {
  const bool neutron = aux_param_record(kNeutFlag) > 0.5f;
  const float temp = A.real(kTempCelsius);
  const auto d = default_xh_distances(neutron, temp);
  for (Word i = 0; i < kXhEntries; ++i) A.real(kXhDistanceTable + i) = d[static_cast<std::size_t>(i)];
  if (std::fabs(A.real(kMoreLevel)) <= 0.5f) return;
  const int lst = run_state.unit_lst;
  units().write(lst, kXhHeading, effective_temperature(temp), neutron ? " for neutron diffraction" : " ");
  units().write(lst, "(A)", kXhCodes);
  units().write(lst, kXhValues, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[3]);
  if (neutron) return;
  units().write(lst, "(A)", "");
  for (std::string_view line : kXrayNote) units().write(lst, "(A)", line);
}

void check_riding_groups(WorkArray& A) {
  Word pivot = first_atom_record(run_state);
  for (AtomView atom : atom_records(A, run_state)) {
    atom.word(kAtomRidingSofSum) = 0.0f;
    const float afix = atom.afix_word();
    const int m = afix_m(afix);
    const int n = afix_n(afix);
    const bool light = hydrogen_or_deuterium(atom);
    const bool placed_fluorine = fluorine(atom) && fluorine_rides_with_afix_m(m);
    if (!light && !placed_fluorine && (n == 3 || n == 4 || n == 7 || n == 8)) {
      fatal_error(std::string(kMsgRidingUnsuitable) + atom_label(atom.base(), A) + std::string(kMsgRidingUnsuitableTail));
    }
    if (light || fluorine(atom)) {
      float share = 0.0f;
      if (m == 1 || m == 4 || m == 8 || m == 14 || m == 15 || m == 16) share = 1.0f;
      if (m == 2 || m == 9) share = 0.5f;
      if (m == 3 || m == 12 || m == 13) share = 1.0f / 3.0f;
      AtomView(A, pivot).word(kAtomRidingSofSum) += share * atom.sof();
    } else {
      pivot = atom.base();
    }
  }
  for (AtomView atom : atom_records(A, run_state)) {
    if (atom.sof() + kOccupancySlack > atom.word(kAtomRidingSofSum)) continue;
    const std::string line = std::string(kOccupancyWarning) + atom_label(atom.base(), A) + " **";
    units().write(kUnitConsole, "(A)", line);
    units().write(run_state.unit_lst, "(A)", line);
  }
}

void place_riding_groups(WorkArray& A) {
  const auto atoms = atom_records(A, run_state);
  Word pivot = 0;
  for (Word i = 1; i <= atoms.size(); ++i) {
    const AtomView atom = atoms[i];
    const int m = afix_m(atom.afix_word());
    if (m == 0 || !is_riding_afix_m(m)) {
      pivot = atom.base();
      continue;
    }
    if (m != 3 && m != 8 && m != 12) continue;
    const int size = m == 3 ? 3 : (m == 8 ? 1 : 6);
    if (pivot == 0) fatal_error(std::string(kMsgBadAfix) + atom_label(atom.base(), A));
    if (std::fabs(atom.x()) + std::fabs(atom.y()) + std::fabs(atom.z()) <= kUnplacedSum) {
      place_group(A, pivot, atom.base(), m, size);
    }
    // The rest of the group is not a group of its own.
    for (int k = 1; k < size && i + 1 <= atoms.size() && afix_m(atoms[i + 1].afix_word()) == m; ++k) ++i;
  }
}

}  // namespace kramol
