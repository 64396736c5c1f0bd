// Control instructions: each takes the numbers of its line and stores them, with their defaults
// and range checks, into fixed words of the parameter block and the auxiliary record.
#include "instructions/control_instructions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "instructions/instruction_scratch.hpp"
#include "instructions/model_instructions.hpp"
#include "instructions/number_fields.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr float kActaSinThetaOverLambda = 0.6f;
constexpr float kFullSphereTwoTheta = 180.0f;

// Defaults of numbers not given.
constexpr float kMergDefault = 2.1f;
constexpr float kWghtDefaultA = 0.1f;
constexpr float kWghtDefaultF = 0.333333f;
constexpr float kSwatDefaultG = 0.8f;
constexpr float kSwatDefaultU = 5.0f;
constexpr float kFmapDefaultCode = 2.0f;
constexpr float kPlanDefaultPeaks = 20.0f;
constexpr float kListDefaultCode = 4.0f;
constexpr float kWpdbDefault = 2.0f;
constexpr float kXnpdDefault = 0.001f;
constexpr float kWiglDefault = 0.2f;
constexpr float kAbinDefault = 1.0f;
constexpr float kHtabDefault = 2.0f;
constexpr float kBondAllSwitch = 1.1f;   // BOND without atoms: all bonds
constexpr float kBondHSwitch = -1.1f;    // BOND $H: bonds to hydrogen too
constexpr float kConfAllAtoms = 2.0f;  // CONF without atoms: all torsions
constexpr float kAnscTerms = 6.0f;
constexpr float kTdsTerms = 2.0f;
constexpr float kSetFlag = 1.0f;

// Limits.
constexpr float kMergMax = 4.1f;
constexpr float kMergMergeFriedel = 3.5f;  // MERG 4 merges Friedel pairs as MERG 3 with f'' = 0
constexpr float kMergFriedelCode = 3.1f;
constexpr float kMergAfterLaueMax = 1.1f;
constexpr float kSwatDminFloor = 0.01f;
constexpr float kOmitTwoThetaMin = 0.0001f, kOmitTwoThetaMax = 180.0f;
constexpr float kShelDFloor = 0.0001f;     // Å
constexpr float kPairDFloor = 0.0001f;     // Å
constexpr float kFmapCodeMin = 1.9f, kFmapCodeMax = 6.1f;
constexpr float kPlanPeaksMax = 3999.5f;
constexpr float kListCodeMax = 10.0f;
constexpr float kListCodeTolerance = 0.01f;
constexpr float kPrigMin = 1e-5f;
constexpr float kAbsoluteZeroCelsius = -273.9f;
constexpr float kHklfCodeMax = 6.1f;
constexpr float kBondSwitchGiven = 0.1f;
constexpr float kWghtOldSchemeA = 0.011f;  // a this small with c (and d) given: an F-based scheme

// PLAN distances d1, d2 for positive and negative peak counts.
constexpr float kPlanD1Positive = 0.0f, kPlanD2Positive = 3.0f;
constexpr float kPlanD1Negative = 0.5f, kPlanD2Negative = 2.0f;
constexpr float kPlanNegative = -0.5f;

// TWIN: the inversion twin and the value written when the line is refused.
constexpr float kInversionComponents = -2.0f;
constexpr float kInversionTwinN = 2.2f;
constexpr float kTwinDefaultN = 2.01f;
constexpr float kInversionDiagonal = -0.9f;
constexpr float kInversionOffDiagonalSum = 0.1f;
constexpr int kTwinMatrixWords = 9;
constexpr int kTwinNumbersWithN = 10;
constexpr double kRhombohedralDeterminantScale = 27.0;  // a third in every row: det = 1/27

// HKLF: the identity transformation and unit scales.
constexpr Word kHklfWords = 13;  // kHklfCode .. kHklfM
constexpr int kHklfMatrixFirstNumber = 3;  // after the code and the scale
constexpr int kHklfMNumber = 13;  // number 13: m, where the packed indices of code 1 start
// Word of element (row, column) of a 3 x 3 matrix stored by rows from `first`.
constexpr Word matrix_word(Word first, int row, int column) { return first + 3 * (row - 1) + (column - 1); }
constexpr Word kHklfMatrixDiagonal[] = {matrix_word(kHklfMatrix, 1, 1), matrix_word(kHklfMatrix, 2, 2),
                                        matrix_word(kHklfMatrix, 3, 3)};
