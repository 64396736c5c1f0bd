// Crystal instructions: CELL (wavelength, cell, metric, orthogonalisation), ZERR, LATT, SYMM and
// EQIV (symmetry operators), NEUT; SFAC, DISP, UNIT and LAUE are read in scattering_types.cpp.
#include "instructions/crystal_instructions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "instructions/instruction_reader.hpp"
#include "instructions/model_instructions.hpp"
#include "instructions/number_fields.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "instructions/scattering_types.hpp"
#include "instructions/symmetry_operators.hpp"
#include "core/cell_geometry.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

constexpr int kCellParamCount = 6;                 // a, b, c, alpha, beta, gamma
constexpr int kCellNumbers = kCellParamCount + 1;  // after the wavelength
constexpr float kSmallestCellValue = 0.1f;
constexpr float kSmallestZ = 0.01f;
constexpr double kFlatCellLimit = 1e-6;  // (V/abc)² of a flat cell, allowing for rounding
constexpr int kZerrNumbers = 7;         // Z and the six s.u.s
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
constexpr float kNeutFlagSet = 1.0f;
constexpr int kEqivCodeLimit = 1000;    // $1 .. $999
constexpr double kEqivDeterminantTolerance = 0.1;
// Words of the line arrays that carry the EQIV entry to the instruction list: 12 numbers, and
// the residue qualifier with one name pair.
constexpr Word kEqivEntryNameWords = 3;

// Cell parameter k (1..6: a, b, c, alpha, beta, gamma): its number on the CELL line, after the
// wavelength.
constexpr int cell_number(int k) { return k + 1; }

void read_cell(ReaderContext& ctx, const InstructionLine& line) {
  WorkArray& A = ctx.A;
  if (line.number_count != kCellNumbers) fatal_error(kMsgBadCell);
  const float lambda = ctx.x(1);
  if (!(lambda > 0.0f) || !std::isfinite(lambda)) fatal_error(kMsgBadCell);
  for (int k = 1; k <= kCellParamCount; ++k) {
    const float v = ctx.x(cell_number(k));
    if (!(v >= kSmallestCellValue) || !std::isfinite(v)) fatal_error(kMsgBadCell);
  }
  const auto cell = [&ctx](int k) { return static_cast<double>(ctx.x(cell_number(k))); };
  const double a = cell(1), b = cell(2), c = cell(3);
  const double ca = std::cos(cell(4) * kRadiansPerDegree), cb = std::cos(cell(5) * kRadiansPerDegree),
               cg = std::cos(cell(6) * kRadiansPerDegree);
  // (V/abc)²: not positive when the three angles cannot meet at a corner; below the limit the
  // cell is flat within the precision of the angles as read.
  const double volume_factor = 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
  if (!(volume_factor > kFlatCellLimit)) fatal_error(kMsgBadCell);

  const CellWords words(A);
  words.wavelength() = lambda;
  for (int k = 1; k <= kCellParamCount; ++k) words.parameter(k - 1) = ctx.x(cell_number(k));
  const double g[kCellParamCount] = {a * a, b * b, c * c, 2.0 * b * c * ca, 2.0 * a * c * cb, 2.0 * a * b * cg};
  for (int k = 1; k <= kCellParamCount; ++k) words.metric(k - 1) = static_cast<float>(g[k - 1]);

  const double sb = std::sqrt(1.0 - cb * cb), sg = std::sqrt(1.0 - cg * cg);
  const double cos_alpha_star = (cb * cg - ca) / (sb * sg);
  const double sin_alpha_star = std::sqrt(std::fabs(1.0 - cos_alpha_star * cos_alpha_star));
  const double orth[kCellParamCount] = {a, b * cg, c * cb, b * sg, -c * sb * cos_alpha_star, c * sb * sin_alpha_star};
  for (int k = 1; k <= kCellParamCount; ++k) words.orth(k - 1) = static_cast<float>(orth[k - 1]);
  const double volume = a * (b * sg) * (c * sb * sin_alpha_star);
  A.real(kCellVolume) = static_cast<float>(volume);

  // sin²theta = sum of these times h², k², l², kl, hl, hk.
  const double l2 = static_cast<double>(lambda) * lambda;
  const double v2 = volume * volume;
  const double four_a2b2c2 = 4.0 * g[0] * g[1] * g[2];
  const double recip[kCellParamCount] = {
      l2 / (16.0 * v2) * (four_a2b2c2 / g[0] - g[3] * g[3]),
      l2 / (16.0 * v2) * (four_a2b2c2 / g[1] - g[4] * g[4]),
      l2 / (16.0 * v2) * (four_a2b2c2 / g[2] - g[5] * g[5]),
      -l2 / (4.0 * v2) * g[0] * g[3] + l2 / (8.0 * v2) * g[4] * g[5],
      -l2 / (4.0 * v2) * g[1] * g[4] + l2 / (8.0 * v2) * g[5] * g[3],
      -l2 / (4.0 * v2) * g[2] * g[5] + l2 / (8.0 * v2) * g[4] * g[3],
  };
  for (int k = 1; k <= kCellParamCount; ++k) {
    words.recip_metric(k - 1) = static_cast<float>(recip[k - 1]);
    ctx.aux(kRecipMetricOrig + k - 1) = words.recip_metric(k - 1);
  }
}

void read_zerr(ReaderContext& ctx) {
  if (ctx.x(1) < kSmallestZ) fatal_error(kMsgParameterOutOfRange);
  ctx.A.real(kFormulaUnitsZ) = ctx.x(1);
  const CellWords cell(ctx.A);
  for (int k = 2; k <= kZerrNumbers; ++k) cell.parameter_su(k - 2) = ctx.x(k);
}

