// Automatic map box and grid: when FMAP gives no section axis, the section axis, the number of
// sections and GRID are chosen from the space-group operations, the cell and the resolution so
// that the box holds an asymmetric unit (or a small multiple) at a grid spacing of about a third
// of the resolution.
#pragma once

#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kMapBoxReportLayout =
    "(/,/,' FMAP and GRID set by program',/,/,' FMAP',3I4,/,' GRID',2(F10.3,2I4))";

// Sets A(55), A(56) and A(33..38) and reports them on the listing.
void choose_map_box(WorkArray& A);

}  // namespace kramol
