// CIF crystal, diffraction and reflection items: density, F(000), crystal size with an estimate of
// the absorption transmission range, temperature and radiation, the counts and merging statistics
// of the reflections, index and theta limits, completeness and Friedel-pair coverage.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/format.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "output/cif_values.hpp"
#include "output/cif_writer.hpp"

namespace kramol {
namespace {

// F(000) within 0.005 of a whole number is written without decimals: 812.003 gives trunc(812.008)
// = 812, a difference of 0.003, so "812".
constexpr float kWholeNumberTolerance = 0.005f;
constexpr float kNoSize = 0.0001f;        // mm: SIZE not given
constexpr float kNoAbsorption = 0.0001f;  // mm^-1
// The crude transmission estimate exp(-1/(1/(d mu) + 0.2)) of a crystal of thickness d.
constexpr float kTransmissionTerm = 0.2f;
// Degrees per radian, so theta_degrees returns degrees.
constexpr float kRadiansToDegrees = 57.29578f;
constexpr float kFractionFloor = 0.01f;   // p / q is p / max(q, 0.01)
// A wavelength names a radiation when it lies within 0.001 A of a table entry: 0.71073 matches
// MoK\a (0.7107), while 0.7093 matches nothing.
constexpr float kWavelengthMatch = 0.001f;
// R(int) -1: no merging; -2: the data were merged already (tested below -1.5).
constexpr float kPreMergedBelow = -1.5f;
// The twin component written into the special details is capped at 99.
constexpr int kMaxTwinComponentShown = 99;

// Wavelength in A and the CIF text (with the CIF "\a" for alpha) of one K-alpha line.
struct Radiation {
  float wavelength;
  const char* text;
};
// Characteristic K-alpha wavelengths (A), tried in this order.
constexpr Radiation kRadiations[] = {
    {1.5418f, "CuK\\a"}, {1.3414f, "GaK\\a"}, {0.7107f, "MoK\\a"}, {0.5609f, "AgK\\a"}, {0.5136f, "InK\\a"},
};

// p / q; unknown (NaN, written "?") when the possible count q was not formed.
float fraction(float p, float q) {
  // The sentinel is compared exactly, so only the marker value and no near value gives "?".
  if (q == kPossibleNotCounted) return std::numeric_limits<float>::quiet_NaN();
  // The floor keeps the division finite when q is 0: 5 / 0 becomes 5 / 0.01 = 500.
  return p / std::max(q, kFractionFloor);
}

// Theta from sin^2(theta) as atan2(sin, cos); fabs keeps the cosine real when rounding pushes
// sin^2 slightly above 1. sin2 = 0.25 gives atan2(0.5, 0.866) = 30 degrees.
float theta_degrees(float sin2) {
  return std::atan2(std::sqrt(sin2), std::sqrt(std::fabs(1.0f - sin2))) * kRadiansToDegrees;
}

void write_crystal(CifWriter& cif, const WorkArray& A) {
  for (std::string_view name : {"_exptl_crystal_description", "_exptl_crystal_colour", "_exptl_crystal_density_meas",
                                "_exptl_crystal_density_method"}) {
    cif.supplied_or_default(name);
  }
  // The density line is padded with blanks to 49 characters when it is shorter.
  std::string density = cif_value_line("_exptl_crystal_density_diffrn", A.real(kDensityCalc), 0.0f, 3);
  constexpr std::size_t kDensityLineLength = 49;
  if (density.size() < kDensityLineLength) density.resize(kDensityLineLength, ' ');
  cif.line(density);
  const float f000 = A.real(kF000);
  const bool whole = std::fabs(f000 - std::trunc(f000 + kWholeNumberTolerance)) <= kWholeNumberTolerance;
  cif.number("_exptl_crystal_F_000", f000, 0.0f, whole ? 0 : 2);
  cif.supplied_or_default("_exptl_transmission_factor_min");
  cif.supplied_or_default("_exptl_transmission_factor_max");

  const float s1 = A.real(kCrystalSize), s2 = A.real(kCrystalSize + 1), s3 = A.real(kCrystalSize + 2);
  const float dmax = std::max({s1, s2, s3}), dmin = std::min({s1, s2, s3});
  // The middle size is the sum less the largest and the smallest: sizes 0.3, 0.1, 0.2 give 0.2 +
  // (0.1 + (0.3 - 0.3 - 0.1)) = 0.2.
  const float dmid = s3 + (s2 + (s1 - dmax - dmin));
  // A largest size below 0.0001 mm means no SIZE, so all three items come from supplied text or
  // their defaults.
  if (dmax < kNoSize) {
    for (std::string_view name : {"_exptl_crystal_size_max", "_exptl_crystal_size_mid", "_exptl_crystal_size_min"})
      cif.supplied_or_default(name);
  } else {
    cif.number("_exptl_crystal_size_max", dmax, 0.0f, 3);
    cif.number("_exptl_crystal_size_mid", dmid, 0.0f, 3);
    cif.number("_exptl_crystal_size_min", dmin, 0.0f, 3);
  }
  const float mu = A.real(kAbsorptionMu);
  cif.number("_exptl_absorpt_coefficient_mu", mu, 0.0f, 3);
  // The estimate needs both a crystal size and an absorption coefficient of at least 0.0001 mm^-1.
  if (dmax < kNoSize || mu < kNoAbsorption) {
    cif.supplied_or_default("_kramo_estimated_absorpt_T_min");
    cif.supplied_or_default("_kramo_estimated_absorpt_T_max");
  } else {
    // The thickest dimension gives the lowest transmission: dmax = 0.3 mm and mu = 2 mm^-1 give d
    // mu = 0.6, 1 / (1/0.6 + 0.2) = 0.536 and T = exp(-0.536) = 0.585.
    cif.number("_kramo_estimated_absorpt_T_min", std::exp(-1.0f / (1.0f / (dmax * mu) + kTransmissionTerm)), 0.0f, 3);
    cif.number("_kramo_estimated_absorpt_T_max", std::exp(-1.0f / (1.0f / (dmin * mu) + kTransmissionTerm)), 0.0f, 3);
  }
  for (std::string_view name : {"_exptl_absorpt_correction_type", "_exptl_absorpt_correction_T_min",
                                "_exptl_absorpt_correction_T_max", "_exptl_absorpt_process_details",
                                "_exptl_absorpt_special_details"}) {
    cif.supplied_or_default(name);
  }
}

void write_diffraction(CifWriter& cif, const WorkArray& A, const AuxRecord& aux) {
  const float temperature = A.real(kTempCelsius);
  // A temperature below kTemperatureUnknown was given; it is stored in Celsius and written in
  // kelvin.
  if (temperature < kTemperatureUnknown) {
    cif.number("_diffrn_ambient_temperature", temperature + kCelsiusToKelvin, kTemperatureSu, 0);
  } else {
    cif.supplied_or_default("_diffrn_ambient_temperature");
  }
  const float wavelength = A.real(kWavelength);
  std::string line = cif_value_line("_diffrn_radiation_wavelength", wavelength, 0.0f, 5);
  // Five decimals are written and at most two trailing zeros dropped: 1.54180 becomes 1.5418 and
  // 0.71000 becomes 0.710.
  if (line.ends_with("00")) {
    line.resize(line.size() - 2);
  } else if (line.ends_with("0")) {
    line.pop_back();
  }
  cif.line(line);
  std::string radiation = "?";
  // The neutron flag is a real word; 0.5 or above counts as set, and then no wavelength is
  // matched.
  if (aux(kNeutFlag) >= 0.5f) {
    radiation = "neutrons";
  } else {
    // The first entry within the tolerance wins; with none, the type stays "?".
    for (const Radiation& r : kRadiations) {
      if (std::fabs(static_cast<double>(r.wavelength) - wavelength) <= static_cast<double>(kWavelengthMatch)) {
        radiation = r.text;
        break;
      }
    }
  }
  cif.literal("_diffrn_radiation_type", radiation);
  for (std::string_view name : {"_diffrn_source", "_diffrn_measurement_device_type", "_diffrn_measurement_method",
                                "_diffrn_detector_area_resol_mean"}) {
    cif.supplied_or_default(name);
  }

  const float r_int = A.real(kRInt);
  // Pre-merged data (R(int) -2) have no raw reflection count or index limits, so those items come
  // from supplied text or their defaults.
  const bool pre_merged = r_int < kPreMergedBelow;
  if (pre_merged) {
    cif.supplied_or_default("_diffrn_reflns_number");
  } else {
    cif.number("_diffrn_reflns_number", A.real(kReflCountRead), 0.0f, 0);
  }
  cif.number("_diffrn_reflns_av_unetI/netI", A.real(kRSigma), 0.0f, 4);
  // Both -1 and -2 mean no merging R was formed.
  if (r_int < 0.0f) {
    cif.supplied_or_default("_diffrn_reflns_av_R_equivalents");
  } else {
    cif.number("_diffrn_reflns_av_R_equivalents", r_int, 0.0f, 4);
  }
  static constexpr std::string_view kLimits[] = {"_diffrn_reflns_limit_h_min", "_diffrn_reflns_limit_h_max",
                                                 "_diffrn_reflns_limit_k_min", "_diffrn_reflns_limit_k_max",
                                                 "_diffrn_reflns_limit_l_min", "_diffrn_reflns_limit_l_max"};
  // The six limits are consecutive words from kHklLimitsInput, in the order h min, h max, k min, k
  // max, l min, l max.
  for (int i = 0; i < 6; ++i) {
    if (pre_merged) {
      cif.supplied_or_default(kLimits[i]);
    } else {
      cif.number(kLimits[i], A.real(kHklLimitsInput + i), 0.0f, 0);
    }
  }
  cif.number("_diffrn_reflns_theta_min", theta_degrees(A.real(kSin2MinData)), 0.0f, 3);
  cif.number("_diffrn_reflns_theta_max", theta_degrees(A.real(kSin2MaxData)), 0.0f, 3);
  // The ACTA angle is 2-theta; the item takes theta.
  cif.number("_diffrn_reflns_theta_full", A.real(kActa2Theta) / 2.0f, 0.0f, 3);

  // Each completeness item pairs a measured and a possible count in the aux record; column is the
  // position at which its value is written.
  struct Completeness {
    std::string_view name;
    Word measured, possible;
    int column;
  };
  static constexpr Completeness kFractions[] = {
      {"_diffrn_measured_fraction_theta_max", kLaueMeasuredMax, kLauePossibleMax, 39},
      {"_diffrn_measured_fraction_theta_full", kLaueMeasuredFull, kLauePossibleFull, 39},
      {"_diffrn_reflns_Laue_measured_fraction_max", kLaueMeasuredMax, kLauePossibleMax, 46},
      {"_diffrn_reflns_Laue_measured_fraction_full", kLaueMeasuredFull, kLauePossibleFull, 46},
      {"_diffrn_reflns_point_group_measured_fraction_max", kPointGroupMeasuredMax, kPointGroupPossibleMax, 52},
      {"_diffrn_reflns_point_group_measured_fraction_full", kPointGroupMeasuredFull, kPointGroupPossibleFull, 52},
  };
  // A possible count that was not formed gives NaN, written "?".
  for (const Completeness& c : kFractions) {
    cif.number(c.name, fraction(aux(c.measured), aux(c.possible)), 0.0f, 3, c.column);
  }
}

void write_reflections(CifWriter& cif, const WorkArray& A, const AuxRecord& aux) {
  cif.number("_reflns_number_total", A.real(kNData), 0.0f, 0);
  cif.number("_reflns_number_gt", A.real(kNObsGt), 0.0f, 0);
  cif.line("_reflns_threshold_expression      'I > 2\\s(I)'");
  const float point_group_measured = aux(kPointGroupMeasuredMax), laue_measured = aux(kLaueMeasuredMax);
  // Coverage is the share of extra point-group reflections over the Laue-unique ones: 1800
  // point-group and 1000 Laue reflections measured give 800 / 1000 = 0.800.
  cif.number("_reflns_Friedel_coverage", fraction(point_group_measured - laue_measured, laue_measured), 0.0f, 3);
  // Friedel fractions are written only for noncentrosymmetric structures; otherwise the items take
  // ".".
  if (A.real(kNoncentroFlag) > 0.5f) {
    cif.number("_reflns_Friedel_fraction_max", fraction(aux(kFriedelMeasuredMax), aux(kFriedelPossibleMax)), 0.0f, 3);
    cif.number("_reflns_Friedel_fraction_full", fraction(aux(kFriedelMeasuredFull), aux(kFriedelPossibleFull)), 0.0f,
               3);
  } else {
    cif.literal("_reflns_Friedel_fraction_max", ".");
    cif.literal("_reflns_Friedel_fraction_full", ".");
  }

  // The special details form a text field between the two ";" lines; each paragraph inside ends
  // with a blank line.
  cif.line(" ");
  cif.line("_reflns_special_details");
  cif.line(";");
  if (A.real(kRInt) < kPreMergedBelow) {
    cif.line(" Data were apparently pre-merged, so _diffrn_reflns_number");
    cif.line(" etc. will have to be added later.");
    cif.line(" ");
  }
  // A merge code of 2 or more means KRAMOL merged the reflections by crystal class.
  if (A.real(kMergCode) > 1.5f) {
    cif.line(" Reflections were merged by KRAMOL according to the crystal");
    cif.line(" class for the calculation of statistics and refinement.");
    cif.line(" ");
  }
  if (nint(aux(kAbinFvar1)) != 0) {
    cif.line(" Structure factors included contributions from the .fab file.");
    cif.line(" ");
  }
  cif.line(" _reflns_Friedel_fraction is defined as the number of unique");
  cif.line(" Friedel pairs measured divided by the number that would be");
  cif.line(" possible theoretically, ignoring centric projections and");
  const std::int64_t component = nint(aux(kTwstComponent));
  // A twin component of 1 or more adds the sentence that the completeness counts cover only
  // reflections containing that component.
  if (component < 1) {
    cif.line(" systematic absences.");
  } else {
    cif.line(" systematic absences. Completness statistics refer to single and");
    cif.line(" composite reflections containing twin component " +
             std::to_string(std::min<std::int64_t>(component, kMaxTwinComponentShown)) + " only.");
  }
  cif.line(";");
  cif.line(" ");
}

}  // namespace

// Crystal, diffraction and reflection items are written in this order and appear in the CIF in the
// same order.
void write_cif_experiment_items(CifWriter& cif, const WorkArray& A, const AuxRecord& aux) {
  write_crystal(cif, A);
  write_diffraction(cif, A, aux);
  write_reflections(cif, A, aux);
}

}  // namespace kramol
