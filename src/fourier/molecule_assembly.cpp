// Molecule assembly and molecule listing (PLAN n < 0): atoms and peaks are grouped into molecules
// by bonding distances, each peak moved to the symmetry image at which it bonds; after the CIF
// embedding every molecule is completed by the symmetry images it needs, drawn when it has at
// least four positions, and listed with its distances and angles.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "fourier/molecule_analysis.hpp"
#include "fourier/molecule_drawing.hpp"
#include "fourier/molecule_positions.hpp"
#include "fourier/peak_search.hpp"

namespace kramol {

namespace {

constexpr double kAssemblyTableMoreLevel = 2.5;
constexpr double kStrongContactPeak = 0.8;    // lower peaks reach only as far as a bond
constexpr double kTargetPeak = 1.0;           // lower peaks draw no images to themselves
constexpr double kContactRadiusSum = 0.8;     // contacts need radii summing to this (A)
constexpr std::size_t kMostNeighbours = 20;
constexpr std::size_t kMostAngles = 10;
constexpr int kFewestDrawnPositions = 4;
constexpr std::size_t kNameField = 9;
constexpr std::size_t kRowTextField = 4;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Plan {
  double d1, d2;
  explicit Plan(const WorkArray& A) : d1(A.real(kPlanD1)), d2(A.real(kPlanD2)) {}
};

std::vector<Word> entry_starts(WorkArray& A) {
  std::vector<Word> starts;
  for (PeakEntryView e : all_entries(A, run_state)) starts.push_back(e.base());
  return starts;
}

bool is_peak(Word base) { return base > run_state.atom_last; }

// Name, and "_" with the residue number when there is one.
std::string assembly_label(const WorkArray& A, Word base) {
  const std::string residue = trim_right(reference_text(ConstPeakEntryView(A, base).resi_ref()));
  const std::string name = entry_name(A, base);
  return residue.find_first_not_of(' ') == std::string::npos ? name : name + "_" + residue.substr(residue.find_first_not_of(' '));
}

Vec3 plus(const Vec3& p, const Vec3& d) { return {p[0] + d[0], p[1] + d[1], p[2] + d[2]}; }

class MoleculeAssembly {
 public:
  MoleculeAssembly(Workspace& ws, const SpaceGroupOperations& ops)
      : ws_(ws), A_(ws.A), ops_(ops), plan_(ws.A), tolerance_(special_position_tolerance(ws.A)),
        table_(std::fabs(ws.A.real(kMoreLevel)) > kAssemblyTableMoreLevel), entries_(entry_starts(ws.A)) {}

  void run() {
    if (table_) units().write(run_state.unit_lst, kAssemblyHeading);
    bool scan_first = false;
    for (Word e : entries_) {
      const float packed = PeakEntryView(A_, e).radius();
      if (molecule_number(packed) > 0 && !is_small(bond_radius(packed), plan_.d2)) {
        ++population_[static_cast<std::size_t>(std::min(molecule_number(packed), kLastMolecule))];
        scan_first = true;
      }
    }
    std::size_t from = 0;
    while (true) {
      if (!scan_first) {
        const std::size_t seed = next_seed();
        if (seed == kNone) return;
        int m = 1;
        while (m < kLastMolecule && population_[static_cast<std::size_t>(m)] != 0) ++m;
        join(entries_[seed], m, 0);
        from = seed + 1;
      }
      scan_first = false;
      scan(from);
    }
  }

 private:
  std::size_t next_seed() const {
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      const float packed = ConstPeakEntryView(A_, entries_[k]).radius();
      if (molecule_number(packed) == 0 && !is_small(bond_radius(packed), plan_.d2)) return k;
    }
    return kNone;
  }

