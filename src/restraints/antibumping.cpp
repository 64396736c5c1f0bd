// Antibumping (BUMP): in every pass, contacts between non-bonded C, N, O, S and H atoms that are
// shorter than the minimum distance of their two elements are found across all symmetry operators
// and lattice translations, and each is restrained to be at least that long through the distance
// path (class ANTIBUMP). Cost: for every eligible centre, its distinct images times the atoms
// listed before it (quadratic in the number of atoms), plus the bond walks of the close contacts.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "connectivity/symmetry_equivalents.hpp"
#include "core/cell_geometry.hpp"
#include "core/layout/connectivity_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/symmetry_text.hpp"
#include "core/text_utilities.hpp"
#include "restraints/restraint_families.hpp"

namespace kramol {

namespace {

constexpr double kMaxContactSquared = 11.56;     // (3.4 Å)²: no element pair needs more
constexpr double kSamePositionSquared = 0.01;    // (0.1 Å)²: two positions closer are one
constexpr double kHydrogenContactSquared = 4.41; // (2.1 Å)²
constexpr float kHydrogenMinimum = 2.1f;         // Å, between hydrogen atoms
constexpr float kMinOccupancy = 1.0e-4f;
// Two atoms whose occupancies sum to less than this cannot both be present (alternative sites).
constexpr float kMinOccupancySum = 1.1f;
constexpr std::string_view kBump = "BUMP";

enum class Element { kOther, kC, kN, kO, kS, kH };
constexpr std::array<std::string_view, 5> kElementNames = {"C", "N", "O", "S", "H"};

// Minimum distance (Å) by the element of the centre (row) and of the partner (column), C N O S.
// Not symmetric: a C...S contact gets 3.2 Å with the carbon as the centre and 3.3 Å otherwise.
constexpr float kMinimumDistance[4][4] = {
    {3.3f, 3.0f, 2.8f, 3.2f}, {3.0f, 2.7f, 2.5f, 3.1f}, {2.8f, 2.5f, 2.3f, 3.0f}, {3.3f, 3.1f, 3.0f, 3.3f}};

std::size_t heavy_index(Element e) { return static_cast<std::size_t>(e) - 1; }

// Element of an atom by its scattering-type label, compared as text (so CL and HG are others).
Element element_of(const WorkArray& A, const ConstAtomView& atom) {
  const ConstSfacView sfac(A, atom.sfac_record());
  const std::string label = trim_right(reference_text(sfac.label_ref()));
  for (std::size_t k = 0; k < kElementNames.size(); ++k)
    if (label == kElementNames[k]) return static_cast<Element>(k + 1);
  return Element::kOther;
}

// A difference of fractional coordinates brought into [-0.5, 0.5) per component.
Vec3 reduced(const Vec3& d) {
  return {d[0] - std::floor(d[0] + 0.5), d[1] - std::floor(d[1] + 0.5), d[2] - std::floor(d[2] + 0.5)};
}


// One symmetry operator combined with one lattice entry: x -> sign·(R x + t) + c.
struct Operation {
  std::array<double, 9> rotation{};  // sign·R by rows
  Vec3 translation{};             // sign·t + c
  bool identity = false;

  Vec3 apply(const Vec3& x) const {
    Vec3 y{};
    for (std::size_t i = 0; i < 3; ++i)
      y[i] = rotation[3 * i] * x[0] + rotation[3 * i + 1] * x[1] + rotation[3 * i + 2] * x[2] + translation[i];
    return y;
  }
};

std::vector<Operation> symmetry_operations(const WorkArray& A) {
  std::vector<Operation> out;
  for (ConstSymopView op : symop_records(A, run_state)) {
    for (LattView latt : lattice_entries(A, run_state)) {
      Operation o;
      const double sign = latt.sign();
      for (int i = 1; i <= 3; ++i) {
        for (int j = 1; j <= 3; ++j)
          o.rotation[static_cast<std::size_t>(3 * (i - 1) + j - 1)] = sign * op.rotation(i, j);
        o.translation[static_cast<std::size_t>(i - 1)] = sign * op.translation(i) + latt.translation(i);
      }
      o.identity = out.empty();
      out.push_back(o);
    }
  }
  return out;
}

// The per-pass view of the atoms that the search reads.
struct BumpAtom {
  Word pointer = 0;
  Vec3 x{};
  Element element = Element::kOther;
  bool eligible = false;
  int part = 0;
  float occupancy = 0.0f;
};

class AntibumpSearch {
 public:
  explicit AntibumpSearch(RestraintPass& pass)
      : pass_(pass), A_(pass.A), operations_(symmetry_operations(pass.A)),
        record_(temporary_symequiv_record(run_state)) {
    for (ConstAtomView atom : atom_records(std::as_const(A_), run_state)) {
      BumpAtom b;
      b.pointer = atom.base();
      b.x = fractional_position(A_, atom.base());
      b.element = element_of(A_, atom);
      b.part = atom.part();
      b.occupancy = atom.sof();
      b.eligible = b.element != Element::kOther && atom.word(kAtomEadpWord) >= 0.0f && b.occupancy >= kMinOccupancy;
      atoms_.push_back(b);
    }
    const float s = A_.real(kAntibumpS);
    // With a negative sigma the bonds through symmetry equivalents exclude contacts too.
    negative_sigma_ = s <= 0.0f;
    sigma_ = std::max(std::fabs(s), kMinRestraintSigma);
    // The label words of the temporary record name no residue and no $n code.
    SymequivView rec(A_, record_);
    const float blank = intern_name("");
    rec.word(kSymequivResiRef) = blank;
    rec.code_ref() = blank;
    A_.real(kBumpLabelRefs + 1) = encode_int(record_);
  }

