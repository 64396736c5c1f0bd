// The last routine of the run: the Fourier map with its peak search, the residue table, the map
// summary (listing, console, result file, CIF), the peak names, listing and result-file peaks,
// the CIF embedding, the closing record of the reflection list file, and the end of the run.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "fourier/fourier_maps.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "core/format.hpp"
#include "output/cif_embedding.hpp"
#include "output/result_file.hpp"
#include "fourier/fourier_summation.hpp"
#include "fourier/map_coefficients.hpp"
#include "fourier/map_frame.hpp"
#include "fourier/molecule_analysis.hpp"
#include "fourier/peak_listing.hpp"
#include "fourier/peak_search.hpp"
#include "fourier/reflection_merge.hpp"
#include "fourier/space_group_operations.hpp"
#include "output/reflection_list_file.hpp"

namespace kramol {

namespace {

constexpr std::string_view kMapTitleLayout = "(/,/,A,' density synthesis with coefficients ',A,/)";
constexpr std::string_view kPeakHoleLayout =
    "(' Highest peak',F8.2,'  at',3F8.4,'  [',F6.2,' A from ',A,' ]',/,' Deepest hole',F8.2,'  at',3F8.4,'  [',F6.2,"
    "' A from ',A,' ]')";
// The result-file line, with the three densities as texts of width 7 (density_field), and the CIF
// items, whose numbers never run into their names.
constexpr std::string_view kResultPeakLayout = "('REM Highest difference peak',A,',  deepest hole',A,',  1-sigma level',A)";
constexpr std::string_view kCifDensityLayout =
    "('_refine_diff_density_max',F9.3,/,'_refine_diff','_density_min',F9.3,/,'_refine_diff_density_rms',F9.3)";
constexpr int kResultDensityWidth = 7;
// Every line of the result file stays within 80 columns; the names of the three densities when
// they do not fit on one.
constexpr std::size_t kResultLineColumns = 80;
constexpr std::array<std::string_view, 3> kResultDensityNames = {"REM Highest difference peak", "REM Deepest hole",
                                                                 "REM 1-sigma level"};
constexpr std::string_view kResultDensityLineLayout = "(A,1X,A)";

std::string_view coefficient_text(int fmap_code) {
  switch (fmap_code) {
    case kMapObserved:
      return "Fo";
    case kMapTwoFoFc:
      return "2Fo-Fc";
    case kMapSim:
      return "mFo-Fc (Sim weighted)";
    case kMapSimSharpened:
      return "mFo-Fc (Sim weighted and sharpened)";
    default:
      return "Fo-Fc";
  }
}

// The sections as they come: the density at the atoms of residues, and the peak search.
class MapAnalysis : public MapSections {
 public:
  MapAnalysis(Workspace& ws, PeakSearch& search) : ws_(ws), search_(search) {}

  void section(const float* values, Word remaining, double) override {
    ColumnArray& B = ws_.B;
    const Word natoms = (run_state.resi_table_base + 2) / kAtomMapWords;
    for (Word m = 1; m <= natoms; ++m) {
      const AtomMapView map(B, atom_map_words(m));
      const Word entry = trunc_toward_zero(map.residue_entry());
      if (entry == 0 || trunc_toward_zero(map.section_tag()) != remaining) continue;
      const float v = values[trunc_toward_zero(map.grid_offset())];
      ResidueEntryView r(B, entry);
      r.min_density() = std::min(r.min_density(), v);
      r.density_sum() += v;
      r.density_count() += 1.0f;
    }
  }

  void three_sections(const float* lower, const float* middle, const float* upper, double upper_coordinate) override {
    search_.search_section(lower, middle, upper, upper_coordinate);
  }

