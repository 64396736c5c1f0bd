// Report of a least-squares pass: parameter rows, the compact conjugate-gradient line, the cycle
// summary, the refined X-H distances, the largest correlations and the matrix file.
#include "solve/shift_listing.hpp"

#include <algorithm>
#include <cmath>

#include "core/afix_codes.hpp"
#include "core/atom_labels.hpp"
#include "core/run_services.hpp"
#include "core/text_utilities.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "solve/linear_function_su.hpp"
#include "solve/overall_shifts.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {
namespace {

// A zero esd would make the ratio infinite: it is floored here.
constexpr float kEsdFloor = 1.0e-6f;
// Largest esd printed in a parameter row; larger values are listed as this.
constexpr float kMaxListedEsd = 9.99999f;
// Cap on the mean and the largest shift/esd ratio in the cycle summary; the largest keeps its
// sign.
constexpr float kMaxSummaryRatio = 9999.999f;
constexpr double kMaxListedCorrelation = 999.999;
constexpr double kMaxMatrixElement = 9.99999;
// Names of the largest-ratio parameter are cut or padded with blanks to exactly this many
// characters.
constexpr std::size_t kLargestNameLength = 14;
constexpr std::size_t kLineBufferLength = 80;
// The compact line's first entry goes at this index; once the next entry position reaches the wrap
// position, the line is written and a new one begun.
constexpr int kCompactStartPosition = 31;
constexpr int kCompactWrapPosition = 92;
constexpr std::size_t kTimeColumn = 70;  // time of day in columns 71-78
constexpr std::size_t kAtColumn = 67;    // "at" in columns 68-69
constexpr std::size_t kConsoleSummaryLength = 78;
constexpr std::size_t kListingSummaryLength = 67;
constexpr std::size_t kMaxShiftColumn = 1;  // "Max. shift" text from column 2
constexpr std::size_t kMaxShiftValueColumn = 13;
constexpr std::size_t kMaxShiftLabelColumn = 26;
constexpr int kMaxShiftPositionLimit = 39;
constexpr int kMaxShiftLabelGap = 8;
constexpr std::size_t kMaxDuValueOffset = 9;
constexpr std::size_t kMaxDuLabelOffset = 20;
constexpr int kXhTextLimit = 67;
constexpr std::size_t kCorrelationColumn[3] = {2, 42, 82};  // r in columns 3-10, 43-50, 83-90
constexpr Word kCorrelationListLength = 25;                 // entries, the sentinel included
// The matrix file takes its elements this many to a record; a shorter last record is written after
// the loop.
constexpr std::size_t kMatrixElementsPerRecord = 10;

// Places text into line from index `at`, growing the line when needed.
void place(std::string& line, std::size_t at, std::string_view text) {
  // Grows the line with blanks but never shrinks it; existing characters under the text are
  // overwritten.
  if (line.size() < at + text.size()) line.resize(at + text.size(), ' ');
  std::copy(text.begin(), text.end(), line.begin() + static_cast<std::ptrdiff_t>(at));
}
// Places text into a fixed-length line; what does not fit is cut.
void place_cut(std::string& line, std::size_t at, std::string_view text) {
  // Nothing is placed from beyond the end; otherwise the text is cut to line.size() − at, so the
  // line length is kept.
  if (at >= line.size()) return;
  place(line, at, text.substr(0, std::min(text.size(), line.size() - at)));
}

// Drops every blank, inner ones too, so "   0.00123    1.23456" with its middle blank made '/'
// becomes "0.00123/1.23456".
std::string non_blank(std::string_view text) {
  std::string out;
  for (char ch : text)
    if (ch != ' ') out.push_back(ch);
  return out;
}

void write_trimmed(int unit, std::string_view line) { units().write_line(unit, trim_right(line)); }

}  // namespace

// Rows whose |shift/esd| reaches the returned value are listed: |more| < 0.5 lists none except 3
// on the last pass, up to 1.5 gives 3 or 1, up to 2.5 gives 1 or 1/3, and above that −1, which
// every ratio passes. For example more = 2 on the last pass gives 1/3.
float shift_listing_threshold(float more, bool last_pass) {
  const float m = std::fabs(more);
  if (m < 0.5f) return last_pass ? 3.0f : kNoRowsThreshold;
  if (m <= 1.5f) return last_pass ? 1.0f : 3.0f;
  if (m <= 2.5f) return last_pass ? 1.0f / 3.0f : 1.0f;
  return -1.0f;
}