  void run() {
    // Each unordered pair once: the later atom of the list is the centre, and a partner must
    // already have been a centre (the centre itself included, for its own symmetry copies).
    std::vector<bool> processed(atoms_.size(), false);
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      if (!atoms_[i].eligible) continue;
      processed[i] = true;
      const std::vector<std::size_t> images = distinct_images(atoms_[i].x);
      for (std::size_t image : images) {
        const Operation& op = operations_[image];
        const Vec3 p = op.apply(atoms_[i].x);
        const std::size_t last = op.identity ? i : i + 1;
        for (std::size_t j = 0; j < last; ++j) {
          if (processed[j]) examine(i, j, op, p);
        }
      }
    }
  }

 private:
  // Indices of the operations giving distinct positions of x, the identity first.
  std::vector<std::size_t> distinct_images(const Vec3& x) const {
    std::vector<std::size_t> kept;
    std::vector<Vec3> positions;
    for (std::size_t k = 0; k < operations_.size(); ++k) {
      const Vec3 p = operations_[k].apply(x);
      bool duplicate = false;
      for (const Vec3& q : positions) {
        if (metric_length_sq(A_, reduced(vec_sub(p, q))) < kSamePositionSquared) {
          duplicate = true;
          break;
        }
      }
      if (duplicate) continue;
      positions.push_back(p);
      kept.push_back(k);
    }
    return kept;
  }

  // Minimum distance of the contact, or 0 when the pair is never restrained.
  float minimum_distance(std::size_t i, std::size_t j, bool identity, double d2) const {
    const Element ei = atoms_[i].element, ej = atoms_[j].element;
    if (ej == Element::kH) {
      if (ei != Element::kH) return 0.0f;
      if (!identity) return kHydrogenMinimum;
      // Hydrogen atoms listed one after another (one riding group) are not restrained against
      // each other; with another atom between them the contact counts from 2.1 Å.
      for (std::size_t k = j + 1; k < i; ++k) {
        if (atoms_[k].element != Element::kH) return d2 <= kHydrogenContactSquared ? kHydrogenMinimum : 0.0f;
      }
      return 0.0f;
    }
    if (ei == Element::kH) return 0.0f;
    return kMinimumDistance[heavy_index(ei)][heavy_index(ej)];
  }

  void examine(std::size_t i, std::size_t j, const Operation& op, const Vec3& p) {
    const BumpAtom& centre = atoms_[i];
    const BumpAtom& partner = atoms_[j];
    const Vec3 delta = reduced(vec_sub(p, partner.x));
    const double d2 = metric_length_sq(A_, delta);
    if (d2 > kMaxContactSquared) return;
    if (parts_exclude_bond(partner.part, centre.part, 0)) return;
    if (centre.occupancy + partner.occupancy < kMinOccupancySum) return;
    const float dmin = minimum_distance(i, j, op.identity, d2);
    if (dmin <= 0.0f || static_cast<double>(dmin) * dmin < d2) return;
    // The centre's image next to the partner.
    const Vec3 image = {partner.x[0] + delta[0], partner.x[1] + delta[1], partner.x[2] + delta[2]};
    if ((op.identity || negative_sigma_) && excluded_by_bonds(centre.pointer, partner.pointer, op, image)) return;
    restrain(centre.pointer, partner.pointer, op, image, dmin);
  }