// Last column recorded for the closing "END" record of an HKLF read from an include file.
constexpr std::int32_t kEndRecordColumn = 4;

// Wavelengths whose dispersion values the scattering-type table holds (Å): Cu, Ga, Mo, Ag, In Kalpha.
constexpr std::array<float, 5> kTabulatedWavelengths = {1.5418f, 1.3414f, 0.7107f, 0.5609f, 0.5136f};
constexpr float kWavelengthTolerance = 0.01f;

// Stores x1..xn into the words from `first` on; at least one word, so that an instruction
// without numbers stores 0 there.
void store_from(ReaderContext& ctx, Word first, int n) {
  for (int k = 1; k <= std::max(n, 1); ++k) ctx.A.real(first + k - 1) = ctx.x(k);
}

// The numbers that later phases read as integers (counts, codes, indices and free-variable
// numbers) and the reals that reach the structure factors, the weights or the index
// transformations and that job.res writes back, each checked against its field before anything
// is stored.
void check_field_numbers(const ReaderContext& ctx, const InstructionLine& line) {
  const auto whole = [&](int from, int to) { check_numbers(ctx, line, from, to, NumberField::kWhole); };
  const auto matrix = [&](int from) { check_numbers(ctx, line, from, from + kTwinMatrixWords - 1, NumberField::kIndexTransform); };
  switch (line.code) {
    case kw::kLs:
    case kw::kCgls:  // cycles, free-R selection, extra parameters
    case kw::kFmap:  // map code, section axis, sections
      whole(1, 3);
      break;
    case kw::kMerg:
    case kw::kList:
    case kw::kPlan:
    case kw::kTwst:
      whole(1, 1);
      break;
    case kw::kAbin:
      whole(1, 2);  // free-variable numbers
      break;
    case kw::kOmit:
      if (line.number_count == 3 && line.name_count() == 0) whole(1, 3);  // h k l
      break;
    case kw::kTwin:
      matrix(1);
      check_numbers(ctx, line, kTwinNumbersWithN, kTwinNumbersWithN, NumberField::kTwinComponents);  // N
      break;
    case kw::kHklf:
      whole(1, 1);  // format code
      matrix(kHklfMatrixFirstNumber);
      whole(kHklfMNumber, kHklfMNumber);
      break;
    case kw::kWght:
    case kw::kExti:
      check_numbers(ctx, line, 1, line.number_count, NumberField::kCorrectionTerm);
      break;
    case kw::kSwat:  // g, U and the resolution limit d, which job.res writes back
      check_numbers(ctx, line, 1, 3, NumberField::kCorrectionTerm);
      break;
    case kw::kAnsc:
      check_numbers(ctx, line, 1, kAnscParamCount, NumberField::kRefinedValue);
      break;
    default:
      break;
  }
}

float square(float v) { return v * v; }

[[noreturn]] void out_of_range() { fatal_error(kMsgParameterOutOfRange); }

// Applies `f` to every scattering-type record defined so far (that lies within A).
template <class F>
void for_each_sfac_record(ReaderContext& ctx, F f) {
  for (SfacView type : sfac_records(ctx.A, run_state)) {
    if (record_last_word(type.base(), kSfacWords) > ctx.A.length()) break;
    f(type);
  }
}

void write_warning(std::string_view text) {
  for (int unit : {run_state.unit_lst, kUnitConsole}) units().write(unit, "(/A/)", text);
  flush_console();
}

void read_wght(ReaderContext& ctx, const InstructionLine& line) {
  const int n = line.number_count;
  const float a = n >= 1 ? ctx.x(1) : kWghtDefaultA;
  const float f = n >= 6 ? ctx.x(6) : kWghtDefaultF;
  if (a < 0.0f || (a <= kWghtOldSchemeA && (n == 3 || n == 4))) write_warning(kWghtOldSchemeWarning);
  if (a < 0.0f) out_of_range();
  // Numerator of the weight: q = kWghtQConstant + kWghtQExponential exp(c (sin theta/lambda)²).
  const float c = ctx.x(3);
  run_state.wght_c_written = n >= 3 ? line.written_numbers[2] : std::string();
  ctx.A.real(kWghtQConstant) = c > 0.0f ? 0.0f : 1.0f;
  ctx.A.real(kWghtQExponential) = c > 0.0f ? 1.0f : (c < 0.0f ? -1.0f : 0.0f);
  const std::array<float, 6> values = {a, ctx.x(2), c, ctx.x(4), ctx.x(5), f};
  for (std::size_t i = 0; i < values.size(); ++i) ctx.A.real(kWghtParams + static_cast<Word>(i)) = values[i];
}

