// Shifts of the overall parameters, in the order the structure-factor pass numbers them.
#include "solve/overall_shifts.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/reflection_records.hpp"
#include "core/run_state.hpp"
#include "solve/normal_solution.hpp"
#include "solve/shift_listing.hpp"

namespace kramol {
namespace {

// Two-digit subscripts of the anisotropic-scale terms U11 U22 U33 U23 U13 U12.
constexpr int kAnscSubscripts[kAnscParamCount] = {11, 22, 33, 23, 13, 12};

float owner_number(Word m) { return -(static_cast<float>(m) + 0.1f); }

// Index in `parameter_type_table` of a stored type (overall types carry + 0.1).
constexpr int type_index(float type) { return static_cast<int>(type); }

}  // namespace

float parameter_su(const WorkArray& A, const ColumnArray& B, Word n, Word k) {
  return std::sqrt(std::fabs(B.real(ls_matrix_word(n, k, k)))) * A.real(kEsdScale);
}

LsParameterList apply_overall_shifts(WorkArray& A, ColumnArray& B, AuxRecord& aux, Word n, bool full_matrix,
                                     Word b_length, ShiftListing* listing) {
  RunState& rs = run_state;
  LsParameterList list;
  if (n < 1) return list;

  // Overall scale: a relative shift of k, never below half its value; from here on parameter 1
  // is sqrt(k).
  set_overall_scale(A, std::max(1.0f + B.real(kLsShifts), kMinScaleRatio) * A.real(kOverallScaleCopy));
  B.real(kLsShifts) = std::sqrt(A.real(kOverallScale)) - std::sqrt(std::max(0.0f, A.real(kPrevOverallScale)));
  if (full_matrix && rs.ls_b_free >= 1 && rs.ls_b_free + 2 * n - 1 <= b_length) {
    list.base = rs.ls_b_free;
    list.n = n;
    rs.ls_b_free += 2 * n;
  }
  list.set(B, 1, kTypeOsf, 0.0f);
  auto report = [&](Word k, float type, int m, float value, float multiplier) {
    if (listing != nullptr)
      listing->parameter(k, overall_parameter_name(type_index(type), m), value, B.real(k), ShiftKind::kOverall, 1.0f,
                         multiplier);
  };
  // The s.u. of sqrt(k) from that of the relative shift of k.
  if (listing != nullptr)
    listing->parameter(1, overall_parameter_name(type_index(kTypeOsf), 0), std::sqrt(A.real(kOverallScale)),
                       B.real(kLsShifts), ShiftKind::kOverall, 0.5f * std::sqrt(std::fabs(A.real(kOverallScaleCopy))));

  Word k = 1;
  auto next = [&]() { return ++k <= n; };

  // Free variables 2 .. nfv (free variable 1 is the scale).
  const Word nfv = free_variable_count(rs);
  for (Word m = 2; m <= nfv && next(); ++m) {
    A.real(free_variable_word(m, rs)) += B.real(k);
    list.set(B, k, kTypeFvar, owner_number(m));
    report(k, kTypeFvar, static_cast<int>(m), A.real(free_variable_word(m, rs)), 1.0f);
  }

  // BASF: relative without TWIN; an inversion twin reports it as the absolute structure.
  const BasfList basf_values(A, rs);
  const Word nbasf = basf_values.size();
  const bool twin = nint(A.real(kTwinN)) != 0;
  const bool inversion_twin = std::fabs(A.real(kTwinN) - kInversionTwinCode) < 0.01f;
  for (Word m = 1; m <= nbasf && next(); ++m) {
    float& basf = basf_values[m];
    const float f = twin ? 1.0f : basf;
    basf = std::clamp(basf + f * B.real(k), -kBasfLimit, kBasfLimit);
    if (inversion_twin) {
      A.real(kFlackX) = basf;
      A.real(kFlackSu) = full_matrix ? parameter_su(A, B, n, k) : 0.0f;
    }
    list.set(B, k, kTypeBasf, owner_number(m));
    report(k, kTypeBasf, static_cast<int>(m), basf, f);
  }

  // TDS: the count the structure-factor pass numbers.
  const Word ntds = std::max<Word>(0, nint(aux(kTdsNparam)));
  for (Word m = 1; m <= ntds && next(); ++m) {
    aux(kTdsParams + m - 1) += B.real(k);
    list.set(B, k, kTypeTds, owner_number(m));
    report(k, kTypeTds, static_cast<int>(m), aux(kTdsParams + m - 1), 1.0f);
  }

  // ANSC: every term that follows parameter m, then the equalities; U12 "equal" to U11 is U11/2
  // (hexagonal setting).
  const Word nansc = std::max<Word>(0, nint(aux(kAnscNparam)));
  for (Word m = 1; m <= nansc && next(); ++m) {
    int subscript = 0;
    Word first_term = -1;
    for (Word j = 0; j < kAnscParamCount; ++j) {
      if (nint(aux(kAnscParamMap + j)) != m) continue;
      aux(kAnscParams + j) += B.real(k);
      if (subscript == 0) {
        subscript = kAnscSubscripts[j];
        first_term = j;
      }
    }
    for (Word j = 0; j < kAnscParamCount; ++j) {
      const Word i = nint(aux(kAnscEqualsMap + j));
      if (i >= 1 && i <= kAnscParamCount) aux(kAnscParams + j) = aux(kAnscParams + i - 1);
    }
    if (nint(aux(kAnscEqualsMap + kAnscParamCount - 1)) == 1) aux(kAnscParams + kAnscParamCount - 1) = 0.5f * aux(kAnscParams);
    list.set(B, k, kTypeAnsc, owner_number(subscript));
    report(k, kTypeAnsc, subscript, first_term >= 0 ? aux(kAnscParams + first_term) : 0.0f, 1.0f);
  }

  // EXTI x or SWAT g, then SWAT U.
  const Word ke = rs.exti_param_number;
  if (ke >= 1 && ke <= n) {
    const bool swat = swat_given(A);
    const float f = swat ? kSwatGFactor : 1.0f;
    A.real(kExtiSwatG) = std::max(0.0f, A.real(kExtiSwatG) + f * B.real(ke));
    A.real(kExtiSwatGSu) = full_matrix ? parameter_su(A, B, n, ke) * f : 0.0f;
    list.set(B, ke, swat ? kTypeSwat : kTypeExti, swat ? owner_number(1) : 0.0f);
    report(ke, swat ? kTypeSwat : kTypeExti, swat ? 1 : 0, A.real(kExtiSwatG), f);
    if (swat && ke + 1 <= n) {
      A.real(kSwatU) = std::max(0.0f, A.real(kSwatU) + kSwatUFactor * B.real(ke + 1));
      list.set(B, ke + 1, kTypeSwat, owner_number(2));
      report(ke + 1, kTypeSwat, 2, A.real(kSwatU), kSwatUFactor);
    }
  }
  return list;
}

}  // namespace kramol
