// Reflection records of HKLF codes 1 to 6 (see the header): fixed columns decoded in place, the
// condensed stream with its checksum, and the CIF lines kept from the end of the data.
#include "reflections/reflection_reading.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "instructions/instruction_line.hpp"
#include "core/run_services.hpp"
#include "core/fixed_fields.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

// Record layout (3I4,2F8.0,I4,F8.4): start column (0-based) and width of each field.
constexpr std::size_t kIndexWidth = 4;
// Each field starts where the one before it ends: three I4 indices at 0, 4 and 8, so the intensity
// is at 3 × 4 = 12, sigma at 12 + 8 = 20, the batch at 20 + 8 = 28 and the wavelength at 28 + 4 =
// 32.
constexpr std::size_t kFieldH = 0, kFieldK = 4, kFieldL = 8;
constexpr std::size_t kFieldIntensity = 12, kFieldSigma = 20, kRealWidth = 8;
constexpr std::size_t kFieldBatch = 28;
constexpr std::size_t kFieldLambda = 32;
// The 4 of F8.4, passed to read_fixed_field for the wavelength field only; intensity and sigma are
// read with 0.
constexpr int kLambdaDecimals = 4;
// A condensed line holds 20 integer fields of width 4, filling the 80 columns of the line buffer.
constexpr std::size_t kCondensedTokens = 20;
constexpr std::size_t kRecordLength = 80;  // the line buffer

// Echo widths of a record that cannot be decoded: h..batch, and h..wavelength for code 2.
constexpr std::size_t kEchoColumns = 32;
// 40 = 32 + 8 reaches the end of the wavelength field; kEchoColumns = 28 + 4 reaches the end of
// the batch field.
constexpr std::size_t kEchoColumnsLaue = 40;
// Matches the three characters " >>" that echo_line puts before the record, so the ruler lines up
// with the echoed columns.
constexpr std::size_t kRulerIndent = 3;

// A sigma below kSigmaFloorBelow is replaced by kSigmaFloor, not by the floor itself.
constexpr float kMinWavelength = 0.0001f;
constexpr float kSigmaFloorBelow = 0.0001f;
constexpr float kSigmaFloor = 0.1f;
constexpr float kAmplitudeFloor = 0.01f;  // code 3: smallest F and sigma(F) in sigma(Fo²)
constexpr float kFreeRBatchNrf = -1.0f;   // L.S. nrf that selects the test set by negative batches
// The component limit of code 5 when no BASF values are given.
constexpr int kUnlimitedComponents = 9999;

// Condensed format.
constexpr int kReflectionToken = 1000;
// A positive step token moves the packed index by 100 per unit; a negative one moves it by its
// absolute value.
constexpr int kIndexStepUnit = 100;
constexpr int kChecksumModulus = 10000;
constexpr int kLineCounterCycle = 99;
// Added with the sign of the sum before truncation, so a packed index that falls just short of a
// whole number, as 30711.9, still comes to 30712.
constexpr float kPackedRounding = 0.3f;

// A supplied line cut to the kept width is named by its number and first characters.
constexpr std::size_t kNamedColumns = 24;

// Reads an Iw field: blanks ignored, an optional sign, digits; all blank is 0.
bool read_integer_field(std::string_view line, std::size_t start, std::size_t width, int& value) {
  // Blanks anywhere in the field are skipped, so " 1 2" reads as 12; a sign is taken only once and
  // only before the first digit, and any other character fails the field.
  value = 0;
  bool negative = false, sign_seen = false, digits = false;
  // Columns past the end of the line count as blank, so a missing field at the end of a short line
  // reads 0.
  const std::size_t end = std::min(line.size(), start + width);
  for (std::size_t i = start; i < end; ++i) {
    const char c = line[i];
    if (c == ' ') continue;
    if ((c == '+' || c == '-') && !sign_seen && !digits) {
      sign_seen = true;
      negative = c == '-';
    } else if (c >= '0' && c <= '9') {
      digits = true;
      value = 10 * value + (c - '0');
    } else {
      return false;
    }
  }
  if (negative) value = -value;
  return true;
}

