// Restraint pass of every least-squares pass: wR2 and the goodness of fit, the overall-scale
// estimate and the right-hand side, then every restraint as one weighted equation in the normal
// equations, the summary table, the floating-origin restraint and the restrained goodness of fit.
// The restraint families plug into the walk of the restraint list through RestraintFamilies and
// finish each restraint through finish_restraint.
#pragma once

#include <string>
#include <string_view>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/work_arrays.hpp"
#include "restraints/restraint_list.hpp"

namespace kramol {

// Restraint classes of the summary, by the word of their Σσ² sum; SUMP has no parameter-block
// words (its sums and count are in refl_lambda) and ISOR keeps its own path (add_isor_sums).
inline constexpr Word kClassAntibump = kRestraintClassSums;  // 180
inline constexpr Word kClassDfix = kRestraintClassSums + 1;
inline constexpr Word kClassDang = kRestraintClassSums + 2;
inline constexpr Word kClassSameSadi = kRestraintClassSums + 3;
inline constexpr Word kClassChivZero = kRestraintClassSums + 4;
inline constexpr Word kClassChivNonZero = kRestraintClassSums + 5;
inline constexpr Word kClassFlat = kRestraintClassSums + 6;
inline constexpr Word kClassDelu = kRestraintClassSums + 7;
inline constexpr Word kClassRigu = kRestraintClassSums + 8;
inline constexpr Word kClassSimu = kRestraintClassSums + 9;
inline constexpr Word kClassSump = 0;
inline constexpr Word kRestraintClassCount = 10;  // classes with parameter-block sums
inline constexpr Word kSummaryClassCount = 12;
// Σe² of class word c is at c + kClassErrorOffset.
inline constexpr Word kClassErrorOffset = kRestraintClassCount;
// Words of refl_lambda: counts of the 12 columns, then the ISOR and SUMP sums.
inline constexpr Word kCountIsor = 11;
inline constexpr Word kCountSump = 12;
inline constexpr Word kIsorSigma2Sum = 13;
inline constexpr Word kSumpSigma2Sum = 14;
inline constexpr Word kIsorError2Sum = 15;
inline constexpr Word kSumpError2Sum = 16;
inline constexpr Word kRestraintCounterWords = 16;

// Restraint-list codes dispatched by the walk.
inline constexpr int kCodeLinear = 49;     // SUMP and anisotropic-scaling ANSR
inline constexpr int kCodeDistance = 50;   // DFIX, DANG, BUMP
inline constexpr int kCodeEqual = 51;      // SAME, SADI
inline constexpr int kCodeFlat = 55;
inline constexpr int kCodeChiral = 56;
inline constexpr int kCodeRigidBond = 58;  // DELU
inline constexpr int kCodeSimu = 59;
inline constexpr int kCodeIsor = 60;
inline constexpr int kCodeRigu = 67;
// Restraints listed with observed and target values; codes above kCodeListedByError by error only.
inline constexpr int kCodeListedByError = 57;

// Smallest sigma of a restraint, and the error beyond which a restraint is down-weighted (σ'
// becomes this fraction of |e|, so that a restraint far from its target cannot dominate).
inline constexpr float kMinRestraintSigma = 1.0e-4f;
inline constexpr float kSigmaErrorFraction = 0.01f;
inline constexpr float kDisagreeableSigmas = 3.0f;
// Label buffer: after an atom that leaves the fill at this column or beyond, "  etc." ends it.
inline constexpr int kLabelBufferLength = 128;
inline constexpr int kLabelFullColumn = 66;

// Listing lines.
inline constexpr std::string_view kWr2LineLayout =
    "(' wR2 =',F8.4,' before cycle',I4,' for',I8,' data and',I7,' /',I7,' parameters')";
inline constexpr std::string_view kDisagreeableHeaderLayout =
    "(/,/,' Disagreeable restraints before cycle',I5,/,/,'   Observed   Target    Error     Sigma     Restraint',/)";
inline constexpr std::string_view kRestraintValuesLayout = "(4F10.4,4X,A)";
inline constexpr std::string_view kRestraintErrorLayout = "(20X,2F10.4,4X,A)";
inline constexpr std::string_view kSummaryLayout =
    "(/,/,' Summary of restraints applied in cycle',I5,/,/,15X,'ANTIBUMP  DFIX    DANG SAME/SADI CHIV/Z CHIV/NZ   "
    "FLAT    ','DELU    RIGU    SIMU    ISOR    SUMP',/,/,7X,'Number',12I8,/,/,' rms sigma    ',12F8.4,/,/,"
    "' rms deviation',12F8.4,/)";
inline constexpr std::string_view kGoofLineLayout =
    "(' GooF = S =',F10.3,';     Restrained GooF = ',F10.3,' for',I8,' restraints')";
inline constexpr std::string_view kShortWeightLayout =
    "(/,' Weight = 1 / [ sigma^2(Fo^2) + (',F7.4,' * P )^2 +',F7.2,' * P ]   where  P = ( Max ( Fo^2, 0 ) + 2 * "
    "Fc^2 ) / 3')";
inline constexpr std::string_view kFullWeightLayout =
    "(/,' Weight = [',F8.2,' +',F8.2,' * exp (',F8.2,'*s^2 ) ] / [ sigma^2(Fo^2) +',F7.4,' +',F7.2,'*P + (',F6.4,"
    "'*P)^2 +',F7.4,'*s ]',/,' where s = sin(theta)/lambda  and  ','P = Max ( ',F8.5,'*Fo^2, 0 ) +',F8.5,"
    "'*Fc^2')";
// Substitutes for undefined statistics (non-positive degrees of freedom).
inline constexpr float kUndefinedGoof = 99.999f;
inline constexpr float kUndefinedRestrainedGoof = 99.9999f;
inline constexpr float kMaxPrintedWr2 = 99.9999f;
inline constexpr float kMaxPrintedRms = 9999.999f;

// The state of one restraint pass that the families share.
struct RestraintPass {
  Word a_length = 0;
  Word b_length = 0;
  Word refl_block_length = 0;
  IntColumn& refl_h;       // saved parameter numbers of a partial derivative list
  IntColumn& refl_k;       // parameter numbers of the current derivative list
  IntColumn& refl_batch;   // atom pointers of the current restraint
  RealColumn& refl_fo2;    // generated antibumping positions
  RealColumn& refl_sigma;  // derivative values of the current derivative list
  RealColumn& refl_s2;     // saved derivative values of a partial list
  RealColumn& refl_lambda; // the summary counters (words 1..16)
  WorkArray& A;
  ColumnArray& B;
  AuxRecord& aux_param_record;
  Word n = 0;               // ls_param_count
  int cycle = 0;            // cycle_counter
  bool final_pass = false;  // no equations: evaluate, list and count only
  bool list_components = false;  // list per-component restraints: |MORE| > 0.5 or the final pass
  bool header_written = false;
  // Class chosen by the walk for the record being dispatched (CHIV/Z or CHIV/NZ by its target);
  // the later families set their own.
  Word record_class = 0;
};

// One restraint ready for the standard path; its derivative list is refl_sigma / refl_k (1..m).
struct RestraintValue {
  float observed = 0.0f;
  float target = 0.0f;
  float sigma = 0.0f;
  float factor = 1.0f;      // weight factor f
  Word class_word = 0;      // kClassAntibump .. kClassSimu or kClassSump
  int code = 0;             // record code: selects the listing form
  std::string_view label;   // family keyword and atoms
  int m = 0;
};

// The label of a restraint: the family keyword, then one blank and the printable label of each
// atom in record order, until the fill reaches kLabelFullColumn and "  etc." closes it.
class RestraintLabel {
 public:
  explicit RestraintLabel(std::string_view keyword);
  void add_atom(Word pointer, Word a_length, WorkArray& A);
  std::string_view text() const { return std::string_view(line_).substr(0, static_cast<std::size_t>(fill_)); }

