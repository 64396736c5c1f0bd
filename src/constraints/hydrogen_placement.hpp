// Idealised hydrogen positions: at the start of every pass each riding group (AFIX m = 1-4, 8, 9,
// 12-16 after a pivot atom) is placed anew from the pivot and its bonded neighbours; the new
// coordinates replace the atoms' codes and values, are listed, and bad groups stop the run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kMsgBadHfixOrAfix = "TERMINATING BECAUSE OF BAD HFIX OR AFIX INSTRUCTIONS";
inline constexpr std::string_view kHydrogenTableHeader =
    "(///' Idealized hydrogen atom generation before cycle',I4//' Name     x       y       z    AFIX  d(X-H)  "
    "shift  ','Bonded to  Conformation determined by')";
inline constexpr std::string_view kHydrogenTableLine = "(1X,A4,3F8.4,I5,2F8.3,3X,A)";
inline constexpr std::string_view kBadAfixAfter = "(A,I4,A)";  // " ** BAD AFIX", code, "  AFTER " + label
inline constexpr std::string_view kBadAfixPrefix = " ** BAD AFIX";
inline constexpr std::string_view kBadAfixAfterText = "  AFTER ";
inline constexpr std::string_view kBadAfixConnectivityText = "  CONNECTIVITY OR PART NUMBERS: ";
inline constexpr std::string_view kUnsuitableAfixText = " ** UNSUITABLE AFIX HYDROGENS FOLLOW ";
inline constexpr std::string_view kIgnoredBondsText = " ** Bond(s) to ";
inline constexpr std::string_view kIgnoredBondsMiddle = " ignored in idealizing H-atoms attached to ";

// Width to which the listing lines built from atom labels are cut.
inline constexpr std::size_t kListingWidth = 132;

// One entry of a pivot's neighbour list: the record (atom or symmetry equivalent), the unit
// vector from the pivot to it (Cartesian) and its distance in A.
struct NeighbourEntry {
  Word record = 0;
  double u[3] = {0.0, 0.0, 0.0};
  double length = 0.0;
};

// Listing state of one pass: -1 while the table header is still due, 1 after it, 0 when nothing
// is listed in this pass.
int hydrogen_listing_flag(const WorkArray& A, int cycle_counter, int final_pass);

// Reports the bonds of the pivot beyond the first `keep` entries as ignored (listing only,
// with the table header first when it is still due) and shortens the list to `keep` entries. [KMHIGN]
void report_ignored_bonds(std::vector<NeighbourEntry>& list, Word pivot, std::size_t keep, int& listing_flag,
                          WorkArray& A);

// Places every riding group of the pass in ws.A (time-profile phase 10; phase 9 again at the
// end). Stops with kMsgBadHfixOrAfix after listing every bad group.
void idealize_hydrogens(Workspace& ws, int final_pass);

}  // namespace kramol