void read_latt(ReaderContext& ctx, const InstructionLine& line) {
  const float n = field_number(ctx, line, 1, NumberField::kWhole);
  if (n < 0.0f) ctx.A.real(kNoncentroFlag) = 1.0f;
  const std::int64_t type = trunc_toward_zero(std::fabs(n) + 0.5f);
  if (type < 1 || type > kLattTypeMax) fatal_error(kMsgParameterOutOfRange);
  run_state.latt_type() = type;
}

// The operator text of a SYMM or EQIV line from `from` to the effective end.
OperatorWords operator_from_line(std::size_t from, std::string_view keyword_field) {
  const std::string& lb = run_state.line_buffer;
  const std::size_t end = effective_end(lb);
  OperatorWords op{};
  const std::string_view text = from < end ? std::string_view(lb).substr(from, end - from) : std::string_view();
  switch (parse_symmetry_operator(text, op)) {
    case OperatorText::kComplete:
      break;
    case OperatorText::kBad:
      fatal_error(kMsgBadSymmetryOperator);
    case OperatorText::kContinuation:
      fatal_error(std::string(kMsgContinuationNotAllowed) + std::string(keyword_field));
  }
  return op;
}

void read_symm(ReaderContext& ctx, const InstructionLine& line) {
  RunState& rs = run_state;
  const OperatorWords op = operator_from_line(line.scan_start, line.keyword_field);
  const Word record = rs.symop_last + kSymopWords;
  if (record_last_word(record, kSymopWords) > ctx.A.length()) fatal_error(kMsgArrayATooSmall);
  std::copy(op.begin(), op.end(), SymopView(ctx.A, record).words());
  rs.symop_last = record;
}

// EQIV $n operator: slot n of the eqiv table, and an instruction-list entry with the operator.
void read_eqiv(ReaderContext& ctx, const InstructionLine& line) {
  const std::string& lb = run_state.line_buffer;
  const std::size_t end = effective_end(lb);
  std::size_t p = line.scan_start;
  while (p < end && lb[p] == ' ') ++p;
  std::size_t word_end = p;
  while (word_end < end && lb[word_end] != ' ' && lb[word_end] != ',') ++word_end;
  const std::string code = lb.substr(p, word_end - p);

  // "$" and an integer, sign allowed.
  if (code.size() < 2 || code[0] != '$') fatal_error(kMsgEqivNeedsCode);
  std::size_t q = 1;
  const bool negative = code[q] == '-';
  if (code[q] == '-' || code[q] == '+') ++q;
  if (q >= code.size()) fatal_error(kMsgEqivNeedsCode);
  long n = 0;
  for (; q < code.size(); ++q) {
    if (code[q] < '0' || code[q] > '9') fatal_error(kMsgEqivNeedsCode);
    n = std::min<long>(10 * n + (code[q] - '0'), kEqivCodeLimit);
  }
  if (negative) n = -n;
  if (n < 1 || n >= kEqivCodeLimit) fatal_error(kMsgEqivCodeRange);

  const OperatorWords op = operator_from_line(word_end, line.keyword_field);
  const EqivSlotView slot(ctx.aux, n);
  if (slot.code_ref() != 0.0f) fatal_error(kMsgEqivDefined);
  for (Word k = 1; k <= kEqivSlotOperatorWords; ++k) slot.operator_word(k) = op[static_cast<std::size_t>(k - 1)];
  const float reference = intern_name(code);
  slot.code_ref() = reference;
  if (std::fabs(std::fabs(rotation_determinant(op)) - 1.0) > kEqivDeterminantTolerance) {
    fatal_error(kMsgBadSymmetryOperator);
  }

  // The entry takes the 12 words as its numbers and "$n" as its name. The line arrays may be
  // as short as 8 words (-c 8), so the entry is handed over in arrays of its own.
  RealColumn numbers(kSymopWords);
  RealColumn names(kEqivEntryNameWords);
  for (Word k = 1; k <= kSymopWords; ++k) numbers(k) = op[static_cast<std::size_t>(k - 1)];
  names(1) = kBlankReference;
  names(2) = reference;
  names(3) = kBlankReference;
  ReaderContext entry_ctx{ctx.b_length, ctx.refl_block_length, ctx.resi_keys, ctx.resi_values,
                          numbers, ctx.centring, names, ctx.A, ctx.B, ctx.element_table, ctx.wigl_value,
                          ctx.aux, ctx.state};
  InstructionLine entry = line;
  entry.number_count = static_cast<int>(kSymopWords);
  entry.name_words = kEqivEntryNameWords;
  add_instruction_entry(entry_ctx, entry);
}

}  // namespace

void read_crystal_instruction(ReaderContext& ctx, const InstructionLine& line) {
  switch (line.code) {
    case kw::kCell:
      read_cell(ctx, line);
      break;
    case kw::kZerr:
      read_zerr(ctx);
      break;
    case kw::kLatt:
      read_latt(ctx, line);
      break;
    case kw::kSymm:
      read_symm(ctx, line);
      break;
    case kw::kSfac:
      read_sfac(ctx, line);
      break;
    case kw::kDisp:
      read_disp(ctx, line);
      break;
    case kw::kUnit:
      read_unit(ctx, line);
      break;
    case kw::kNeut:
      ctx.aux(kNeutFlag) = kNeutFlagSet;
      break;
    case kw::kLaue:
      read_laue(ctx, line);
      break;
    case kw::kEqiv:
      read_eqiv(ctx, line);
      break;
    default:
      break;
  }
}

}  // namespace kramol
