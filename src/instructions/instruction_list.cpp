// Instruction-list entries: the instructions whose atoms are resolved later (restraints,
// constraints, geometry tables, atom lists) and the variable-length number lists (FVAR, BASF,
// SUMP) are stored as coded entries in B column 1, with their defaults applied, for the residue
// expansion, the restraint set-up and the later phases.
#include "instructions/instruction_list.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "instructions/atom_lines.hpp"
#include "instructions/instruction_reader.hpp"
#include "instructions/model_instructions.hpp"
#include "instructions/number_fields.hpp"
#include "instructions/scattering_types.hpp"
#include "core/text_utilities.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

// Defaults that do not come from DEFS.
constexpr float kDangSigmaFactor = 2.0f;     // DANG sigma = 2 sd
constexpr float kNcsySigmaFactor = 5.0f;     // NCSY sd' = 5 sd
constexpr float kSecondSigmaFactor = 2.0f;   // SAME s2, SIMU st, ISOR st: twice the first sigma
constexpr float kConfDefaultMaxBond = 1.9f;         // A
constexpr float kConfDefaultMaxAngle = 170.0f;      // degrees
constexpr float kSimuDmax = 2.0f;            // A
constexpr float kIsorSigma = 0.1f;           // A²
constexpr float kRiguSigma = 0.004f;         // A²
constexpr float kHfixUMultipleMethyl = -1.5f;  // Uiso of methyl-like hydrogens: 1.5 Ueq of the parent
constexpr float kHfixUMultiple = -1.2f;

// Limits.
constexpr float kMinTargetDistance = 0.0001f;  // DFIX, DANG, DIRE target, A
constexpr float kMinNcsySigma = -0.0001f;
constexpr float kMplaRefusedLow = 0.1f, kMplaRefusedHigh = 2.9f;  // na strictly between is refused
// bind_pair_table holds at most 9,999 integers: a pair is refused once 9,997 are used, which
// leaves room for 4,999 pairs.
constexpr std::size_t kBindCountLimit = kMaxBindPairs - 2;

constexpr std::string_view kD2cgLabel = "D2CG  ";  // RTAB label that takes any number of atoms
constexpr int kRtabMaxAtoms = 4;
// HTAB D A becomes four RTAB entries: D...A with the angle D-H...A (atoms D, A, A), then the
// three H-bond geometry tables of the pair.
constexpr std::array<std::string_view, 4> kHtabLabels = {"4DHA", "1DHA", "2DHA", "3DHA"};

constexpr int kHfixMaxM = 16;
constexpr int kHfixRefusedN6 = 6, kHfixRefusedN9 = 9;  // first atoms of rigid groups, not HFIX codes

[[noreturn]] void out_of_range() { fatal_error(kMsgParameterOutOfRange); }
[[noreturn]] void wrong_names() { fatal_error(kMsgWrongNumberOfNames); }

std::span<const float> line_name_words(const ReaderContext& ctx, const InstructionLine& line) {
  return {ctx.line_names.data(), static_cast<std::size_t>(line.name_words)};
}

std::string keyword_text(const InstructionLine& line) { return trim_right(line.keyword_field); }

// Every "$El" name must match the first three characters of a scattering-type label.
void check_element_lists(const ReaderContext& ctx, const InstructionLine& line) {
  for (int k = 1; k <= line.name_count(); ++k) {
    const std::string text = reference_text(ctx.line_names(2 * k));
    if (text[0] != '$') continue;
    // BOND $H lists bonds to hydrogen even when no type is named H.
    if (line.code == kw::kBond && trim_right(text) == "$H") continue;
    if (find_type_by_label_start(ctx.A, text.substr(1, kElementListChars)) == 0) {
      fatal_error(std::string(kMsgUnknownElementIn) + trim_right(text.substr(1)) + " IN " + keyword_text(line) +
              std::string(kMsgInInstruction));
    }
  }
}

// Entry with the numbers and the line's qualifier and names.
Word add_named(ReaderContext& ctx, const InstructionLine& line, int code, std::span<const float> numbers) {
  check_element_lists(ctx, line);
  return append_instruction_entry(ctx, code, numbers, line_name_words(ctx, line));
}

