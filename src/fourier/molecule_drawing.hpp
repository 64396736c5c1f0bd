// Molecule drawing: a molecule of the molecule listing drawn on the listing as a character plot,
// projected onto the plane of its largest extent and scaled to fit a printed page; the depth of
// every position below that plane goes to its word 9 for the listing's "Height" column.
#pragma once

#include <string_view>
#include <vector>

#include "core/workspace.hpp"
#include "fourier/molecule_positions.hpp"

namespace kramol {

inline constexpr std::string_view kDrawingTitleLayout =
    "(' Molecule',I3,5X,'scale',F6.3,' inches =',F6.3,' cm per Angstrom')";
// Print columns and lines per inch of the listing.
inline constexpr double kPlotColumnsPerInch = 16.6667;
inline constexpr double kPlotLinesPerInch = 10.0;
inline constexpr std::size_t kPlotLineLength = 120;

// Writes a page break to the listing: a record of a blank and the form-feed character. [KMFF]
void write_page_break(int unit);

// Draws molecule m from its positions (entries in list order, then generated positions) with the
// key list in A from `free_word`; returns false, having written nothing, when the molecule has
// no plane to be drawn in (fewer than three positions apart, or a line).
bool draw_molecule(Workspace& ws, int m, const std::vector<DrawnPosition>& positions, Word free_word);

}  // namespace kramol