  // Entry e enters molecule m, bonded to entry f (0 for a seed).
  void join(Word e, int m, Word f) {
    const PeakEntryView v(A_, e);
    v.radius() = packed_radius(v.radius(), bond_radius(v.radius()), m);
    ++population_[static_cast<std::size_t>(m)];
    if (table_)
      units().write_line(run_state.unit_lst,
                         trim_right(format_line(kAssemblyRow, left_in(assembly_label(A_, e), kNameField), m, v.height(),
                                                v.coordinate(1), v.coordinate(2), v.coordinate(3),
                                                f == 0 ? std::string() : assembly_label(A_, f))));
  }

  // The distinct images of p (within the special-position tolerance of one another), each the
  // one nearest p, in A after the peak list.
  Word store_images(const Vec3& p) {
    const Word first = run_state.restr_end + kEntryWords;
    Word count = 0;
    ops_.for_each_image(p, p, [&](const Vec3& d, std::size_t, std::size_t) {
      const Vec3 q = plus(p, d);
      for (Word k = 0; k < count; ++k)
        if (ops_.distance_sq(nearest_image_difference(image(k), q)) < tolerance_) return;
      if (first + kImageWords * (count + 1) - 1 > ws_.a_length) fatal_error(kMsgNotEnoughMemoryForPlan);
      const ImageRecordView record(A_, first + kImageWords * count);
      for (int c = 1; c <= 3; ++c) record.coordinate(c) = static_cast<float>(q[static_cast<std::size_t>(c - 1)]);
      ++count;
    });
    return count;
  }
  Vec3 image(Word k) const {
    const ImageRecordView record(A_, run_state.restr_end + kEntryWords + kImageWords * k);
    return {record.coordinate(1), record.coordinate(2), record.coordinate(3)};
  }

  // Places every unassigned entry from `from` on: it joins the molecule of the first assigned
  // entry it bonds to (an atom only at its own position, a peak at any image, to which it moves).
  // After a join the scan goes back to the earliest unassigned entry bonded to it.
  void scan(std::size_t from) {
    std::size_t k = from;
    while (k < entries_.size()) {
      const Word e = entries_[k];
      const PeakEntryView ev(A_, e);
      if (molecule_number(ev.radius()) > 0) {
        ++k;
        continue;
      }
      const Vec3 p = entry_position(A_, e);
      const double re = bond_radius(ev.radius());
      const Word images = store_images(p);
      std::size_t earliest = kNone;
      bool joined = false;
      for (std::size_t fi = 0; fi < entries_.size(); ++fi) {
        const Word f = entries_[fi];
        const float packed_f = PeakEntryView(A_, f).radius();
        const int mf = molecule_number(packed_f);
        if (mf > 0 && joined) continue;
        const Vec3 pf = entry_position(A_, f);
        const double reach = re + bond_radius(packed_f) + plan_.d1;
        for (Word n = 0; n < images; ++n) {
          const Vec3 q = image(n);
          const Vec3 d = nearest_image_difference(q, pf);
          if (std::sqrt(ops_.distance_sq(d)) > reach) continue;
          if (mf == 0) {
            earliest = std::min(earliest, fi);
            break;
          }
          if (!is_peak(e) && summed_difference(q, p) >= kSamePositionSum) continue;
          if (is_peak(e)) set_entry_position(A_, e, plus(pf, d));
          join(e, mf, f);
          joined = true;
          break;
        }
      }
      k = joined && earliest < k ? earliest : k + 1;
    }
  }

  Workspace& ws_;
  WorkArray& A_;
  const SpaceGroupOperations& ops_;
  Plan plan_;
  double tolerance_;
  bool table_;
  std::vector<Word> entries_;
  std::array<int, kLastMolecule + 1> population_{};  // own storage: the reflection buffers may be short
};

// One molecule of the listing: its entries, the generated positions that complete it or touch
// it, the drawing, and the lines of distances and angles.
class MoleculeListing {
 public:
  MoleculeListing(Workspace& ws, const SpaceGroupOperations& ops, int m)
      : ws_(ws), A_(ws.A), ops_(ops), plan_(ws.A), m_(m), generated_first_(run_state.restr_end + kEntryWords) {
    for (PeakEntryView e : all_entries(A_, run_state))
      if (molecule_number(e.radius()) == m) members_.push_back(e.base());
  }

