// Linear and anisotropic-scaling restraints of the restraint pass (code 49): SUMP restrains a
// linear combination of free variables, BASF values and the extinction or solvent parameters to a
// target; ANSR restrains one anisotropic-scaling parameter to zero. Both count in the SUMP column.
#include <cmath>
#include <string_view>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/reflection_records.hpp"
#include "core/numeric.hpp"
#include "restraints/restraint_families.hpp"

namespace kramol {

namespace {

constexpr std::string_view kSump = "SUMP";
// Labels of the six anisotropic-scaling terms, by the aux word U11 .. U12 they stand in.
constexpr std::string_view kAnsrLabels[kAnscParamCount] = {"ANSR 11", "ANSR 22", "ANSR 33",
                                                           "ANSR 23", "ANSR 13", "ANSR 12"};

// The parameters that precede the anisotropic-scaling and extinction terms in the overall block:
// the free variables, the BASF values and the TDS terms.
Word parameters_before_ansc(const AuxRecord& aux) {
  return free_variable_count(run_state) + basf_value_count(run_state) + nint(aux(kTdsNparam));
}

// Value and parameter number of term number m of a SUMP record; false for a number outside the
// free variables 2.., the BASF values and the extinction (or SWAT g) and SWAT U terms in use.
bool linear_term(const WorkArray& A, const AuxRecord& aux, Word m, float& value, std::int32_t& parameter) {
  const Word fv = free_variable_count(run_state), basf = basf_value_count(run_state);
  if (m < 2) return false;  // FV(1) is the overall scale, refined as its own parameter
  if (m <= fv) {
    value = free_variable(A, m, run_state);
  } else if (m <= fv + basf) {
    value = ConstBasfList(A, run_state)[m - fv];
  } else if (m == fv + basf + 1 && exti_given(A)) {
    value = A.real(kExtiSwatG);
  } else if (m == fv + basf + 2 && exti_given(A) && swat_given(A)) {
    value = A.real(kSwatU);
  } else {
    return false;
  }
  // The TDS and anisotropic-scaling terms lie between the BASF values and the extinction.
  parameter = static_cast<std::int32_t>(m <= fv + basf ? m : m + nint(aux(kTdsNparam)) + nint(aux(kAnscNparam)));
  return true;
}

void apply_ansr(RestraintPass& pass, const AnscRestraintView& rec, float sigma) {
  const Word term = nint(rec.term_word());
  if (term < kAnscParams || term >= kAnscParams + kAnscParamCount) return;  // names no scaling term
  DerivativeList list(pass);
  if (!pass.final_pass) {
    list.append(static_cast<std::int32_t>(parameters_before_ansc(pass.aux_param_record) + nint(rec.parameter_word())),
                1.0f);
  }
  finish_restraint(pass, {.observed = pass.aux_param_record(term), .sigma = sigma, .class_word = kClassSump,
      .code = kw::kBind, .label = kAnsrLabels[term - kAnscParams], .m = list.count()});
}

}  // namespace

// [KMAPRS: code 49]
void apply_linear_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma) {
  WorkArray& A = pass.A;
  const AnscRestraintView ansc(A, record.base());
  if (ansc.is_ansc()) {
    apply_ansr(pass, ansc, sigma);
    return;
  }
  const LinearRestraintView rec(A, record.base());
  DerivativeList list(pass);
  double sum = 0.0;
  for (Word i = 1; i <= rec.term_count(); ++i) {
    float value = 0.0f;
    std::int32_t parameter = 0;
    // One term that names no parameter in use drops the whole record.
    if (!linear_term(A, pass.aux_param_record, nint(rec.number_word(i)), value, parameter)) return;
    const float c = rec.coefficient(i);
    sum += static_cast<double>(c) * value;
    if (!pass.final_pass) list.append(parameter, c);
  }
  finish_restraint(pass, {.observed = static_cast<float>(sum), .target = target, .sigma = sigma,
      .class_word = kClassSump, .code = kw::kBind, .label = kSump, .m = list.count()});
}

}  // namespace kramol
