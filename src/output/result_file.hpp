// Result file writer: in every pass job.res is rebuilt from the instruction lines kept on the
// instruction scratch unit, with the refined weighting, extinction, scaling, BASF and free-variable
// values, every atom line rebuilt from its record and the AFIX lines regenerated; the same walk
// has the solve lay out the standard-uncertainty blocks (solve/su_blocks.hpp), lists the atom table
// and drives the PDB writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

enum class NumberField : std::uint8_t;

inline constexpr std::string_view kResultStampText = "    created by KRAMOL-2018/3 at ";
inline constexpr std::string_view kAtomTableHeader =
    "(/,/,/,1X,A,/,/,' ATOM           x        y        z',9X,'sof',8X,'U11      U22      U33      U23      "
    "U13',6X,'U12',7X,'Ueq',/)";
inline constexpr std::string_view kAtomTableLine = "(A11,3F9.5,2F11.5,5F9.5,F10.5)";
inline constexpr std::string_view kAtomSuLine = "(2F10.5,2F9.5,2F11.5,5F9.5,F10.5)";
inline constexpr std::string_view kRidingHydrogenSuLine = "(38X,2F11.5,5F9.5,F10.5)";
inline constexpr std::string_view kNegativeScaleWarning =
    " ** Warning: overall scale factor is negative - FVAR 1 written as -sqrt(-k) **";
// A refined value that job.res holds beyond the range that the next run reads.
inline constexpr std::string_view kValueBeyondReadRangeWarning =
    "(' ** Warning: ',A,' written as ',A,' is out of range - edit ',A,' before the next run **')";
// An atom whose site occupation job.res gives as negative, which the next run refuses.
inline constexpr std::string_view kNegativeOccupancyWarning =
    "(' ** Warning: negative occupancy for ',A,' - edit ',A,' before the next run **')";

// Numbers that the next run reads back: never asterisks or "NaN". Collects a warning for every
// value that cannot be written as its layout asks.
class ResultNumbers {
 public:
  // Fw.d text of `value`. A value that is not a finite number is written as `fallback`; one too
  // wide for the field loses decimals, then widens the field; the text always starts with a
  // blank or a minus sign, so that it never runs into the field before it.
  std::string fixed(double value, int width, int decimals, std::string_view item, double fallback = 0.0);
  // The same for a refined value that the next run reads into `field`: a value that would read
  // back beyond the field is written at its own width, and the warning says that job.res must be
  // edited before the next run.
  std::string ranged(double value, int width, int decimals, std::string_view item, NumberField field,
                     double fallback = 0.0);
  void warn(std::string text) { warnings_.push_back(std::move(text)); }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::vector<std::string> warnings_;
};

// The refined-value block: WGHT, EXTI or SWAT, ANSC, BASF and FVAR lines with the current values
// (SWAT with the resolution limit d that the job gave).
std::vector<std::string> refined_value_lines(WorkArray& A, const AuxRecord& aux_param_record, ResultNumbers& numbers);

// "    created by KRAMOL-2018/3 at hh:mm:ss on dd-Mon-yyyy" (55 characters).
std::string result_time_stamp(const ClockReading& now);

// Rewrites the result file of the pass (and the PDB file with WPDB); `final_pass` is the number F
// of the final pass. The content reaches unit_res complete, after the HKLF line, so that a run
// stopped in the walk never commits a partial file.
void write_result_file(Workspace& ws, int final_pass);

// Appends a line after what the final pass and the later phases have written after the HKLF line
// (hydrogen-bond instructions, SADI lines, peaks), without its trailing blanks.
void append_result_line(std::string_view line);

// The end of the run: a warning on the console and the listing for every atom whose occupancy the
// last job.res gives as negative, since the next run that reads the file refuses it.
void warn_negative_occupancies();

}  // namespace kramol