void read_merg(ReaderContext& ctx, int n) {
  float code = n >= 1 ? ctx.x(1) : kMergDefault;
  if (std::fabs(code) > kMergMax) out_of_range();
  if (std::fabs(code) >= kMergMergeFriedel) {
    code = std::copysign(kMergFriedelCode, code);
    for_each_sfac_record(ctx, [](SfacView s) { s.fdp() = 0.0f; });
  }
  if (ctx.state.laue_seen && std::fabs(code) >= kMergAfterLaueMax) fatal_error(kMsgMergWithLaue);
  ctx.A.real(kMergCode) = std::fabs(code);
}

// OMIT s [2theta]; the index and atom forms make instruction-list entries.
void read_omit(ReaderContext& ctx, const InstructionLine& line) {
  const int n = line.number_count;
  if (line.name_count() > 0) {
    if (n != 0) fatal_error(kMsgWrongNumberOfNumbers);
    add_instruction_entry(ctx, line);
    return;
  }
  if (n == 3) {
    add_instruction_entry(ctx, line);
    return;
  }
  if (n != 1 && n != 2) fatal_error(kMsgWrongNumberOfNumbers);
  ctx.A.real(kOmitSHalf) = ctx.x(1) / 2.0f;
  if (n == 2) {
    const float two_theta = ctx.x(2);
    if (!(two_theta >= kOmitTwoThetaMin && two_theta <= kOmitTwoThetaMax)) out_of_range();
    ctx.A.real(kOmitSin2Limit) = static_cast<float>(std::pow(std::sin(two_theta / 2.0 / kDegreesPerRadian), 2));
  }
}

// SHEL dmax dmin as sin²theta limits.
void read_shel(ReaderContext& ctx) {
  const float lambda = ctx.A.real(kWavelength);
  const auto sin2 = [lambda](float d) { return std::min(1.0f, square(lambda / (2.0f * std::max(d, kShelDFloor)))); };
  ctx.A.real(kShelSin2Upper) = sin2(ctx.x(1));
  ctx.A.real(kShelSin2Lower) = sin2(ctx.x(2));
}

void read_plan(ReaderContext& ctx, int n) {
  if (n >= 1 && std::fabs(ctx.x(1)) > kPlanPeaksMax) out_of_range();
  const float peaks = n >= 1 ? ctx.x(1) : kPlanDefaultPeaks;
  const bool positive = peaks > kPlanNegative;
  float d1 = ctx.x(2);
  float d2 = ctx.x(3);
  if (n <= 1) {
    d1 = positive ? kPlanD1Positive : kPlanD1Negative;
    d2 = positive ? kPlanD2Positive : kPlanD2Negative;
  } else if (n == 2) {
    d2 = positive ? kPlanD2Positive : kPlanD2Negative;
    if (peaks < 0.0f && d1 < 0.0f) out_of_range();
  }
  ctx.A.real(kPlanPeaks) = peaks;
  ctx.A.real(kPlanD1) = d1;
  ctx.A.real(kPlanD2) = d2;
}

void read_defs(ReaderContext& ctx, int n) {
  constexpr int kSigmas = 4;  // sd, sf, su, ss
  for (int k = 1; k <= std::min(n, kSigmas); ++k) {
    if (!(ctx.x(k) > 0.0f)) out_of_range();
    ctx.A.real(kDefsParams + k - 1) = ctx.x(k);
  }
  if (n > kSigmas) ctx.A.real(kDefsParam5) = ctx.x(kSigmas + 1);
}

void store_inversion_twin(ReaderContext& ctx) {
  ctx.aux(kTwinComponents) = kInversionComponents;
  ctx.A.real(kTwinN) = kInversionTwinN;
  for (int row = 1; row <= 3; ++row) {
    for (int column = 1; column <= 3; ++column) ctx.A.real(matrix_word(kTwinMatrix, row, column)) = row == column ? -1.0f : 0.0f;
  }
}

