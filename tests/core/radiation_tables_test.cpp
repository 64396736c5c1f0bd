// Ga and In K-alpha dispersion and neutron tables: the rows of H, C, O, Fe and D against the
// published reference values, and the rows of elements without neutron data.
#include "core/radiation_tables.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kramol {
namespace {

struct ReferenceRow {
  int row;
  DispersionRow ga, in;
  NeutronRow neutron;
};

TEST(RadiationTables, reference_rows_match_exactly) {
  const std::vector<ReferenceRow> rows = {
      {1, {0.0f, 0.0f, 0.6f}, {0.0f, 0.0f, 0.7f}, {-3.7409f, 1.7568f}},
      {6, {0.0137f, 0.0067f, 57.1f}, {0.0008f, 0.0008f, 6.6f}, {6.6484f, 5.551f}},
      {8, {0.0389f, 0.0241f, 193.4f}, {0.0044f, 0.003f, 15.1f}, {5.805f, 4.232f}},
      {26, {-0.2673f, 2.555f, 19450.3f}, {0.2662f, 0.4648f, 1393.1f}, {9.45f, 11.22f}},
      {kDeuteriumRow, {0.0f, 0.0f, 0.64f}, {0.0f, 0.0f, 0.61f}, {6.674f, 5.592f}},
  };
  for (const ReferenceRow& r : rows) {
    SCOPED_TRACE(::testing::Message() << "row " << r.row);
    const DispersionRow& ga = kGaKalphaDispersion[r.row - 1];
    const DispersionRow& in = kInKalphaDispersion[r.row - 1];
    const NeutronRow& n = kNeutronData[r.row - 1];
    EXPECT_EQ(ga.fp, r.ga.fp);
    EXPECT_EQ(ga.fdp, r.ga.fdp);
    EXPECT_EQ(ga.mu, r.ga.mu);
    EXPECT_EQ(in.fp, r.in.fp);
    EXPECT_EQ(in.fdp, r.in.fdp);
    EXPECT_EQ(in.mu, r.in.mu);
    EXPECT_EQ(n.scattering_length, r.neutron.scattering_length);
    EXPECT_EQ(n.absorption, r.neutron.absorption);
  }
}

TEST(RadiationTables, elements_without_neutron_data_read_zero) {
  // Po, At, Rn, Fr, Ac, Bk, Cf: no value in the neutron compilation.
  for (int row : {84, 85, 86, 87, 89, 97, 98}) {
    EXPECT_EQ(kNeutronData[row - 1].scattering_length, 0.0f) << row;
    EXPECT_EQ(kNeutronData[row - 1].absorption, 0.0f) << row;
  }
  // Every element absorbs at both wavelengths: no dispersion row was left empty.
  for (int row = 1; row <= kElementRows; ++row) {
    EXPECT_GT(kGaKalphaDispersion[row - 1].mu, 0.0f) << row;
    EXPECT_GT(kInKalphaDispersion[row - 1].mu, 0.0f) << row;
  }
}

}  // namespace
}  // namespace kramol
