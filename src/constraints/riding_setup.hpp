// Riding hydrogen set-up before the first pass: the default X-H distance table, the refusal of
// the riding model for heavy atoms, the hydrogen occupancy sums of each pivot, and the first
// geometric positions of the AFIX 3, 8 and 12 groups that have no coordinates yet.
#pragma once

#include <string_view>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kMsgRidingUnsuitable = "Riding model unsuitable for ";
inline constexpr std::string_view kMsgRidingUnsuitableTail = " - use DFIX, SADI or rigid group instead";
inline constexpr std::string_view kMsgBadAfix = "BAD AFIX FOR ";
inline constexpr std::string_view kMsgUnsuitableAfixHydrogens = "UNSUITABLE AFIX HYDROGENS FOLLOW ";
inline constexpr std::string_view kMsgNotBondedForAfix = " NOT BONDED TO SUITABLE ATOM FOR AFIX";
inline constexpr std::string_view kMsgBadAfixGeometry = "BAD CONNECTIVITY OR GEOMETRY FOR AFIX: ";
inline constexpr std::string_view kOccupancyWarning = " ** Warning: occupancy sum inconsistent with AFIX for H-atoms following ";

// Default X-H distance of a tetrahedral CH3, NH3+ group and of the fluorine atoms of a CF3
// group placed by AFIX.
inline constexpr float kCf3Distance = 1.32f;

// Writes the ten default X-H distances kXhDistanceTable for the radiation and TEMP, and lists them
// when |MORE| > 0.5.
void set_xh_distance_table(WorkArray& A, const AuxRecord& aux_param_record);

// Stops for a heavy atom in a riding group (fluorine is allowed in the AFIX 3, 12 and 13 groups
// that placement supports), sums the riding occupancies into kAtomRidingSofSum of each pivot and
// warns where they exceed the pivot's occupancy.
void check_riding_groups(WorkArray& A);

// True when a fluorine atom of riding code m is placed like a hydrogen (CF3 groups).
bool fluorine_rides_with_afix_m(int m);

// The AFIX 3, 8 and 12 groups: a pivot must precede them, and a group without coordinates gets
// staggered (3, 12) or acceptor-directed (8) positions from the pivot's bonded neighbours.
void place_riding_groups(WorkArray& A);

}  // namespace kramol
