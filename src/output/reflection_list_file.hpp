// The reflection list file (job.fcf): the observed and calculated structure factors of the final
// model in the layout chosen by LIST n, scaled by LIST f. Layouts 3, 4, 6 and 8 to 10 are CIF
// loops after a header with the cell and the symmetry operations; 1, 2 and 5 are plain lines;
// 4 lists every reflection of the final list, 1 to 6 the reflections merged for the maps, 8 to
// 10 the reflections merged over their equivalents with the weight of the refinement.
#pragma once

#include <array>
#include <vector>
#include <string>
#include <string_view>

#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kMsgCannotAllocateMergedList = "CANNOT ALLOCATE MEMORY IN SUBROUTINE KML8";

// The layouts that take the merged unique reflections of the map merge, and the one that lists
// every reflection with its own indices.
inline bool lists_merged_reflections(int list_code) { return list_code >= 1 && list_code <= 6 && list_code != 4; }
inline constexpr int kListEveryReflection = 4;
inline constexpr int kListLargestCode = 10;
// The note on the listing and the console for a layout that received no reflection, and for the
// twin layout on data that are not twinned, which writes no .fcf at all.
inline constexpr std::string_view kNoReflectionsNote =
    "(/,' ** Warning: no reflections for LIST',I3,' - the .fcf holds no reflection list **')";
inline constexpr std::string_view kNoTwinnedDataNote =
    "(/,' ** Warning: no twinned data for LIST',I3,' - no .fcf written **')";

// A CIF value holding `text`: between apostrophes, or quotes, or as a text field when it holds
// both (so a title with quotes leaves the file readable). `prefix` is the item name and blank.
std::string cif_text_item(std::string_view prefix, std::string_view text);

// Phase of (A, B) in degrees, 0 <= phase < 360 (a phase of 0 stays 0.0 when printed).
double listed_phase(double a, double b);

// The free-format lines of LIST 1 and LIST 6: the values formatted, every blank removed and the
// separators turned into single blanks.
std::string list1_line(int h, int k, int l, double f_obs, double f_calc, double phase);
std::string list6_line(int h, int k, int l, double fo2, double sigma, double f_calc, double phase);

// The data line of LIST 4 for one reflection of the final list (Fo², sigma on the absolute scale;
// sigma negative for a reflection outside the working set). omit_s_half is A(52).
std::string list4_line(int h, int k, int l, double fc2, double fo2, double sigma, bool working, double fscale,
                       double omit_s_half);

class ReflectionListFile {
 public:
  ReflectionListFile(int list_code, double fscale, int unit);
  int code() const { return code_; }
  int unit() const { return unit_; }

  // Comment lines and CIF header of layouts 3, 4, 6 and 8 to 10; nothing for the others. The
  // names of the reflection loop follow with its first row.
  void write_header(const WorkArray& A);
  // One data line; the first of a CIF layout is preceded by the loop names.
  void write_row(const std::string& line);
  Word rows() const { return rows_; }
  // The note when a layout that lists reflections received none. The twin layout, whose lines the
  // final pass writes, has none without twinned data: the unit is closed unwritten, so that an
  // earlier .fcf is not replaced by an empty one. [part of KMFM]
  void note_if_empty(bool twinned) const;
  // One reflection of the merge (unique indices, merged Fo², sigma(Fo²), A and B) in layout 1, 2,
  // 3, 5 or 6.
  void write_merged(int h, int k, int l, double fo2, double sigma, double fc_a, double fc_b);
  // The LIST 4 lines of one record of the final list: fo2 and sigma on the absolute scale, sigma
  // negated after the working count; sorted by l, k, h within the record when `sort` is set.
  void write_record(const IntColumn& h, const IntColumn& k, const IntColumn& l, const RealColumn& fc2,
                    const RealColumn& fo2, const RealColumn& sigma, Word count, Word working, bool sort,
                    double omit_s_half);
  // The closing record of layouts 2, 3, 4 and 6 (a line of blanks). [part of KMFO]
  void write_closing_record();

 private:
  int code_;
  double fscale_;
  int unit_;
  Word rows_ = 0;
};

// The data lines of LIST 8, 9 and 10: the final reflection list (all reflections, the free-R test
// set only, or the working set only) merged over symmetry equivalents with weights, with the
// calculated intensity and phase, the d-spacing and the standard deviation of the refinement
// weight. Uses the reflection buffers as record buffer. [KML8]
void write_weighted_merged_lines(Workspace& ws, ReflectionListFile& file);

// Sorts positions 1..n of `order` by the keys (l, k, h) ascending with the comb sort of the
// reflection list (not stable: equal keys may change places). Exposed for the tests.
void comb_sort_by_indices(std::vector<Word>& order, const IntColumn& h, const IntColumn& k, const IntColumn& l);

}  // namespace kramol
