// Turns what the reader stored into a consistent starting model before the connectivity
// phase.
#include "setup/post_read_setup.hpp"

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/free_variables.hpp"
#include "instructions/keyword_table.hpp"
#include "core/name_references.hpp"
#include "setup/rigid_groups.hpp"
#include "core/run_services.hpp"
#include "setup/space_groups.hpp"
#include "core/text_utilities.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

// A determinant with magnitude below this counts as singular.
constexpr float kSingularHklfLimit = 0.01f;
constexpr int kSymmetryCodeDigits = 5;
// Words of an EQIV entry: 12 operator numbers, the qualifier, then the "$n" name pair.
constexpr Word kEqivEntryCodeName = kEntryNumbers + 12 + 1;

// Writes the text to the console, flushed, and to the listing with the format "(A/A)": a blank
// line, then the text.
void warn(std::string_view text) {
  units().write_line(kUnitConsole, text);
  flush_console();
  units().write(run_state.unit_lst, "(A/A)", " ", text);
}

// Reads the 3x3 matrix row by row from kHklfMatrix and expands along the first row; the identity
// matrix gives 1.
float hklf_determinant(const WorkArray& A) {
  auto m = [&](int i, int j) { return A.real(kHklfMatrix + 3 * (i - 1) + (j - 1)); };
  return m(1, 1) * (m(2, 2) * m(3, 3) - m(2, 3) * m(3, 2)) - m(1, 2) * (m(2, 1) * m(3, 3) - m(2, 3) * m(3, 1)) +
         m(1, 3) * (m(2, 1) * m(3, 2) - m(2, 2) * m(3, 1));
}

void check_acta(WorkArray& A) {
  // An unset LIST becomes 4.1 here, which set_up_model then leaves alone instead of using its own
  // 6.1.
  if (A.real(kListCode) < 0.5f) A.real(kListCode) = 4.1f;
  if (A.real(kNoncentroFlag) > 0.5f && A.real(kMergCode) > 2.5f) {
    fatal_error("ACTA requires MERG <3 for non-centrosymmetric space group");
  }
  if (A.real(kLsCycles) < 0.0f) fatal_error("CGLS incompatible with ACTA");
  if (A.real(kDampLimse) < 3.0f) fatal_error("Second DAMP parameter too small for ACTA");
  if (A.real(kLsCycles) < 0.5f) fatal_error("L.S. 0 incompatible with ACTA");
  if (A.real(kOmitSHalf) > 0.0001f) fatal_error("OMIT incompatible with ACTA");
  // The sign is ignored, so an FMAP of -2 passes. An unset FMAP becomes 2 and any other value is
  // fatal.
  const auto fmap = trunc_toward_zero(std::fabs(A.real(kFmapParams)));
  if (fmap == 0) {
    A.real(kFmapParams) = 2.0f;
  } else if (fmap != 2) {
    fatal_error(format_line("('FMAP',I3,' incompatible with ACTA')", fmap));
  }
  if (std::fabs(A.real(kBondSwitch)) < 0.5f) A.real(kBondSwitch) = 1.0f;
}

// The decimal text of n as interned, six characters.
std::string reference_text_of_number(std::int64_t n) {
  const float ref = number_reference(n);
  std::string text = reference_text(ref);
  text.resize(kNameLength, ' ');
  return text;
}

// Symmetry codes: refl_fc2(n) = word number of the EQIV entry's length word (kEntryLength) + 0.1.
void index_symmetry_codes(ColumnArray& B, Word refl_block_length, RealColumn& refl_fc2) {
  for_each_entry(B, run_state.instr_list_end, [&](EntryView& e) {
    if (e.code() != kw::kEqiv) return;
    std::string text = reference_text(e.word(kEqivEntryCodeName));
    text.resize(kNameLength, ' ');
    const int n = symmetry_code_number(text);
    if (n == 0 || n > refl_block_length) {
      std::string limit = reference_text_of_number(refl_block_length);
      fatal_error("SYMMETRY CODE " + text + " OUTSIDE ALLOWED RANGE OF $1 - $" + limit);
    }
    // The entry is stored at its number n; a later EQIV with the same n overwrites it. The added
    // 0.1 keeps the word positive and above the integer, so truncation returns the word number.
    refl_fc2(n) = static_cast<float>(static_cast<double>(record_word_number(e.base(), kEntryLength)) + 0.1);
  });
}