// Smallest |r| listed among the correlations: 0.5 up to |more| 1.5, 0.25 up to 2.5, 0.1 beyond.
float correlation_threshold(float more) {
  const float m = std::fabs(more);
  if (m <= 1.5f) return 0.5f;
  if (m <= 2.5f) return 0.25f;
  return 0.1f;
}

// Above |more| 2.5 the list may fill the reflection block less one word, else 25 entries; one is
// taken off, so more = 1 keeps at most 24 correlations.
Word correlation_capacity(float more, Word refl_block_length) {
  const Word entries = std::fabs(more) > 2.5f ? refl_block_length - 1 : kCorrelationListLength;
  return std::max<Word>(0, entries - 1);  // the sentinel is not a correlation
}

// `type` is 1-based in the name table; a nonzero m is appended as a three-wide number and a blank,
// so m = 2 adds "  2 ".
std::string overall_parameter_name(int type, int m) {
  std::string name(kParameterTypeNames[static_cast<std::size_t>(type - 1)]);
  if (m != 0) name += format_line("(I3)", m) + " ";
  return name;
}

std::string atom_parameter_name(int type, std::string_view label) {
  return std::string(kParameterTypeNames[static_cast<std::size_t>(type - 1)]) + " " + std::string(label);
}

// The threshold applies only in full-matrix mode; the matrix file is written only on the last
// full-matrix pass with a more level below −0.5 and its unit open.
ShiftListing::ShiftListing(WorkArray& A, ColumnArray& B, Word n, bool full_matrix, bool last_pass)
    : A_(A),
      B_(B),
      n_(n),
      full_matrix_(full_matrix),
      last_pass_(last_pass),
      more_(A.real(kMoreLevel)),
      threshold_(full_matrix ? shift_listing_threshold(A.real(kMoreLevel), last_pass) : kNoRowsThreshold),
      matrix_file_(full_matrix && last_pass && A.real(kMoreLevel) < -0.5f && units().is_open(kUnitMat)),
      largest_name_(kLargestNameLength, ' ') {}

// Clears the shift/esd accumulators in A that parameter() adds to, so it must come before the
// first parameter() of a pass.
void ShiftListing::begin() {
  A_.real(kShiftSuMean) = 0.0f;
  A_.real(kShiftSuMax) = 0.0f;
  compact_ = std::string(kCompactLineStart);
  compact_position_ = kCompactStartPosition;
  if (!full_matrix_) return;
  const int lst = run_state.unit_lst;
  // The table head is written only when overall rows will be listed, the same test parameter()
  // uses for them.
  if (threshold_ <= kRowsListedBelow) {
    units().write_line(lst, "");
    units().write(lst, kShiftTableHeadLayout);
  }
  if (matrix_file_) {
    std::string title = run_state.title_text;
    title.resize(kTitleLength, ' ');
    units().write(kUnitMat, kMatrixHeadLayout, title, n_);
    units().write(kUnitMat, kShiftTableHeadLayout);
  }
}

void ShiftListing::parameter(Word k, std::string_view name, float value, float shift, ShiftKind kind, float su_factor,
                             float multiplier) {
  // Without a full matrix there is no esd: entries go to the compact line, an overall shift scaled
  // by its multiplier.
  if (!full_matrix_) {
    if (last_pass_ || std::fabs(more_) >= 0.5f)
      compact_entry(name, kind == ShiftKind::kOverall ? multiplier * shift : shift, value, kind == ShiftKind::kGroup);
    return;
  }
  // Parameters outside 1..n get a zero esd; su_factor rescales it, e.g. 0.5·sqrt(k) turns the esd
  // of the relative scale shift into that of sqrt(k).
  const float esd = ((k >= 1 && k <= n_) ? parameter_su(A_, B_, n_, k) : 0.0f) * su_factor;
  // The floored divisor keeps the ratio finite when the esd is zero.
  const float ratio = shift / (esd > kEsdFloor ? esd : kEsdFloor);
  // A BASF multiplier is the factor's own value: the esd is listed as a magnitude.
  const float listed_esd = std::min(std::fabs(multiplier) * esd, kMaxListedEsd);
  A_.real(kShiftSuMean) += std::fabs(ratio);
  // Using <= lets a later parameter of equal magnitude take over the largest-ratio name.
  if (std::fabs(A_.real(kShiftSuMax)) <= std::fabs(ratio)) {
    A_.real(kShiftSuMax) = ratio;
    largest_name_ = std::string(name.substr(0, std::min(name.size(), kLargestNameLength)));
    largest_name_.resize(kLargestNameLength, ' ');
  }
  // Overall rows follow the table-head test; others need |ratio| at least the threshold; the
  // matrix file receives every row.
  const bool to_listing = kind == ShiftKind::kOverall ? threshold_ <= kRowsListedBelow : std::fabs(ratio) >= threshold_;
  if (!to_listing && !matrix_file_) return;
  const std::string row = format_line(kShiftRowLayout, k, value, listed_esd, ratio, name);
  if (to_listing) units().write_line(run_state.unit_lst, row);
  if (matrix_file_) units().write_line(kUnitMat, row);
}