  bool empty() const { return members_.empty(); }

  void write() {
    const int counted = generate_positions();
    Units& u = units();
    const int lst = run_state.unit_lst;
    std::vector<DrawnPosition> drawn;
    for (Word e : members_) drawn.push_back({e, e});
    for (Word g : generated_) drawn.push_back({g, source(g)});
    const bool drawable = counted >= kFewestDrawnPositions && m_ != kLastMolecule;
    if (!drawable || !draw_molecule(ws_, m_, drawn, generated_first_ + kEntryWords * static_cast<Word>(generated_.size())))
      u.write(lst, kMoleculeHeading, m_);
    u.write(lst, kMoleculeListingHeading);
    for (Word e : members_) write_entry(e);
    if (generated_.empty()) return;
    u.write(lst, kGeneratedHeading);
    for (std::size_t n = 0; n < generated_.size(); ++n) write_generated(static_cast<int>(n + 1), generated_[n]);
  }

 private:
  Word source(Word base) const {
    return base >= generated_first_ ? static_cast<Word>(std::lround(GeneratedPositionView(A_, base).source())) : base;
  }
  double radius(Word base) const { return bond_radius(ConstPeakEntryView(A_, base).radius()); }
  double height(Word base) const { return ConstPeakEntryView(A_, source(base)).height(); }
  // An atom, or a peak of at least `lowest` height (a generated position as its source).
  bool atom_or_peak_of(Word base, double lowest) const { return !is_peak(source(base)) || height(base) >= lowest; }
  double distance(Word a, Word b) const {
    const Vec3 p = entry_position(A_, a), q = entry_position(A_, b);
    return std::sqrt(ops_.distance_sq({q[0] - p[0], q[1] - p[1], q[2] - p[2]}));
  }
  double bond_reach(Word e) const { return plan_.d1 + radius(e); }
  double contact_reach(Word e) const {
    const double b = bond_reach(e);
    return is_peak(source(e)) && height(e) < kStrongContactPeak ? b : std::max(b, std::fabs(plan_.d2) + radius(e));
  }
  // Two packed words allow a contact: neither carbon, radii summing to 0.8 A or more.
  static bool contact_allowed(float packed_e, float packed_f) {
    return packed_e >= 0.0f && packed_f >= 0.0f && std::fmod(static_cast<double>(packed_e) + packed_f, 100.0) >= kContactRadiusSum;
  }

  // Appends the images of atoms and peaks that bond to or touch the molecule's atoms and strong
  // peaks. Images of the molecule's own entries that bond to it are targets in turn, so a
  // molecule across a symmetry element is completed however far it reaches; beyond the first
  // shell an image is made at most once per entry and operation, which keeps a polymer finite.
  // Returns the count of counted (not small) positions.
  int generate_positions() {
    const std::vector<Word> entries = entry_starts(A_);
    std::vector<Word> targets;
    for (Word e : members_)
      if (atom_or_peak_of(e, kTargetPeak)) targets.push_back(e);
    std::vector<std::tuple<Word, std::size_t, std::size_t>> made;
    int counted = static_cast<int>(members_.size());
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const Word f = targets[t];
      const bool beyond_first_shell = f >= generated_first_;
      const Vec3 pf = entry_position(A_, f);
      const double rf = radius(f);
      const float packed_f = ConstPeakEntryView(A_, f).radius();
      for (Word e : entries) {
        const ConstPeakEntryView ev(A_, e);
        const bool own = molecule_number(ev.radius()) == m_;
        if (beyond_first_shell && !own) continue;
        const Vec3 pe = entry_position(A_, e);
        const double re = radius(e), be = bond_reach(e), ce = contact_reach(e);
        for (std::size_t i = 0; i < ops_.operators().size(); ++i)
          for (std::size_t j = 0; j < ops_.lattice_entries().size(); ++j) {
            const Vec3 d = SpaceGroupOperations::nearest_difference(ops_.image_with_offset(pe, i, j), pf);
            const double dist = std::sqrt(ops_.distance_sq(d));
            if (dist > ce + rf) continue;
            const Vec3 at = plus(pf, d);
            const bool bond = dist < be + rf;
            if (!bond && (beyond_first_shell || !contact_allowed(ev.radius(), packed_f))) continue;
            if (occupied(at)) continue;
            if (beyond_first_shell &&
                std::find(made.begin(), made.end(), std::make_tuple(e, i, j)) != made.end())
              continue;
            const Word g = append(e, at, i, j, re);
            made.emplace_back(e, i, j);
            if (!is_small(re, plan_.d2)) ++counted;
            if (bond && own && atom_or_peak_of(e, kTargetPeak)) targets.push_back(g);
          }
      }
    }
    return counted;
  }

