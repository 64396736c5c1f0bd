// Cost of the Fourier summation over the automatically chosen map box: the large synthetic job
// (P2(1)/c, 17.6 x 21.3 x 22.2 A, d = 0.653 A, about 30,000 unique reflections) and a
// protein-sized cell (P2(1)2(1)2(1), 60 x 70 x 80 A, room for 5,000 atoms, d = 2.0 A). The terms
// are written once; each iteration renumbers a fresh copy of the slot table and sums every section.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/workspace.hpp"
#include "fourier/fourier_summation.hpp"
#include "fourier/fourier_terms.hpp"
#include "fourier/index_symmetry.hpp"
#include "fourier/map_box.hpp"
#include "fourier/map_frame.hpp"

namespace {

using namespace kramol;

// The nine rotation values and three translations are copied into A in this order, at kSymopWords
// per operator.
struct Operator {
  std::array<float, 9> rotation;
  std::array<float, 3> translation;
};

struct Crystal {
  std::array<double, 6> cell;  // a, b, c, alpha, beta, gamma
  std::vector<Operator> ops;
  bool centric;
  double d_min;
};

// Two operators (x,y,z and -x,1/2+y,1/2-z) with centric set, so the setup adds lattice entries of
// sign +1 and -1.
const Crystal kLargeSynthetic{{17.5662, 21.3048, 22.2419, 90.0, 106.639, 90.0},
                              {{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}}, {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0.5f}}},
                              true,
                              0.653};
const Crystal kProtein{{60.0, 70.0, 80.0, 90.0, 90.0, 90.0},
                       {{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}},
                        {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0.5f, 0, 0.5f}},
                        {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0.5f}},
                        {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {0.5f, 0.5f, 0}}},
                       false,
                       2.0};

constexpr double kMoWavelength = 0.71073;

struct MapSetup {
  Workspace ws;
  std::vector<float> slot_table;  // the table as the merge leaves it
  Word terms = 0;
};