// Appends one parameter to the compact line, writing the line out first once its position has
// reached the wrap point.
void ShiftListing::compact_entry(std::string_view name, float shift, float value, bool group) {
  if (compact_position_ >= kCompactWrapPosition) {
    // The write stops two characters short of the position, leaving out the gap kept after the
    // last entry.
    units().write_line(run_state.unit_lst,
                       std::string_view(compact_).substr(0, static_cast<std::size_t>(compact_position_ - 2)));
    compact_.assign(1, ' ');
    compact_position_ = 1;
  }
  compact_.resize(static_cast<std::size_t>(compact_position_), ' ');
  place(compact_, static_cast<std::size_t>(compact_position_), name);
  compact_ += ' ';
  std::string numbers;
  // A group entry shows only its shift; others show shift/value, the '/' replacing the blank at
  // index 12 that starts the second F12.5 field.
  if (group) {
    numbers = non_blank(format_line("(F12.5)", shift));
  } else {
    std::string both = format_line("(2F12.5)", shift, value);
    both.resize(24, ' ');
    both[12] = '/';
    numbers = non_blank(both);
  }
  compact_ += numbers;
  // The next entry starts three characters past the end, the resize above filling the gap with
  // blanks.
  compact_position_ = static_cast<int>(compact_.size()) + 3;
}

// Kept until finish(), which lists these only when the more level allows.
void ShiftListing::refined_distance(Word atom, float su_factor) { distances_.push_back({atom, su_factor}); }

void ShiftListing::position_shift(Word atom, double dx, double dy, double dz) {
  const double d = std::sqrt(
      std::max(0.0f, metric_distance_sq(A_, static_cast<float>(dx), static_cast<float>(dy), static_cast<float>(dz))));
  // Strict > keeps the first atom of equal shifts; atom 0 stands for none in summary_lines.
  if (d > largest_shift_) {
    largest_shift_ = d;
    largest_shift_atom_ = atom;
  }
}

void ShiftListing::displacement_change(Word atom, double du) {
  // The signed change is kept, chosen by magnitude.
  if (std::fabs(du) > std::fabs(largest_du_)) {
    largest_du_ = du;
    largest_du_atom_ = atom;
  }
}

void ShiftListing::finish(const LsParameterList& list, Word refl_block_length) {
  const float m = std::fabs(more_);
  // The compact line is written only when an entry has moved its position past the start.
  if (!full_matrix_ && (last_pass_ || m >= 0.5f) && compact_position_ > 2)
    units().write_line(run_state.unit_lst,
                       std::string_view(compact_).substr(0, static_cast<std::size_t>(compact_position_ - 2)));
  summary_lines();
  // Below |more| 0.5 only the summary is given.
  if (m < 0.5f) return;
  if (!distances_.empty() && (last_pass_ || m > 2.5f)) refined_distances();
  // Correlations need the full inverse; they are listed on the last pass, above |more| 1.5, or
  // when kBlocMax is set.
  if (full_matrix_ && n_ >= 1 && (A_.real(kBlocMax) > 0.5f || m > 1.5f || last_pass_))
    correlations(list, refl_block_length);
}

