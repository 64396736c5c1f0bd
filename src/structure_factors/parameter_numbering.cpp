// Refined parameters of a least-squares pass: BLOC selection, EXYZ/EADP links, decoding of the
// parameter codes, numbering of the refined parameters and the least-squares storage in B.
#include "structure_factors/parameter_numbering.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/cell_geometry.hpp"
#include "core/afix_codes.hpp"
#include "constraints/special_position_codes.hpp"
#include "core/atom_labels.hpp"
#include "core/free_variables.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/text_utilities.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/layout/restraint_records.hpp"

namespace kramol {
namespace {

// BLOC record of the restraint list: the two numbers, the residue qualifier, then name pairs.
inline constexpr Word kBlocNumbers = 3;    // 3, 4
inline constexpr Word kBlocQualifier = 5;  // string reference, the blank text when none
inline constexpr Word kBlocNames = 6;      // (atom name reference, suffix reference) pairs
inline constexpr Word kBlocNoNamesLength = 5;
// EXYZ and EADP records: the atom pointers from record word 3.
inline constexpr Word kLinkRecordAtoms = 3;
// Characters of the line buffer that the labels of the fatal messages are written into.
inline constexpr std::size_t kLineBufferLength = 128;

inline constexpr std::string_view kMsgBadBloc = "Bad BLOC instruction";
inline constexpr std::string_view kMsgMixedEadp = "MIXED ISOTROPIC/ANISOTROPIC EADP INVOLVING ";
inline constexpr std::string_view kMsgNoPivot = "NO PIVOT ATOM FOR RIGID GROUP CONTAINING ";
inline constexpr std::string_view kMsgCannotRide = " CANNOT RIDE";
inline constexpr std::string_view kMsgNeutEadp = "EADP CLASHES WITH NEUT ISOTROPIC U RIDING MODEL FOR ";

inline constexpr float kMinOccupancy = 1.0e-6f;
inline constexpr float kStartUiso = 0.05f;  // u_last before the first atom; NEUT's free Uiso

PassAtomWords* side_entry(Word atom, bool grow) {
  std::vector<PassAtomWords>& table = run_state.pass_atom_words;
  if (atom < first_atom_record(run_state)) return nullptr;
  const Word k = atom_record_number(atom, run_state) - 1;
  if (k >= static_cast<Word>(table.size())) {
    if (!grow) return nullptr;
    table.resize(static_cast<std::size_t>(atom_record_number(run_state.atom_last, run_state)));
    if (k >= static_cast<Word>(table.size())) table.resize(static_cast<std::size_t>(k + 1));
  }
  return &table[static_cast<std::size_t>(k)];
}

// Pointer + fraction as the real word shows it (exact within the single-precision range).
float packed_word(Word integer_part, double fraction) {
  return static_cast<float>(static_cast<double>(integer_part) + fraction);
}

void set_link(WorkArray& A, Word atom, Word target, int kind) {
  PassAtomWords* e = side_entry(atom, true);
  e->link_atom = target;
  e->link_kind = target == 0 ? 0 : kind;
  e->link_real = target == 0 ? 0.0f : packed_word(target, 0.01 + 0.1 * kind);
  AtomView(A, atom).word(kAtomLinkWord) = e->link_real;
}

void set_param_base(WorkArray& A, Word atom, Word h, int g) {
  PassAtomWords* e = side_entry(atom, true);
  e->param_base = h;
  e->group_count = g;
  e->base_real = packed_word(h, 0.01 + 0.1 * g);
  AtomView(A, atom).word(kAtomParamBaseWord) = e->base_real;
}

// The atom's label, written into the line buffer from its first character.
std::string label_in_line_buffer(WorkArray& A, Word atom) {
  std::string& line = run_state.line_buffer;
  line.assign(kLineBufferLength, ' ');
  int position = 0;
  append_atom_label(atom, line, position, A);
  return trim_right(line);
}

// s(x) of the EADP check: negative when the atom is anisotropic or waits for ANIS.
float anisotropy_sign(const WorkArray& A, Word atom) {
  const ConstAtomView view(A, atom);
  return std::min(view.sfac_word(), view.afix_word());
}

Word eadp_master(const WorkArray& A, Word atom) {
  return trunc_toward_zero(std::fabs(ConstAtomView(A, atom).word(kAtomEadpWord)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

AtomRefine atom_refine(const WorkArray& A, Word atom) {
  const float w = ConstAtomView(A, atom).word(kAtomRefineWord);
  if (const PassAtomWords* e = side_entry(atom, false); e && e->refine_real == w) {
    return {e->exyz_master, (e->refine_bits & kRefineCoordinates) != 0, (e->refine_bits & kRefineDisplacements) != 0};
  }
  const Word master = trunc_toward_zero(w);
  const float fraction = w - static_cast<float>(master);
  return {master, std::fmod(w, 0.2f) > 0.05f, fraction >= 0.15f};
}

void set_atom_refine(WorkArray& A, Word atom, const AtomRefine& refine) {
  PassAtomWords* e = side_entry(atom, true);
  e->exyz_master = refine.exyz_master;
  e->refine_bits = (refine.coordinates ? kRefineCoordinates : 0) | (refine.displacements ? kRefineDisplacements : 0);
  const double fraction = 0.01 + (refine.coordinates ? 0.1 : 0.0) + (refine.displacements ? 0.2 : 0.0);
  e->refine_real = packed_word(refine.exyz_master, fraction);
  AtomView(A, atom).word(kAtomRefineWord) = e->refine_real;
}

AtomLink atom_link(const WorkArray& A, Word atom) {
  const float w = ConstAtomView(A, atom).word(kAtomLinkWord);
  if (const PassAtomWords* e = side_entry(atom, false); e && e->link_real == w) {
    return {e->link_atom, e->link_kind};
  }
  const Word target = trunc_toward_zero(w);
  if (target == 0) return {};
  return {target, static_cast<int>(trunc_toward_zero(10.0 * (static_cast<double>(w) - static_cast<double>(target))))};
}

AtomParamBase atom_param_base(const WorkArray& A, Word atom) {
  const float w = ConstAtomView(A, atom).word(kAtomParamBaseWord);
  if (const PassAtomWords* e = side_entry(atom, false); e && e->base_real == w) {
    return {e->param_base, e->group_count};
  }
  const Word h = trunc_toward_zero(w);
  return {h, static_cast<int>(trunc_toward_zero(10.0 * (static_cast<double>(w) - static_cast<double>(h))))};
}

// ---------------------------------------------------------------------------------------------

float decode_parameter_code(const WorkArray& A, Word atom, float c) {
  if (c >= kSpecialPositionCodeMin) {
    // Relation to the atom's own value p, decoded through double intermediates.
    const SpecialPositionCode d = decode_special_position_code(c);
    const double reference = ConstAtomView(A, atom).value(d.reference_slot);
    return static_cast<float>(d.constant + d.factor * reference);
  }
  if (std::fabs(c) < kFreeVariableCodeMin) return c;  // a free or fixed parameter
  const Word m = free_variable_number(c);
  const RunState& rs = run_state;
  if (m > free_variable_count(rs)) {
    fatal_error("UNSET FREE VARIABLE FOR ATOM " + reference_text(ConstAtomView(A, atom).name_ref()));
  }
  return decode_free_variable_code(c, A.real(free_variable_word(m, rs)));
}

// ---------------------------------------------------------------------------------------------

int select_pass_parameters(WorkArray& A, int cycle_counter, bool final_pass) {
  const RunState& rs = run_state;
  const AtomRefine all{0, true, true};
  if (final_pass) {
    if (cycle_counter == 1)
      for (const AtomView atom : atom_records(A, rs)) set_atom_refine(A, atom.base(), all);
    return 0;
  }
  const std::int64_t nb = nint(A.real(kBlocMax));
  if (nb == 0) {
    for (const AtomView atom : atom_records(A, rs)) set_atom_refine(A, atom.base(), all);
    return 0;
  }
  for (const AtomView atom : atom_records(A, rs)) set_atom_refine(A, atom.base(), AtomRefine{});
  const std::int64_t block = (cycle_counter - 1) % std::llabs(nb) + 1;
  std::int64_t mmin = 0, mmax = 0;

  auto residue_matches = [](const AtomView& atom, float qualifier) {
    const std::int64_t ref = nint(qualifier);
    return nint(atom.resi_number_ref()) == ref || nint(atom.resi_class_ref()) == ref;
  };
  // The atoms from the record at `from` to the one at `to`, both included.
  auto select = [&](Word from, Word to, std::int64_t m) {
    for (const AtomView atom : RecordRange<AtomView>(A, from, to, kAtomWords)) {
      AtomRefine r = atom_refine(A, atom.base());
      (m < 0 ? r.displacements : r.coordinates) = true;
      set_atom_refine(A, atom.base(), r);
    }
  };

  for (RestraintRecordView rec : restraint_records(A, rs)) {
    if (rec.code() != kw::kBloc) continue;
    const Word length = rec.length();
    const float qualifier = rec.word(kBlocQualifier);
    const std::string qualifier_text = trim_right(reference_text(qualifier));
    const bool qualified = !qualifier_text.empty() && qualifier_text != "*";
    if (length < kBlocNames && qualified) {
      bool found = false;
      for (const AtomView atom : atom_records(A, rs)) {
        if (residue_matches(atom, qualifier)) {
          found = true;
          break;
        }
      }
      if (!found) fatal_error("Bad BLOC_" + qualifier_text + " instruction");
    }
    for (Word k = kBlocNumbers; k <= kBlocNumbers + 1; ++k) {
      const std::int64_t m = nint(rec.word(k));
      if (std::llabs(m) != block) continue;
      mmin = std::min(mmin, m);
      mmax = std::max(mmax, m);
      if (length <= kBlocNoNamesLength) {
        for (const AtomView atom : atom_records(A, rs))
          if (!qualified || residue_matches(atom, qualifier)) select(atom.base(), atom.base(), m);
        continue;
      }
      Word range_start = 0, previous = 0;
      for (Word w = kBlocNames; w + 1 <= length; w += 2) {
        const float name = rec.word(w);
        const std::string text = trim_right(reference_text(name));
        if (text == "LAST") {
          select(range_start ? range_start : rs.atom_last, rs.atom_last, m);
          range_start = 0;
          previous = rs.atom_last;
        } else if (text == ">") {
          if (previous == 0 || range_start != 0) fatal_error(kMsgBadBloc);
          range_start = previous;
        } else {
          const float suffix = rec.word(w + 1);
          const std::int64_t want_suffix = nint(nint(suffix) == 1 ? qualifier : suffix);
          Word found = 0;
          for (const AtomView atom : atom_records(A, rs)) {
            if (nint(atom.name_ref()) == nint(name) && nint(atom.resi_number_ref()) == want_suffix) {
              found = atom.base();
              break;
            }
          }
          if (!found) fatal_error(kMsgBadBloc);
          select(range_start ? range_start : found, found, m);
          range_start = 0;
          previous = found;
        }
      }
    }
  }
  if (mmin == 0) return static_cast<int>(mmax);
  if (mmin < 0 && mmax > 0) return 0;
  return static_cast<int>(mmin);
}

// ---------------------------------------------------------------------------------------------

void link_exyz_eadp(WorkArray& A) {
  const RunState& rs = run_state;
  // Masters only decrease, so the walks settle within one walk per atom; the bound guards a
  // malformed list against an endless repetition.
  const Word max_walks = atom_records(A, rs).size() + 1;
  for (Word walk = 0; walk < max_walks; ++walk) {
    for (RestraintRecordView rec : restraint_records(A, rs)) {
      const int code = rec.code();
      if ((code != kw::kExyz && code != kw::kEadp) || rec.length() < kLinkRecordAtoms) continue;
      const bool exyz = code == kw::kExyz;
      auto master_of = [&](Word atom) { return exyz ? atom_refine(A, atom).exyz_master : eadp_master(A, atom); };
      Word master = rs.atom_last;
      for (Word k = kLinkRecordAtoms; k <= rec.length(); ++k) {
        const Word atom = rec.atom(k);
        if (!is_atom_record(atom, rs)) continue;
        master = std::min(master, atom);
        // The EADP word keeps its sign (excluded atoms); its master is the integer part of abs.
        if (const Word old = master_of(atom); old >= 1) master = std::min(master, old);
      }
      for (Word k = kLinkRecordAtoms; k <= rec.length(); ++k) {
        const Word atom = rec.atom(k);
        if (atom == master || !is_atom_record(atom, rs)) continue;
        if (exyz) {
          AtomRefine r = atom_refine(A, atom);
          r.exyz_master = master;
          set_atom_refine(A, atom, r);
        } else {
          float& eadp_word = AtomView(A, atom).word(kAtomEadpWord);
          const double old = eadp_word;
          const double fraction = old - std::trunc(old);
          eadp_word = static_cast<float>(fraction + (old < 0.0 ? -1.0 : 1.0) * static_cast<double>(master));
        }
      }
    }
    bool settled = true;
    for (const AtomView atom : atom_records(A, rs)) {
      if (!settled) break;
      const Word q = atom.base();
      const Word exyz = atom_refine(A, q).exyz_master;
      if (is_atom_record(exyz, rs) && atom_refine(A, exyz).exyz_master != 0) settled = false;
      if (const Word e = eadp_master(A, q); settled && is_atom_record(e, rs)) {
        if (eadp_master(A, e) != 0) {
          settled = false;
        } else if (anisotropy_sign(A, q) * anisotropy_sign(A, e) <= 0.0f) {
          fatal_error(std::string(kMsgMixedEadp) + label_in_line_buffer(A, q));
        }
      }
    }
    if (settled) return;
  }
}

void neutron_riding_check(WorkArray& A) {
  float p = -1.0f;
  for (const AtomView atom : atom_records(A, run_state)) {
    const Word q = atom.base();
    float& c = atom.word(kAtomCodeU11);
    if (!is_riding_uiso_code(c)) {
      p = anisotropy_sign(A, q);
    } else if (std::fabs(atom.word(kAtomEadpWord)) > 0.5f) {
      fatal_error(std::string(kMsgNeutEadp) + label_in_line_buffer(A, q));
    } else if (p < 0.0f || anisotropy_sign(A, q) < 0.0f) {
      c = kStartUiso;
    }
  }
}

// ---------------------------------------------------------------------------------------------

OverallBlock overall_parameter_block(const WorkArray& A, const AuxRecord& aux) {
  const Word k0 =
      free_variable_count(run_state) + basf_value_count(run_state) + nint(aux(kTdsNparam)) + nint(aux(kAnscNparam));
  OverallBlock block;
  block.last_number = k0;
  if (exti_given(A)) {
    block.exti_param_number = k0 + 1;
    block.last_number = k0 + 1;
    if (swat_given(A)) block.last_number = k0 + 2;
  }
  return block;
}

int anisotropy_delay(const WorkArray& A) {
  return static_cast<int>(trunc_toward_zero(std::max(0.0f, A.real(kLsNrf))));
}

namespace {

// Parameter codes of an atom by place.
constexpr Word kLastIsoCode = kAtomCodeU11;                             // Uiso code
constexpr Word kLastAnisoCode = kAtomParamCodes + kAtomParamCount - 1;  // U12 code
constexpr Word kFirstDisplacementCode = kAtomCodeSof;                   // occupancy code
constexpr Word kLastCoordinateCode = kAtomCodeSof - 1;                  // z code

// The values of parameter words first..last of an atom decoded from their codes; the refinable ones
// are counted in `total` (the parameters of the whole model), as the AFIX type digit d allows.
void decode_atom_values(WorkArray& A, const AtomView atom, Word first, Word last, int d, Word& total) {
  const Word q = atom.base();
  for (Word k = first; k <= last; ++k) {
    const float c = atom.word(k);
    atom.word(k + kAtomParamCount) = decode_parameter_code(A, q, c);
    if (!is_free_parameter_code(c) || d == 1) continue;
    if (k <= kLastCoordinateCode) {
      if (d == 0 || d == 2 || d == 6 || d == 9) ++total;
    } else if (d != 2 && !(k == kAtomCodeU11 && is_riding_uiso_code(c))) {
      ++total;
    }
  }
}

// The displacement values of an atom: Ueq (or Uiso) kept in `u_last` for the riding Uiso of the
// atoms after it, and with `promote` (ANIS after its delay) the atom made anisotropic with six free
// Uij from its Uiso, or the Uij of its EADP master, the new free ones counted in `total`.
void set_displacement_values(const WorkArray& A, const AtomView atom, bool aniso, bool promote, bool shares_u,
                             const ConstAtomView& eadp_master, float& u_last, Word& total) {
  if (aniso) {
    double ueq = 0.0;
    for (int i = 0; i < 6; ++i) ueq += static_cast<double>(atom.u(i + 1)) * A.real(kUeqFactors + i);
    u_last = static_cast<float>(ueq);
  } else {
    const float c = atom.word(kAtomCodeU11);
    if (!is_riding_uiso_code(c)) {
      u_last = atom.u(1);
    } else {
      atom.u(1) = -c * u_last;
    }
  }
  if (!promote) return;
  atom.afix_word() = std::fabs(atom.afix_word());
  atom.sfac_word() = -std::fabs(atom.sfac_word());
  if (shares_u) {
    for (int j = 1; j <= 6; ++j) atom.u(j) = eadp_master.u(j);
    return;
  }
  const float u = atom.u(1);
  const float old_code = atom.word(kAtomCodeU11);
  atom.word(kAtomCodeU11) = u;
  atom.u(2) = u;
  atom.u(3) = u;
  const ConstCellWords cell(A);
  for (int i = 0; i < 3; ++i) atom.u(4 + i) = u * cell.recip_cosine(i);
  if (is_riding_uiso_code(old_code)) ++total;
  for (Word k = kAtomCodeU11 + 1; k <= kLastAnisoCode; ++k) {
    if (std::fabs(atom.word(k)) <= 5.0f) {
      atom.word(k) = atom.word(k + kAtomParamCount);
      ++total;
    }
  }
}

// The free parameters of an atom's own in this pass (its group parameters are counted apart), as
// the refinement flags, EXYZ, EADP, a riding Uiso and the AFIX type digit d leave them.
Word own_parameter_count(const WorkArray& A, const AtomView atom, int d) {
  const AtomRefine r = atom_refine(A, atom.base());
  Word first = (!r.coordinates || r.exyz_master != 0) ? kFirstDisplacementCode : kAtomParamCodes;
  const bool riding_uiso = is_riding_uiso_code(atom.word(kAtomCodeU11));
  Word last = atom.anisotropic() ? kLastAnisoCode : (riding_uiso ? kFirstDisplacementCode : kLastIsoCode);
  if (!r.displacements) last = kLastCoordinateCode;
  if (trunc_toward_zero(atom.word(kAtomEadpWord)) != 0) last = std::min(last, kFirstDisplacementCode);
  if (d == 2) last = kLastCoordinateCode;
  if (d != 0 && d != 1 && d != 2 && d != 6 && d != 9) first = kFirstDisplacementCode;
  Word count = 0;
  for (Word k = first; k <= last; ++k)
    if (is_free_parameter_code(atom.word(k))) ++count;
  return count;
}

}  // namespace

PassNumbering number_pass_parameters(WorkArray& A, const AuxRecord& aux, int cycle_counter, int anis_delay) {
  const OverallBlock block = overall_parameter_block(A, aux);
  Word num = block.last_number, tot = block.last_number;
  float u_last = kStartUiso;
  // The running pointers of the riding and rigid groups: ride is the atom the next riding atom
  // rides on (riding = it rides itself, so a following riding atom continues its run), root the
  // last atom that does not ride, pivot the last rigid-group pivot with its link kind.
  struct RideState {
    Word atom = 0;
    bool riding = true;
  } ride;
  Word root = 0;
  Word pivot = 0;
  int pivot_kind = 0;
  bool prev478 = false;

  Word previous = 0;  // the atom before, for the PART test of a riding atom
  for (const AtomView atom : atom_records(A, run_state)) {
    const Word q = atom.base();
    const Word before = previous;
    previous = q;
    // 1. Anisotropy and the AFIX type digit.
    const bool aniso = atom.anisotropic();
    const Word last_code = aniso ? kLastAnisoCode : kLastIsoCode;
    int d = afix_n(atom.afix_word());
    // 2. Group parameters of the whole model.
    const bool d478 = d == 4 || d == 7 || d == 8;
    if (d == 6) tot += 3;
    if (d == 9) tot += 4;
    if (!prev478 && (d == 4 || d == 7)) tot += 1;
    if (!prev478 && d == 8) tot += 2;
    prev478 = d478;
    // 3. EXYZ: the coordinates are the master's.
    const AtomRefine refine = atom_refine(A, q);
    Word first_decode = kAtomParamCodes;
    if (is_atom_record(refine.exyz_master, run_state)) {
      const ConstAtomView master(A, refine.exyz_master);
      for (int i = 1; i <= 3; ++i) atom.coordinate(i) = master.coordinate(i);
      first_decode = kFirstDisplacementCode;
    }
    // 4. EADP: the displacement parameters are the master's.
    const double eadp_abs = std::fabs(static_cast<double>(atom.word(kAtomEadpWord)));
    const Word eadp = trunc_toward_zero(eadp_abs);
    const bool shares_u = is_atom_record(eadp, run_state) && eadp_abs - static_cast<double>(eadp) <= 0.1;
    const ConstAtomView eadp_master_atom(A, eadp);
    Word last_decode = last_code;
    if (shares_u) {
      for (int j = 1; j <= 6; ++j) atom.u(j) = eadp_master_atom.u(j);
      last_decode = kAtomCodeSof;
    }
    // 5. Values from the codes, and the refinable ones in the total.
    decode_atom_values(A, atom, first_decode, last_decode, d, tot);
    // 6. A zero occupancy would make the derivatives of the atom vanish.
    atom.sof() = std::max(atom.sof(), kMinOccupancy);
    // 7. Displacement values, and ANIS after its delay.
    const bool promote = cycle_counter > anis_delay && atom.afix_word() < 0.0f;
    set_displacement_values(A, atom, aniso, promote, shares_u, eadp_master_atom, u_last, tot);
    // 8. Links and group parameters.
    Word link = 0;
    int link_kind = 0;
    int g = 0;
    if (d >= 3 && !refine.coordinates) {
      // Coordinates not refined in this pass: the atom is free of its group, with no link.
      d = 0;
      ride = {0, true};
    } else if (d == 6 || d == 9) {
      g = d == 6 ? 3 : 4;
      ride = {q, false};
      root = q;
    } else if (d == 5) {
      if (pivot == 0) fatal_error(std::string(kMsgNoPivot) + label_in_line_buffer(A, q));
      link = pivot;
      link_kind = pivot_kind;
      ride = {q, false};
      root = q;
    } else if (d == 3 || d == 4 || d == 7 || d == 8) {
      if (ride.atom == 0) fatal_error(label_in_line_buffer(A, q) + std::string(kMsgCannotRide));
      link = ride.atom;
      link_kind = kLinkContinuesRun;
      const bool same_part = nint(atom.part_word()) == nint(ConstAtomView(A, before).part_word());
      // In the same PART after a riding atom the atom continues that run: kind 0 to the run's
      // first atom, no group parameter. Otherwise it starts a run on its parent (on the last atom
      // that does not ride when the PART changes).
      const bool continues_run = same_part && ride.riding;
      if (!continues_run) {
        const Word target = same_part ? ride.atom : root;
        g = d == 3 ? 0 : (d == 8 ? 2 : 1);
        link = target;
        link_kind = d == 7 ? kLinkRidesAfix7 : 1 + g;
        ride = {q, true};
      }
    } else {
      ride = {q, false};
      root = q;
    }
    set_link(A, q, link, link_kind);
    // 9. The parameter base.
    const Word h = num + g;
    set_param_base(A, q, h, g);
    if (g >= 3) {
      pivot = q;
      pivot_kind = g == 3 ? kLinkPivotAfix6 : kLinkPivotAfix9;
    }
    if (d == 1) {
      num = h;
      continue;
    }
    // 10. Own parameters.
    num = h + own_parameter_count(A, atom, d);
  }
  return {num, tot, block.exti_param_number};
}

// ---------------------------------------------------------------------------------------------

LsStorage plan_ls_storage(Word n, bool cgls, bool final_pass, Word b_length, Word refl_block_length,
                          Word deriv_rows_length, Word sfac_last, Word latt_last) {
  LsStorage s;
  s.words_per_reflection = (sfac_last - latt_last + 12) / 8 + 2 * n + 37;
  s.store_size = ls_store_size_for(n, cgls);
  s.b_free = s.store_size + 1;
  s.vector_base = s.store_size - n + 1;
  // The final pass keeps two more words per reflection (absolute-structure columns) after the
  // chunk; counting them here keeps a large -c from running past the thread's column.
  const Word per_reflection = s.words_per_reflection + (final_pass ? kFinalPassExtraColumns : 0);
  const Word c0 = (b_length - s.store_size) / per_reflection;
  if (!cgls && deriv_rows_length / 8 < n) return s;
  if (cgls && s.words_per_reflection > b_length) return s;
  if (c0 <= 7) return s;
  const Word block_max = refl_block_length - 1;
  s.chunk_length = c0 < block_max ? c0 - c0 % 8 : block_max;
  s.fits = true;
  return s;
}

LsStorage size_ls_storage(const Workspace& ws, Word n, bool final_pass) {
  RunState& rs = run_state;
  const bool cgls = ws.A.real(kLsCycles) < 0.0f;
  const LsStorage s = plan_ls_storage(n, cgls, final_pass, ws.b_length, ws.refl_block_length,
                                      ws.deriv_rows_length, rs.sfac_last, rs.latt_last);
  if (!s.fits) {
    Units& u = units();
    u.write(kUnitConsole, kParamsForCycleFormat, n, rs.cycle_counter);
    u.write(rs.unit_lst, kParamsForCycleFormat, n, rs.cycle_counter);
    fatal_error(n < 1 ? kMsgIncreaseA : kMsgIncreaseB);
  }
  rs.ls_b_free = s.b_free;
  rs.deriv_chunk_length = s.chunk_length;
  rs.ls_store_size = s.store_size;
  return s;
}

void set_pass_hand_over(const LsStorage& storage, const PassNumbering& numbering, Word n) {
  RunState& rs = run_state;
  rs.ls_b_free = storage.b_free;
  rs.exti_param_number = numbering.exti_param_number;
  rs.ls_vector_base = storage.vector_base;
  rs.ls_param_count = n;
  rs.ls_param_total = numbering.total;
}

}  // namespace kramol
