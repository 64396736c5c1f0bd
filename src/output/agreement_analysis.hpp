// Final agreement analyses of the final reflection list: the Sigma-A estimate for the working and
// the reference (free-R) reflections, the analysis of variance in ten groups of calculated
// intensity and ten of resolution, and the most disagreeable reflections. Sets the resolution bin
// factor A(144) of the map coefficients and hands the group sums to the weighting-scheme search.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/workspace.hpp"
#include "structure_factors/fc_finishing.hpp"

namespace kramol {

inline constexpr int kVarianceGroups = 10;
inline constexpr int kIntensityBins = 1000;   // of Fc/Fc(max)
inline constexpr int kFineResolutionBins = 2000;  // of sin(theta)/lambda, highest resolution first
// A boundary of an intensity group that never closed: beyond the last bin, like that of group 10.
inline constexpr int kOpenGroupBoundary = kIntensityBins + 1;
// Sigma-A shells: x = A(144) s² runs from 0 to 10 over the data; shells 1..11 at whole x.
inline constexpr int kSigmaAShells = 11;
inline constexpr float kShellBinRange = 10.0f;

inline constexpr std::string_view kSigmaALayout =
    "(' Sigma-A =',A7,' for reference set and',A7,' for working set, ratio =',A7)";
inline constexpr std::string_view kVarianceLayout =
    "(///' Analysis of variance for reflections employed in refinement',6X,'K = Mean[Fo^2] / Mean[Fc^2]  for group'"
    "///' Fc/Fc(max)       0.000',10F9.3//' Number in group  ',10F9.0//12X,'GooF  ',10F9.3//13X,'K    ',10F9.3"
    "///' Resolution(A)',F8.2,9F9.2,'     inf'//' Number in group  ',10F9.0//12X,'GooF  ',10F9.3//13X,'K    ',"
    "10F9.3//13X,'R1   ',10F9.3/)";
inline constexpr std::string_view kDisagreeableHeadingLayout =
    "(//' Most Disagreeable Reflections (* if suppressed or used for Rfree).'"
    "/' Error/esd is calculated as sqrt(wD^2/<wD^2>) where w is given by the weight'"
    "/' formula, D = Fo^2-Fc^2 and <> refers to the average over all reflections.'"
    "//'     h   k   l          Fo^2          Fc^2    Error/esd  Fc/Fc(max)  Resolution(A)'/)";
inline constexpr std::string_view kDisagreeableLineLayout = "(1X,A1,3I4,2F14.2,F11.2,F12.3,F11.2)";

// Sums over the working reflections of one bin or group.
struct VarianceSums {
  double count = 0.0;
  double wd2 = 0.0;      // sum w D², D = Fo²/k - Fc²
  double fo2 = 0.0;      // sum Fo²/k
  double fc2 = 0.0;      // sum Fc²
  double delta_f = 0.0;  // sum |Fo - Fc| (resolution bins)
  double fo = 0.0;       // sum Fo (resolution bins)
  void add(const VarianceSums& other);
};

// A group of the analysis: its sums and its limit (the upper Fc/Fc(max) of an intensity group,
// the smallest d-spacing in A of a resolution group).
struct VarianceGroup {
  VarianceSums sums;
  float limit = 0.0f;
};

// The ten groups of a walk over the bins, and for the intensity groups the last bin of each group
// that closed (kOpenGroupBoundary for the others).
struct GroupWalk {
  std::array<VarianceGroup, kVarianceGroups> groups{};
  std::array<int, kVarianceGroups> boundary{};
};
// The bins (bin 1 first) dealt into groups of about `target` reflections each: a group closes when
// the running count passes the next multiple of `target`; the last group takes the rest. For the
// intensity bins the group limit is 0.001 x the bin number, for the resolution bins (`resolution`)
// the d-spacing 500/(2001 - bin) A of the group's first occupied bin.
GroupWalk walk_groups(const std::vector<VarianceSums>& bins, double target, bool resolution);

// GooF, K = <Fo²>/<Fc²> (within -999.999..999.999) and R1 of a group, with the data-to-parameter
// ratio A(143) of the final statistics; 0 for a group without reflections.
struct GroupStatistics {
  float goof = 0.0f;
  float k = 0.0f;
  float r1 = 0.0f;
};
GroupStatistics group_statistics(const VarianceSums& sums, float dof_ratio);

// The bin of Fc/Fc(max) (1..1000) and of sin(theta)/lambda (1..2000, 1 from sin(theta)/lambda = 2 on).
int intensity_bin(float fc2, float fc2_max);
int resolution_bin(float s2);

// One entry of the most disagreeable reflections; fc2 is negated for a reflection that the
// refinement did not use (suppressed or free-R test set).
struct DisagreeableReflection {
  float wd2 = 0.0f;
  int h = 0, k = 0, l = 0;
  float fo2 = 0.0f;
  float fc2 = 0.0f;
  float s2 = 0.0f;
};
// The reflections of largest w D² in descending order; of equal values the earlier one first.
class DisagreeableList {
 public:
  explicit DisagreeableList(std::size_t capacity) : capacity_(capacity) {}
  // Capacity by MORE: none below 0.5, 99 above 1.5, else 50.
  static std::size_t capacity_for_more(float more);
  void offer(const DisagreeableReflection& r);
  const std::vector<DisagreeableReflection>& entries() const { return entries_; }

 private:
  std::size_t capacity_;
  std::vector<DisagreeableReflection> entries_;
};

// Sums of the working reflections that start the weighting-scheme search: S1 = sum P⁴/σ²,
// S2 = sum (D² - σ²) P²/σ², S3 = sum P (σ, D on the scale of Fo²/k).
struct WeightingSums {
  double s1 = 0.0, s2 = 0.0, s3 = 0.0;
};

// What the analysis of variance hands to the weighting-scheme search.
struct AgreementAnalysis {
  GroupWalk intensity;
  GroupWalk resolution;
  WeightingSums sums;
};

// P of the weighting formula, P = max(0, f Fo²/k) + (1 - f) Fc² (f = 1 on the unit scale).
float weighting_p(const CorrectionTerms& terms, float fo2, float fc2);

// A(144): 10 / the largest s² of the list, so that x = A(144) s² spans the ten Sigma-A shells and
// the map bins; 1 for a list without a resolution range.
float shell_bin_factor(float largest_s2);

// Sigma-A of the reference and the working set and their ratio; empty where the correlation sum
// is negative (no real root) or the ratio has no working value to divide by.
struct SigmaA {
  std::optional<float> reference, working, ratio;
};
// The Sigma-A line, "?" for a value that is not defined.
std::string sigma_a_line(const SigmaA& s);

// Steps 1 to 10 of the final agreement analyses: A(144), Sigma-A (with free-R reflections), the
// analysis of variance, the weighting-scheme search (goodness of fit up to 99) and the most
// disagreeable reflections. [KMTABLE step 3]
void analyse_final_agreement(Workspace& ws);

}  // namespace kramol