  // True when `at` is the position of an entry of the molecule (an image of itself) or of a
  // generated position already made.
  bool occupied(const Vec3& at) const {
    for (Word e : members_)
      if (summed_difference(at, entry_position(A_, e)) < kSamePositionSum) return true;
    for (Word g : generated_)
      if (summed_difference(at, entry_position(A_, g)) < kSamePositionSum) return true;
    return false;
  }

  Word append(Word e, const Vec3& at, std::size_t op, std::size_t lattice, double re) {
    const Word g = generated_first_ + kEntryWords * static_cast<Word>(generated_.size());
    if (g + kEntryWords - 1 > ws_.a_length) fatal_error(kMsgNotEnoughMemoryForPlan);
    const GeneratedPositionView v(A_, g);
    for (Word k = 1; k <= kEntryWords; ++k) v.word(k) = 0.0f;
    v.source() = static_cast<float>(e);
    set_entry_position(A_, g, at);
    v.lattice_entry() = static_cast<float>(first_lattice_entry(run_state) + kLattWords * static_cast<Word>(lattice));
    v.operator_record() = static_cast<float>(kFirstSymop + kSymopWords * static_cast<Word>(op));
    v.radius() = packed_radius(ConstPeakEntryView(A_, e).radius(), re, m_);
    generated_.push_back(g);
    return g;
  }

  bool bonded(Word a, Word b) const { return distance(a, b) <= radius(a) + radius(b) + plan_.d1; }

  struct Neighbour {
    double distance;
    Word base;
    bool atom;  // an atom entry (not a peak, not a generated position)
  };

