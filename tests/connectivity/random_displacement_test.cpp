// WIGL: the generators, the seed, and which parameters move and by how much.
#include <gtest/gtest.h>

#include <cmath>

#include "core/layout/param_block.hpp"
#include "connectivity/random_displacement.hpp"
#include "connectivity/topology_fixture.hpp"

namespace kramol {
namespace {

using testing::atom_named;
using testing::TopologyModel;

TEST(WiglGenerators, SeedOneAndLargeSeeds) {
  WiglGenerators g(1);
  EXPECT_EQ(g.next1(), 33450.0f / 139968.0f);
  EXPECT_EQ(g.next2(), static_cast<float>((3613 + 45289) % 214326) / 214326.0f);
  EXPECT_EQ(g.next3(), static_cast<float>((1366 + 150889) % 714025) / 714025.0f);
  // The second step of generator 1: 3877·33450 + 29573 = 129,715,223 = 926·139968 + 104,855.
  EXPECT_EQ(g.next1(), 104855.0f / 139968.0f);
  // Seeds beyond the 32-bit range of the first step, and negative ones, stay within [0, 1).
  for (std::int64_t seed : {553896LL, 2000000000LL, 9000000000000LL, -5LL}) {
    WiglGenerators h(seed);
    for (int k = 0; k < 100; ++k) {
      for (float u : {h.next1(), h.next2(), h.next3()}) {
        ASSERT_GE(u, 0.0f) << seed;
        ASSERT_LT(u, 1.0f) << seed;
      }
    }
  }
}

// C1 free, C2 with x fixed (code 10.x), C3 in a riding (AFIX) group, H4 a hydrogen atom in X-ray work,
// C5 anisotropic.
std::string shaken_model(const std::string& wigl) {
  return "TITL t\nCELL 0.71073 8 10 12 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT -1\nSFAC C H\nUNIT 4 1\n" +
         wigl + "C1 1 0.1 0.2 0.3 11 0.04\nC2 1 10.4 0.2 0.3 11 0.04\nAFIX 43\nC3 1 0.6 0.6 0.6 11 0.04\nAFIX 0\n"
         "H4 2 0.7 0.2 0.3 11 0.04\nC5 1 0.3 0.7 0.1 11 0.03 0.04 0.05 0.001 0.002 0.003\nHKLF 4\nEND\n";
}

struct Snapshot {
  std::vector<float> codes;  // the kAtomParamCount codes of every atom
};
Snapshot snapshot(const TopologyModel& m) {
  Snapshot s;
  for (const ConstAtomView atom : atom_records(m.ws.A, run_state))
    for (int k = 1; k <= kAtomParamCount; ++k) s.codes.push_back(atom.code(k));
  return s;
}

TEST(RandomDisplacement, DefaultWiglBoundsAndExclusions) {
  TopologyModel m(shaken_model("WIGL\n"));
  EXPECT_EQ(m.a(kWiglDWork), 0.2f);
  m.symmetry_equivalents();
  const Snapshot before = snapshot(m);
  apply_random_displacement(m.ws.A, m.ws.wigl_value);
  const Snapshot after = snapshot(m);
  const std::array<float, 3> cell{8, 10, 12};
  const std::vector<std::string> names{"C1", "C2", "C3", "H4", "C5"};
  for (std::size_t a = 0; a < names.size(); ++a) {
    const Word q = atom_named(m, names[a]);
    for (std::size_t k = 0; k < kAtomParamCount; ++k) {
      const float b = before.codes[a * kAtomParamCount + k], c = after.codes[a * kAtomParamCount + k];
      // Free x, y, z and Uiso (U11) of C1, C2 (not its fixed x) and C5, and U22, U33 of C5.
      const bool shaken_atom = names[a] == "C1" || names[a] == "C2" || names[a] == "C5";
      const bool moves = shaken_atom && (k < 3 || k == 4 || (names[a] == "C5" && (k == 5 || k == 6))) &&
                         !(names[a] == "C2" && k == 0);
      if (!moves) {
        EXPECT_EQ(c, b) << names[a] << " code " << k + 1;
        continue;
      }
      EXPECT_NE(c, b) << names[a] << " code " << k + 1;
      if (k < 3) {
        EXPECT_LE(std::abs(c - b) * cell[k], 0.2f + 1e-5f) << names[a];
        EXPECT_EQ(m.atom(q).value(static_cast<int>(k) + 1), c);
      } else {
        EXPECT_GE(c / b, 0.6f - 1e-6f);
        EXPECT_LE(c / b, 1.4f + 1e-6f);
      }
    }
    // The Cartesian words follow the moved position.
    const ConstAtomView atom = m.atom(q);
    const CartesianF cart = to_cartesian(m.ws.A, atom.x(), atom.y(), atom.z());
    if (names[a] != "H4") {
      EXPECT_EQ(atom_cartesian(atom)[0], cart[0]) << names[a];
    }
  }
}

TEST(RandomDisplacement, FreeRGroupSeedRepeatsAndFirstAtomUsesFirstValues) {
  std::vector<float> runs[2];
  for (auto& codes : runs) {
    TopologyModel m(shaken_model("WIGL 0.1 0\n"));
    run_state.refl_group_count = 10;
    run_state.refl_group_current = 3;
    m.symmetry_equivalents();
    apply_random_displacement(m.ws.A, m.ws.wigl_value);
    codes = snapshot(m).codes;
    // C1 took the first value of each generator seeded with 3; U is untouched with dU = 0.
    WiglGenerators g(3);
    const float u1 = g.next1();
    EXPECT_EQ(codes[0], 0.1f + (u1 - 0.5f) * 2.0f * 0.1f / 8.0f);
    EXPECT_EQ(codes[4], 0.04f);
    // C2 (x fixed) still takes one value of each generator, C3 and H4 none: C5 moves with the third.
    g.next1();
    const float u1_third = g.next1();
    EXPECT_EQ(codes[4 * kAtomParamCount], 0.3f + (u1_third - 0.5f) * 2.0f * 0.1f / 8.0f);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace
}  // namespace kramol
