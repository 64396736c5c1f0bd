// Atom and residue tables of the peak analysis: the 9-word entries replace the atom records, an
// atom on an inversion centre with half occupancy is marked as special (not with a negative
// PLAN), an atom of a residue gets the map words that place it on the grid, and the residue
// group becomes its reliability entry.
#include <gtest/gtest.h>

#include <vector>

#include "connectivity/connectivity_list.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/name_references.hpp"
#include "fourier/map_fixture.hpp"
#include "fourier/peak_tables.hpp"

namespace kramol {
namespace {

using testing::kIdentity;
using testing::MapWorkspace;

struct TestAtom {
  const char* name;
  float x, y, z, sof;
  bool in_group;
};

// P-1, a 10 A cubic cell, the atoms, and one residue group holding the atoms marked for it.
struct TableModel {
  MapWorkspace m{20000, 1000};
  Word group = 0;
  explicit TableModel(const std::vector<TestAtom>& atoms, float plan) {
    RunState& rs = run_state;
    rs.string_references.reset();
    m.set_cell(10, 10, 10, 90, 90, 90);
    m.set_symmetry({kIdentity}, true);
    WorkArray& A = m.A();
    SfacView(A, rs.sfac_last).label_ref() = intern_name("C");
    A.real(kPlanPeaks) = plan;
    // Sections along c every 5/100 from 0, rows along a and b every 2/100 from 0.
    A.real(kFmapAxis) = 3.0f;
    A.real(kFmapSections) = 20.0f;
    A.real(kGridSectionStep) = 5.0f;
    A.real(kGridFirstAxisStep) = 2.0f;
    A.real(kGridSecondAxisStep) = 2.0f;
    Word q = first_atom_record(rs);
    for (const TestAtom& t : atoms) {
      AtomView a(A, q);
      a.name_ref() = intern_name(t.name);
      a.resi_number_ref() = intern_name("      ");
      a.sfac_word() = static_cast<float>(rs.sfac_last) + 0.1f;
      a.x() = t.x;
      a.y() = t.y;
      a.z() = t.z;
      a.sof() = t.sof;
      q += kAtomWords;
    }
    rs.atom_last = q - kAtomWords;
    rs.symequiv_last = q + 100;
    rs.basf_last = q + 500;
    group = residue_group_vector_word(static_cast<Word>(atoms.size()) + 1);
    const ResidueGroupView g(A, group);
    g.key() = intern_name("12") * kPartFactor;
    g.word(kResidueGroupOccupancySum) = 2.0f;
    g.count() = 2.0f;
    g.word(kResidueGroupOccupancyUeqSum) = 0.08f;
    g.word(kResidueGroupOccupancyAnisotropySum) = 1.6f;
    for (std::size_t k = 0; k < atoms.size(); ++k)
      A.real(residue_group_vector_word(static_cast<Word>(k) + 1)) = atoms[k].in_group ? static_cast<float>(group) + 0.1f : 0.0f;
    A.real(group + kResidueGroupWords) = 0.0f;
  }
};

const std::vector<TestAtom> kAtoms = {{"P1", 0.0f, 0.0f, 0.0f, 0.5f, false}, {"C2", 0.2f, 0.3f, 0.1f, 1.0f, true}};

TEST(PeakTables, atom_on_an_inversion_centre_with_half_occupancy_is_special) {
  for (float plan : {20.0f, -20.0f}) {
    TableModel t(kAtoms, plan);
    EXPECT_EQ(build_peak_tables(t.m.ws), 2);
    const auto atoms = atom_entries(t.m.A(), run_state);
    ASSERT_EQ(atoms.size(), 2);
    EXPECT_EQ(atoms[1].special_flag(), plan > 0 ? 0.5f : 0.0f);
    EXPECT_EQ(atoms[2].special_flag(), 0.0f);
    EXPECT_FLOAT_EQ(atoms[2].coordinate(2), 0.3f);
    EXPECT_FLOAT_EQ(atoms[2].radius(), -0.77f);  // the type named C
    EXPECT_EQ(run_state.restr_end, run_state.atom_last);
    EXPECT_EQ(run_state.atom_entry_labels[1].short_label, "C2");
  }
}

TEST(PeakTables, atom_of_a_residue_is_placed_on_the_grid) {
  TableModel t(kAtoms, 20.0f);
  build_peak_tables(t.m.ws);
  ColumnArray& B = t.m.ws.B;
  EXPECT_EQ(AtomMapView(B, atom_map_words(1)).residue_entry(), 0.0f);
  const AtomMapView c2(B, atom_map_words(2));
  // The residue entry follows the six map words; z = 0.10 is section 3 of 20, 18 from the last;
  // (x, y) = (0.20, 0.30) is point 10 of row 15 of a 53-point section.
  EXPECT_FLOAT_EQ(c2.residue_entry(), 7.1f);
  EXPECT_EQ(static_cast<int>(c2.section_tag()), 18);
  EXPECT_EQ(static_cast<int>(c2.grid_offset()), 15 * 53 + 10);
  EXPECT_EQ(run_state.resi_table_base, 4);
  EXPECT_EQ(run_state.resi_table_end, 7);
  const ResidueEntryView r(B, 7);
  EXPECT_FLOAT_EQ(r.word(kResidueMeanU), 0.04f);
  EXPECT_FLOAT_EQ(r.word(kResidueMeanAnisotropy), 0.8f);
  EXPECT_EQ(r.min_density(), kResidueNoDensity);
}

}  // namespace
}  // namespace kramol