// Gives "class_number", or only the number when there is no class, with "0" for a blank number:
// class RES with no number gives "RES_0".
std::string residue_text(const ConstAtomView& atom) {
  const std::string cls = trim_right(reference_text(atom.resi_class_ref()));
  const std::string number = trim_right(reference_text(atom.resi_number_ref()));
  if (cls.empty()) return number.empty() ? std::string("0") : number;
  return cls + "_" + (number.empty() ? std::string("0") : number);
}

}  // namespace

// Skips the first character (the "$") and reads at most five digits, stopping at the first
// non-digit: "$12" gives 12, "$x" gives 0 and "$1234567" gives 12345.
int symmetry_code_number(std::string_view code_text) {
  int n = 0;
  for (std::size_t i = 1; i < code_text.size() && i <= kSymmetryCodeDigits; ++i) {
    const char ch = code_text[i];
    if (ch < '0' || ch > '9') break;
    n = 10 * n + (ch - '0');
  }
  return n;
}

void build_free_variable_list(WorkArray& A, ColumnArray& B, float abin_fvar1, float abin_fvar2) {
  RunState& rs = run_state;
  rs.fvar_last = rs.fvar_base;
  if (free_variable_word(1, rs) > A.length()) fatal_error(kMsgArrayATooSmall);
  A.real(free_variable_word(1, rs)) = 1.0f;
  Word appended = 0;
  for_each_entry(B, rs.instr_list_end, [&](EntryView& e) {
    if (e.code() != kw::kFvar) return;
    const Word count = e.length() - kEntryHeaderWords;
    for (int k = 1; k <= count; ++k) {
      if (rs.fvar_last + 1 > A.length()) fatal_error(kMsgArrayATooSmall);
      rs.fvar_last += 1;
      A.real(rs.fvar_last) = e.number(k);
      ++appended;
    }
  });
  // The first ABIN index is checked by magnitude and the second as it is; both must be no greater
  // than the count of FVAR numbers read.
  if (std::max(std::abs(nint(abin_fvar1)), nint(abin_fvar2)) > appended) fatal_error("ABIN refers to unset FVAR");
  // Even with no FVAR, the list keeps at least the first free variable.
  if (free_variable_count(rs) < 1) rs.fvar_last = free_variable_word(1, rs);
  float& fv1 = A.real(free_variable_word(1, rs));
  if (fv1 <= 0.0f) fatal_error("BAD OVERALL SCALE");
  set_overall_scale(A, fv1 * fv1);
  fv1 = 1.0f;
}

// Atoms are grouped by name, residue number and residue class, and each pair within a group is
// checked once (k > a.base). Pairs of the same hydrogen type are allowed, as are pairs in two
// different nonzero parts. The first other pair found is fatal.
void check_duplicate_atoms(WorkArray& A) {
  const RunState& rs = run_state;
  struct Key {
    std::int64_t name, number, cls;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return static_cast<std::size_t>(k.name * 1000003 ^ k.number * 8191 ^ k.cls);
    }
  };
  auto key_of = [](const ConstAtomView& atom) -> Key {
    return {nint(atom.name_ref()), nint(atom.resi_number_ref()), nint(atom.resi_class_ref())};
  };
  // Atoms grouped by name and residue; only atoms of one group can be duplicates.
  std::unordered_map<Key, std::vector<Word>, KeyHash> groups;
  for (const ConstAtomView atom : atom_records(std::as_const(A), rs)) {
    groups[key_of(atom)].push_back(atom.base());
  }
  // The sign of the type word is kept: an anisotropic atom (negative word) is of no hydrogen type here.
  auto type_of = [](const ConstAtomView& atom) { return trunc_toward_zero(atom.sfac_word()); };
  auto part_of = [](const ConstAtomView& atom) { return trunc_toward_zero(std::fabs(atom.part_word())); };
  for (const ConstAtomView a : atom_records(std::as_const(A), rs)) {
    const auto& group = groups[key_of(a)];
    for (Word k : group) {
      if (k <= a.base()) continue;
      const ConstAtomView dup(A, k);
      const auto tj = type_of(a), tk = type_of(dup);
      if (tj == tk && is_hydrogen_type(tj, rs)) continue;
      const auto pj = part_of(a), pk = part_of(dup);
      if (pj != 0 && pk != 0 && pj != pk) continue;
      std::string message =
          "DUPLICATE ATOM " + trim_right(reference_text(dup.name_ref())) + " IN RESIDUE " + residue_text(dup);
      // Parts that differ at this point mean one of them is 0.
      message += pj != pk ? std::string(" HAS PART NUMBER 0") : " WITH PART NUMBER " + std::to_string(pj);
      fatal_error(message);
    }
  }
}