  // The neighbours of entry e among the molecule's positions: the bonded ones and the contacts
  // that are not 1,3 pairs; atoms in list order first, then peaks and images by distance.
  std::vector<Neighbour> neighbours(Word e) const {
    std::vector<Word> positions = members_;
    positions.insert(positions.end(), generated_.begin(), generated_.end());
    const float packed_e = ConstPeakEntryView(A_, e).radius();
    std::vector<Neighbour> list;
    for (Word f : positions) {
      if (f == e) continue;
      const double d = distance(e, f), rf = radius(f);
      if (d > contact_reach(e) + rf) continue;
      if (d >= bond_reach(e) + rf) {
        if (!atom_or_peak_of(f, kStrongContactPeak) || !contact_allowed(packed_e, ConstPeakEntryView(A_, f).radius()))
          continue;
        const bool one_three = std::any_of(positions.begin(), positions.end(), [&](Word g) {
          return g != e && g != f && !is_peak(source(g)) && bonded(g, e) && bonded(g, f);
        });
        if (one_three) continue;
      }
      const Neighbour n{d, f, f < generated_first_ && !is_peak(f)};
      std::size_t place = list.size();
      while (place > 0 && !list[place - 1].atom && list[place - 1].distance > d) --place;
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(place), n);
      if (list.size() > kMostNeighbours) list.pop_back();
    }
    return list;
  }

  int code(Word base) const {
    const auto it = std::find(generated_.begin(), generated_.end(), base);
    return it == generated_.end() ? 0 : static_cast<int>(it - generated_.begin()) + 1;
  }

  void write_entry(Word e) {
    const ConstPeakEntryView v(A_, e);
    const std::vector<Neighbour> list = neighbours(e);
    Units& u = units();
    const int lst = run_state.unit_lst;
    const std::string name = left_in(entry_name(A_, e), kNameField);
    if (list.empty()) {
      u.write(lst, kMoleculeFirstLine, name, v.height(), v.coordinate(1), v.coordinate(2), v.coordinate(3), v.sof(),
              v.word(kEntryDepth));
      return;
    }
    u.write(lst, kMoleculeFirstLine, name, v.height(), v.coordinate(1), v.coordinate(2), v.coordinate(3), v.sof(),
            v.word(kEntryDepth), code(list[0].base), left_in(entry_name(A_, source(list[0].base)), kNameField), list[0].distance);
    for (std::size_t j = 1; j < list.size(); ++j) {
      std::vector<FormatValue> values{FormatValue(static_cast<std::int64_t>(code(list[j].base))),
                                      FormatValue(left_in(entry_name(A_, source(list[j].base)), kNameField)),
                                      FormatValue(list[j].distance)};
      for (std::size_t i = 0; i < std::min(j, kMostAngles); ++i) {
        const double di = list[i].distance, dj = list[j].distance, dij = distance(list[i].base, list[j].base);
        const double c = (di * di + dj * dj - dij * dij) / std::max(0.0001, 2.0 * di * dj);
        values.emplace_back(std::atan2(std::sqrt(std::fabs(1.0 - c * c)), c) * 180.0 / std::acos(-1.0));
      }
      u.write_lines(lst, format_lines(kMoleculeNeighbourLine, values));
    }
  }

  // Code, source, position, depth, and per coordinate the translation and the row of s R.
  void write_generated(int number, Word g) {
    const GeneratedPositionView v(A_, g);
    const Word e = source(g);
    const Vec3 x = entry_position(A_, e);
    const ConstSymopView op(A_, static_cast<Word>(std::lround(v.operator_record())));
    const double sign = LattView(A_, static_cast<Word>(std::lround(v.lattice_entry()))).sign();
    std::vector<FormatValue> values{FormatValue(static_cast<std::int64_t>(number)),
                                    FormatValue(left_in(entry_name(A_, e), kNameField)),
                                    FormatValue(static_cast<double>(v.coordinate(1))),
                                    FormatValue(static_cast<double>(v.coordinate(2))),
                                    FormatValue(static_cast<double>(v.coordinate(3))),
                                    FormatValue(static_cast<double>(v.depth()))};
    for (int i = 1; i <= 3; ++i) {
      double rx = 0.0;
      std::string row;
      for (int j = 1; j <= 3; ++j) {
        const double r = sign * op.rotation(i, j);
        rx += r * x[static_cast<std::size_t>(j - 1)];
        if (std::fabs(r) >= 0.5) row += std::string(r > 0.0 ? "+" : "-") + "XYZ"[j - 1];
      }
      values.emplace_back(v.coordinate(i) - rx);
      values.emplace_back(left_in(row, kRowTextField));
    }
    units().write_lines(run_state.unit_lst, format_lines(kGeneratedLine, values));
  }

  Workspace& ws_;
  WorkArray& A_;
  const SpaceGroupOperations& ops_;
  Plan plan_;
  int m_;
  Word generated_first_;
  std::vector<Word> members_;
  std::vector<Word> generated_;
};

}  // namespace

void assemble_molecules(Workspace& ws) {
  const SpaceGroupOperations ops(ws.A);
  MoleculeAssembly(ws, ops).run();
}

void list_molecules(Workspace& ws) {
  const SpaceGroupOperations ops(ws.A);
  for (int m = 1; m <= kLastMolecule; ++m) {
    MoleculeListing listing(ws, ops, m);
    if (!listing.empty()) listing.write();
  }
}

}  // namespace kramol
