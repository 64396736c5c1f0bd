// Hydrogen-bond search and the HTAB proposals.
#include "fourier/hydrogen_bonds.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "core/run_services.hpp"
#include "connectivity/symmetry_equivalents.hpp"
#include "constraints/riding_geometry.hpp"
#include "core/atom_labels.hpp"
#include "core/format.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/symmetry_text.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "fourier/space_group_operations.hpp"
#include "output/result_file.hpp"

namespace kramol {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kSameImageSq = 0.01;   // A²: an image this close to a stored one is the same
// Two operation texts count as the same when their first 23 characters agree.
constexpr std::size_t kOperatorTextCompare = 23;
constexpr int kGeometryColumn = 23;     // 0-based start of the distances and angle
constexpr int kAcceptorColumn = 61;     // 0-based start of the acceptor label
constexpr std::string_view kGeometryLayout = "(F7.3,F9.3,F9.2,F9.3)";
// An operation whose text equals this exactly needs no EQIV code.
constexpr std::string_view kIdentityText = "x, y, z";

// Carbon is in neither list; carbon donors are admitted only through activated_carbon.
constexpr std::array<std::string_view, 8> kAcceptorElements = {"O", "N", "S", "F", "CL", "SE", "BR", "I"};
constexpr std::array<std::string_view, 10> kDonorElements = {"O", "N", "S", "P", "SE", "AS", "F", "CL", "BR", "I"};

// One image of an acceptor near the current hydrogen: its position in the coordinates of the atom
// records, the H...A distance, its part, its atom record, and the indices of the operator and
// lattice entry that made it.
struct AcceptorImage {
  Vec3 position{};
  double distance = 0.0;
  int part = 0;
  Word atom = 0;
  std::size_t op = 0, latt = 0;
};

template <std::size_t N>
bool among(const std::string& element, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), element) != list.end();
}

// Element of an atom record or of the atom a symmetry equivalent copies, at most four characters.
std::string element_of(const WorkArray& A, Word q) {
  // source_atom maps a symmetry equivalent record to the atom it copies, so both give the same
  // element.
  const std::string e = element_label(ConstAtomView(A, source_atom(A, q)));
  return e.substr(0, std::min<std::size_t>(e.size(), 4));
}

// A carbon activated as donor: a neighbour other than H and D is a donor element, or is a carbon
// with a donor element (other than H and D) among its own neighbours.
bool activated_carbon(WorkArray& A, Word d, Word h) {
  for (Word n : bonded_records(ConstAtomView(A, d))) {
    const Word s = source_atom(A, n);
    // The hydrogen under test and the donor itself are not counted as neighbours.
    if (s == h || s == d) continue;
    const std::string e = element_of(A, s);
    if (among(e, kDonorElements)) return true;
    if (e != "C") continue;
    for (Word m : bonded_records(ConstAtomView(A, s))) {
      const Word t = source_atom(A, m);
      if (t == h || t == d) continue;
      if (among(element_of(A, t), kDonorElements)) return true;
    }
  }
  return false;
}

// The atom whose riding group the atom at position n of `atoms` belongs to: walking back while the
// AFIX m of the atom reached makes it a rider (m other than 0, 5, 6, 7, 10, 11 and below 17).
Word riding_pivot(WorkArray& A, const std::vector<Word>& atoms, std::size_t n) {
  // k runs n, n-1, ..., 0. A hydrogen that is not itself a rider is its own pivot, and if no pivot
  // is found the first atom is used.
  for (std::size_t k = n + 1; k-- > 0;) {
    const std::int64_t m = ConstAtomView(A, atoms[k]).afix_m();
    if (m == 0 || m == 5 || m == 6 || m == 7 || m == 10 || m == 11 || m >= 17) return atoms[k];
  }
  return atoms.front();
}

std::string operation_text(const std::array<float, kSymopWords>& words) {
  // A fixed lattice record is used, so the text depends on the operation words alone.
  static constexpr std::array<float, kLattWords> kPlainLattice = {1.0f, kLattTranslationOffset, kLattTranslationOffset,
                                                                  kLattTranslationOffset};
  std::string line(kSymmetryTextLineLength, ' ');
  int position = 0;
  append_symmetry_text(line, std::span<const float, kSymopWords>(words), std::span<const float, kLattWords>(kPlainLattice),
                       position);
  return line.substr(0, static_cast<std::size_t>(position));
}

