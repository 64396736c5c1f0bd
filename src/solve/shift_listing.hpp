// Report of a least-squares pass: the table of new values, standard uncertainties and shift/esd
// (full matrix) or the compact line of shifts and values (conjugate gradients), the mean and
// largest shift/esd of the cycle, the largest coordinate and displacement changes, the refined
// X-H distances, the largest correlations of the inverse matrix and the matrix file.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/work_arrays.hpp"

namespace kramol {

struct LsParameterList;

// `parameter_type_table`: the four-character names of the parameter types 1..28.
inline constexpr std::array<std::string_view, 28> kParameterTypeNames = {
    "  x ", "  y ", "  z ", " sof", " U11", " U22", " U33", " U23", " U13", " U12", "EXTI", "BASF", "FVAR", "size",
    "rotX", "rotY", "rotZ", "dist", " OSF", "    ", "tors", "Uiso", " rho", "SWAT", " X' ", " Y' ", "TDS ", "ANSC"};

// Layouts and texts of the report.
inline constexpr std::string_view kShiftTableHeadLayout =
    "(/,'     N      value        esd    shift/esd  ','parameter',/)";
inline constexpr std::string_view kShiftRowLayout = "(I6,2F12.5,F10.3,3X,A)";
inline constexpr std::string_view kMatrixHeadLayout = "(/,A,/,/,I6,' Parameters refined in final cycle')";
inline constexpr std::string_view kMatrixElementsHeadLayout =
    "(/,I9,' Correlation matrix elements follow as upper ','triangular matrix',/)";
inline constexpr std::string_view kMatrixElementsLayout = "(10F8.5)";
inline constexpr std::string_view kMeanShiftLayout = "(' Mean shift/esd =',F8.3,'  Maximum =',F10.3,' for ',A,2X,A)";
inline constexpr std::string_view kCompactLineStart = " Parameter shifts / values:";
inline constexpr std::string_view kMaxShiftText = "Max. shift =       A for ";
inline constexpr std::string_view kMaxDuText = "Max. dU =       for ";
inline constexpr std::string_view kXhHeadLayout =
    "(/,/,' Constrained refinement of X-H distances',/,/,' Distance   esd   AFIX   Bond(s)',/)";
inline constexpr std::string_view kXhRowLayout = "(2F8.3,I5,3X,A)";
inline constexpr std::string_view kXhRowNoSuLayout = "(F8.3,8X,I5,3X,A)";
inline constexpr std::string_view kCorrelationHeadLayout = "(/,/,' Largest correlation matrix elements',/)";
inline constexpr std::string_view kNoCorrelationLayout = "(/,' No correlation matrix elements larger than',F7.3)";

// Listing threshold T on abs(shift/esd) of the atom and group rows: 9.0e9 lists no row at all,
// -1 every row. The last least-squares pass lists more.
float shift_listing_threshold(float more, bool last_pass);
inline constexpr float kNoRowsThreshold = 9.0e9f;
inline constexpr float kRowsListedBelow = 8.0e9f;

// Starting threshold of the largest-correlation list, and how many correlations it keeps.
float correlation_threshold(float more);
Word correlation_capacity(float more, Word refl_block_length);

enum class ShiftKind {
  kOverall,  // scale, free variables, BASF, TDS, ANSC, EXTI, SWAT: listed whenever rows are listed
  kAtom,     // an atom's own parameter: listed by its shift/esd
  kGroup     // size, rotations, dist, tors: the value listed is the applied shift
};

// Name of an overall parameter as listed: "FVAR  2 " (type name, m in I3, a blank), or the bare
// type name when m is 0 (" OSF", "EXTI").
std::string overall_parameter_name(int type, int m);
// Name of an atom or group parameter: type name, a blank and the atom label.
std::string atom_parameter_name(int type, std::string_view label);

// One pass's report. The shift walk calls `parameter` once per parameter in parameter-number
// order; `finish` then writes everything that follows the last atom.
class ShiftListing {
 public:
  // `last_pass`: this is the last least-squares pass (cycle_counter = ncyc - 1).
  ShiftListing(WorkArray& A, ColumnArray& B, Word n, bool full_matrix, bool last_pass);

  // Zeroes kShiftSuMean and kShiftSuMax and writes the table heads to the listing and the matrix file.
  void begin();

  // Parameter k: `value` is listed (the new value, or the applied shift of a group parameter),
  // `shift` over esd = sqrt(|V_kk|) x esd_scale x su_factor is its shift/esd; `multiplier` scales
  // the listed esd (full matrix) and the listed shift (conjugate gradients) of an overall parameter.
  void parameter(Word k, std::string_view name, float value, float shift, ShiftKind kind, float su_factor = 1.0f,
                 float multiplier = 1.0f);

  // A refined X-H distance (the dist parameter of `atom`); su_factor = min(10 x s.u., 9.99999).
  void refined_distance(Word atom, float su_factor);
  // Candidates for the largest coordinate shift (fractional displacement) and the largest change
  // of the equivalent isotropic displacement of the cycle.
  void position_shift(Word atom, double dx, double dy, double dz);
  void displacement_change(Word atom, double du);

  // After the last atom: the compact line's remainder, the summary lines, the X-H table, the
  // correlations and the matrix file. `list` names the parameters (full matrix).
  void finish(const LsParameterList& list, Word refl_block_length);

 private:
  void compact_entry(std::string_view name, float shift, float value, bool group);
  void summary_lines();
  void refined_distances();
  void correlations(const LsParameterList& list, Word refl_block_length);
  std::string correlation_name(const LsParameterList& list, Word k);

  WorkArray& A_;
  ColumnArray& B_;  // the s.d.s of the correlations go below the parameter list
  Word n_;
  bool full_matrix_;
  bool last_pass_;
  float more_;
  float threshold_;
  bool matrix_file_;  // rows and elements to the matrix file
  std::string compact_;
  int compact_position_ = 0;
  std::string largest_name_;
  Word largest_shift_atom_ = 0;
  double largest_shift_ = 0.0;
  Word largest_du_atom_ = 0;
  double largest_du_ = 0.0;
  struct RefinedDistance {
    Word atom;
    float su_factor;
  };
  std::vector<RefinedDistance> distances_;
};

}  // namespace kramol