  bool near(Word record, const Vec3& x) const {
    return metric_length_sq(A_, vec_sub(fractional_position(A_, record), x)) < kSamePositionSquared;
  }
  // The symmetry-equivalent record lies where the current operation puts its atom.
  bool made_by(Word record, const Operation& op) const {
    const Vec3 x = op.apply(fractional_position(A_, source_atom_record(A_, record, run_state)));
    return metric_length_sq(A_, reduced(vec_sub(x, fractional_position(A_, record)))) < kSamePositionSquared;
  }
  bool is_atom(Word p) const { return p <= run_state.atom_last; }
  bool bonded_to(Word atom, Word i) const {
    for (Word n : neighbours(ConstAtomView(A_, atom)))
      if (n == i) return true;
    return false;
  }

  // The 1,2, 1,3 and 1,4 relations of the partner j with the centre i through the connectivity
  // lists, and with a negative sigma those through the symmetry equivalents of the lists.
  bool excluded_by_bonds(Word i, Word j, const Operation& op, const Vec3& image) const {
    const bool symmetry_checks = negative_sigma_ && !op.identity;
    for (Word e : neighbours(ConstAtomView(A_, j))) {
      if (is_atom(e)) {
        if (op.identity && e == i) return true;
        for (Word m : neighbours(ConstAtomView(A_, e))) {
          if (m == j) continue;
          if (m == i) return true;
          if (is_atom(m)) {
            for (Word r : neighbours(ConstAtomView(A_, m))) {
              if (r == i) return true;
              if (symmetry_checks && !is_atom(r) && source_atom_record(A_, r, run_state) == i && near(r, image))
                return true;
            }
          } else if (negative_sigma_) {
            const Word source = source_atom_record(A_, m, run_state);
            if (source == i && near(m, image)) return true;
            if (bonded_to(source, i) && made_by(m, op)) return true;
          }
        }
      } else if (symmetry_checks) {
        const Word source = source_atom_record(A_, e, run_state);
        if (source == i && near(e, image)) return true;
        bool related = bonded_to(source, i);
        for (Word n : neighbours(ConstAtomView(A_, source))) {
          if (!related && is_atom(n)) related = bonded_to(n, i);
        }
        if (related && made_by(e, op)) return true;
      }
    }
    return false;
  }

  // Fills the temporary symmetry-equivalent record with the centre's image and restrains the
  // partner's distance to it.
  void restrain(Word i, Word j, const Operation& op, const Vec3& image, float dmin) {
    SymequivView rec(A_, record_);
    rec.name_ref() = ConstAtomView(A_, i).name_ref();
    rec.source_atom_word() = encode_int(i);
    rec.code_number() = 0.0f;
    const Vec3 xi = fractional_position(A_, i);
    for (int r = 1; r <= 3; ++r) {
      double t = image[static_cast<std::size_t>(r - 1)];
      for (int c = 1; c <= 3; ++c) {
        const double m = op.rotation[static_cast<std::size_t>(3 * (r - 1) + c - 1)];
        rec.rotation(r, c) = static_cast<float>(m);
        t -= m * xi[static_cast<std::size_t>(c - 1)];
      }
      rec.translation(r) = static_cast<float>(t);
      rec.coordinate(r) = static_cast<float>(image[static_cast<std::size_t>(r - 1)]);
    }
    A_.real(kBumpLabelRefs) = encode_int(j);
    std::string suffix;
    if (!op.identity) {
      suffix = " [ ";
      suffix.append(operator_text(rec));
      suffix.append(" ]");
    }
    restrain_distance_pair(pass_, j, record_, RestraintTarget{dmin, 0, 0.0f}, sigma_, kClassAntibump, kBump, suffix);
  }

  // The operator of the record as "x, -y, z+1/2" with the first lattice entry.
  std::string operator_text(const SymequivView& rec) const {
    std::array<float, kSymopWords> words{};
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 3; ++c) words[static_cast<std::size_t>(symop_rotation_word(r, c) - 1)] = rec.rotation(r, c);
      words[static_cast<std::size_t>(kSymopTranslation + r - 2)] = rec.translation(r);
    }
    const LattView first = lattice_entries(A_, run_state)[1];
    const std::array<float, kLattWords> latt = {first.sign(), first.stored(1), first.stored(2), first.stored(3)};
    std::string line(kSymmetryTextLineLength, ' ');
    int position = 0;
    append_symmetry_text(line, words, latt, position);
    return line.substr(0, static_cast<std::size_t>(position));
  }

  RestraintPass& pass_;
  WorkArray& A_;
  std::vector<Operation> operations_;
  std::vector<BumpAtom> atoms_;
  Word record_;
  bool negative_sigma_ = false;
  float sigma_ = 0.0f;
};

}  // namespace

void apply_antibumping(RestraintPass& pass) {
  AntibumpSearch search(pass);
  search.run();
}

}  // namespace kramol