void ShiftListing::summary_lines() {
  const int lst = run_state.unit_lst;
  std::string line(kLineBufferLength, ' ');
  const std::string time = time_of_day();
  place_cut(line, kAtColumn, "at");
  place_cut(line, kTimeColumn, time);
  if (full_matrix_) {
    float& mean = A_.real(kShiftSuMean);
    float& largest = A_.real(kShiftSuMax);
    // The mean is the summed |ratio| over n, with n taken as at least 1 so an empty pass divides
    // by one.
    mean = std::min(mean / static_cast<float>(std::max<Word>(n_, 1)), kMaxSummaryRatio);
    largest = std::copysign(std::min(std::fabs(largest), kMaxSummaryRatio), largest);
    units().write_line(lst, "");
    write_trimmed(lst, format_line(kMeanShiftLayout, mean, largest, largest_name_));
    units().write(kUnitConsole, kMeanShiftLayout, mean, largest, largest_name_, "at " + line.substr(kTimeColumn, 8));
    flush_console();
    // Blanked so the "at" and time placed for the first line do not reach the max-shift line.
    line.assign(kLineBufferLength, ' ');
  }
  int position = 1;
  if (largest_shift_atom_ != 0) {
    const std::string label = atom_label(largest_shift_atom_, A_);
    place_cut(line, kMaxShiftColumn, kMaxShiftText);
    place_cut(line, kMaxShiftValueColumn, format_line("(F6.3)", largest_shift_));
    place_cut(line, kMaxShiftLabelColumn, label);
    position =
        std::min(static_cast<int>(kMaxShiftLabelColumn + label.size()) + kMaxShiftLabelGap, kMaxShiftPositionLimit);
  }
  if (largest_du_atom_ != 0) {
    const std::string label = atom_label(largest_du_atom_, A_);
    const std::size_t at = static_cast<std::size_t>(position);
    place_cut(line, at, kMaxDuText);
    place_cut(line, at + kMaxDuValueOffset, format_line("(F6.3)", largest_du_));
    place_cut(line, at + kMaxDuLabelOffset, label);
    position = static_cast<int>(at + kMaxDuLabelOffset + label.size());
  }
  // Written only if a position shift or displacement change was recorded.
  if (position > 1) {
    write_trimmed(kUnitConsole, line.substr(0, kConsoleSummaryLength));
    flush_console();
    units().write_line(lst, "");
    write_trimmed(lst, line.substr(0, kListingSummaryLength));
  }
}

void ShiftListing::refined_distances() {
  const int lst = run_state.unit_lst;
  units().write(lst, kXhHeadLayout);
  auto afix_code = [](const ConstAtomView& atom) { return afix_mn(atom.afix_word()); };
  for (const RefinedDistance& e : distances_) {
    const Word q = e.atom;
    const ConstAtomView hydrogen(A_, q);
    // The linked atom is the pivot; when it is outside the atom records the distance stays 0.
    const Word p = atom_link(A_, q).atom;
    float d = 0.0f;
    if (record_inside(A_, p, kAtomWords)) {
      const ConstAtomView pivot(A_, p);
      d = std::sqrt(std::max(0.0f, metric_distance_sq(A_, hydrogen.x() - pivot.x(), hydrogen.y() - pivot.y(),
                                                      hydrogen.z() - pivot.z())));
    }
    const int afix = afix_code(hydrogen);
    std::string text = p >= 1 ? atom_label(p, A_) : std::string();
    // The atoms of the group: q and those after it with the same AFIX code.
    for (ConstAtomView member : atom_records_from(A_, q, run_state)) {
      if (afix_code(member) != afix) break;
      const Word r = member.base();
      // The first atom is always listed; later members stop with "etc." once the text has reached
      // 67 characters.
      if (r != q && static_cast<int>(text.size()) >= kXhTextLimit) {
        text += "  etc.";
        break;
      }
      text += " - " + atom_label(r, A_) + "  ";
    }
    if (full_matrix_) {
      // The su is su_factor times the distance.
      write_trimmed(lst, format_line(kXhRowLayout, d, e.su_factor * d, afix, text));
    } else {
      write_trimmed(lst, format_line(kXhRowNoSuLayout, d, afix, text));
    }
  }
}

std::string ShiftListing::correlation_name(const LsParameterList& list, Word k) {
  // With no parameter list the name is the parameter's number.
  if (list.base == 0) return std::to_string(k);
  const int type = static_cast<int>(trunc_toward_zero(B_.real(list.base + k - 1)));
  const float owner = B_.real(list.base + list.n + k - 1);
  std::string name = type >= 1 && type <= static_cast<int>(kParameterTypeNames.size())
                         ? non_blank(kParameterTypeNames[static_cast<std::size_t>(type - 1)])
                         : std::string();
  // Positive owners are atom numbers, negative ones the −(m + 0.1) of the overall entries, so −2.1
  // prints "2"; zero adds nothing.
  if (owner > 0.5f) {
    name.append(1, ' ').append(atom_label(nint(owner), A_));
  } else if (owner < -0.5f) {
    name.append(1, ' ').append(std::to_string(trunc_toward_zero(std::fabs(owner))));
  }
  return name;
}

