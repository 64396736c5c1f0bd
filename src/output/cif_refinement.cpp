// CIF refinement items: computing, twin description, the least-squares model with the weighting
// formula rebuilt from WGHT, how the hydrogen atoms were located and refined, the extinction model,
// the absolute structure, and the final agreement figures and shift/s.u.
#include <algorithm>
#include <cmath>
#include <string>

#include "connectivity/symmetry_equivalents.hpp"
#include "core/free_variables.hpp"
#include "core/afix_codes.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "output/cif_values.hpp"
#include "output/cif_writer.hpp"

namespace kramol {
namespace {

// The refinement program line is written as it stands, after the supplied items for data
// collection through structure solution.
inline constexpr std::string_view kRefinementProgramLine = "_computing_structure_refinement 'KRAMOL-2018/3 (Tovkin, 2018)'";
inline constexpr std::string_view kExtinctionProgram = "'KRAMOL-2018/3 (Tovkin 2018)'";
// The extinction formula as a quoted CIF value; it is written only when an extinction coefficient
// is reported.
inline constexpr std::string_view kExtinctionExpression = " 'Fc^*^=kFc[1+0.001xFc^2^\\l^3^/sin(2\\q)]^-1/4^'";
inline constexpr std::string_view kQuotientReference = "(Parsons, Flack and Wagner, Acta Cryst. B69 (2013) 249-259).";

// A WGHT term or an f'' whose magnitude is at most this counts as zero and is left out.
constexpr float kZeroTerm = 1.0e-6f;
constexpr float kDefaultWeightF = 0.333333f;
// An f within this distance of 1/3 is written as the short form P=(Fo^2^+2Fc^2^)/3 instead of two
// numbers.
constexpr float kDefaultWeightFTolerance = 0.0001f;
constexpr float kInversionTwin = 2.2f;  // TWIN without matrix: the Flack parameter is a BASF
constexpr float kInversionTwinTolerance = 0.01f;
// The value and its s.u. are clipped to ±9.99, so a diverged value still fits the item.
constexpr float kFlackShownLimit = 9.99f;
// The classical fit leaves 999.99 as s.u. when it failed; a quotient estimate replaces it.
constexpr float kUndeterminedFlackSu = 999.0f;
constexpr int kMaxTwinComponentShown = 99;
// Flack method (aux word 93): 0 quotients used, 1 classical fit preferred (lower s.u.),
// 2 no quotients; negative: too few Friedel pairs for the quotients.
constexpr std::int64_t kFlackByQuotients = 0;
constexpr std::int64_t kFlackClassicalLowerSu = 1;
constexpr std::int64_t kFlackNoQuotients = 2;

// value_su_text with s.u. 0 and code 4 gives four decimals and no s.u.: 0.05 becomes "0.0500" and
// 1.2 becomes "1.2000".
std::string number(float v) { return value_su_text(v, 0.0f, 4); }

// The BASF list is empty when its last pointer equals restr_end; this emptiness is what makes both
// twin sentences say "perfect".
bool basf_list_empty() { return run_state.restr_end == run_state.basf_last; }

// Returns at the first scattering factor with |f''| above kZeroTerm; with none, the absolute
// structure is reported as undeterminable.
bool any_anomalous_scatterer(const WorkArray& A) {
  for (const ConstSfacView sfac : sfac_records(A, run_state))
    if (std::fabs(sfac.fdp()) > kZeroTerm) return true;
  return false;
}

// The weighting scheme of WGHT a b c d e f as a CIF formula.
std::string weighting_line(const WorkArray& A) {
  const float a = A.real(kWghtParams), b = A.real(kWghtParams + 1), c = A.real(kWghtParams + 2);
  const float d = A.real(kWghtParams + 3), e = A.real(kWghtParams + 4), f = A.real(kWghtParams + 5);
  auto sign = [](float v) { return v < 0.0f ? "-" : "+"; };
  // The numerator starts as 1 and is replaced when c is nonzero: c>0 gives exp[c(sin\q/\l)^2^],
  // c<0 gives {1-exp[...]}, with c printed with its sign.
  std::string w = "'w=1";
  if (std::fabs(c) > kZeroTerm) {
    w = c > 0.0f ? "'w=exp[" : "'w={1-exp[";
    w.append(number(c)).append("(sin\\q/\\l)^2^)]");
    if (c < 0.0f) w += "}";
  }
  w += "/[\\s^2^(Fo^2^)";
  // With a=0.05, b=1.2, c=d=e=0 and f=1/3 the result is 'w=1/[\s^2^(Fo^2^)+(0.0500P)^2^+1.2000P]
  // where P=(Fo^2^+2Fc^2^)/3'.
  if (std::fabs(a) > kZeroTerm) w.append("+(").append(number(a)).append("P)^2^");
  // b, d and e are written as an explicit sign and a magnitude, so a negative b reads "-1.2000P"
  // and not "+-1.2000P".
  if (std::fabs(b) > kZeroTerm) w.append(sign(b)).append(number(std::fabs(b))).append("P");
  if (std::fabs(d) > kZeroTerm) w.append(sign(d)).append(number(std::fabs(d)));
  if (std::fabs(e) > kZeroTerm) w.append(sign(e)).append(number(std::fabs(e))).append("sin\\q/\\l");
  w += "]";
  if (std::fabs(f - kDefaultWeightF) < kDefaultWeightFTolerance) {
    w += " where P=(Fo^2^+2Fc^2^)/3";
  } else {
    // Any other f gives P=(fFo^2^+(1-f)Fc^2^); f=0.5 gives P=(0.5000Fo^2^+0.5000Fc^2^).
    w.append(" where P=(").append(number(f)).append("Fo^2^+").append(number(1.0f - f)).append("Fc^2^)");
  }
  return w + "'";
}

// AFIX m of atoms that the program places geometrically.
bool placed_geometrically(std::int64_t m) { return (m >= 1 && m <= 4) || m == 8 || m == 9 || (m >= 12 && m <= 16); }

// The two CIF codes: location for _atom_sites_solution_hydrogens and treatment for
// _refine_ls_hydrogen_treatment; both views point at string literals.
struct HydrogenTreatment {
  std::string_view location;
  std::string_view treatment;
};

// How the hydrogen atoms were located and refined, from their AFIX codes and parameter codes.
HydrogenTreatment hydrogen_treatment(const WorkArray& A) {
  const RunState& rs = run_state;
  int n_h = 0, n_geom = 0, n_u_refined = 0, n_xyz_refined = 0, n_constrained = 0, n_unrefined = 0;
  bool any_rigid_riding = false;
  for (const ConstAtomView atom : atom_records(A, rs)) {
    // Only atoms whose scattering factor is a hydrogen type are counted; every counter below is
    // later compared with n_h.
    if (!AtomClasses(rs).first_hydrogen_type(atom.sfac_record())) continue;
    ++n_h;
    const int m = afix_m(atom.afix_word());
    const int n = afix_n(atom.afix_word());
    if (placed_geometrically(m)) ++n_geom;
    const float u_code = atom.word(kAtomCodeU11);
    // u is 0 for refined, 1 for fixed and 2 for riding; AFIX n of 1 or 2 forces 1 whatever the U
    // code says.
    int u = 0;
    if (is_riding_uiso_code(u_code)) {
      u = 2;  // riding on the pivot's Ueq
    } else if (is_fixed_parameter_code(u_code)) {
      u = 1;  // fixed
    }
    if (n == 1 || n == 2) u = 1;
    // c is 0 only when AFIX n is 0 and none of the three coordinate codes is fixed; a fixed
    // coordinate sets c to 1.
    int c = static_cast<int>(n);
    for (int i = 1; i <= 3; ++i)
      if (is_fixed_parameter_code(atom.code(i))) c = 1;
    if (u == 0) ++n_u_refined;
    if (c == 0) ++n_xyz_refined;
    // A riding U (u=2) counts as constrained but never as unrefined, which needs c and u both
    // equal to 1.
    if (c >= 1 && u >= 1) ++n_constrained;
    if (c == 1 && u == 1) ++n_unrefined;
    any_rigid_riding = any_rigid_riding || n == 8;
  }
  // The tests run in order and a later match overrides an earlier one. For example, three
  // hydrogens placed geometrically with AFIX n 3 and riding U give "geom" and "constr". No
  // hydrogens give "." and "undef", and any atom with n 8 forces "mixed" last.
  HydrogenTreatment h{"difmap", "mixed"};
  if (n_geom > 0) h.location = "mixed";
  if (n_h == n_geom) h.location = "geom";
  if (n_h == 0) h.location = ".";
  if (n_h == n_u_refined) h.treatment = "refU";
  // Hydrogens that refine both coordinates and U give "refall"; coordinates alone give "refxyz".
  if (n_h == n_xyz_refined) h.treatment = n_h == n_u_refined ? "refall" : "refxyz";
  if (n_h == n_constrained) h.treatment = "constr";
  if (n_h == n_unrefined) h.treatment = "noref";
  if (n_h == 0) h.treatment = "undef";
  if (any_rigid_riding) h.treatment = "mixed";
  return h;
}

// Four cases write the details. Three of them write a literal Flack item (? or 0.5) and clear
// flack_value; the rest leave the numeric item to the block that follows.
void write_absolute_structure(CifWriter& cif, const WorkArray& A, const AuxRecord& aux) {
  cif.line("_refine_ls_abs_structure_details");
  // The details form a text field: this line opens it and each branch writes its sentences and the
  // closing ";".
  cif.line(";");
  bool flack_value = true;
  if (!any_anomalous_scatterer(A)) {
    cif.line(" All f\" are zero, so absolute structure could not be determined");
    cif.line(";");
    cif.literal("_refine_ls_abs_structure_Flack", "?");
    flack_value = false;
  } else if (std::fabs(A.real(kTwinN) - kInversionTwin) <= kInversionTwinTolerance) {
    // An empty BASF list means a fixed perfect inversion twin, so 0.5 is written; with BASF the
    // numeric item follows below.
    if (basf_list_empty()) {
      cif.line(" Refined as a perfect inversion twin.");
      cif.line(";");
      cif.literal("_refine_ls_abs_structure_Flack", "0.5");
      flack_value = false;
    } else {
      cif.line(" Refined as an inversion twin.");
      cif.line(";");
    }
  } else if (aux(kTwinComponents) < -0.5f) {
    cif.line(" Twinning involves inversion, so Flack parameter cannot be determined");
    cif.line(";");
    cif.literal("_refine_ls_abs_structure_Flack", "?");
    flack_value = false;
  } else {
    // The aux words are floats, so the quotient count and the method are rounded with nint before
    // use.
    const std::string quotients = std::to_string(nint(aux(kParsonsQuotientCount)));
    const std::int64_t method = nint(aux(kFlackMethod));
    if (method == kFlackByQuotients) {
      cif.line(" Flack x determined using " + quotients + " quotients [(I+)-(I-)]/[(I+)+(I-)]");
      cif.line(kQuotientReference);
    } else if (method < 0) {
      cif.line(" Classical Flack method preferred over Parsons because");
      cif.line(" only " + quotients + " suitable Friedel pairs available.");
    } else if (method == kFlackClassicalLowerSu) {
      cif.line(" Classical Flack method preferred over Parsons because s.u. lower.");
    } else if (method == kFlackNoQuotients) {
      cif.line("No quotients, so Flack parameter determined by classical intensity fit");
    }
    cif.line(";");
  }
  if (flack_value) {
    const float su = A.real(kFlackSu);
    if (su >= kUndeterminedFlackSu) {
      // The classical fit failed and no quotient estimate replaced it: its number means nothing.
      cif.literal("_refine_ls_abs_structure_Flack", "?");
    } else {
      // Clipping happens before formatting: x=12.3 is passed as 9.99 and x=-12.3 as -9.99; an s.u.
      // above 9.99 is capped the same way.
      cif.number("_refine_ls_abs_structure_Flack",
                 std::min(kFlackShownLimit, std::max(-kFlackShownLimit, A.real(kFlackX))),
                 std::min(kFlackShownLimit, su), -3);
    }
  }
  // The absolute configuration item follows in every branch.
  cif.supplied_or_default("_chemical_absolute_configuration");
}

}  // namespace

void write_cif_refinement_items(CifWriter& cif, const WorkArray& A, const AuxRecord& aux) {
  for (std::string_view name : {"_computing_data_collection", "_computing_cell_refinement", "_computing_data_reduction",
                                "_computing_structure_solution"}) {
    cif.supplied_or_default(name);
  }
  cif.line(kRefinementProgramLine);
  cif.supplied_or_default("_computing_molecular_graphics");
  cif.supplied_or_default("_computing_publication_material");

  // Zero components leave the details to supplied_or_default. Otherwise twins=-2 with an empty
  // BASF list writes " Refined as a 2-component perfect inversion twin.", and a magnitude above 99
  // is shown as 99.
  const std::int64_t twins = nint(aux(kTwinComponents));
  if (twins == 0) {
    cif.supplied_or_default("_refine_special_details");
  } else {
    cif.line("_refine_special_details");
    cif.line(";");
    std::string sentence = " Refined as a " + std::to_string(std::min<std::int64_t>(std::abs(twins), kMaxTwinComponentShown)) +
                           "-component";
    if (basf_list_empty()) sentence += " perfect";
    if (twins < 0) sentence += " inversion";
    cif.line(sentence + " twin.");
    cif.line(";");
  }
  cif.literal("_refine_ls_structure_factor_coef", "Fsqd");
  // "fullcycle" is written when kBlocMax is above 0.5; otherwise "full".
  cif.literal("_refine_ls_matrix_type", A.real(kBlocMax) > 0.5f ? "fullcycle" : "full");
  cif.literal("_refine_ls_weighting_scheme", "calc");
  cif.line("_refine_ls_weighting_details");
  cif.line(weighting_line(A));
  cif.supplied_or_default("_atom_sites_solution_primary");
  cif.supplied_or_default("_atom_sites_solution_secondary");
  const HydrogenTreatment h = hydrogen_treatment(A);
  cif.literal("_atom_sites_solution_hydrogens", h.location);
  cif.literal("_refine_ls_hydrogen_treatment", h.treatment);

  // Extinction is reported only when the stored value reaches kExtiGivenAbove and swat_given is
  // false; otherwise the method is "none" and the coefficient ".".
  const bool exti = A.real(kExtiSwatG) >= kExtiGivenAbove && !swat_given(A);
  cif.literal("_refine_ls_extinction_method", exti ? kExtinctionProgram : "none");
  if (exti) {
    cif.number("_refine_ls_extinction_coef", A.real(kExtiSwatG), A.real(kExtiSwatGSu), -5);
    cif.line("_refine_ls_extinction_expression");
    cif.line(kExtinctionExpression);
  } else {
    cif.literal("_refine_ls_extinction_coef", ".");
  }
  // A centrosymmetric structure (flag below 0.5) gets no absolute-structure items at all.
  if (A.real(kNoncentroFlag) >= 0.5f) write_absolute_structure(cif, A, aux);

  cif.number("_refine_ls_number_reflns", A.real(kNData), 0.0f, 0);
  cif.number("_refine_ls_number_parameters", A.real(kNLsParams), 0.0f, 0);
  cif.number("_refine_ls_number_restraints", A.real(kRestraintCount), 0.0f, 0);
  cif.number("_refine_ls_R_factor_all", A.real(kR1All), 0.0f, 4);
  // The R1 for observed reflections comes from the aux record; the other figures come from the
  // work array.
  cif.number("_refine_ls_R_factor_gt", aux(kR1Gt), 0.0f, 4);
  cif.number("_refine_ls_wR_factor_ref", A.real(kWr2), 0.0f, 4);
  cif.number("_refine_ls_wR_factor_gt", A.real(kWr2Gt), 0.0f, 4);
  cif.number("_refine_ls_goodness_of_fit_ref", A.real(kGoof), 0.0f, 3);
  cif.number("_refine_ls_restrained_S_all", A.real(kRestrainedGoof), 0.0f, 3);
  // The maximum shift/s.u. is written as a magnitude, while the mean is written as stored.
  cif.number("_refine_ls_shift/su_max", std::fabs(A.real(kShiftSuMax)), 0.0f, 3);
  cif.number("_refine_ls_shift/su_mean", A.real(kShiftSuMean), 0.0f, 3);
  // A blank line ends the section.
  cif.line(" ");
}

}  // namespace kramol
