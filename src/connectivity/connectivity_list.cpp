// Connectivity lists of the atoms, the residue groups and the namesake marks (stages 5, 6, 8).
#include "connectivity/connectivity_list.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "core/atom_labels.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/symmetry_text.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/connectivity_records.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "connectivity/symmetry_equivalents.hpp"
#include "core/layout/keyword_codes.hpp"

namespace kramol {

namespace {

constexpr int kLabelLineLength = 128;
constexpr Word kAutoBindLength = 4;  // code, length, atom, pivot
constexpr int kOperatorTextColumn = 5;  // the operator text starts in column 6

std::string trimmed_text(float reference) {
  std::string t = reference_text(reference);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// Name as a main-chain test reads it: the first apostrophe (or, without one, the first quotation
// mark) becomes a blank, so C' is C and O5' is O5.
bool main_chain_atom(float name_ref, float class_ref) {
  std::string name = reference_text(name_ref);
  std::size_t mark = name.find('\'');
  if (mark == std::string::npos) mark = name.find('"');
  if (mark != std::string::npos) name[mark] = ' ';
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(name.begin());
  if (name == "N" || name == "CA" || name == "C" || name == "OXT" || name == "OT1" || name == "OT2") return true;
  if (name != "O") return false;
  const std::string cls = trimmed_text(class_ref);
  return cls != "HOH" && cls != "H2O" && cls != "WAT";
}

// Candidate partners of the bond rule for the lists, as columns in list order, with grids.
class BondNeighbourFinder {
 public:
  BondNeighbourFinder(WorkArray& A, NeighbourSearch search)
      : A_(A), use_grid_(search == NeighbourSearch::kGrid), found_of_source_(atom_count(run_state)) {
    const RunState& rs = run_state;
    const AtomClasses classes(rs);
    for (const AtomView atom : atom_records(A, rs)) {
      const std::int64_t type = atom.sfac_record();
      if (classes.hydrogen_type(type)) continue;
      if (classes.first_hydrogen_type(type) && unplaced_riding(atom)) continue;
      if (atom_bmax(atom) == 0) continue;
      atoms_.push_back(atom.base());
      const CartesianF c = atom_cartesian(atom);
      ax_.push_back(c[0]);
      ay_.push_back(c[1]);
      az_.push_back(c[2]);
      ar_.push_back(atom_bond_radius(atom));
      apart_.push_back(part_magnitude(atom));
      atom_r_max_ = std::max(atom_r_max_, ar_.back());
    }
    for (const SymequivView record : symequiv_records(A, rs)) {
      const AtomView source(A, record.source_atom());
      if (atom_bmax(source) == 0 || classes.hydrogen_type(source.sfac_record())) continue;
      records_.push_back(record.base());
      rx_.push_back(record.x());
      ry_.push_back(record.y());
      rz_.push_back(record.z());
      rr_.push_back(atom_bond_radius(source));
      rpart_.push_back(source.part());
      rsource_.push_back(source.base());
      record_r_max_ = std::max(record_r_max_, rr_.back());
    }
    if (!use_grid_) return;
    std::array<double, 3> lo{0, 0, 0}, hi{0, 0, 0};
    for (std::size_t k = 0; k < atoms_.size(); ++k) {
      const std::array<double, 3> p{ax_[k], ay_[k], az_[k]};
      for (std::size_t i = 0; i < 3; ++i) {
        lo[i] = k == 0 ? p[i] : std::min(lo[i], p[i]);
        hi[i] = k == 0 ? p[i] : std::max(hi[i], p[i]);
      }
    }
    const double cell = 2.0 * std::max({atom_r_max_, record_r_max_, kBondRadiusMargin});
    atom_grid_.reset(lo, hi, cell, atoms_.size());
    for (std::size_t k = 0; k < atoms_.size(); ++k) atom_grid_.insert(static_cast<std::int32_t>(k), ax_[k], ay_[k], az_[k]);
    record_grid_.reset(lo, hi, cell, records_.size());
    for (std::size_t k = 0; k < records_.size(); ++k) {
      const CartesianF c = to_cartesian(A, rx_[k], ry_[k], rz_[k]);
      record_grid_.insert(static_cast<std::int32_t>(k), c[0], c[1], c[2]);
    }
  }

  // The bonded neighbours of `centre` (atoms, then records, each in list order) into `out`.
  void bonded_neighbours(const AtomView& centre, std::vector<Word>& out) {
    out.clear();
    found_of_source_.start();
    const float centre_radius = atom_bond_radius(centre);
    const float part_word = centre.part_word();
    const int centre_part = part_magnitude(centre);
    const CartesianF c = atom_cartesian(centre);
    const float cx = c[0], cy = c[1], cz = c[2];
    constexpr double kGridSlack_A = 1e-3;

    auto atom_bonds = [&](std::size_t k) {
      return !parts_exclude_bond(centre_part, apart_[k], 0) &&
             within_bond(centre_radius, ar_[k], ax_[k] - cx, ay_[k] - cy, az_[k] - cz);
    };
    if (use_grid_) {
      atom_grid_.gather_near(cx, cy, cz, static_cast<double>(centre_radius + atom_r_max_) + kGridSlack_A,
                             [&](std::int32_t k) { return atom_bonds(static_cast<std::size_t>(k)); }, candidates_);
      for (std::int32_t k : candidates_) add_atom(static_cast<std::size_t>(k), out);
    } else {
      for (std::size_t k = 0; k < atoms_.size(); ++k)
        if (atom_bonds(k)) add_atom(k, out);
    }
    if (part_word < 0.0f) return;

    const float x = centre.x(), y = centre.y(), z = centre.z();
    auto record_bonds = [&](std::size_t k) {
      if (parts_exclude_bond(centre_part, rpart_[k], 1)) return false;
      const float reach = centre_radius + rr_[k];
      return metric_distance_sq(A_, x - rx_[k], y - ry_[k], z - rz_[k]) <= reach * reach;
    };
    auto add_record = [&](std::size_t k) {
      if (repeats_a_neighbour(k, out)) return;
      found_of_source_.add(atom_record_index(rsource_[k], run_state), out.size());
      out.push_back(records_[k]);
    };
    if (use_grid_) {
      record_grid_.gather_near(cx, cy, cz, static_cast<double>(centre_radius + record_r_max_) + kGridSlack_A,
                               [&](std::int32_t k) { return record_bonds(static_cast<std::size_t>(k)); }, candidates_);
      for (std::int32_t k : candidates_) add_record(static_cast<std::size_t>(k));
    } else {
      for (std::size_t k = 0; k < records_.size(); ++k)
        if (record_bonds(k)) add_record(k);
    }
  }

 private:
  // The neighbours found for the current centre, chained by the atom they stand for, so that a
  // record is compared with the neighbours of its own atom alone: overlapping atoms, each bonded
  // to thousands of others, would otherwise cost a scan of the whole list per record.
  class FoundBySource {
   public:
    explicit FoundBySource(Word atoms)
        : stamp_(static_cast<std::size_t>(atoms), 0), head_(static_cast<std::size_t>(atoms), kEnd) {}
    // A new centre: no entry found yet.
    void start() {
      ++serial_;
      next_.clear();
    }
    // Entry `slot` of the list stands for the atom of index `source`.
    void add(std::size_t source, std::size_t slot) {
      if (stamp_[source] != serial_) {
        stamp_[source] = serial_;
        head_[source] = kEnd;
      }
      next_.resize(slot + 1, kEnd);
      next_[slot] = head_[source];
      head_[source] = static_cast<std::int64_t>(slot);
    }
    // Calls visit(slot) for every entry added for `source`; stops when visit returns true.
    template <class Visit>
    bool any_of(std::size_t source, Visit&& visit) const {
      if (stamp_[source] != serial_) return false;
      for (std::int64_t slot = head_[source]; slot != kEnd; slot = next_[static_cast<std::size_t>(slot)]) {
        if (visit(static_cast<std::size_t>(slot))) return true;
      }
      return false;
    }

   private:
    static constexpr std::int64_t kEnd = -1;
    std::vector<std::uint64_t> stamp_;  // the centre for which head_ holds a chain
    std::vector<std::int64_t> head_, next_;
    std::uint64_t serial_ = 0;
  };

  void add_atom(std::size_t k, std::vector<Word>& out) {
    found_of_source_.add(atom_record_index(atoms_[k], run_state), out.size());
    out.push_back(atoms_[k]);
  }

  // Two EQIV codes of one operation (or a code that maps an atom on a special position onto
  // itself) give records of one atom at one site: the neighbour is listed once. True when record
  // k lies within 0.1 A of a neighbour already found that stands for the same atom.
  bool repeats_a_neighbour(std::size_t k, const std::vector<Word>& found) const {
    return found_of_source_.any_of(atom_record_index(rsource_[k], run_state), [&](std::size_t slot) {
      const ConstAtomView other(A_, found[slot]);  // atoms and records keep their position at kAtomX
      return metric_distance_sq(A_, rx_[k] - other.x(), ry_[k] - other.y(), rz_[k] - other.z()) <= kSameSiteSq;
    });
  }

  WorkArray& A_;
  bool use_grid_;
  std::vector<Word> atoms_, records_;
  std::vector<float> ax_, ay_, az_, ar_, rx_, ry_, rz_, rr_;
  std::vector<int> apart_, rpart_;
  std::vector<Word> rsource_;
  float atom_r_max_ = 0.0f, record_r_max_ = 0.0f;
  NeighbourGrid atom_grid_, record_grid_;
  std::vector<std::int32_t> candidates_;
  FoundBySource found_of_source_;
};

}  // namespace

void order_nearest_first(std::vector<Word>& list, std::vector<float>& distance_sq, std::size_t keep) {
  for (std::size_t j = 0; j < keep; ++j) {
    const float nearest = *std::min_element(distance_sq.begin() + static_cast<std::ptrdiff_t>(j), distance_sq.end());
    const float reach = nearest + kEqualDistanceSqRelative * nearest;
    std::size_t first = j;
    while (distance_sq[first] > reach) ++first;
    // Moved into place, not swapped, so that the entries after it keep their order.
    std::rotate(list.begin() + static_cast<std::ptrdiff_t>(j), list.begin() + static_cast<std::ptrdiff_t>(first),
                list.begin() + static_cast<std::ptrdiff_t>(first) + 1);
    std::rotate(distance_sq.begin() + static_cast<std::ptrdiff_t>(j),
                distance_sq.begin() + static_cast<std::ptrdiff_t>(first),
                distance_sq.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  }
  list.resize(keep);
  distance_sq.resize(keep);
}

Word residue_group_vector_word(Word k) { return run_state.symequiv_last + kGroupVectorOffset + k; }

void build_residue_groups(Workspace& ws) {
  WorkArray& A = ws.A;
  RunState& rs = run_state;
  const AtomClasses classes(rs);
  const Word n_atoms = atom_count(rs);
  rs.restr_base = rs.symequiv_last + n_atoms + kGroupAreaOffset;
  if (residue_group_area_floor(rs.symequiv_last, n_atoms) > A.length()) fatal_error(kMsgArrayATooSmall);

  const float blank = intern_name("      ");
  // Group first word by the nearest integer of its key word, as the search by key reads it.
  std::unordered_map<std::int64_t, Word> groups;
  Word k = 0;
  for (const AtomView atom : atom_records(A, rs)) {
    ++k;
    float& vector_word = A.real(residue_group_vector_word(k));
    vector_word = 0.0f;
    if (classes.hydrogen_type(atom.sfac_record()) || atom.word(kAtomEadpWord) < 0.0f) continue;
    const float number = atom.resi_number_ref();
    if (nint(number - blank) == 0) continue;
    std::int64_t key = nint(number);
    if (main_chain_atom(atom.name_ref(), atom.resi_class_ref())) key = -key;
    const auto found = groups.find(key);
    if (found != groups.end()) {
      ResidueGroupView(A, found->second).count() += 1.0f;
      vector_word = static_cast<float>(static_cast<double>(found->second) + 0.1);
      continue;
    }
    if (rs.restr_base + 2 * kResidueGroupWords > A.length()) fatal_error(kMsgArrayATooSmall);
    const ResidueGroupView group(A, rs.restr_base + kResidueGroupWords);
    for (Word w = 1; w <= kResidueGroupWords; ++w) group.word(w) = 0.0f;
    group.key() = static_cast<float>(key) * kPartFactor;
    group.residue_class() = atom.resi_class_ref();
    group.count() = 1.0f;
    group.anisotropy_min() = 1.0f;
    groups.emplace(nint(group.key()), group.base());
    rs.restr_base = group.base();
    vector_word = static_cast<float>(static_cast<double>(group.base()) + 0.1);
  }

  // Riding atoms not yet placed bond to their pivot whatever the distance.
  const bool neutrons = ws.aux_param_record(kNeutFlag) >= 0.5f;
  Word pivot = 0;
  for (const AtomView atom : atom_records(A, rs)) {
    const std::int64_t m = atom.afix_m();
    if (m == 0 || m == 6 || m == 10 || m == 11) {
      pivot = atom.base();
      continue;
    }
    const float code_sum = std::abs(atom.code(1)) + std::abs(atom.code(2)) + std::abs(atom.code(3));
    if (code_sum > 0.0001f) continue;
    const std::string element = element_label(atom);
    if (neutrons ? !(element == "H" || element == "D") : element != "F") continue;
    if (rs.instr_list_top + kAutoBindLength > ws.b_length) fatal_error(kMsgArrayBTooSmall);
    EntryView entry(ws.B, rs.instr_list_top);
    entry.word(kEntryCode) = static_cast<float>(kw::kBind);
    entry.word(kEntryLength) = static_cast<float>(kAutoBindLength);
    entry.number(1) = static_cast<float>(atom.base());
    entry.number(2) = static_cast<float>(pivot);
    ws.B.real(entry.next()) = 0.0f;
    rs.instr_list_top = entry.next();
  }
  rs.restr_base += kResidueGroupWords;
  A.real(rs.restr_base) = 0.0f;
}

namespace {

// The connectivity heading with the bond radius of every scattering type.
void list_connectivity_heading(const WorkArray& A, const RunState& rs, int lst) {
  Units& u = units();
  u.write(lst, kConnectivityHeader, rs.title_text);
  for (const ConstSfacView sfac : sfac_records(A, rs)) {
    std::string label = reference_text(sfac.label_ref());
    label.resize(kNameLength, ' ');
    u.write(lst, "(1X,A,F6.3)", label, sfac.radius());
  }
  u.write(lst, "(1X,A,F6.3)", " ");
}

// BIND and FREE pairs of the instruction list, read once: (atom, partner, is_bind) in order, with
// the pairs of each atom.
struct PairEdit {
  Word a, b;
  bool bind;
};
struct PairEdits {
  std::vector<PairEdit> edits;
  std::unordered_map<Word, std::vector<std::size_t>> edits_of;
};

PairEdits read_pair_edits(ColumnArray& B, const RunState& rs) {
  PairEdits pairs;
  std::vector<PairEdit>& edits = pairs.edits;
  for_each_entry(B, rs.instr_list_top, [&edits](EntryView& entry) {
    const std::int64_t code = nint(entry.word(kEntryCode));
    if (code != kw::kBind && code != kw::kFree) return;
    const Word length = entry.length();
    for (Word k = kEntryNumbers; k + 1 <= length; k += 2) {
      const Word p1 = decode_int(entry.word(k)), p2 = decode_int(entry.word(k + 1));
      if (p1 != 0 && p2 != 0) edits.push_back({p1, p2, code == kw::kBind});
    }
  });
  for (std::size_t i = 0; i < edits.size(); ++i) {
    pairs.edits_of[edits[i].a].push_back(i);
    if (edits[i].b != edits[i].a) pairs.edits_of[edits[i].b].push_back(i);
  }
  return pairs;
}

// The BIND partners of atom q added to its list and the FREE partners removed from it.
void apply_pair_edits(const PairEdits& pairs, Word q, std::vector<Word>& list) {
  const auto found = pairs.edits_of.find(q);
  if (found == pairs.edits_of.end()) return;
  for (std::size_t i : found->second) {
    const PairEdit& pe = pairs.edits[i];
    const Word partner = pe.a == q ? pe.b : pe.a;
    if (pe.bind) {
      if (std::find(list.begin(), list.end(), partner) == list.end()) list.push_back(partner);
    } else {
      // The last entry fills the place of each removed one.
      for (std::size_t j = 0; j < list.size();) {
        if (list[j] == partner) {
          list[j] = list.back();
          list.pop_back();
        } else {
          ++j;
        }
      }
    }
  }
}

// Hydrogen atoms riding on atom i, bonded to a disordered part, inherit that part.
void pass_part_to_riders(WorkArray& A, const RecordRange<AtomView>& atoms, Word i, const std::vector<Word>& list,
                         const RunState& rs) {
  if (i >= atoms.size()) return;
  const std::int64_t m_next = atoms[i + 1].afix_m();
  static constexpr std::array<std::int64_t, 11> kRidingM{1, 2, 3, 4, 8, 9, 12, 13, 14, 15, 16};
  if (std::find(kRidingM.begin(), kRidingM.end(), m_next) == kRidingM.end() || atoms[i + 1].part() != 0) return;
  float part = 0.0f;
  for (Word p : list) {
    if (p > rs.atom_last) continue;
    const float w = AtomView(A, p).part_word();
    if (w > 0.5f && (part == 0.0f || w < part)) part = w;
  }
  if (part > 0.0f) {
    for (Word h = i + 1; h <= atoms.size(); ++h) {
      const AtomView rider = atoms[h];
      if (rider.afix_m() != m_next || rider.part() != 0) break;
      rider.part_word() = part;
    }
  }
}

// The symmetry operators of the $n codes, after the lists.
void list_search_code_operators(Workspace& ws, const RunState& rs, int lst) {
  const WorkArray& A = ws.A;
  units().write(lst, kOperatorHeader);
  const Word latt = first_lattice_entry(rs);
  for (Word n = 1; n <= kSearchCodeSlots; ++n) {
    const EqivSlotView slot(ws.aux_param_record, n);
    const float code = slot.code_ref();
    if (nint(code) == 0) continue;
    std::string text(kSymmetryTextLineLength, ' ');
    const std::string name = trimmed_text(std::abs(code));
    text.replace(0, std::min(name.size(), std::size_t{kOperatorTextColumn}), name.substr(0, kOperatorTextColumn));
    int pos = kOperatorTextColumn;
    append_symmetry_text(text, std::span<const float, kSymopWords>(slot.operator_words(), kSymopWords),
           std::span<const float, kLattWords>(A.real_ptr(latt), kLattWords), pos);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    units().write(lst, "(1X,A,F6.3)", text);
  }
}

}  // namespace

// Cost: atoms x (candidates in the neighbouring grid cells, a few dozen) bond tests, plus a
// selection sort of each list over its first bmax places; the full scan tests atoms + records.
void build_connectivity_lists(Workspace& ws, NeighbourSearch search) {
  WorkArray& A = ws.A;
  RunState& rs = run_state;
  const AtomClasses classes(rs);
  const float more = std::abs(A.real(kMoreLevel));
  const bool listing = more >= 0.5f;
  const int lst = rs.unit_lst;
  Units& u = units();

  if (listing) list_connectivity_heading(A, rs, lst);
  const PairEdits pairs = read_pair_edits(ws.B, rs);

  BondNeighbourFinder finder(A, search);
  std::vector<Word> list;
  std::vector<float> distance_sq;  // the per-atom distances, own storage
  std::string line(kLabelLineLength, ' ');

  const RecordRange<AtomView> atoms = atom_records(A, rs);
  for (Word i = 1; i <= atoms.size(); ++i) {
    const AtomView atom = atoms[i];
    const Word q = atom.base();
    atom.word(kAtomConnListWord) = 0.0f;
    const Word start = rs.restr_base;
    const std::int64_t type = atom.sfac_record();
    if (classes.hydrogen_type(type)) continue;
    const bool unplaced = classes.first_hydrogen_type(type) && unplaced_riding(atom);
    const std::int64_t bmax = trunc_toward_zero(atom.word(kAtomConnWord));
    if (!unplaced && bmax == 0) continue;

    list.clear();
    if (!unplaced) finder.bonded_neighbours(atom, list);
    apply_pair_edits(pairs, q, list);
    if (neighbour_word(start, static_cast<Word>(list.size())) > A.length()) fatal_error(kMsgArrayATooSmall);

    std::fill(line.begin(), line.end(), ' ');
    int position = 0;
    append_atom_label(q, line, position, A);
    line.replace(static_cast<std::size_t>(position), 2, " -");
    position += 2;

    if (list.empty() || bmax == 0) {
      rs.restr_base = start;
      if (more > 0.5f) u.write(lst, "(1X,A,F6.3)", line.substr(0, static_cast<std::size_t>(position)) + std::string(kNoBondsFound));
      continue;
    }

    // Nearest first; only the first bmax are kept.
    distance_sq.resize(list.size());
    for (std::size_t j = 0; j < list.size(); ++j) {
      // An atom or a symmetry_equivalent_record: both hold the position at kAtomX.
      const ConstAtomView neighbour(A, list[j]);
      distance_sq[j] =
          metric_distance_sq(A, atom.x() - neighbour.x(), atom.y() - neighbour.y(), atom.z() - neighbour.z());
    }
    const std::size_t keep = std::min<std::size_t>(list.size(), static_cast<std::size_t>(bmax));
    order_nearest_first(list, distance_sq, keep);
    for (std::size_t j = 0; j < keep; ++j) {
      A.real(neighbour_word(start, static_cast<Word>(j) + 1)) = static_cast<float>(list[j]);
    }
    rs.restr_base = neighbour_word(start, static_cast<Word>(keep));
    atom.word(kAtomConnListWord) = static_cast<float>(start);

    pass_part_to_riders(A, atoms, i, list, rs);

    if (listing) {
      for (Word p : list) {
        if (position >= kConnectivityLineLimit) {
          line.replace(static_cast<std::size_t>(position), 5, " etc.");
          position += 5;
          break;
        }
        ++position;
        append_atom_label(p, line, position, A);
      }
      u.write(lst, "(1X,A,F6.3)", line.substr(0, static_cast<std::size_t>(position)));
    }
    A.real(rs.restr_base) = -A.real(rs.restr_base);
  }

  if (listing && !symequiv_records(A, rs).empty()) list_search_code_operators(ws, rs, lst);
}

void mark_namesakes(WorkArray& A) {
  const RunState& rs = run_state;
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, int> count;
  auto key = [](const AtomView& atom) {
    return std::make_tuple(nint(atom.name_ref()), nint(atom.resi_number_ref()), nint(atom.resi_class_ref()));
  };
  for (const AtomView atom : atom_records(A, rs)) ++count[key(atom)];
  for (const AtomView atom : atom_records(A, rs)) {
    if (count[key(atom)] < 2) continue;
    float& part = atom.part_word();
    part = part >= 0.0f ? part + 0.2f : part - 0.2f;
  }
}

}  // namespace kramol
