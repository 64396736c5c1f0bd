// Final agreement statistics of the last pass: R1, wR2 and the goodness of fit over all data and
// over Fo > 4σ(Fo), free-R and PAIR values, their "REM" lines in the result file, the classical
// least-squares fit of the absolute-structure parameter (with the hand-over to the Friedel-pair
// quotient method) and the r.m.s. deviations of the DFIX and DANG restraints.
#pragma once

#include <string>
#include <string_view>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kWr2ReportLayout =
    "(' wR2 =',F8.4,', GooF = S =',F8.3,', Restrained ','GooF = ',F8.3,' for all data')";
inline constexpr std::string_view kFreeSumsLayout =
    "(' Nfree(I>2sig)',I7,'   Sum|Fo-Fc|',E13.6,'   Sum(Fo)',E13.6,/,"
    "' Nfree(all)   ',I7,'   Sum|Fo-Fc|',E13.6,'   Sum(Fo)',E13.6,/)";
inline constexpr std::string_view kFreeR1ReportLayout =
    "(' R1(Free) =',F8.4,' for',I7,' Fo > 4sig(Fo) and',F8.4,' for all',I7,' data')";
inline constexpr std::string_view kPairFreeR1ReportLayout =
    "(' PAIR R1(Free) =',F8.4,' for',I7,' Fo > 4sig(Fo) and',F8.4,' for all',I7,' data')";
inline constexpr std::string_view kR1ReportLayout =
    "(' R1 =',F8.4,' for',I8,' Fo > 4sig(Fo)  and',F8.4,' for all',I8,' data')";
inline constexpr std::string_view kPairR1ReportLayout =
    "(' PAIR R1 =',F8.4,' for',I8,' Fo > 4sig(Fo) and',F8.4,' for all',I8,' data')";
inline constexpr std::string_view kParameterCountLayout = "('REM',I7,' parameters refined using',I7,' restraints')";
inline constexpr std::string_view kFlatDeviationLayout =
    "(/,' RMS deviation from FLAT planes =',F8.4,'  for',I6,' atoms')";
inline constexpr std::string_view kFlackLayout = "(A,F9.3,A,I3)";
inline constexpr std::string_view kFlackClassicalTail = ") by classical fit to all intensities";
inline constexpr std::string_view kNoQuotients =
    " No quotients, so Flack x determined by classical fit to all intensities";
inline constexpr std::string_view kDfixDeviationLayout =
    "(' R.m.s. bond length deviation (from DFIX values)',F8.4,' (A)')";
inline constexpr std::string_view kDangDeviationLayout =
    "(' R.m.s. bond angle deviation (estimated from DANG)',F6.2,' (deg.)')";

// Value of the absolute-structure parameter and its s.u. when the classical fit is undetermined.
inline constexpr float kUndeterminedSu = 999.99f;
// S reported when no degrees of freedom remain.
inline constexpr float kNoDegreesOfFreedom = 99.9999f;
// flack_method when no Friedel pairs were measured: the classical value alone.
inline constexpr float kFlackClassicalOnly = 2.0f;

// The quotient method as called here; flack_from_friedel_quotients unless replaced (tests).
// nullptr restores flack_from_friedel_quotients.
using QuotientMethod = void (*)(Workspace& ws);
void set_quotient_method(QuotientMethod method);

// The agreement statistics, result-file lines and absolute structure of the final pass, from the
// sums of the final structure-factor pass and the restraint pass. `final_pass_sums` of the
// workspace holds s0..s4 of the classical absolute-structure fit; the quotient method reads the
// final reflection list into the reflection buffers.
void write_final_statistics(Workspace& ws);

// The classical absolute-structure fit applies: a non-centrosymmetric structure with an anomalous
// scatterer, Friedel pairs not merged, and no twin law that is or contains the inversion.
bool classical_fit_applies(const WorkArray& A, const AuxRecord& aux_param_record);

// The "Flack x" text up to the s.u. digits, e.g. " Flack x =    0.012(23" for x 0.012, s.u. 0.023.
std::string flack_value_text(float x, float su);

// The r.m.s. deviations of the DFIX distances and of the angles the DANG distances imply.
void write_distance_restraint_deviations(const WorkArray& A);

}  // namespace kramol
