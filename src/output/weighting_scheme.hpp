// Recommended weighting scheme: the a and b of w = 1/(σ²(Fo²) + (aP)² + bP) that make the goodness
// of fit flattest and closest to 1 over the ten groups of calculated intensity, estimated from the
// sums of the analysis of variance and refined by 9 x 9 grid searches; listed, and appended to the
// result file as a WGHT instruction after END.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "core/workspace.hpp"
#include "output/agreement_analysis.hpp"

namespace kramol {

inline constexpr std::string_view kExtinctionWarning =
    " ** Extinction (EXTI) or solvent water (SWAT) correction may be required **";
inline constexpr std::string_view kRecommendedWeightLayout = "(/' Recommended weighting scheme:  WGHT',2F10.4)";
inline constexpr std::string_view kExcessiveWeightLayout =
    "(' [Weight parameters refined to',F10.4,F12.2,'  but appear excessive]')";
inline constexpr std::string_view kResultEndLine = "END  ";
inline constexpr std::string_view kResultBlankLine = "     ";
// a and b in twelve columns with four decimals each, and a blank.
inline constexpr int kResultWghtWidth = 12;
inline constexpr int kResultWghtDecimals = 4;

// Largest a proposed; a search that ends above it proposes a = 0.2, b = 0.
inline constexpr float kLargestProposedA = 0.2f;

// One working reflection as the search sees it: P, D = Fo²/k - Fc², σ²(Fo²/k) and the intensity
// group (0..9) that its Fc/Fc(max) bin falls in.
struct SearchReflection {
  float p = 0.0f;
  float d = 0.0f;
  float variance = 0.0f;
  int group = 0;
};
// Calls `reflection` for every working reflection of the list; called once per grid pass.
using SearchReflections = std::function<void(const std::function<void(const SearchReflection&)>& reflection)>;

// The searched a and b (before the proposal limits).
struct WeightSearch {
  float a = 0.0f;
  float b = 0.0f;
};
// The grid search from the starting values of `sums` over `n_data` reflections with the
// data-to-parameter ratio of the final statistics.
WeightSearch search_weights(const WeightingSums& sums, float n_data, float dof_ratio, const SearchReflections& data);

// The a and b proposed for a search result: unchanged up to a = 0.2, else 0.2 and 0; `excessive`
// when the listing notes the values refined (a of 0.2 or more).
struct WeightProposal {
  float a = 0.0f;
  float b = 0.0f;
  bool excessive = false;
};
WeightProposal propose_weights(const WeightSearch& found);

// The intensity group (0..9) of Fc/Fc(max) bin j: the first group whose boundary is at least j.
int search_group(const std::array<int, kVarianceGroups>& boundary, int bin);

// The extinction warning is due: no EXTI or SWAT is refined, and the strongest intensity group and
// the lowest-resolution group both fall below 0.95 of the K of the group before them.
bool extinction_suspected(const WorkArray& A, const AgreementAnalysis& analysis, float dof_ratio);

// The search, the extinction warning and the recommendation in the listing and the result file.
// [KMTABLE: recommended weights]
void recommend_weighting_scheme(Workspace& ws, const AgreementAnalysis& analysis);

}  // namespace kramol
