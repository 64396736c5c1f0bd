// What happens to each observation between its record and its storage: the HKLF index
// transformation, resolution limits, twin components, lattice and symmetry absences, reduction to
// the unique set of the Laue group and the OMIT h k l list; with the set-up that precedes reading
// (anisotropic-scaling pattern and restraints, BASF and OMIT lists in A, floating-origin projector,
// the HKLF code checks that force MERG) and the rejection listing and reading summary.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "reflections/reflection_reading.hpp"
#include "reflections/reflection_store.hpp"

namespace kramol {

inline constexpr std::string_view kMsgAnscNeedsStandardGroup = "ANISOTROPIC SCALING REQUIRES STANDARD SPACE GROUP";
inline constexpr std::string_view kMsgAnscCubic = "ANISOTROPIC SCALING NOT POSSIBLE FOR CUBIC CRYSTALS";
inline constexpr std::string_view kMsgReflectionArrayATooSmall = "ARRAY A TOO SMALL, USE -a TO INCREASE";
inline constexpr std::string_view kMsgUnknownHklfCode = "UNKNOWN HKLF CODE";
inline constexpr std::string_view kMsgIllegalTwinHklf = "ILLEGAL TWIN/HKLF COMBINATION";
inline constexpr std::string_view kMsgWrongBasfCount = "WRONG NUMBER OF BASF COEFFICIENTS FOR TWIN";
inline constexpr std::string_view kMsgBasfWithHklf6 = "BASF CANNOT BE USED WITH HKLF 6";
inline constexpr std::string_view kMsgLaueNeedsHklf2 = "LAUE REQUIRES HKLF 2";
// "<keyword> MATRIX TAKES h k l BEYOND THE INDEX RANGE": a transformed index beyond what an index
// field of job.hkl holds.
inline constexpr std::string_view kMsgMatrixIndexRange = " MATRIX TAKES ";
inline constexpr std::string_view kMsgBeyondIndexRange = " BEYOND THE INDEX RANGE";
inline constexpr std::string_view kMsgNoReflectionData = "NO REFLECTION DATA";
inline constexpr std::string_view kMsgActaDataTooLow = "ACTA impossible: all data below 2theta = 0.5 deg - check CELL and wavelength";
// Every observation kept has Fo² <= 0; the name of the reflection input follows.
inline constexpr std::string_view kMsgNoPositiveIntensity = "ALL FO^2 ZERO OR NEGATIVE IN ";
inline constexpr std::string_view kMergChangedLine =
    "(' ** MERG code changed to 0 for compatibility with',' HKLF and BASF parameters **')";
inline constexpr std::string_view kFloatingOriginLine = "(//' Floating origin restraints generated'/)";

// The anisotropic-scaling pattern m(1..6) of a standard space group (1..249): m(t) = t for an
// independent term, r < t when the term follows term r, 0 for a zero term.
std::array<int, 6> anisotropic_scaling_pattern(int space_group_index);

// ANSC: pattern and parameter words in aux, the number of independent terms, and one restraint
// record per independent term appended at restr_end (when ANSR sigma >= 1e-8).
void set_up_anisotropic_scaling(int space_group_index, WorkArray& A, AuxRecord& aux);

// The basf_list and the omit_hkl_entries from the instruction list into A after restr_end; sets
// basf_last and work_top.
void copy_basf_and_omit_lists(WorkArray& A, ColumnArray& B);

// The projector that removes the floating-origin directions of a polar space group, in
// kFloatOriginProj and kFloatOriginTrace.
void set_up_floating_origin(WorkArray& A);

// Checks of the HKLF code against TWIN, BASF and LAUE; forces MERG 0 where needed.
void check_hklf_code(int code, WorkArray& A, AuxRecord& aux);
// The console and listing warning when the checks lowered MERG.
void warn_if_merg_lowered(float merg_on_entry, const WorkArray& A);

// Start of the free-R counter: with a group count -g (L.S. nrf <= -1.5) it is (m mod g) - g, so
// that every -m value (1..g) selects its own test set; otherwise m + nrf.
float free_r_counter_start(int group_current, float ls_nrf);

// Rejection classes, in the order of the summary lines.
enum RejectionClass {
  kRejectNonIntegral,
  kRejectSinThetaAboveOne,
  kRejectOutsideShel,
  kRejectOutsideOmit,
  kRejectAbsent,
  kRejectTwinComponent,
  kRejectionClassCount
};

// The rules for every observation of one reading pass.
class ObservationRules {
 public:
  ObservationRules(ReflectionStore& store, int code);

  // Rules 1-12 for one observation from the record reader.
  void add(const Observation& obs);

  // The six rejection counts (a blank line first when any is positive).
  void list_rejection_counts() const;
  // The lines after the counts: observations read and rejected, index limits, maximum 2-theta
  // and absence violations; sets acta_2theta, refl_count_read and the s² range of the data kept
  // (run_state.data_s2_min, data_s2_max), and stops without data or without a positive Fo².
  void write_reading_summary();

  std::int64_t read_count() const { return read_; }
  std::int64_t rejected_count() const { return rejected_; }
  std::int64_t count(RejectionClass c) const { return counts_[c]; }
  std::int64_t violations() const { return store_.absence_violations; }

 private:
  struct Operator {
    float r[3][3];
    float t[3];
  };
  // Rules 7-12 for one member (or the only member) of an observation.
  void member(const int (&hkl)[3], const Observation& obs, int batch, float sin2);
  // A rejected member: dropped when its batch is negative, closes the twin group when members
  // were stored, otherwise counts the observation as rejected. True when it was counted.
  bool reject(int batch);
  void list_rejection(RejectionClass c, const float (&hkl)[3], float fo2, float sigma, bool integral);
  void list_header();
  bool lattice_absent(const int (&hkl)[3]) const;
  bool symmetry_absent(const int (&hkl)[3]) const;
  void reduce(const int (&hkl)[3], int (&out)[3]) const;
  bool in_omit_list(const int (&hkl)[3]) const;
  void normalise(int (&hkl)[3]) const;
  void update_limits(Word first, const int (&hkl)[3]);

  ReflectionStore& store_;
  WorkArray& A_;
  int code_;
  float merg_;
  float twin_n_;
  bool noncentro_;
  bool friedel_;
  bool reduce_;
  bool symmetry_test_;
  int twin_count_;      // components to generate (0: none)
  int lattice_images_;  // twin images tried by the lattice absence test
  float hklf_[3][3];
  float twin_[3][3];
  float wavelength_;
  float metric_[6];
  float shel_lo_, shel_hi_, omit_limit_, omit_s_half_;
  float more_;
  std::vector<std::array<float, 3>> translations_;
  std::vector<Operator> operators_;
  std::vector<std::array<float, 3>> omit_hkl_;
  bool group_open_ = false;  // the last stored reflection has a negative batch
  bool header_written_ = false;
  std::int64_t read_ = 0;
  std::int64_t rejected_ = 0;
  std::int64_t positive_ = 0;  // members kept with Fo² > 0
  float s2_least_ = std::numeric_limits<float>::infinity();  // |s²| of the members kept
  float s2_most_ = 0.0f;
  std::int64_t counts_[kRejectionClassCount] = {};
};

}  // namespace kramol