void add_bind_pair(const ReaderContext& ctx, const InstructionLine& line) {
  if (line.name_count() != 0) wrong_names();
  std::vector<std::int32_t>& table = run_state.bind_pair_table;
  if (table.size() >= kBindCountLimit) fatal_error(kMsgTooManyBind);
  // The two PART numbers.
  for (int k = 1; k <= 2; ++k) {
    table.push_back(static_cast<std::int32_t>(nint(field_number(ctx, line, k, NumberField::kPart))));
  }
}

// HTAB D A: four RTAB entries with generated labels, each label carrying the qualifier as suffix.
void add_htab_entries(ReaderContext& ctx, const InstructionLine& line) {
  if (line.name_count() != 2) wrong_names();
  if (reference_text(ctx.line_names(3))[0] == '$') fatal_error(kMsgHtabFirstAtomSymmetry);
  check_element_lists(ctx, line);
  const float qualifier = ctx.line_names(1);
  const float d = ctx.line_names(2), d_suffix = ctx.line_names(3);
  const float a = ctx.line_names(4), a_suffix = ctx.line_names(5);
  for (std::string_view label : kHtabLabels) {
    const float label_ref = intern_name(label);
    std::vector<float> words = {qualifier, label_ref, qualifier, d, d_suffix, a, a_suffix};
    if (label == kHtabLabels.front()) words.insert(words.end(), {a, a_suffix});
    append_instruction_entry(ctx, kw::kRtab, {}, words);
  }
}

// CHIV: one entry per atom, each checked for space as it is written.
void add_chiv_entries(ReaderContext& ctx, const InstructionLine& line, float sigma_f) {
  check_element_lists(ctx, line);
  const float volume = field_number(ctx, line, 1, NumberField::kParameterCode);  // a target code
  const float sigma = line.number_count >= 2 ? line_number(ctx, line, 2) : sigma_f;
  const std::array<float, 2> numbers = {volume, sigma};
  for (int k = 1; k <= line.name_count(); ++k) {
    const std::array<float, 3> words = {ctx.line_names(1), ctx.line_names(2 * k), ctx.line_names(2 * k + 1)};
    append_instruction_entry(ctx, kw::kChiv, numbers, words);
  }
}

void add_hfix_entry(ReaderContext& ctx, const InstructionLine& line) {
  const RunState& rs = run_state;
  if (rs.first_h_sfac == 0 && rs.first_d_sfac == 0) fatal_error(kMsgHfixNeedsH);
  if (line.name_count() < 1) wrong_names();
  const float mn = std::fabs(field_number(ctx, line, 1, NumberField::kWhole));
  const std::int64_t n = trunc_toward_zero(mn) % 10;
  const std::int64_t m = trunc_toward_zero(0.1f * mn + kIntegerFraction);
  const bool rigid_group = m == 5 || m == 6 || m == 7 || m == 10 || m == 11;
  if (n == kHfixRefusedN6 || n == kHfixRefusedN9 || m > kHfixMaxM || rigid_group) out_of_range();
  const bool methyl_like = m == 3 || m == 8 || m == 12 || m == 13 || m == 14;
  const float default_u = methyl_like ? kHfixUMultipleMethyl : kHfixUMultiple;
  // U becomes the Uiso code of the hydrogens, d the tenths of their AFIX word.
  const float u = line.number_count >= 2 ? field_number(ctx, line, 2, NumberField::kParameterCode) : default_u;
  const std::array<float, 3> numbers = {mn, u, field_number(ctx, line, 3, NumberField::kAfixDistance)};
  add_named(ctx, line, kw::kHfix, numbers);
}

}  // namespace

void reserve_instruction_space(const ReaderContext& ctx, Word words) {
  if (ctx.b_length < run_state.instr_list_end + words + kArrayMargin) fatal_error(kMsgInsufficientB);
}

Word append_instruction_entry(ReaderContext& ctx, int code, std::span<const float> numbers,
                              std::span<const float> name_words) {
  RunState& rs = run_state;
  const Word payload = static_cast<Word>(numbers.size() + name_words.size());
  reserve_instruction_space(ctx, payload);
  const Word start = rs.instr_list_end;
  EntryView entry(ctx.B, start);
  entry.word(kEntryCode) = encode_int(code);
  entry.word(kEntryLength) = encode_int(kEntryHeaderWords + payload);
  Word w = kEntryNumbers;
  for (float v : numbers) entry.word(w++) = v;
  for (float v : name_words) entry.word(w++) = v;
  rs.instr_list_end = start + kEntryHeaderWords + payload;
  ctx.B.real(rs.instr_list_end) = 0.0f;
  return start;
}