std::string echo_line(std::string_view record, std::size_t columns) {
  std::string line = " >>";
  line.append(record.substr(0, std::min(columns, record.size())));
  line.append("<< ??");
  return line;
}

float power_of_ten(int e) { return static_cast<float>(std::pow(10.0, e)); }

// Reads lines after the terminating record into the supplied CIF table. With `warn` (a CIF is
// written) the listing names each line cut to the kept width and the lines beyond the kept count.
void read_supplied_cif_lines(int unit, std::string& line, bool warn) {
  std::vector<std::string>& table = run_state.supplied_cif_lines;
  Units& u = units();
  // Each kept line is padded with blanks or cut to kSuppliedCifLineLength; reading stops when the
  // table is full or the unit has no more lines.
  while (table.size() < static_cast<std::size_t>(kMaxSuppliedCifLines) && u.read_line(unit, line)) {
    if (warn && trimmed_length(line) > kSuppliedCifLineLength) {
      const std::string start = line.substr(0, kNamedColumns) + "...";
      u.write(run_state.unit_lst, kSuppliedLineCutLayout, static_cast<std::int64_t>(table.size() + 1),
              static_cast<std::int64_t>(kSuppliedCifLineLength), start);
    }
    line.resize(kSuppliedCifLineLength, ' ');
    table.push_back(line);
  }
  // Without `warn`, or when the data ended before the table filled, the lines left are not read or
  // counted.
  if (table.size() < static_cast<std::size_t>(kMaxSuppliedCifLines) || !warn) return;
  std::int64_t dropped = 0;
  while (u.read_line(unit, line)) ++dropped;
  if (dropped > 0) {
    u.write(run_state.unit_lst, kSuppliedLinesDroppedLayout, dropped, std::int64_t{kMaxSuppliedCifLines + 1},
            std::int64_t{kMaxSuppliedCifLines});
  }
}