 private:
  Workspace& ws_;
  PeakSearch& search_;
};

// Title, highest peak and deepest hole, the result-file line and the CIF items.
void write_map_summary(Workspace& ws, int fmap_code, const MapFrame& frame, const PeakSearch& search) {
  WorkArray& A = ws.A;
  const RunState& rs = run_state;
  Units& u = units();
  const double interior = static_cast<double>(frame.points - 2) * (frame.points - 2);
  const double n = std::max(1.0, (std::fabs(A.real(kFmapSections)) - 2.0) * interior);
  const double mean = search.sum() / n;
  const double sigma = std::sqrt(std::max(0.0, search.sum_of_squares() / n - mean * mean));

  const bool neutrons = ws.aux_param_record(kNeutFlag) > 0.5f;
  u.write(rs.unit_lst, kMapTitleLayout, neutrons ? " Neutron" : " Electron", coefficient_text(fmap_code));
  const Word peak_atom = nint(A.real(kHighestPeakAtom)), hole_atom = nint(A.real(kDeepestHoleAtom));
  if (peak_atom != 0 && hole_atom != 0) {
    auto label = [&](Word entry) {
      return rs.atom_entry_labels[static_cast<std::size_t>(entry_number(entry, rs) - 1)].short_label;
    };
    for (int unit : {kUnitConsole, rs.unit_lst}) {
      u.write(unit, kPeakHoleLayout, A.real(kHighestPeak), A.real(kHighestPeakXyz), A.real(kHighestPeakXyz + 1),
              A.real(kHighestPeakXyz + 2), A.real(kHighestPeakDistance), label(peak_atom), A.real(kDeepestHole),
              A.real(kDeepestHoleXyz), A.real(kDeepestHoleXyz + 1), A.real(kDeepestHoleXyz + 2),
              A.real(kDeepestHoleDistance), label(hole_atom));
      if (unit == kUnitConsole) flush_console();
    }
  }
  const float peak = A.real(kHighestPeak), hole = A.real(kDeepestHole);
  auto densities = [&](int width) {
    return std::array<std::string, 3>{extreme_field(peak, width), extreme_field(hole, width),
                                      density_field(sigma, width)};
  };
  const auto res = densities(kResultDensityWidth);
  u.write(kUnitRes, "(1X)");
  const std::string line = trim_right(format_line(kResultPeakLayout, res[0], res[1], res[2]));
  if (line.size() <= kResultLineColumns) {
    u.write_line(kUnitRes, line);
  } else {
    // Densities too wide for one line of the result file: one line each.
    for (std::size_t k = 0; k < res.size(); ++k) {
      const std::string value = res[k].substr(std::min(res[k].find_first_not_of(' '), res[k].size()));
      u.write(kUnitRes, kResultDensityLineLayout, kResultDensityNames[k], value);
    }
  }
  if (A.real(kActa2Theta) > 0.5f) {
    // An extremum the map did not have is the CIF's unknown value.
    const auto cif_extreme = [](float value) { return extreme_found(value) ? value : std::nanf(""); };
    u.write_lines(kUnitCif, format_cif_record(kCifDensityLayout, cif_extreme(peak), cif_extreme(hole), sigma));
  }
}

}  // namespace

[[noreturn]] void run_fourier_and_end(Workspace& ws) {
  WorkArray& A = ws.A;
  const RunState& rs = run_state;
  const int fmap_code = static_cast<int>(rs.fmap_code);
  bool map_made = fmap_code != 0;
  const bool molecules = A.real(kPlanPeaks) < 0.0f;

  if (map_made) {
    const SpaceGroupOperations ops(A);
    const MapFrame frame = map_frame(A);
    PeakSearch search(ws, frame, ops);
    MapAnalysis analysis(ws, search);
    const std::string problem = sum_fourier_map(ws, fmap_code, frame, analysis);
    if (problem.empty()) {
      write_residue_reliability_table(ws);
      write_map_summary(ws, fmap_code, frame, search);
      switch_phase(TimePhase::kAnalysePeaks);
      name_peaks(A);
      if (molecules) assemble_molecules(ws);
      list_peaks(ws, ops);
    } else {
      // The rest of the run goes on without the map.
      warn_no_map(problem);
      map_made = false;
    }
  }
  if (A.real(kActa2Theta) >= 0.5f) embed_files_in_cif(ws);
  if (map_made && molecules) list_molecules(ws);
  ReflectionListFile(static_cast<int>(trunc_toward_zero(std::fabs(A.real(kListCode)) + 0.1)), A.real(kListFscale),
                     kUnitFcf)
      .write_closing_record();
  warn_negative_occupancies();
  finish_run();
}

}  // namespace kramol
