// Restraint pass of every least-squares pass: after the agreement statistics of the pass
// (solve/agreement_statistics.hpp), every restraint as one weighted equation in the normal
// equations, the summary table and the floating-origin restraint, before the restrained goodness
// of fit. The restraint families plug into the walk of the restraint list through
// RestraintFamilies and finish each restraint through finish_restraint.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"
#include "core/layout/keyword_codes.hpp"
#include "restraints/restraint_list.hpp"

namespace kramol {

// Restraint classes of the summary, by the word of their Σσ² sum; SUMP has no parameter-block
// words (its sums and count are in the summary counters) and ISOR keeps its own path (add_isor_sums).
// The summary table replaces the sums by their rms values in the same words.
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
// Words of the summary counters (refl_lambda): counts of the 12 columns, then the ISOR and SUMP sums.
inline constexpr Word kCountIsor = 11;
inline constexpr Word kCountSump = 12;
inline constexpr Word kIsorSigma2Sum = 13;
inline constexpr Word kSumpSigma2Sum = 14;
inline constexpr Word kIsorError2Sum = 15;
inline constexpr Word kSumpError2Sum = 16;
inline constexpr Word kRestraintCounterWords = 16;

// The walk dispatches the records by their keyword code: kw::kBind (49: SUMP and the anisotropic
// scaling ANSR), kw::kDfix (50: DFIX, DANG, BUMP), kw::kSame (51: SAME, SADI, NCSY), kw::kFlat,
// kw::kChiv, kw::kDelu, kw::kSimu, kw::kIsor and kw::kRigu. Restraints are listed with observed and
// target values up to this code, by their error alone above it (DELU, SIMU, ISOR, RIGU).
inline constexpr int kLastCodeListedWithValues = kw::kBloc;

// Smallest sigma of a restraint, and the error beyond which a restraint is down-weighted (σ'
// becomes this fraction of |e|, so that a restraint far from its target cannot dominate).
inline constexpr float kMinRestraintSigma = 1.0e-4f;
inline constexpr float kSigmaErrorFraction = 0.01f;
inline constexpr float kDisagreeableSigmas = 3.0f;
// |MORE| above this lists every restraint.
inline constexpr float kMoreListAll = 2.5f;
// Label buffer: after an atom that leaves the fill at this column or beyond, "  etc." ends it.
inline constexpr int kLabelBufferLength = 128;
inline constexpr int kLabelFullColumn = 66;

// Listing lines.
inline constexpr std::string_view kDisagreeableHeaderLayout =
    "(/,/,' Disagreeable restraints before cycle',I5,/,/,'   Observed   Target    Error     Sigma     Restraint',/)";
inline constexpr std::string_view kRestraintValuesLayout = "(4F10.4,4X,A)";
inline constexpr std::string_view kRestraintErrorLayout = "(20X,2F10.4,4X,A)";
inline constexpr std::string_view kSummaryLayout =
    "(/,/,' Summary of restraints applied in cycle',I5,/,/,15X,'ANTIBUMP  DFIX    DANG SAME/SADI CHIV/Z CHIV/NZ   "
    "FLAT    ','DELU    RIGU    SIMU    ISOR    SUMP',/,/,7X,'Number',12I8,/,/,' rms sigma    ',12F8.4,/,/,"
    "' rms deviation',12F8.4,/)";
inline constexpr float kMaxPrintedRms = 9999.999f;

// The state of one restraint pass that the families share. The reflection buffers hold no
// reflections during the pass; they serve as its work lists, named here for what they hold.
struct RestraintPass {
  explicit RestraintPass(Workspace& ws)
      : b_length(ws.b_length),
        list_length(ws.refl_block_length),
        saved_parameter_numbers(ws.buffers.refl_h),
        parameter_numbers(ws.buffers.refl_k),
        restraint_atoms(ws.buffers.refl_batch),
        antibump_positions(ws.buffers.refl_fo2),
        derivative_values(ws.buffers.refl_sigma),
        saved_derivative_values(ws.buffers.refl_s2),
        summary_counters(ws.buffers.refl_lambda),
        A(ws.A),
        B(ws.B),
        aux_param_record(ws.aux_param_record) {}
  Word b_length = 0;
  Word list_length = 0;                 // room of each work list (refl_block_length)
  IntColumn& saved_parameter_numbers;   // refl_h: parameter numbers of a partial derivative list
  IntColumn& parameter_numbers;         // refl_k: parameter numbers of the current derivative list
  IntColumn& restraint_atoms;           // refl_batch: atom pointers of the current restraint
  RealColumn& antibump_positions;       // refl_fo2: generated antibumping positions
  RealColumn& derivative_values;        // refl_sigma: derivative values of the current list
  RealColumn& saved_derivative_values;  // refl_s2: derivative values of a partial list
  RealColumn& summary_counters;         // refl_lambda: the summary counters (words 1..16)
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
  // Cartesian displacement components (11, 22, 33, 23, 13, 12) as combinations of the six Uij of
  // the cell, row by Cartesian component: built once per pass for the rigid-bond restraints.
  std::array<std::array<double, 6>, 6> cartesian_u{};
};

// One restraint ready for the standard path; its derivative list is derivative_values /
// parameter_numbers (1..m).
struct RestraintValue {
  float observed = 0.0f;
  float target = 0.0f;
  float sigma = 0.0f;
  float factor = 1.0f;      // weight factor f
  Word class_word = 0;      // kClassAntibump .. kClassSimu or kClassSump
  int code = 0;             // keyword code of the record: selects the listing form
  std::string_view label{};  // family keyword and atoms
  int m = 0;
  bool listed_by_family = false;  // SAME/SADI and FLAT list once per record on their own path
};

// The label of a restraint: the family keyword, then one blank and the printable label of each
// atom in record order, until the fill reaches kLabelFullColumn and "  etc." closes it.
class RestraintLabel {
 public:
  explicit RestraintLabel(std::string_view keyword);
  void add_atom(Word pointer, WorkArray& A);
  // Text after the atoms (a symmetry operator, "  etc."); nothing once the label is full.
  void add_text(std::string_view text);
  bool full() const { return full_; }
  std::string_view text() const { return std::string_view(line_).substr(0, static_cast<std::size_t>(fill_)); }