// Finds or makes the EQIV code of an operation; writes its EQIV line when it is new or not yet
// written. Returns the code name ("$n"), or nothing when all slots are in use.
std::string eqiv_code(AuxRecord& aux, const std::array<float, kSymopWords>& words, const std::string& text) {
  // One pass over all slots remembers the first free slot and returns the code of any used slot
  // whose text matches.
  Word free_slot = 0;
  for (Word n = 1; n <= kEqivSlots; ++n) {
    const Word s = eqiv_slot_first_word(n);
    float& ref = aux(s + kEqivSlotCodeRef - 1);
    if (nint(ref) == 0) {
      if (free_slot == 0) free_slot = n;
      continue;
    }
    std::array<float, kSymopWords> slot{};
    for (Word k = 0; k < kSymopWords; ++k) slot[static_cast<std::size_t>(k)] = aux(s + k);
    if (operation_text(slot).substr(0, kOperatorTextCompare) != text.substr(0, kOperatorTextCompare)) continue;
    const std::string name = trim_right(reference_text(std::fabs(ref)));
    // A negative code reference marks a code whose EQIV line is not yet in the result file;
    // flipping the sign ensures the line is written only once.
    if (ref < 0.0f) {
      ref = -ref;
      append_result_line("EQIV " + name + " " + text);
    }
    return name;
  }
  // With every slot in use, the caller warns and drops the HTAB line.
  if (free_slot == 0) return {};
  const Word s = eqiv_slot_first_word(free_slot);
  for (Word k = 0; k < kSymopWords; ++k) aux(s + k) = words[static_cast<std::size_t>(k)];
  const std::string name = "$" + std::to_string(free_slot);
  // The reference is stored positive because its EQIV line is written just below.
  aux(s + kEqivSlotCodeRef - 1) = intern_name(name);
  append_result_line("EQIV " + name + " " + text);
  return name;
}

}  // namespace