void read_twin(ReaderContext& ctx, int n) {
  if (n == 0) {
    store_inversion_twin(ctx);
    return;
  }
  if (n != kTwinMatrixWords && n != kTwinNumbersWithN) {
    ctx.aux(kTwinComponents) = kTwinDefaultN;
    ctx.A.real(kTwinN) = kTwinDefaultN;
    out_of_range();
  }
  float components = kTwinDefaultN;
  if (n == kTwinNumbersWithN) {
    // Two components at least; -2 is the inversion twin written out, and a negative N (racemic
    // twinning of N/2 domains each) must be even.
    const std::int64_t twin_n = nint(ctx.x(kTwinNumbersWithN));
    if (std::llabs(twin_n) < 2 || twin_n == -2 || (twin_n < 0 && twin_n % 2 != 0)) {
      ctx.A.real(kTwinN) = kTwinDefaultN;
      out_of_range();
    }
    components = ctx.x(kTwinNumbersWithN);
  }
  const auto m = [&ctx](int row, int column) { return static_cast<double>(ctx.x(3 * (row - 1) + column)); };
  const double off_diagonal = std::fabs(m(1, 2)) + std::fabs(m(1, 3)) + std::fabs(m(2, 1)) + std::fabs(m(2, 3)) +
                              std::fabs(m(3, 1)) + std::fabs(m(3, 2));
  if (m(1, 1) < kInversionDiagonal && m(2, 2) < kInversionDiagonal && m(3, 3) < kInversionDiagonal &&
      off_diagonal < kInversionOffDiagonalSum) {
    store_inversion_twin(ctx);
    return;
  }
  ctx.A.real(kTwinN) = components;
  const double det = m(1, 1) * (m(2, 2) * m(3, 3) - m(2, 3) * m(3, 2)) -
                     m(1, 2) * (m(2, 1) * m(3, 3) - m(2, 3) * m(3, 1)) +
                     m(1, 3) * (m(2, 1) * m(3, 2) - m(2, 2) * m(3, 1));
  ctx.aux(kTwinComponents) = det < 0.0 ? -components : components;
  const auto unit_magnitude = [](double v) { return std::llabs(nint(static_cast<float>(v))) == 1; };
  if (!unit_magnitude(det) && !unit_magnitude(kRhombohedralDeterminantScale * det)) out_of_range();
  for (int k = 0; k < kTwinMatrixWords; ++k) ctx.A.real(kTwinMatrix + k) = ctx.x(k + 1);
}

// HKLF ends reading: the reflection-file format and transformation, the closing record of the
// instruction scratch, and the checks and listing of the scattering data.
void read_hklf(ReaderContext& ctx, const InstructionLine& line) {
  WorkArray& A = ctx.A;
  const int n = line.number_count;
  if (n >= 1 && std::fabs(ctx.x(1)) > kHklfCodeMax) out_of_range();
  A.fill_real(kHklfCode, kHklfCode + kHklfWords - 1, 0.0f);
  A.real(kHklfScale) = 1.0f;
  for (Word w : kHklfMatrixDiagonal) A.real(w) = 1.0f;
  A.real(kHklfSigmaMult) = 1.0f;
  store_from(ctx, kHklfCode, n);
  close_model_at_hklf(ctx);
  // The scratch file always ends with a code-40 record, also when HKLF came from an include file.
  if (line.from_include) write_instruction_scratch(kw::kHklf, kEndRecordColumn, "END", "END");
  ctx.aux(kSpecTolSq) = square(A.real(kSpecD));
  if (ctx.aux(kNeutFlag) >= 0.5f) {
    list_neutron_scattering_data(ctx);
  } else if (ctx.state.disp_count == 0) {
    const float lambda = A.real(kWavelength);
    const bool tabulated = std::any_of(kTabulatedWavelengths.begin(), kTabulatedWavelengths.end(),
                                       [lambda](float w) { return std::fabs(lambda - w) <= kWavelengthTolerance; });
    if (!tabulated) {
      for (int unit : {kUnitConsole, run_state.unit_lst}) units().write(unit, "(A)", kDispWarning);
    }
  }
  for_each_sfac_record(ctx, [](SfacView s) { s.word(kSfacElectrons) = 0.0f; });
}