 private:
  std::string line_;
  int fill_ = 0;
  bool full_ = false;
};

// True when a restraint with error e and sigma σ belongs in the disagreeable-restraint listing:
// every restraint with |MORE| > 2.5, otherwise those with |e| >= 3σ.
bool listed_as_disagreeable(const RestraintPass& pass, float error, float sigma);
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
using RestraintFamily = void (*)(RestraintPass& pass, RestraintRecordView record, float target, float sigma);
using RestraintPassStep = void (*)(RestraintPass& pass);
struct RestraintFamilies {
  RestraintPassStep antibump = nullptr;            // generated antibumping restraints
  RestraintPassStep displacement_setup = nullptr;  // displacement-tensor transformation of the cell
  RestraintFamily distance = nullptr;              // kw::kDfix
  RestraintFamily linear = nullptr;                // kw::kBind
  RestraintFamily chiral = nullptr;                // kw::kChiv
  RestraintFamily flat = nullptr;                  // kw::kFlat
  RestraintFamily isor = nullptr;                  // kw::kIsor
  RestraintFamily equal = nullptr;                 // kw::kSame
  RestraintFamily rigid_bond = nullptr;            // kw::kDelu and kw::kRigu
  RestraintFamily simu = nullptr;                  // kw::kSimu
};
// The table the walk uses; it starts as standard_restraint_families() (tests may replace it).
RestraintFamilies& restraint_families();
// Every family of restraint_families.hpp in its slot.
RestraintFamilies standard_restraint_families();

// Restraints in the normal equations, wR2 and the goodness of fit. [KMAPRS]
void apply_restraints(Workspace& ws);

}  // namespace kramol
