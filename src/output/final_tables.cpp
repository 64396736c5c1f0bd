// Final analyses and tables after the refinement: principal mean-square displacements, the final
// agreement analyses with the recommended weighting scheme, then the geometry tables (bonds and
// angles, torsions, RTAB, hydrogen bonds, planes) with the CIF loops that ACTA asks for.
#include <array>
#include <string_view>

#include "core/run_services.hpp"
#include "output/final_tables.hpp"
#include "core/layout/keyword_codes.hpp"
#include "output/agreement_analysis.hpp"
#include "output/displacement_analysis.hpp"
#include "output/geometry_tables.hpp"

namespace kramol {
namespace {

// How the s.u.s of the geometry loops were estimated.
constexpr std::array<std::string_view, 6> kSpecialDetails = {
    " All esds (except the esd in the dihedral angle between two l.s. planes)",
    " are estimated using the full covariance matrix.  The cell esds are taken",
    " into account individually in the estimation of esds in distances, angles",
    " and torsion angles; correlations between esds in cell parameters are only",
    " used when they are defined by crystal symmetry.  An approximate (isotropic)",
    " treatment of cell esds is used for estimating esds involving l.s. planes."};

void write_special_details(CifWriter& cif) {
  cif.line("_geom_special_details");
  cif.line(";");
  for (std::string_view line : kSpecialDetails) cif.line(line);
  cif.line(";");
  cif.line(" ");
}

}  // namespace

void write_final_tables(Workspace& ws) {
  WorkArray& A = ws.A;
  list_principal_displacements(A);
  switch_phase(TimePhase::kAnalysisOfVariance);
  analyse_final_agreement(ws);
  switch_phase(TimePhase::kDependentQuantities);
  if (std::optional<CifWriter> cif = acta_cif(A)) write_special_details(*cif);
  if (connectivity_exists(A)) {
    write_bond_angle_tables(A);
    if (restraint_list_has(A, kw::kConf)) write_torsion_table(A);
    write_named_geometry_tables(A);
  }
  write_hydrogen_bond_table(A);
  write_plane_tables(A);
}

}  // namespace kramol
