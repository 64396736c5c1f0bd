// Reflection records as they come from the diffraction data: the fixed-column record of HKLF codes
// 2 to 6, the condensed integer stream of code 1 with its checksum, the format-error echo and the
// CIF lines supplied after the terminating record. Each record becomes an observation of Fo² and
// sigma(Fo²) on the common scale, handed on to the observation rules.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kMsgLaueWavelength = "MISSING OR BAD WAVELENGTH(S) FOR LAUE DATA (HKLF 2)";
inline constexpr std::string_view kMsgBatchBeyondBasf = "BATCH NUMBER GREATER THAN NUMBER OF BASF PARAMETERS";
inline constexpr std::string_view kMsgBadCondensedData = "BAD CONDENSED DATA";
// A number of a data file that no measurement reaches: "NUMBER OUT OF RANGE IN REFLECTION n OF
// job.hkl: 1e39" (reflection_number_out_of_range).
inline constexpr std::string_view kMsgNumberOutOfRangeIn = "NUMBER OUT OF RANGE IN ";
inline constexpr std::string_view kMsgNotANumberIn = "NOT A NUMBER IN ";
// Largest magnitude of a value read from a data file (Fo², sigma, F, a partial structure
// factor). Nothing measured comes near it, and the squares and sums of squares formed from it
// stay finite in single precision; a larger value (1e39 is infinite in single precision) would
// turn every agreement sum and the normal equations into NaN.
inline constexpr float kLargestDataValue = 1.0e18f;
inline bool within_data_range(float v) { return std::fabs(v) <= kLargestDataValue; }
inline constexpr std::string_view kChecksumOk = "(/' Checksum O.K.')";
// Column guide printed above the echo of a record that cannot be decoded: each digit stands under
// the columns of one field (h, k, l, Fo², sigma, batch, wavelength).
inline constexpr std::string_view kRecordRuler = "   1111222233334444444455555555666677777777";

// HKLF format codes.
inline constexpr int kHklfCondensed = 1;
inline constexpr int kHklfLaue = 2;
inline constexpr int kHklfAmplitudes = 3;
inline constexpr int kHklfIntensities = 4;
inline constexpr int kHklfTwinComponents = 5;
inline constexpr int kHklfTwinUnlimited = 6;

// The listing's warnings when the CIF lines after the reflections exceed what is kept: a line cut
// (its number after the terminating record, the width, its first characters), and the lines
// dropped after the last kept one (their count, the first one's number, the kept count).
inline constexpr std::string_view kSuppliedLineCutLayout =
    "(' ** Warning: CIF line',I4,' after the reflections cut to',I4,' characters: ',A,' **')";
inline constexpr std::string_view kSuppliedLinesDroppedLayout =
    "(' ** Warning:',I7,' CIF lines after the reflections dropped from line',I5,' on - at most',I4,"
    "' are kept **')";

// The data end with their file, without the terminating record: the file and the reflections
// read. Such files are legal; the warning is that one cut short looks the same.
inline constexpr std::string_view kUnterminatedDataLayout =
    "(' ** Warning: ',A,' ends without its terminating record (h = k = l = 0): ',A,' reflections read **')";

// One record of codes 2 to 6 as decoded with (3I4,2F8.0,I4,F8.4).
struct ReflectionRecord {
  int h = 0, k = 0, l = 0;
  float intensity = 0.0f;  // Fo², or F for code 3
  float sigma = 0.0f;
  int batch = 0;
  float lambda = 0.0f;     // columns 33-40, used by code 2 only
};

// An observation on the common scale, for the observation rules.
struct Observation {
  int h = 0, k = 0, l = 0;
  float fo2 = 0.0f;
  float sigma = 0.0f;
  int batch = 1;          // positive; for codes 5 and 6 the signed twin component
  float lambda = 0.0f;
  float sign = 1.0f;      // -1 marks a free-R test reflection selected by a negative batch
};

// Decodes the fixed columns of a record of codes 2 to 6; false when a field is not a number.
bool decode_reflection_record(std::string_view line, ReflectionRecord& record);

// Each index must end in the last column of its field (4, 8 and 12).
bool index_columns_filled(std::string_view line);

// A last record without its line end (a file that stops inside the line), its control characters
// blanked, is cut when it stops inside a field or before the end of the fields that its file's
// records give: sigma (column 28), the batch when earlier records run past sigma (`batch_column`,
// column 32), and for code 2 the wavelength (column 40). A complete record needs no line end, and
// blanks after it (a tab, an end-of-file byte) end it.
bool record_cut_short(std::string_view line, int code, bool batch_column);

// Decodes one condensed line with (20I4); false when a field is not an integer.
bool decode_condensed_line(std::string_view line, int (&tokens)[20]);

// "REFLECTION", the record number in 8 columns and "  HAS WRONG FORMAT".
std::string wrong_format_message(std::int64_t record_number);

// "NUMBER OUT OF RANGE IN REFLECTION n OF <file>: <number as written>".
std::string reflection_number_out_of_range(std::int64_t record_number, std::string_view file, std::string_view number);

// The echo of a record that cannot be decoded (listing, console), then the fatal message.
[[noreturn]] void reflection_format_error(std::string_view record, std::int64_t record_number, int code);

// Packed condensed index and its reflection: the decoder's arithmetic in single precision.
struct CondensedIndices {
  int h = 0, k = 0, l = 0;
};
CondensedIndices unpack_condensed_index(float packed);
// The next packed index after an index-step token v (v < 0 or 0 < v < 1000).
float advance_condensed_index(float packed, int token);
// Amplitude F and the variance factor c of a reflection token v and its amplitude token w.
void condensed_amplitude(int v, int w, float& amplitude, float& variance_factor);
// Checksum update of one token with the line counter q.
int condensed_checksum(int checksum, int line_counter, int token);

// The settings of one reading pass, taken from the parameter block.
struct ReadingSettings {
  int code = 4;               // HKLF n
  float wavelength = 0.0f;    // kWavelength
  float scale = 1.0f;         // s
  float sigma_mult = 1.0f;    // wt
  float packed_start = 0.0f;  // hklf_m, code 1
  float ls_nrf = 0.0f;
  int basf_count = 0;
};

// What one reading pass found: the lines read as records, and whether the data ended with their
// terminating record rather than with the file (the condensed stream always has its end tokens).
struct RecordsRead {
  std::int64_t records = 0;
  bool terminated = true;
};

// Reads the records of `unit` until the terminating record or the end of the file and hands each
// observation to `sink`. For codes 2 to 6 the lines that follow the terminating record go to
// run_state.supplied_cif_lines; a last record cut short (record_cut_short) is a format error, and
// a last line of blanks without its line end is no terminating record.
// Code 5 raises A(twin_n) to the largest component number.
RecordsRead read_reflection_records(int unit, const ReadingSettings& settings, WorkArray& A,
                                    const std::function<void(const Observation&)>& sink);

}  // namespace kramol
