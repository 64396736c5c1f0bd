// Agreement of the model with the data after each structure-factor pass: wR2, the goodness of fit
// S and the mean weighted squared residual from the sums of the pass, the overall-scale estimate
// and the scaled right-hand side; after the restraints, the restrained goodness of fit, the esd
// scale and the weighting-scheme line.
#pragma once

#include <string_view>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Listing lines.
inline constexpr std::string_view kWr2LineLayout =
    "(' wR2 =',F8.4,' before cycle',I4,' for',I8,' data and',I7,' /',I7,' parameters')";
inline constexpr std::string_view kGoofLineLayout =
    "(' GooF = S =',F10.3,';     Restrained GooF = ',F10.3,' for',I8,' restraints')";
inline constexpr std::string_view kShortWeightLayout =
    "(/,' Weight = 1 / [ sigma^2(Fo^2) + (',F7.4,' * P )^2 +',F7.2,' * P ]   where  P = ( Max ( Fo^2, 0 ) + 2 * "
    "Fc^2 ) / 3')";
inline constexpr std::string_view kFullWeightLayout =
    "(/,' Weight = [',F8.2,' +',F8.2,' * exp (',F8.2,'*s^2 ) ] / [ sigma^2(Fo^2) +',F7.4,' +',F7.2,'*P + (',F6.4,"
    "'*P)^2 +',F7.4,'*s ]',/,' where s = sin(theta)/lambda  and  ','P = Max ( ',F8.5,'*Fo^2, 0 ) +',F8.5,"
    "'*Fc^2')";
// Substitutes for undefined statistics (non-positive degrees of freedom), and the print limit of wR2.
inline constexpr float kUndefinedGoof = 99.999f;
inline constexpr float kUndefinedRestrainedGoof = 99.9999f;
inline constexpr float kMaxPrintedWr2 = 99.9999f;

// The overall-scale estimate k from Σ w Fo² Fc² and Σ w Fc⁴: 1 without calculated intensity,
// the previous scale when the estimate is not positive (or 1 when there is none).
float estimate_overall_scale(float sum_w_fo2_fc2, float sum_w_fc4, float previous);

// Statistics of the pass just completed, before its restraints (cycle `cycle`, n parameters in
// the equations, none in the final pass): the sums kSumWFo4, kSumWFo2Fc2, kSumWFc4 become wR2
// (kWr2), S (kGoof), Σ w (Fo²/k - Fc²)² (kWdelta2Sum) and its mean (kMeanWdelta2), which sets every
// restraint weight; writes the wR2 line to the listing and the console; turns the right-hand side
// into Σ w (Fo²/k - Fc²) D and Σ w Fc² into Σ w Fc² S² (kSumWFc2); the new k goes to kOverallScale.
void pass_agreement_statistics(WorkArray& A, ColumnArray& B, int cycle, Word n, bool final_pass);

// After the restraints: the restrained S (kRestrainedGoof) with the restraint count and Σ(e/σ)² of
// the pass, the esd scale (kEsdScale) from the reflections that count for the s.u.s, and the GooF
// line to the listing and the console.
void restrained_goodness_of_fit(WorkArray& A, const AuxRecord& aux_param_record);

// The weighting-scheme line of the listing: the short form for WGHT a b (f = 1/3, c = d = e = 0),
// the full form otherwise.
void write_weighting_scheme(const WorkArray& A);

}  // namespace kramol
