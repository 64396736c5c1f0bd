// CIF crystal, diffraction and reflection items: crystal size and the transmission estimate,
// radiation, pre-merged data, Friedel fractions and the twin note of the special details.
#include <gtest/gtest.h>

#include <algorithm>

#include "output/cif_fixture.hpp"

namespace kramol {
namespace {

using testing::CifFixture;

// special_details() skips the item name line and the opening ";" and returns the lines up to the
// closing ";". If there is no closing ";" it returns the lines to the end, and if the item is
// absent or is the last line it returns nothing.
class CifExperiment : public CifFixture {
 protected:
  // The lines of the reflection special details between their two ";" lines.
  std::vector<std::string> special_details() {
    const auto all = lines();
    auto at = std::find(all.begin(), all.end(), "_reflns_special_details");
    if (at == all.end() || at + 1 == all.end()) return {};
    const auto end = std::find(at + 2, all.end(), ";");
    return std::vector<std::string>(at + 2, end);
  }
};

TEST_F(CifExperiment, crystal_size_estimated_transmission_and_radiation) {
  // A crystal of 0.3 x 0.2 x 0.1 with mu 1.0 pins the estimated transmission range to 0.754 to
  // 0.907.
  A.real(kCrystalSize) = 0.3f;
  A.real(kCrystalSize + 1) = 0.2f;
  A.real(kCrystalSize + 2) = 0.1f;
  A.real(kAbsorptionMu) = 1.0f;
  A.real(kWavelength) = 1.5418f;
  build({{"C"}}, {{"C1"}});
  write_cif_experiment_items(cif, A, aux);
  EXPECT_EQ(item("_exptl_crystal_size_max"), "0.300");
  EXPECT_EQ(item("_exptl_crystal_size_mid"), "0.200");
  EXPECT_EQ(item("_exptl_crystal_size_min"), "0.100");
  EXPECT_EQ(item("_kramo_estimated_absorpt_T_min"), "0.754");
  EXPECT_EQ(item("_kramo_estimated_absorpt_T_max"), "0.907");
  EXPECT_EQ(item("_diffrn_radiation_wavelength"), "1.5418");
  EXPECT_EQ(item("_diffrn_radiation_type"), "CuK\\a");
  // With no non-centrosymmetric flag set, the Friedel fraction is written as ".".
  EXPECT_EQ(item("_reflns_Friedel_fraction_max"), ".");  // centrosymmetric
}

TEST_F(CifExperiment, pre_merged_data_leave_counts_and_limits_to_the_user) {
  // kRInt of -2 marks pre-merged data. The counts, R(int) and index limits become "?", and the
  // special details explain why.
  A.real(kRInt) = -2.0f;
  // The non-centrosymmetric flag gives a Friedel fraction of 90 measured out of 100 possible,
  // written as 0.900.
  A.real(kNoncentroFlag) = 1.0f;
  aux(kFriedelMeasuredMax) = 90.0f;
  aux(kFriedelPossibleMax) = 100.0f;
  aux(kTwstComponent) = 12.0f;
  A.real(kTempCelsius) = kTemperatureUnknown;
  build({{"C"}}, {{"C1"}});
  write_cif_experiment_items(cif, A, aux);
  for (const char* name : {"_diffrn_reflns_number", "_diffrn_reflns_av_R_equivalents", "_diffrn_reflns_limit_h_min",
                           "_diffrn_reflns_limit_l_max", "_exptl_crystal_size_max", "_diffrn_ambient_temperature"}) {
    EXPECT_EQ(item(name), "?") << name;
  }
  EXPECT_EQ(item("_reflns_Friedel_fraction_max"), "0.900");
  const auto details = special_details();
  ASSERT_GE(details.size(), 3u);
  EXPECT_EQ(details.front(), " Data were apparently pre-merged, so _diffrn_reflns_number");
  EXPECT_EQ(details.back(), " composite reflections containing twin component 12 only.");
}

TEST_F(CifExperiment, unmerged_data_give_counts_and_limits_but_no_r_int) {
  // kRInt of -1 keeps the read count and the index limits but prints R(int) as "?".
  A.real(kRInt) = -1.0f;
  A.real(kReflCountRead) = 1234.0f;
  A.real(kHklLimitsInput) = -7.0f;
  A.real(kTempCelsius) = 20.0f;
  build({{"C"}}, {{"C1"}});
  write_cif_experiment_items(cif, A, aux);
  EXPECT_EQ(item("_diffrn_reflns_number"), "1234");
  EXPECT_EQ(item("_diffrn_reflns_av_R_equivalents"), "?");
  EXPECT_EQ(item("_diffrn_reflns_limit_h_min"), "-7");
  // 20 °C is written in kelvin as 293(2).
  EXPECT_EQ(item("_diffrn_ambient_temperature"), "293(2)");
  EXPECT_EQ(special_details().back(), " systematic absences.");  // untwinned
}

}  // namespace
}  // namespace kramol