 private:
  std::string line_;
  int fill_ = 0;
  bool full_ = false;
};

// Standard path of one restraint (error, listing, σ', weight, statistics, class sums, add_restraint_equation).
void finish_restraint(RestraintPass& pass, const RestraintValue& r);
// The disagreeable-restraint header, once per pass (for families that list on their own path).
void write_disagreeable_header(RestraintPass& pass);
// Class sums with σ itself: Σσ², Σe² and the count of class `class_word`, or of ISOR.
void add_class_sums(RestraintPass& pass, Word class_word, float sigma, float error);
void add_isor_sums(RestraintPass& pass, float sigma, float error);

// Entry points of the restraint families, called by the walk when set (null: the records of the
// family are skipped). `target` and `sigma` are the record's words 3 and 4 after the adjustments
// of the dispatch.
using RestraintFamily = void (*)(RestraintPass& pass, RestraintRecordView& record, float target, float sigma);
using RestraintPassStep = void (*)(RestraintPass& pass);
struct RestraintFamilies {
  RestraintPassStep antibump = nullptr;            // generated antibumping restraints
  RestraintPassStep displacement_setup = nullptr;  // displacement-tensor transformation of the cell
  RestraintFamily distance = nullptr;              // code 50
  RestraintFamily linear = nullptr;                // code 49
  RestraintFamily chiral = nullptr;                // code 56
  RestraintFamily flat = nullptr;                  // code 55
  RestraintFamily isor = nullptr;                  // code 60
  RestraintFamily equal = nullptr;                 // code 51
  RestraintFamily rigid_bond = nullptr;            // codes 58 and 67
  RestraintFamily simu = nullptr;                  // code 59
};
RestraintFamilies& restraint_families();

// The overall-scale estimate k from Σ w Fo² Fc² and Σ w Fc⁴: 1 without calculated intensity,
// the previous scale when the estimate is not positive (or 1 when there is none).
float estimate_overall_scale(float w_fo2_fc2, float w_fc4, float previous);

}  // namespace kramol