// Cell words, the operators and lattice list, the automatic map box, and the terms of random
// coefficients for every unique reflection to d_min.
MapSetup& setup(const Crystal& x) {
  // The setup is cached by the crystal's address, so each crystal is built once. References to
  // std::map entries stay valid as other crystals are added.
  static std::map<const Crystal*, MapSetup> made;
  const auto found = made.find(&x);
  if (found != made.end()) return found->second;
  MapSetup& s = made[&x];
  Workspace& ws = s.ws;
  RunState& rs = run_state;
  // Replaces the global run state before each new crystal is set up.
  rs = RunState{};
  ws.a_length = 5000000;
  ws.b_length = 8000000;
  ws.refl_block_length = 624;
  ws.A.allocate(ws.a_length);
  ws.B.allocate(ws.b_length, 1);
  units().open_scratch(kUnitScratch8);
  WorkArray& A = ws.A;

  const double rad = std::acos(-1.0) / 180.0;
  const auto& c = x.cell;
  const double ca = std::cos(c[3] * rad), cb = std::cos(c[4] * rad), cg = std::cos(c[5] * rad);
  for (Word k = 0; k < 6; ++k) A.real(kCellParams + k) = static_cast<float>(c[static_cast<std::size_t>(k)]);
  // Cell volume: abc·sqrt(1 - cos²α - cos²β - cos²γ + 2 cosα cosβ cosγ). For the protein cell this
  // is 60·70·80 = 336,000 Å³.
  const double volume = c[0] * c[1] * c[2] * std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
  A.real(kCellVolume) = static_cast<float>(volume);
  A.real(kWavelength) = static_cast<float>(kMoWavelength);
  // Bragg's law at d_min gives sin θ = λ/2d. The large job gives 0.71073/1.306 = 0.544, so the
  // stored sin²θ is 0.296.
  const double sin_theta = kMoWavelength / (2.0 * x.d_min);
  A.real(kSin2MaxData) = static_cast<float>(sin_theta * sin_theta);
  Word p = kFirstSymop;
  for (const Operator& op : x.ops) {
    for (Word k = 0; k < 9; ++k) A.real(p + k) = op.rotation[static_cast<std::size_t>(k)];
    for (Word k = 0; k < 3; ++k) A.real(p + 9 + k) = op.translation[static_cast<std::size_t>(k)];
    p += kSymopWords;
  }
  // symop_last points at the first word of the last operator, not past it; the same holds for
  // latt_last.
  rs.symop_last = p - kSymopWords;
  for (float sign : x.centric ? std::vector<float>{1.0f, -1.0f} : std::vector<float>{1.0f}) {
    A.real(p) = sign;
    for (Word k = 1; k <= 3; ++k) A.real(p + k) = kLattTranslationOffset;
    p += kLattWords;
  }
  rs.latt_last = p - kLattWords;
  A.real(kNoncentroFlag) = x.centric ? 0.0f : 1.0f;
  A.real(kFmapCode) = 2.0f;
  // The map box is chosen only after the cell, resolution, operators, lattice and centric flag are
  // in A.
  choose_map_box(A);

  // Unique reflections to d_min (reciprocal metric of the cell).
  const double sa = std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
  // Reciprocal axis lengths, e.g. a* = sin α / (a · sa). Together with the reciprocal angle
  // cosines below, they give 1/d² for any hkl.
  const double ra = std::sin(c[3] * rad) / (c[0] * sa), rb = std::sin(c[4] * rad) / (c[1] * sa);
  const double rc = std::sin(c[5] * rad) / (c[2] * sa);
  const double cas = (cb * cg - ca) / (std::sin(c[4] * rad) * std::sin(c[5] * rad));
  const double cbs = (ca * cg - cb) / (std::sin(c[3] * rad) * std::sin(c[5] * rad));
  const double cgs = (ca * cb - cg) / (std::sin(c[3] * rad) * std::sin(c[4] * rad));
  const IndexSymmetry symmetry(A);
  std::set<Hkl> unique;
  Hkl reach{};
  std::array<int, 3> limit{};
  // |h| cannot exceed a/d_min, so this bounds the search box. The protein cell gives 60/2 + 1 =
  // 31.
  for (std::size_t k = 0; k < 3; ++k) limit[k] = static_cast<int>(c[k] / x.d_min) + 1;
  for (int h = -limit[0]; h <= limit[0]; ++h)
    for (int k = -limit[1]; k <= limit[1]; ++k)
      for (int l = -limit[2]; l <= limit[2]; ++l) {
        const double s2 = h * h * ra * ra + k * k * rb * rb + l * l * rc * rc + 2 * k * l * rb * rc * cas +
                          2 * h * l * ra * rc * cbs + 2 * h * k * ra * rb * cgs;
        // s2 here is 1/d², so the comparison is with 1/d_min², not with the stored sin²θ.
        if ((h == 0 && k == 0 && l == 0) || s2 > 1.0 / (x.d_min * x.d_min)) continue;
        // Each index maps to its unique representative; the set keeps one copy, and reach keeps
        // the largest value per axis over all reflections.
        const UniqueReflection u = unique_reflection({h, k, l}, symmetry);
        unique.insert(u.hkl);
        for (std::size_t c = 0; c < 3; ++c) reach[c] = std::max(reach[c], u.reach[c]);
      }
  // lo and hi start at 0, so the stored limits always include index 0.
  std::array<int, 3> lo{}, hi{};
  for (const Hkl& u : unique)
    for (std::size_t k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], u[k]);
      hi[k] = std::max(hi[k], u[k]);
    }
  for (std::size_t k = 0; k < 3; ++k) {
    A.real(kHklLimitsFourier + 2 * static_cast<Word>(k)) = static_cast<float>(lo[k]);
    A.real(kHklLimitsFourier + 2 * static_cast<Word>(k) + 1) = static_cast<float>(hi[k]);
  }
  rs.resi_table_end = -13;
  rs.peak_area_top = 100000;
  const MapFrame frame = map_frame(A);
  const SlotTable table = place_slot_table(A, frame, rs.peak_area_top, ws.a_length, reach);
  rs.work_top = table.last();
  A.real(kFourierMapValue) = static_cast<float>(table.m2 + 0.1);
  FourierTermWriter writer(kUnitScratch8, ws.refl_block_length);
  // A fixed seed gives the same coefficients every run. Centric crystals get a zero second
  // coefficient.
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0.0, 10.0);
  for (const Hkl& u : unique) add_reflection_terms(u, gauss(rng), x.centric ? 0.0 : gauss(rng), symmetry, frame, table, A, writer);
  writer.finish();
  s.terms = writer.written();
  // Saves size() + 1 words of the table from table.first after the terms are written, so each
  // iteration can start from the same table.
  s.slot_table.assign(A.real_ptr(table.first), A.real_ptr(table.first) + table.size() + 1);
  return s;
}

// Adds the first value of each section, so the summed sections are used and cannot be optimised
// away; three_sections does nothing.
struct NoSearch : MapSections {
  double total = 0.0;
  void section(const float* v, Word, double) override { total += v[0]; }
  void three_sections(const float*, const float*, const float*, double) override {}
};

void BM_Summation(benchmark::State& state, const Crystal& x) {
  MapSetup& s = setup(x);
  WorkArray& A = s.ws.A;
  const MapFrame frame = map_frame(A);
  for (auto _ : state) {
    // Restores the saved table at peak_area_top before each summation, because the summation
    // renumbers the table.
    std::copy(s.slot_table.begin(), s.slot_table.end(), A.real_ptr(run_state.peak_area_top));
    NoSearch sink;
    sum_fourier_map(s.ws, 2, frame, sink);
    benchmark::DoNotOptimize(sink.total);
  }
  state.counters["terms"] = static_cast<double>(s.terms);
  state.counters["sections"] = static_cast<double>(frame.sections);
  state.counters["points"] = static_cast<double>(frame.points);
}

// BENCHMARK_CAPTURE passes the crystal by reference, and setup caches it by its address.
BENCHMARK_CAPTURE(BM_Summation, large_synthetic_p21c, kLargeSynthetic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Summation, protein_p212121, kProtein)->Unit(benchmark::kMillisecond);

}  // namespace
