// A small workspace for the Fourier tests: a cell with its metric, the symmetry operators and the
// lattice list of a space group written into A as the instruction reader leaves them, the term
// scratch unit, and an empty atom list (the entry lists of the peak analysis begin after it).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/workspace.hpp"

namespace kramol::testing {

// An operator as rotation rows and translation.
struct TestOperator {
  std::array<float, 9> rotation;
  std::array<float, 3> translation;
};
inline const TestOperator kIdentity{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}};
inline const TestOperator kScrewB{{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0}};  // P2(1), b unique
inline const TestOperator kTwoFoldB{{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 0}};   // P2, b unique

// One reflection of the final reflection list.
struct FinalReflection {
  std::array<int, 3> h;
  float fo2, sigma, fc_a, fc_b, fc2;
  float s2 = 0.1f;
  float factor = 1.0f;
};

// Writes the final reflection list on unit 2: records of N - 1 reflections, the first
// `working_per_record` of each record in the working set.
inline void write_final_list(Workspace& ws, const std::vector<FinalReflection>& list, Word working_per_record) {
  const auto count = static_cast<std::size_t>(ws.refl_block_length);
  units().rewind(kUnitScratch2);
  std::size_t start = 0;
  do {
    std::vector<std::int32_t> h(count), k(count), l(count);
    std::vector<float> fo2(count), sigma(count), s2(count), a(count), b(count), fc2(count), factor(count);
    const std::size_t in_record = std::min(count - 1, list.size() - start);
    for (std::size_t i = 0; i < in_record; ++i) {
      const FinalReflection& r = list[start + i];
      h[i] = r.h[0];
      k[i] = r.h[1];
      l[i] = r.h[2];
      fo2[i] = r.fo2;
      sigma[i] = r.sigma;
      a[i] = r.fc_a;
      b[i] = r.fc_b;
      fc2[i] = r.fc2;
      s2[i] = r.s2;
      factor[i] = r.factor;
    }
    h[count - 1] = static_cast<std::int32_t>(in_record);
    k[count - 1] = static_cast<std::int32_t>(std::min<Word>(working_per_record, static_cast<Word>(in_record)));
    start += in_record;
    l[count - 1] = start < list.size() ? 1 : 0;
    units().write_record(kUnitScratch2, {record_field(h.data(), count), record_field(k.data(), count),
                                         record_field(l.data(), count), record_field(fo2.data(), count),
                                         record_field(sigma.data(), count), record_field(s2.data(), count),
                                         record_field(a.data(), count), record_field(b.data(), count),
                                         record_field(fc2.data(), count), record_field(factor.data(), count)});
  } while (start < list.size());
  units().rewind(kUnitScratch2);
}

class MapWorkspace {
 public:
  MapWorkspace(Word a_length, Word b_length, Word block_length = 16) {
    units().close_all();
    run_state = RunState{};
    ws.a_length = a_length;
    ws.b_length = b_length;
    ws.refl_block_length = block_length;
    ws.A.allocate(a_length);
    ws.B.allocate(b_length, 1);
    for (RealColumn* c : {&ws.buffers.refl_fo2, &ws.buffers.refl_sigma, &ws.buffers.refl_fc2, &ws.buffers.refl_s2,
                          &ws.buffers.refl_lambda, &ws.buffers.refl_fc_b, &ws.buffers.refl_extra_a,
                          &ws.buffers.refl_extra_b, &ws.buffers.refl_fc_factor})
      c->allocate(block_length);
    for (IntColumn* c : {&ws.buffers.refl_h, &ws.buffers.refl_k, &ws.buffers.refl_l, &ws.buffers.refl_batch})
      c->allocate(block_length);
    units().open_scratch(kUnitScratch2);
    units().open_scratch(kUnitScratch8);
  }
  ~MapWorkspace() {
    units().close_all();
    run_state = RunState{};
  }

  // Cell (A, degrees) with its metric, volume and orthogonal-axis factors.
  void set_cell(double a, double b, double c, double alpha, double beta, double gamma) {
    WorkArray& A = ws.A;
    const double rad = std::acos(-1.0) / 180.0;
    const double ca = std::cos(alpha * rad), cb = std::cos(beta * rad), cg = std::cos(gamma * rad);
    const std::array<double, 6> p{a, b, c, alpha, beta, gamma};
    for (Word k = 0; k < 6; ++k) A.real(kCellParams + k) = static_cast<float>(p[static_cast<std::size_t>(k)]);
    const std::array<double, 6> metric{a * a, b * b, c * c, 2 * b * c * ca, 2 * a * c * cb, 2 * a * b * cg};
    for (Word k = 0; k < 6; ++k) A.real(kCellMetric + k) = static_cast<float>(metric[static_cast<std::size_t>(k)]);
    volume = a * b * c * std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
    A.real(kCellVolume) = static_cast<float>(volume);
  }

  // Operators from A(201), one lattice entry (+1, no centring; with `centric` its inverted copy
  // too), one scattering type of bond radius 0.77 and no atoms.
  void set_symmetry(const std::vector<TestOperator>& ops, bool centric = false) {
    WorkArray& A = ws.A;
    RunState& rs = run_state;
    Word p = kFirstSymop;
    for (const TestOperator& op : ops) {
      for (Word k = 0; k < 9; ++k) A.real(p + k) = op.rotation[static_cast<std::size_t>(k)];
      for (Word k = 0; k < 3; ++k) A.real(p + 9 + k) = op.translation[static_cast<std::size_t>(k)];
      p += kSymopWords;
    }
    rs.symop_last = p - kSymopWords;
    Word latt = p;
    for (float sign : centric ? std::vector<float>{1.0f, -1.0f} : std::vector<float>{1.0f}) {
      A.real(latt) = sign;
      for (Word k = 1; k <= 3; ++k) A.real(latt + k) = kLattTranslationOffset;
      latt += kLattWords;
    }
    rs.latt_last = latt - kLattWords;
    A.real(kNoncentroFlag) = centric ? 0.0f : 1.0f;
    rs.sfac_last = rs.latt_last + kLattWords;  // one scattering type
    SfacView(A, rs.sfac_last).radius() = 0.77f;
    rs.atom_last = rs.sfac_last + kSfacWords - kEntryWords;  // entries would start at sfac_last + 16
    rs.restr_end = rs.atom_last;
  }

  WorkArray& A() { return ws.A; }

  // The final reflection list on unit 2 (testing::write_final_list).
  void write_final_list(const std::vector<FinalReflection>& list, Word working_per_record) {
    testing::write_final_list(ws, list, working_per_record);
  }

  Workspace ws;
  double volume = 0.0;
};

}  // namespace kramol::testing