// The steps must run in this order. Free variables need fvar_base, the atom lists need decoded
// atoms with their marks cleared, and the symmetry-equivalent list starts after the free
// variables.
void set_up_model(Workspace& ws) {
  Word& refl_block_length = ws.refl_block_length;
  int& space_group_index = ws.space_group_index;
  IntColumn& refl_batch = ws.buffers.refl_batch;
  RealColumn& refl_fc2 = ws.buffers.refl_fc2;
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  AuxRecord& aux_param_record = ws.aux_param_record;
  RunState& rs = run_state;
  // 1. Free-R groups from the command line.
  if (rs.refl_group_count > 0) A.real(kLsNrf) = static_cast<float>(-rs.refl_group_count);
  // 2. Index transformation.
  const float det = hklf_determinant(A);
  // A magnitude below 0.01 is fatal. A determinant of -0.01 or less, such as -1 for an inversion,
  // only warns.
  if (det <= kSingularHklfLimit && det > -kSingularHklfLimit) fatal_error("HKLF MATRIX SINGULAR");
  if (det <= -kSingularHklfLimit) warn(" ** Warning: HKLF matrix changes hand of axes **");
  // 3. Extinction and solvent parameters.
  const float swat_u = A.real(kSwatU), g = A.real(kExtiSwatG);
  // Values at or below -998 pass without a warning. A negative value above that, or g of 1.2 or
  // more, warns.
  if ((swat_u > -998.0f && swat_u < 0.0f) || (g > -998.0f && g < 0.0f) || g >= 1.2f) {
    warn(" ** Warning: unusual EXTI or SWAT parameter **");
  }
  // 4. Reading-time words to their working places.
  A.real(kWpdbLevel) = A.real(kWpdbParam);
  A.real(kXnpdWork) = A.real(kXnpdParam);
  A.real(kStirDmin) = A.real(kStirParams);
  A.real(kStirStepWork) = A.real(kStirParams + 1);
  A.real(kDefsParam5Work) = A.real(kDefsParam5);
  A.real(kHtabLevel) = A.real(kHtabParam);
  A.real(kWiglDWork) = A.real(kWiglD);
  A.real(kPrigPWork) = A.real(kPrigP);
  // 5. Conjugate gradients take no amplifying damping.
  if (A.real(kLsCycles) < 0.0f && A.real(kDampFactor) > 1.0f) fatal_error("DAMP out of range for CGLS (shift multiplier > 1)");
  // 6-8. CIF output, the reflection list and the peak count.
  if (A.real(kActa2Theta) >= 0.01f) check_acta(A);
  if (A.real(kListCode) < 0.5f) A.real(kListCode) = 6.1f;
  // When FMAP is set and PLAN is not, the PLAN default of 20.1 is stored.
  if (trunc_toward_zero(A.real(kFmapParams)) != 0 && std::fabs(A.real(kPlanParams)) < 0.1f) A.real(kPlanParams) = 20.1f;
  // 9. The free variables follow the last atom record unless LAUE tables placed them.
  if (rs.fvar_base == 0) rs.fvar_base = record_word_number(rs.atom_last, kAtomWords);
  // 10-11. Rigid groups, free variables, parameter values.
  switch_phase(TimePhase::kFitRigidGroups);
  fit_rigid_groups(A);
  switch_phase(TimePhase::kInterpretRestraints);
  // The ABIN indices are checked here against the FVAR numbers just appended.
  build_free_variable_list(A, B, aux_param_record(kAbinFvar1), aux_param_record(kAbinFvar2));
  decode_atom_parameters(A);
  // 12-13. OMIT atom lists are named OMIT from here on; the atom lists are applied.
  name_laue_code_omit();
  units().write_line(rs.unit_lst, " ");
  // apply_atom_lists expects every atom unmarked before its first entry.
  for (const AtomView atom : atom_records(A, rs)) atom.word(kAtomListSelected) = 0.0f;
  apply_atom_lists(A, B);
  // 14-15. Symmetry codes.
  refl_fc2.fill(0.0f);
  refl_batch.fill(0);
  index_symmetry_codes(B, refl_block_length, refl_fc2);
  // 16-18.
  switch_phase(TimePhase::kInterpretRestraints);
  // No symmetry-equivalent record yet: the first one will follow the free variables.
  rs.symequiv_last = first_symequiv_record(rs) - kSymequivWords;
  check_duplicate_atoms(A);
  space_group_index = identify_space_group(A);
}

}  // namespace kramol