void propose_hydrogen_bonds(Workspace& ws) {
  WorkArray& A = ws.A;
  AuxRecord& aux = ws.aux_param_record;
  const RunState& rs = run_state;
  Units& u = units();
  switch_phase(TimePhase::kHtabTable);
  const SpaceGroupOperations ops(A);
  // Acceptors are searched within |HTAB level| plus the acceptor's own radius.
  const double reach = std::fabs(A.real(kHtabLevel));
  // This is the number of images kept per hydrogen; once the list is full, each new image
  // overwrites the last entry.
  const std::size_t capacity = static_cast<std::size_t>(std::max<Word>(ws.refl_block_length, 1));

  std::vector<Word> atoms;
  for (AtomView atom : atom_records(A, rs)) atoms.push_back(atom.base());
  auto hydrogen = [&](Word q) {
    const auto type = AtomView(A, q).sfac_record();
    return is_hydrogen_type(type, rs);
  };
  auto position = [&](Word q) {
    AtomView a(A, q);
    return Vec3{a.x(), a.y(), a.z()};
  };
  auto radius = [&](Word q) { return static_cast<double>(SfacView(A, AtomView(A, q).sfac_record()).radius()); };

  bool any = false;
  // Only an exact repeat of the HTAB line just written is suppressed.
  std::string last_htab;
  std::vector<AcceptorImage> images;
  for (std::size_t n = 0; n < atoms.size(); ++n) {
    const Word h = atoms[n];
    if (!hydrogen(h)) continue;
    const Vec3 xh = position(h);
    const int part_h = AtomView(A, h).part();
    images.clear();
    for (Word a : atoms) {
      // An acceptor candidate must not be the hydrogen itself or any hydrogen, its part must allow
      // a bond, and its element must be in the acceptor list.
      if (a == h || hydrogen(a) || parts_exclude_bond(part_h, AtomView(A, a).part(), 0)) continue;
      if (!among(element_of(A, a), kAcceptorElements)) continue;
      const double limit = reach + radius(a);
      // d runs from the hydrogen to an image of the acceptor; i and j are the operator and lattice
      // entry that produced it.
      ops.for_each_image(position(a), xh, [&](const Vec3& d, std::size_t i, std::size_t j) {
        const double d2 = ops.distance_sq(d);
        if (d2 > limit * limit) return;
        const Vec3 p{xh[0] + d[0], xh[1] + d[1], xh[2] + d[2]};
        // An image within 0.1 A of one already kept counts as the same image, and the first one
        // found is kept.
        for (const AcceptorImage& s : images) {
          const Vec3 e{p[0] - s.position[0], p[1] - s.position[1], p[2] - s.position[2]};
          if (ops.distance_sq(e) <= kSameImageSq) return;
        }
        AcceptorImage img{p, std::sqrt(d2), AtomView(A, a).part(), a, i, j};
        if (images.size() < capacity) {
          images.push_back(img);
        } else {
          images.back() = img;
        }
      });
    }
    // With no acceptor near this hydrogen, there is no donor search.
    if (images.empty()) continue;

    const Word pivot = riding_pivot(A, atoms, n);
    for (Word d : atoms) {
      if (d == h || hydrogen(d) || parts_exclude_bond(part_h, AtomView(A, d).part(), 0)) continue;
      const double dh = atom_distance(h, d, A);
      if (dh > radius(d) + kDonorHydrogenReach) continue;
      // A hydrogen that is its own pivot accepts any close donor; a riding hydrogen accepts only
      // its pivot atom.
      if (pivot != h && pivot != d) continue;
      const std::string e = element_of(A, d);
      if (!among(e, kDonorElements) && !(e == "C" && activated_carbon(A, d, h))) continue;
      const Vec3 xd = position(d);
      for (const AcceptorImage& img : images) {
        if (parts_exclude_bond(AtomView(A, d).part(), img.part, 0)) continue;
        const Vec3 v{img.position[0] - xd[0], img.position[1] - xd[1], img.position[2] - xd[2]};
        const double da = std::sqrt(std::max(0.0, ops.distance_sq(v)));
        // This is the law of cosines at H: cos DHA = (DH^2 + HA^2 - DA^2)/(2 DH HA). For example,
        // DH = 1, HA = 2 and DA = 3 give -1, which is an angle of 180 degrees.
        const double c = (dh * dh - da * da + img.distance * img.distance) / (2.0 * dh * img.distance);
        const double angle =
            std::fmod(kDegreesPerRadian * std::atan2(std::sqrt(std::fabs(1.0 - c * c)), c) + 720.0, 360.0);
        if (angle < kMinimumHydrogenBondAngle) continue;

        // The operation that maps A onto the image, cell translations included.
        const auto& op = ops.operators()[img.op];
        // The lattice entry multiplies the rotation by its sign.
        const double s = ops.lattice_entries()[img.latt].sign;
        const Vec3 xa = position(img.atom);
        std::array<float, kSymopWords> words{};
        for (std::size_t r = 0; r < 3; ++r) {
          double rx = 0.0;
          for (std::size_t c2 = 0; c2 < 3; ++c2) {
            words[3 * r + c2] = static_cast<float>(s * op.rotation[3 * r + c2]);
            rx += s * op.rotation[3 * r + c2] * xa[c2];
          }
          // The translation is the image position minus the rotated atom position, so cell shifts
          // are included. For example, with s = 1, an identity rotation, the atom at (0.2, 0.3,
          // 0.4) and the image at (1.2, 0.3, 0.4), the translation is (1, 0, 0).
          words[9 + r] = static_cast<float>(img.position[r] - rx);
        }
        const std::string text = operation_text(words);
        const bool needs_code = text != kIdentityText;

        // The listing heading and the result-file heading are each written once, before the first
        // bond.
        if (!any) {
          u.write(rs.unit_lst, kHydrogenBondHeading, reach);
          append_result_line("");
          append_result_line(kHtabResultHeading);
          any = true;
        }
        std::string line(kSymmetryTextLineLength, ' ');
        const std::string pair_text = " " + atom_label(d, A) + "-" + atom_label(h, A);
        // The listing line uses fixed columns: the pair label is cut to 23 characters, the
        // geometry starts at column 23, and the acceptor starts at column 61 and is cut at the end
        // of the line.
        line.replace(0, std::min(pair_text.size(), std::size_t{kGeometryColumn}), pair_text.substr(0, kGeometryColumn));
        // The fields are D-H, H...A, the D-H...A angle and D...A.
        const std::string geometry = format_line(kGeometryLayout, dh, img.distance, angle, da);
        line.replace(kGeometryColumn, geometry.size(), geometry);
        std::string acceptor = atom_label(img.atom, A);
        if (needs_code) acceptor += " [ " + text + " ]";
        line.replace(kAcceptorColumn, std::min(acceptor.size(), line.size() - kAcceptorColumn), acceptor);
        u.write(rs.unit_lst, "(A)", trim_right(line));

        const std::string donor = atom_label(-d, A);
        std::string acceptor_short = atom_label(-img.atom, A);
        std::string htab = "HTAB " + donor + " " + acceptor_short;
        // Example: donor N1 and acceptor O2_3 give HTAB_3 N1_0 O2, which becomes HTAB_3 N1_0 O2_$1
        // once code $1 is added.
        if (needs_code) {
          const std::size_t bar = acceptor_short.find('_');
          if (bar != std::string::npos) {
            const std::string suffix = acceptor_short.substr(bar);
            htab = "HTAB" + suffix + " " + donor + (donor.find('_') == std::string::npos ? "_0" : "") + " " +
                   acceptor_short.substr(0, bar);
          }
          const std::string code = eqiv_code(aux, words, text);
          // The listing line is already written; only the HTAB line is dropped, with a warning
          // sent to both the listing and the console.
          if (code.empty()) {
            const std::string warning = std::string(kEqivTableFullWarning) + donor + "..." + acceptor_short + " **";
            u.write(rs.unit_lst, "(A)", warning);
            u.write(kUnitConsole, "(A)", warning);
            continue;
          }
          htab += "_" + code;
        }
        if (htab != last_htab) append_result_line(htab);
        last_htab = htab;
      }
    }
  }
  // If no bond was found at all, the result file still gets a blank line and the notice.
  if (!any) {
    append_result_line("");
    append_result_line(kNoHydrogenBonds);
  }
}

}  // namespace kramol