bool first_name_is_hydrogen_list(ReaderContext& ctx) {
  float h = 0.0f, d = 0.0f;
  h = intern_name("$H");
  d = intern_name("$D");
  const float first = ctx.line_names(2);
  return first == h || first == d;
}

}  // namespace

float acta_default_two_theta(float wavelength) {
  const double s = static_cast<double>(kActaSinThetaOverLambda) * wavelength;
  if (s >= 1.0) return kFullSphereTwoTheta;
  return static_cast<float>(2.0 * std::atan2(s, std::sqrt(1.0 - s * s)) * kDegreesPerRadian);
}

void take_acta_options(std::string& line, std::size_t from, std::size_t end) {
  const auto take = [&](std::string_view word) {
    bool found = false;
    for (std::size_t p = line.find(word, from); p != std::string::npos && p + word.size() <= end;
         p = line.find(word, p + 1)) {
      line.replace(p, word.size(), word.size(), ' ');
      found = true;
    }
    return found;
  };
  if (take("NOHKL")) run_state.acta_nohkl = 1;
  const bool tabs = take("TABS");
  const bool tags = take("TAGS");
  if (tabs || tags) run_state.acta_tabs = 1;
}

void read_control_instruction(ReaderContext& ctx, const InstructionLine& line) {
  WorkArray& A = ctx.A;
  AuxRecord& aux = ctx.aux;
  const int n = line.number_count;
  const bool names = line.name_count() > 0;
  const auto x = [&ctx](int k) { return ctx.x(k); };
  check_field_numbers(ctx, line);
  switch (line.code) {
    case kw::kLs:
    case kw::kCgls: {
      store_from(ctx, kLsCycles, n);
      const float cycles = std::fabs(x(1)) + kIntegerFraction;
      A.real(kLsCycles) = line.code == kw::kCgls ? -cycles : cycles;
      break;
    }
    case kw::kWght:
      read_wght(ctx, line);
      break;
    case kw::kExti:
      if (ctx.state.swat_seen) fatal_error(kMsgExtiAndSwat);
      A.real(kExtiSwatG) = std::max(0.0f, x(1));
      break;
    case kw::kSwat:
      if (ctx.state.exti_seen) fatal_error(kMsgExtiAndSwat);
      A.real(kExtiSwatG) = std::max(0.0f, n >= 1 ? x(1) : kSwatDefaultG);
      A.real(kSwatU) = n >= 2 ? x(2) : kSwatDefaultU;
      if (n >= 3) {
        A.real(kSwatDmin) = std::max(x(3), kSwatDminFloor);
        run_state.swat_dmin_given = A.real(kSwatDmin);
      }
      break;
    case kw::kMerg:
      read_merg(ctx, n);
      break;
    case kw::kOmit:
      read_omit(ctx, line);
      break;
    case kw::kShel:
      read_shel(ctx);
      break;
    case kw::kFmap:
      store_from(ctx, kFmapParams, n);
      if (n == 0) A.real(kFmapCode) = kFmapDefaultCode;
      if (std::fabs(A.real(kFmapCode)) < kFmapCodeMin || std::fabs(A.real(kFmapCode)) > kFmapCodeMax) {
        out_of_range();
      }
      break;
    case kw::kPlan:
      read_plan(ctx, n);
      break;
    case kw::kGrid:
      store_from(ctx, kGridLimits, n);
      break;
    case kw::kMore:
      A.real(kMoreLevel) = x(1);
      break;
    case kw::kList: {
      const float code = std::fabs(n >= 1 ? x(1) : kListDefaultCode);
      // Only the listed codes 0..10: a value between two codes would be read as one code by the
      // merge and as the other by the closing record of the file.
      const float whole = std::nearbyint(code);
      if (!(whole <= kListCodeMax) || std::fabs(code - whole) > kListCodeTolerance) out_of_range();
      A.real(kListCode) = whole;
      if (n >= 2) A.real(kListFscale) = std::fabs(x(2));
      break;
    }
    case kw::kActa: {
      const float two_theta = n >= 1 ? x(1) : acta_default_two_theta(A.real(kWavelength));
      if (!(two_theta >= 1.0f)) out_of_range();
      A.real(kActa2Theta) = two_theta;
      break;
    }
    case kw::kDamp:
      if (x(1) < 0.0f || x(2) < 0.0f) out_of_range();
      if (n >= 1) A.real(kDampFactor) = x(1);
      if (n >= 2) A.real(kDampLimse) = x(2);
      break;
    case kw::kTemp:
      if (x(1) < kAbsoluteZeroCelsius) out_of_range();
      A.real(kTempCelsius) = x(1);
      set_default_uiso_for_temperature(ctx, x(1));
      break;
    case kw::kSize:
      store_from(ctx, kCrystalSize, n);
      break;
    case kw::kWpdb:
      A.real(kWpdbParam) = n >= 1 ? x(1) : kWpdbDefault;
      break;
    case kw::kXnpd:
      A.real(kXnpdParam) = n >= 1 ? x(1) : kXnpdDefault;
      break;
    case kw::kPrig:
      if (n >= 1) {
        if (std::fabs(x(1)) < kPrigMin) out_of_range();
        A.real(kPrigP) = x(1);
      }
      break;
    case kw::kStir:
      A.real(kStirParams) = x(1);
      if (n >= 2) A.real(kStirStep) = x(2);
      break;
    case kw::kWigl:
      A.real(kWiglD) = n >= 1 ? x(1) : kWiglDefault;
      ctx.wigl_value = n >= 2 ? x(2) : kWiglDefault;
      break;
    case kw::kBump:
      A.real(kBumpS) = n >= 1 ? x(1) : A.real(kDefsParams);
      break;
    case kw::kDefs:
      read_defs(ctx, n);
      break;
    case kw::kAnsc:
      aux(kAnscNparam) = kAnscTerms;
      for (int k = 0; k < kAnscParamCount; ++k) aux(kAnscParams + k) = x(k + 1);
      break;
    case kw::kAnsr:
      if (!(x(1) > 0.0f)) out_of_range();
      aux(kAnsrSu) = x(1);
      break;
    case kw::kTds:
      aux(kTdsNparam) = kTdsTerms;
      if (n >= 1) aux(kTdsParams) = x(1);
      if (n >= 2) aux(kTdsParamB) = x(2);
      break;
    case kw::kPair:
      aux(kPairS2Limit) = 0.25f / square(std::max(x(1), kPairDFloor));
      break;
    case kw::kTwst:
      aux(kTwstComponent) = std::fabs(x(1));
      break;
    case kw::kAbin:
      aux(kAbinFvar1) = n >= 1 ? x(1) : kAbinDefault;
      if (n >= 2) aux(kAbinFvar2) = x(2);
      break;
    case kw::kTwin:
      read_twin(ctx, n);
      break;
    case kw::kHklf:
      read_hklf(ctx, line);
      break;
    case kw::kBond:
      if (!names) {
        if (n != 0) fatal_error(kMsgWrongNumberOfNumbers);
        if (std::fabs(A.real(kBondSwitch)) < kBondSwitchGiven) A.real(kBondSwitch) = kBondAllSwitch;
      } else if (first_name_is_hydrogen_list(ctx)) {
        A.real(kBondSwitch) = kBondHSwitch;
      } else {
        add_instruction_entry(ctx, line);
      }
      break;
    case kw::kConf:
      if (names) {
        add_instruction_entry(ctx, line);
        break;
      }
      A.real(kConfAllFlag) = kConfAllAtoms;
      if (n >= 1) aux(kConfMaxBond) = std::fabs(x(1));
      if (n >= 2) aux(kConfMaxAngle) = std::fabs(x(2));
      break;
    case kw::kHtab:
      if (names) {
        if (n != 0) fatal_error(kMsgWrongNumberOfNumbers);
        add_instruction_entry(ctx, line);
        break;
      }
      A.real(kHtabParam) = n >= 1 ? x(1) : kHtabDefault;
      break;
    case kw::kSadi:
      if (names) {
        if (n > 1) fatal_error(kMsgWrongNumberOfNumbers);
        add_instruction_entry(ctx, line);
        break;
      }
      aux(kSadiAllFlag) = kSetFlag;
      break;
    case kw::kBede:
      fatal_error(kMsgBedeNotImplemented);
    case kw::kLone:
      fatal_error(kMsgLoneNotImplemented);
    default:
      break;
  }
}

}  // namespace kramol