// Codes 2 to 6.
RecordsRead read_fixed_records(int unit, const ReadingSettings& s, WorkArray& A,
                               const std::function<void(const Observation&)>& sink) {
  std::string line;
  std::int64_t record_number = 0;
  bool terminated = false;
  bool batch_column = false;  // a record so far runs past sigma
  ReflectionRecord r;
  Observation obs;
  const int code = s.code;
  // The test set is taken from negative batches only when L.S. nrf lies within 0.1 of -1.
  const bool free_r_by_batch = std::fabs(s.ls_nrf - kFreeRBatchNrf) < 0.1f;
  // With n BASF values there are n + 1 twin components; without them a component number up to
  // kUnlimitedComponents is accepted.
  const int component_limit = s.basf_count > 0 ? s.basf_count + 1 : kUnlimitedComponents;
  for (;;) {
    if (!units().read_line(unit, line)) break;
    // Asked before the line is cut to kRecordLength; only a last line without a line end can count
    // as cut short.
    const bool ended = units().last_line_ended(unit);
    if (line.size() > kRecordLength) line.resize(kRecordLength);
    blank_control_characters(line);
    // Blanks without a line end are what a file cut before the first digit of its last record
    // leaves: the end of the data, not the blank line that terminates them.
    if (!ended && trimmed_length(line) == 0) break;
    const bool cut = !ended && record_cut_short(line, code, batch_column);
    ++record_number;
    // The record is decoded before the cut and index-column checks, so a terminating 0 0 0 record
    // is accepted even when it is short or its indices are not right-justified.
    if (!decode_reflection_record(line, r)) reflection_format_error(line, record_number, code);
    if (r.h == 0 && r.k == 0 && r.l == 0) {
      terminated = true;
      // Lines after the terminator are kept as supplied CIF lines; their cut widths and dropped
      // count are listed only when kActa2Theta is at least 0.5.
      read_supplied_cif_lines(unit, line, A.real(kActa2Theta) >= 0.5f);
      break;
    }
    if (cut || !index_columns_filled(line)) reflection_format_error(line, record_number, code);
    // Once any record runs past column 28, every later record without a line end must reach the
    // end of the batch field.
    batch_column = batch_column || trimmed_length(line) > kFieldBatch;

    obs.lambda = code == kHklfLaue ? r.lambda : s.wavelength;
    if (obs.lambda < kMinWavelength) fatal_error(kMsgLaueWavelength);

    obs.sign = 1.0f;
    int batch = r.batch;
    if (code <= kHklfIntensities) {
      if (batch < 0 && free_r_by_batch) obs.sign = -1.0f;
      // With two BASF values and no TWIN, a batch of -4 gives 4 - 1 = 3 > 2 and stops the run
      // after echoing columns 1 to 32.
      if (s.basf_count > 0 && decode_int(A.real(kTwinN)) == 0 && std::abs(batch) - 1 > s.basf_count) {
        std::string columns = line.substr(0, std::min(line.size(), kEchoColumns));
        columns.resize(kEchoColumns, ' ');
        const std::string echo = echo_line(columns, kEchoColumns);
        units().write(run_state.unit_lst, "(A)", echo);
        units().write(kUnitConsole, "(A)", echo);
        fatal_error(kMsgBatchBeyondBasf);
      }
      // The sign has been used for the test set; batch 0 becomes 1.
      batch = std::abs(batch);
      if (batch == 0) batch = 1;
    } else if (code == kHklfTwinComponents) {
      if (batch == 0 || std::abs(batch) > component_limit) reflection_format_error(line, record_number, code);
      A.real(kTwinN) = std::max(A.real(kTwinN), static_cast<float>(std::abs(batch)));
    } else if (batch == 0) {
      batch = 1;
    }
    obs.batch = batch;

    if (code == kHklfAmplitudes) {
      const float f = s.scale * r.intensity;
      const float sf = std::fabs(r.sigma * s.sigma_mult * s.scale);
      obs.fo2 = f * f;
      // Fo² is F², and sigma(Fo²) is 2 sigma(F) F with both factors floored at 0.01: F = 10 and
      // sigma(F) = 0.5 give 2 × 0.5 × 10 = 10.
      obs.sigma = 2.0f * std::max(sf, kAmplitudeFloor) * std::max({std::fabs(f), sf, kAmplitudeFloor});
    } else {
      obs.fo2 = r.intensity * s.scale;
      obs.sigma = std::fabs(r.sigma * s.sigma_mult * s.scale);
    }
    if (!within_data_range(obs.fo2) || !within_data_range(obs.sigma)) {
      // The intensity field is echoed when the raw value or Fo² is out of range, otherwise the
      // sigma field; the number is shown with blanks stripped at both ends.
      const bool intensity = !within_data_range(r.intensity) || !within_data_range(obs.fo2);
      const std::size_t field = intensity ? kFieldIntensity : kFieldSigma;
      std::string number = trim_right(std::string_view(line).substr(std::min(field, line.size()), kRealWidth));
      number.erase(0, std::min(number.size(), number.find_first_not_of(' ')));
      fatal_error(reflection_number_out_of_range(record_number, units().path_of(unit), number));
    }
    if (obs.sigma < kSigmaFloorBelow) obs.sigma = kSigmaFloor;
    obs.h = r.h;
    obs.k = r.k;
    obs.l = r.l;
    sink(obs);
  }
  return {record_number, terminated};
}