void add_instruction_entry(ReaderContext& ctx, const InstructionLine& line) {
  const WorkArray& A = ctx.A;
  const int n = line.number_count;
  const int names = line.name_count();
  const auto x = [&](int k) { return line_number(ctx, line, k); };
  // Number k, or `fallback` when the line has fewer numbers.
  const auto x_or = [&](int k, float fallback) { return n >= k ? x(k) : fallback; };
  const float sd = A.real(kDefsParams), sf = A.real(kDefsParams + 1), su = A.real(kDefsParams + 2),
              ss = A.real(kDefsParams + 3);

  switch (line.code) {
    case kw::kFvar:
    case kw::kBasf:
    case kw::kSump: {
      // SUMP c sigma, then pairs of a factor and the number of a free variable.
      if (line.code == kw::kSump) {
        for (int k = 4; k <= n; k += 2) field_number(ctx, line, k, NumberField::kWhole);
      } else {
        // Values that job.res writes back; the first FVAR value is the root of the overall scale.
        int from = 1;
        if (line.code == kw::kFvar && n >= 1 && !ctx.state.fvar_value_seen) {
          field_number(ctx, line, 1, NumberField::kScaleRoot);
          ctx.state.fvar_value_seen = true;
          from = 2;
        }
        check_numbers(ctx, line, from, n, NumberField::kRefinedValue);
      }
      const std::vector<float> numbers(ctx.line_numbers.data(), ctx.line_numbers.data() + n);
      append_instruction_entry(ctx, line.code, numbers, {});
      break;
    }
    case kw::kOmit:
      if (names > 0) {
        // Stored under the code of LAUE, which makes no entry of its own.
        const Word start = add_named(ctx, line, kw::kLaue, {});
        ctx.state.omit_atom_entries.push_back(start);
      } else {
        const std::array<float, 3> hkl = {x(1), x(2), x(3)};
        append_instruction_entry(ctx, kw::kOmit, hkl, {});
      }
      break;
    case kw::kNcsy: {
      const float dn = field_number(ctx, line, 1, NumberField::kWhole);
      const std::array<float, 3> numbers = {dn, x_or(2, kNcsySigmaFactor * sd), x_or(3, ss)};
      if (trunc_toward_zero(dn) == 0 || numbers[1] < kMinNcsySigma || numbers[2] < kMinNcsySigma) out_of_range();
      add_named(ctx, line, kw::kNcsy, numbers);
      break;
    }
    case kw::kExyz:
    case kw::kEadp:
    case kw::kBond:  // numbers are ignored
    case kw::kAnis:
      add_named(ctx, line, line.code, {});
      break;
    case kw::kFree:
      if (names != 0 && names != 2) wrong_names();
      add_named(ctx, line, kw::kFree, {});
      break;
    case kw::kBind:
      if (n == 2) {
        add_bind_pair(ctx, line);
        break;
      }
      if (names != 0 && names != 2) wrong_names();
      add_named(ctx, line, kw::kBind, {});
      break;
    case kw::kDfix:
    case kw::kDire: {
      const bool dang = line.entry->sigma_sign < 0.0f;
      const float d = field_number(ctx, line, 1, NumberField::kParameterCode);  // a target code
      if (std::fabs(d) < kMinTargetDistance) out_of_range();
      if (names < 2 || names % 2 != 0) wrong_names();
      // DANG sigmas are stored negative, which marks the 1,3 distances.
      const float sigma = dang ? -std::fabs(x_or(2, kDangSigmaFactor * sd)) : x_or(2, sd);
      const std::array<float, 2> numbers = {d, sigma};
      add_named(ctx, line, line.code, numbers);
      break;
    }
    case kw::kSame: {
      if (names < 2) wrong_names();
      const float s1 = x_or(1, sd);
      // The third number is where the next atom record will start: SAME applies to the atoms
      // that follow it.
      const std::array<float, 3> numbers = {s1, x_or(2, kSecondSigmaFactor * s1),
                                            encode_int(run_state.atom_last + kAtomWords)};
      add_named(ctx, line, kw::kSame, numbers);
      break;
    }
    case kw::kConf: {
      if (names < 4) wrong_names();
      const std::array<float, 2> numbers = {x_or(1, kConfDefaultMaxBond), x_or(2, kConfDefaultMaxAngle)};
      add_named(ctx, line, kw::kConf, numbers);
      break;
    }
    case kw::kRtab: {
      if (names < 1) wrong_names();
      const bool d2cg = reference_text(ctx.line_names(2)) == kD2cgLabel;
      if (!d2cg && (names < 2 || names > kRtabMaxAtoms + 1)) wrong_names();
      add_named(ctx, line, kw::kRtab, {});
      break;
    }
    case kw::kHtab:
      add_htab_entries(ctx, line);
      break;
    case kw::kMpla: {
      const float na = field_number(ctx, line, 1, NumberField::kWhole);
      if (std::fabs(na) > kMplaRefusedLow && std::fabs(na) < kMplaRefusedHigh) out_of_range();
      if (names > (ctx.refl_block_length - 1) / 3) wrong_names();
      const std::array<float, 1> numbers = {na};
      add_named(ctx, line, kw::kMpla, numbers);
      break;
    }
    case kw::kFlat: {
      if (names < 3) wrong_names();
      const std::array<float, 1> numbers = {x_or(1, sf)};
      add_named(ctx, line, kw::kFlat, numbers);
      break;
    }
    case kw::kChiv:
      add_chiv_entries(ctx, line, sf);
      break;
    case kw::kBloc: {
      const std::array<float, 2> numbers = {field_number(ctx, line, 1, NumberField::kWhole),
                                            field_number(ctx, line, 2, NumberField::kWhole)};
      float& bloc_max = ctx.A.real(kBlocMax);
      bloc_max = std::max({bloc_max, std::fabs(numbers[0]), std::fabs(numbers[1])});
      add_named(ctx, line, kw::kBloc, numbers);
      break;
    }
    case kw::kDelu: {
      const float s1 = x_or(1, su);
      const std::array<float, 2> numbers = {std::fabs(s1), std::fabs(x_or(2, s1))};
      add_named(ctx, line, kw::kDelu, numbers);
      break;
    }
    case kw::kSimu: {
      const float s = x_or(1, ss);
      const std::array<float, 3> numbers = {s, x_or(2, kSecondSigmaFactor * s), x_or(3, kSimuDmax)};
      add_named(ctx, line, kw::kSimu, numbers);
      break;
    }
    case kw::kIsor: {
      const float s = x_or(1, kIsorSigma);
      const std::array<float, 2> numbers = {s, x_or(2, kSecondSigmaFactor * s)};
      add_named(ctx, line, kw::kIsor, numbers);
      break;
    }
    case kw::kSadi: {
      const std::array<float, 1> numbers = {x_or(1, sd)};
      add_named(ctx, line, kw::kSadi, numbers);
      break;
    }
    case kw::kConn: {
      if (names < 1) wrong_names();
      const float bmax = field_number(ctx, line, 1, NumberField::kWhole);
      const std::array<float, 2> numbers = {static_cast<float>(trunc_toward_zero(std::fabs(bmax))), x(2)};
      add_named(ctx, line, kw::kConn, numbers);
      break;
    }
    case kw::kHfix:
      add_hfix_entry(ctx, line);
      break;
    case kw::kRigu: {
      const std::array<float, 2> numbers = {std::fabs(x_or(1, kRiguSigma)), std::fabs(x_or(2, kRiguSigma))};
      add_named(ctx, line, kw::kRigu, numbers);
      break;
    }
    case kw::kEqiv: {
      // The 12 operator words and the "$n" name, in line arrays of their own (the operator is
      // not scanned as numbers, and -c can make the line buffers shorter than 12 words).
      const std::vector<float> numbers(ctx.line_numbers.data(), ctx.line_numbers.data() + n);
      append_instruction_entry(ctx, kw::kEqiv, numbers, line_name_words(ctx, line));
      break;
    }
    case kw::kFrag: {
      const std::array<float, 1> numbers = {x_or(1, kFragDefaultCode)};
      append_instruction_entry(ctx, kw::kFrag, numbers, line_name_words(ctx, line));
      break;
    }
    default:
      break;
  }
}

}  // namespace kramol