void ShiftListing::correlations(const LsParameterList& list, Word refl_block_length) {
  const int lst = run_state.unit_lst;
  const Word n = n_;
  // sd[k] is the square root of |V_kk| of the inverse, index 0 unused.
  std::vector<double> sd(static_cast<std::size_t>(n) + 1, 0.0);
  for (Word k = 1; k <= n; ++k)
    sd[static_cast<std::size_t>(k)] = std::sqrt(std::fabs(B_.real(ls_matrix_word(n, k, k))));
  // The sds are also stored in the n words just before the list's types, when those words lie
  // inside B.
  if (list.base != 0 && list.base - n >= 1)
    for (Word k = 1; k <= n; ++k) B_.real(list.base - n + k - 1) = static_cast<float>(sd[static_cast<std::size_t>(k)]);
  auto correlation = [&](Word i, Word j, float v) {
    const double s = sd[static_cast<std::size_t>(i)] * sd[static_cast<std::size_t>(j)];
    // A zero product of sds gives r = 0 rather than a division by zero.
    return s > 0.0 ? v / s : 0.0;
  };

  if (matrix_file_) {
    // The upper triangle row by row, n(n+1)/2 elements, each a correlation clamped to ±9.99999 and
    // carrying the sign of the stored element.
    units().write(kUnitMat, kMatrixElementsHeadLayout, n * (n + 1) / 2);
    std::vector<FormatValue> record;
    record.reserve(kMatrixElementsPerRecord);
    for (Word i = 1; i <= n; ++i) {
      const Word start = ls_matrix_word(n, i, i);
      for (Word j = i; j <= n; ++j) {
        const float v = B_.real(start + j - i);
        record.emplace_back(std::copysign(std::min(std::fabs(correlation(i, j, v)), kMaxMatrixElement), v));
        if (record.size() == kMatrixElementsPerRecord) {
          units().write_lines(kUnitMat, format_lines(kMatrixElementsLayout, record));
          record.clear();
        }
      }
    }
    if (!record.empty()) units().write_lines(kUnitMat, format_lines(kMatrixElementsLayout, record));
    units().write_line(kUnitMat, "");
  }

  // The largest off-diagonal correlations, by magnitude; equal ones keep the order found.
  struct Entry {
    double r;
    double magnitude;
    Word i, j;
  };
  const float start_threshold = correlation_threshold(more_);
  // Rises to the smallest kept magnitude once the list is full, so later candidates must at least
  // equal it.
  double threshold = start_threshold;
  const std::size_t capacity = static_cast<std::size_t>(correlation_capacity(more_, refl_block_length));
  std::vector<Entry> largest;
  for (Word i = 1; i <= n && capacity > 0; ++i) {
    const Word start = ls_matrix_word(n, i, i);
    for (Word j = i + 1; j <= n; ++j) {
      const double r =
          std::clamp(correlation(i, j, B_.real(start + j - i)), -kMaxListedCorrelation, kMaxListedCorrelation);
      const double magnitude = std::fabs(r);
      if (magnitude < threshold) continue;
      // After the last entry of equal or larger magnitude.
      const auto at = std::upper_bound(largest.begin(), largest.end(), magnitude,
                                       [](double value, const Entry& e) { return value > e.magnitude; });
      // A full list ignores a candidate no larger than all it holds.
      if (at == largest.end() && largest.size() >= capacity) continue;
      largest.insert(at, {r, magnitude, i, j});
      if (largest.size() > capacity) largest.pop_back();
      if (largest.size() == capacity) threshold = largest.back().magnitude;
    }
  }

  if (largest.empty()) {
    units().write(lst, kNoCorrelationLayout, start_threshold);
    return;
  }
  units().write(lst, kCorrelationHeadLayout);
  const std::size_t m = largest.size();
  // Column-major over three columns: m = 7 gives 3 rows holding indices 0,3,6 / 1,4 / 2,5.
  const std::size_t rows = (m + 2) / 3;
  for (std::size_t row = 0; row < rows; ++row) {
    std::string line(128, ' ');
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t index = row + c * rows;
      if (index >= m) break;
      const Entry& e = largest[index];
      // Each entry names the later parameter j before i.
      const std::string text =
          format_line("(F8.3)", e.r) + " " + correlation_name(list, e.j) + " / " + correlation_name(list, e.i);
      place(line, kCorrelationColumn[c], text);
    }
    write_trimmed(lst, line);
  }
}

}  // namespace kramol