// Code 1: the condensed token stream.
std::int64_t read_condensed_records(int unit, const ReadingSettings& s,
                                    const std::function<void(const Observation&)>& sink) {
  std::string line;
  std::int64_t record_number = 0;
  int tokens[kCondensedTokens] = {};
  // Starting at 20 makes the first call read a line.
  std::size_t next = kCondensedTokens;
  int line_counter = 0;
  // The line that holds the checksum after the ending 0 is read without advancing the line
  // counter, which runs 1 to 99 and then starts again at 1.
  const auto next_token = [&](bool counted_line) {
    if (next >= kCondensedTokens) {
      if (!units().read_line(unit, line)) fatal_error(kMsgBadCondensedData);
      if (line.size() > kRecordLength) line.resize(kRecordLength);
      blank_control_characters(line);
      ++record_number;
      if (counted_line) line_counter = line_counter % kLineCounterCycle + 1;
      if (!decode_condensed_line(line, tokens)) reflection_format_error(line, record_number, kHklfCondensed);
      next = 0;
    }
    return tokens[next++];
  };

  float packed = s.packed_start;
  int checksum = 0;
  Observation obs;
  obs.lambda = s.wavelength;
  obs.batch = 1;
  obs.sign = 1.0f;
  for (;;) {
    const int v = next_token(true);
    checksum = condensed_checksum(checksum, line_counter, v);
    // A 0 token ends the data; the token after it is the checksum, and 0 there means no check is
    // made.
    if (v == 0) {
      const int given = next_token(false);
      if (given == 0) break;
      if (given != checksum) fatal_error(kMsgBadCondensedData);
      units().write(run_state.unit_lst, kChecksumOk);
      break;
    }
    // Tokens below 1000, negative ones included, only move the packed index; a reflection token
    // adds its thousands to it and is followed by the token that holds the amplitude.
    if (v < kReflectionToken) {
      packed = advance_condensed_index(packed, v);
      continue;
    }
    packed += static_cast<float>(v / kReflectionToken);
    const int w = next_token(true);
    checksum = condensed_checksum(checksum, line_counter, w);
    float amplitude = 0.0f, c = 0.0f;
    condensed_amplitude(v, w, amplitude, c);
    const CondensedIndices hkl = unpack_condensed_index(packed);
    const float f = s.scale * amplitude;
    obs.h = hkl.h;
    obs.k = hkl.k;
    obs.l = hkl.l;
    obs.fo2 = f * f;
    obs.sigma = 2.0f * f * std::sqrt(c) * s.sigma_mult * s.scale;
    if (obs.sigma < kSigmaFloorBelow) obs.sigma = kSigmaFloor;
    sink(obs);
  }
  return record_number;
}

}  // namespace

// Stops at the first field that does not decode, leaving the later fields of r as they were.
bool decode_reflection_record(std::string_view line, ReflectionRecord& r) {
  return read_integer_field(line, kFieldH, kIndexWidth, r.h) && read_integer_field(line, kFieldK, kIndexWidth, r.k) &&
         read_integer_field(line, kFieldL, kIndexWidth, r.l) &&
         read_fixed_field(line, kFieldIntensity, kRealWidth, 0, r.intensity) &&
         read_fixed_field(line, kFieldSigma, kRealWidth, 0, r.sigma) &&
         read_integer_field(line, kFieldBatch, kIndexWidth, r.batch) &&
         read_fixed_field(line, kFieldLambda, kRealWidth, kLambdaDecimals, r.lambda);
}

// The last column of each index field must be non-blank, so each index is right-justified in its
// four columns.
bool index_columns_filled(std::string_view line) {
  for (std::size_t field : {kFieldH, kFieldK, kFieldL}) {
    const std::size_t last = field + kIndexWidth - 1;
    if (last >= line.size() || line[last] == ' ') return false;
  }
  return true;
}

// Without batches, a non-Laue record of length 28 or 32 is whole, while 20 or 30 is cut; a line of
// 30 whose text ends at 28 is not cut, because the trimmed length is whole.
bool record_cut_short(std::string_view line, int code, bool batch_column) {
  const auto fields_cut_at = [&](std::size_t length) {
    if (code == kHklfLaue) return length < kFieldLambda + kRealWidth;
    const std::size_t batch_end = kFieldBatch + kIndexWidth;
    if (batch_column) return length < batch_end;
    // A file without batches may end at sigma, but not inside a batch.
    const std::size_t sigma_end = kFieldSigma + kRealWidth;
    return length < sigma_end || (length > sigma_end && length < batch_end);
  };
  // Blanks after the last field of a complete record are an empty field, not a number cut short:
  // the record is cut only when both the line and its text up to the last non-blank stop short.
  return fields_cut_at(line.size()) && fields_cut_at(trimmed_length(line));
}

bool decode_condensed_line(std::string_view line, int (&tokens)[20]) {
  for (std::size_t i = 0; i < kCondensedTokens; ++i) {
    if (!read_integer_field(line, i * kIndexWidth, kIndexWidth, tokens[i])) return false;
  }
  return true;
}

std::string wrong_format_message(std::int64_t record_number) {
  return format_line("('REFLECTION',I8,'  HAS WRONG FORMAT')", record_number);
}

std::string reflection_number_out_of_range(std::int64_t record_number, std::string_view file, std::string_view number) {
  return std::string(kMsgNumberOutOfRangeIn) + "REFLECTION " + std::to_string(record_number) + " OF " +
         std::string(file) + ": " + std::string(number);
}

// Fixed-format records get a ruler and an echo of at most 32 (or 40 for code 2) columns on both
// the listing and the console; a condensed line is echoed only on the listing, up to its last
// column.
void reflection_format_error(std::string_view record, std::int64_t record_number, int code) {
  const std::size_t last = last_column(record);
  Units& u = units();
  std::size_t columns = last;
  if (code != kHklfCondensed) {
    const std::size_t w = code == kHklfLaue ? kEchoColumnsLaue : kEchoColumns;
    const std::string_view ruler = kRecordRuler.substr(0, w + kRulerIndent);
    for (int unit : {run_state.unit_lst, kUnitConsole}) {
      u.write(unit, "(A)", "");
      u.write(unit, "(A)", ruler);
    }
    columns = std::min(last, w);
    u.write(kUnitConsole, "(A)", echo_line(record, columns));
    flush_console();
  }
  u.write(run_state.unit_lst, "(A)", echo_line(record, columns));
  fatal_error(wrong_format_message(record_number));
}

// The tens of thousands give l, the hundreds k and the rest h: 30512 gives l = 3, x = 5.12, k = 5,
// h = trunc(0.12 × 101) = 12, while 30488 gives x = 4.88, k = 5 and h = -12.
CondensedIndices unpack_condensed_index(float packed) {
  const float a = std::fabs(packed);
  CondensedIndices c;
  c.l = static_cast<int>(std::trunc(a * 0.0001f + 0.5f));
  const float r = std::trunc(a + 0.5f);
  const float x = (r - 10000.0f * static_cast<float>(c.l)) * 0.01f;
  c.k = static_cast<int>(x + 0.1f >= 0.0f ? std::trunc(x + 0.5f) : std::trunc(x - 0.5f));
  c.h = static_cast<int>(std::trunc((x - static_cast<float>(c.k)) * 101.0f));
  return c;
}

// Packed 30512 with token 2 gives 30712, and with token -3 gives 30515.
float advance_condensed_index(float packed, int token) {
  const float step = token < 0 ? static_cast<float>(-token) : static_cast<float>(kIndexStepUnit * token);
  const float sum = packed + step;
  return std::trunc(sum + std::copysign(kPackedRounding, sum));
}

// The hundreds digit of v less 5 scales its last two digits, and the thousands digit of w less 4
// scales its last three: v = 1512, w = 4250 give m1 = 12, amplitude 250 and a factor of
// min(max(0.25, 1/12), 25000) = 0.25.
void condensed_amplitude(int v, int w, float& amplitude, float& variance_factor) {
  const int e1 = (v / 100) % 10 - 5;
  const float m1 = static_cast<float>(v % 100) * power_of_ten(e1);
  const int e2 = w / 1000 - 4;
  amplitude = static_cast<float>(w % 1000) * power_of_ten(e2);
  if (m1 <= 0.0f) {
    variance_factor = 100.0f * amplitude;
  } else {
    variance_factor = std::min(std::max(0.001f * amplitude, 1.0f / m1), 100.0f * amplitude);
  }
}

int condensed_checksum(int checksum, int line_counter, int token) {
  // Summed in 64 bits so the product of counter and token cannot overflow; % keeps the sign of the
  // sum, so negative tokens can leave a negative checksum.
  const std::int64_t sum = static_cast<std::int64_t>(checksum) + static_cast<std::int64_t>(line_counter) * token;
  return static_cast<int>(sum % kChecksumModulus);
}

RecordsRead read_reflection_records(int unit, const ReadingSettings& settings, WorkArray& A,
                                    const std::function<void(const Observation&)>& sink) {
  run_state.supplied_cif_lines.clear();
  // The condensed stream always reports itself terminated, since it stops only at its ending 0
  // token.
  if (settings.code == kHklfCondensed) return {read_condensed_records(unit, settings, sink), true};
  return read_fixed_records(unit, settings, A, sink);
}

}  // namespace kramol
