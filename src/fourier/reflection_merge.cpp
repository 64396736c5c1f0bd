// Reflection merge for Fourier maps and the driver of the pieces that run before the summation:
// hydrogen-bond proposals, SADI lines, the automatic map box, the reflection list file, the
// atom and residue tables, the slot table, the Sim-weighting bins, the merge and the terms.
#include "fourier/reflection_merge.hpp"

#include <algorithm>
#include <cmath>

#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "fourier/fourier_terms.hpp"
#include "fourier/hydrogen_bonds.hpp"
#include "fourier/map_box.hpp"
#include "fourier/map_coefficients.hpp"
#include "fourier/map_frame.hpp"
#include "fourier/peak_search.hpp"
#include "fourier/peak_tables.hpp"
#include "output/reflection_list_file.hpp"
#include "output/sadi_listing.hpp"
#include "structure_factors/final_reflection_list.hpp"

namespace kramol {

namespace {

constexpr float kNoHtab = -998.0f;
constexpr double kWeightFloorSigmas = 3.0;  // w = max(I/sigma, 3)/sigma
constexpr double kR1Guard = 1.0e-6;
// The slot table had to shrink: the map lacks the terms beyond these in-section indices.
constexpr std::string_view kTermsLeftOutLayout =
    "(' ** Warning: map terms beyond in-section indices',I5,' and',I5,' left out - increase -a **')";

// A working reflection of the current record as the merge takes it.
struct MergeObservation {
  UniqueReflection unique;
  double intensity = 0.0;  // Ic, corrected for dispersion
  double sigma = 0.0;
  double fc_a = 0.0, fc_b = 0.0;  // at the representative, B times the Friedel sign
};

// Reflection i of the buffers on the absolute scale; false when it takes no part in the merge.
bool merge_observation(const ReflectionBuffers& r, Word i, double scale, const IndexSymmetry& symmetry,
                       MergeObservation& o) {
  const double fc2 = r.refl_fc2(i);
  const double sigma = r.refl_sigma(i) / scale;
  if (!(fc2 >= kMergeFc2Floor) || !(sigma > 0.0)) return false;
  const Hkl h{r.refl_h(i), r.refl_k(i), r.refl_l(i)};
  o.unique = unique_reflection(h, symmetry);
  const double a = r.refl_lambda(i), b = r.refl_fc_b(i);
  o.intensity = r.refl_fo2(i) / scale * (a * a + b * b) / fc2;
  o.sigma = sigma;
  const double phi = symmetry.phase_shift(h, o.unique.op);
  o.fc_a = a * std::cos(phi) + b * std::sin(phi);
  o.fc_b = (b * std::cos(phi) - a * std::sin(phi)) * o.unique.friedel_sign;
  return true;
}

// A warning on the listing and the console.
void warn(const std::string& text) {
  for (int unit : {run_state.unit_lst, kUnitConsole}) units().write_line(unit, text);
}

}  // namespace

void warn_no_map(std::string_view reason) { warn(" ** Warning: " + std::string(reason) + " - no Fourier map **"); }

IndexBox fourier_index_box(const WorkArray& A) {
  IndexBox box;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    box.lo[axis] = static_cast<int>(nint(A.real(kHklLimitsFourier + 2 * static_cast<Word>(axis))));
    box.hi[axis] = static_cast<int>(nint(A.real(kHklLimitsFourier + 2 * static_cast<Word>(axis) + 1)));
  }
  return box;
}

Word merge_unique_reflections(Workspace& ws, const IndexSymmetry& symmetry, const IndexBox& box, Word table_end,
                              const std::function<void(const MergedReflection&)>& entry) {
  ColumnArray& B = ws.B;
  const Word b_length = ws.b_length;
  const double scale = ws.A.real(kOverallScale);
  const Word first = table_end + 1;
  if (first > b_length) fatal_error(kMsgArrayBTooSmall);
  // Address of linear index n in the current pass; `passed` linear indices were merged before.
  Word passed = 0;
  auto address = [&](const Hkl& h) { return first + box.linear(h) - passed; };
  Word merged = 0;
  MergeObservation o;
  for (;;) {
    // The pass starts at the first unique index not merged yet: a stretch of the box that no
    // reflection reaches gives no entry, and in a large cell with few data the box is mostly such.
    Word next = box.cells();
    for_each_final_record(ws, [&](Word, Word working) {
      for (Word i = 1; i <= working; ++i) {
        if (!merge_observation(ws.buffers, i, scale, symmetry, o)) continue;
        const Word n = box.linear(o.unique.hkl);
        if (n >= passed) next = std::min(next, n);
      }
    });
    if (next == box.cells()) break;
    passed = next;
    const Word last_table = std::min(b_length, first + box.cells() - 1 - passed);
    for (Word a = first; a <= last_table; ++a) B.integer(a) = 0;
    bool another = false;

    // Marking: every address that receives a reflection.
    for_each_final_record(ws, [&](Word, Word working) {
      for (Word i = 1; i <= working; ++i) {
        if (!merge_observation(ws.buffers, i, scale, symmetry, o)) continue;
        const Word a = address(o.unique.hkl);
        if (a < first) continue;
        if (a > b_length) {
          another = true;
          continue;
        }
        B.integer(a) = 1;
      }
    });

    // Entries after the last address that gets one, as many as fit below b_length.
    std::vector<Word> slots;
    for (Word a = first; a <= last_table; ++a) {
      if (B.integer(a) == 0) continue;
      if (a + kMergeEntryWords * (static_cast<Word>(slots.size()) + 1) > b_length) {
        // Not even one entry fits after the table: the merge cannot progress.
        if (slots.empty()) fatal_error(kMsgArrayBTooSmall);
        another = true;
        break;
      }
      slots.push_back(a);
    }
    const Word last_address = slots.empty() ? last_table : slots.back();
    for (std::size_t j = 0; j < slots.size(); ++j) {
      B.integer(slots[j]) = static_cast<std::int32_t>(last_address + 1 + kMergeEntryWords * static_cast<Word>(j));
    }
    // The entries start from zero (the words may hold table values of this pass).
    for (Word w = last_address + 1; w <= last_address + kMergeEntryWords * static_cast<Word>(slots.size()); ++w) {
      B.real(w) = 0.0f;
    }

    // Accumulation.
    for_each_final_record(ws, [&](Word, Word working) {
      for (Word i = 1; i <= working; ++i) {
        if (!merge_observation(ws.buffers, i, scale, symmetry, o)) continue;
        const Word a = address(o.unique.hkl);
        if (a < first || a > last_address || B.integer(a) == 0) continue;
        const MergeEntryView e(B, B.integer(a));
        const double w = std::max(o.intensity / o.sigma, kWeightFloorSigmas) / o.sigma;
        for (int c = 1; c <= 3; ++c) e.index(c) = static_cast<float>(o.unique.hkl[static_cast<std::size_t>(c - 1)]);
        e.weighted_ic() += static_cast<float>(w * o.intensity);
        e.weight_sum() += static_cast<float>(w);
        e.inverse_variance_sum() += static_cast<float>(1.0 / (o.sigma * o.sigma));
        e.fc_a() = static_cast<float>(o.fc_a);
        e.fc_b() = static_cast<float>(o.fc_b);
      }
    });

    for (std::size_t j = 0; j < slots.size(); ++j) {
      const MergeEntryView e(B, last_address + 1 + kMergeEntryWords * static_cast<Word>(j));
      MergedReflection m;
      for (int c = 1; c <= 3; ++c) m.h[static_cast<std::size_t>(c - 1)] = static_cast<int>(nint(e.index(c)));
      m.fo2 = static_cast<double>(e.weighted_ic()) / e.weight_sum();
      m.sigma = 1.0 / std::sqrt(static_cast<double>(e.inverse_variance_sum()));
      m.fc_a = e.fc_a();
      m.fc_b = e.fc_b();
      entry(m);
      ++merged;
    }
    if (!another) break;
    passed += last_address - first + 1;
  }
  return merged;
}

void merge_reflections_for_maps(Workspace& ws) {
  WorkArray& A = ws.A;
  AuxRecord& aux = ws.aux_param_record;
  RunState& rs = run_state;
  Units& u = units();

  if (A.real(kHtabLevel) > kNoHtab) propose_hydrogen_bonds(ws);
  if (aux(kSadiAllFlag) >= 0.5f) write_sadi_restraints(A);
  switch_phase(TimePhase::kMergeForFourier);

  int fmap_code = static_cast<int>(trunc_toward_zero(std::fabs(A.real(kFmapCode))));
  if (std::fabs(A.real(kPlanPeaks)) < 0.5f) {
    fmap_code = 0;
  } else if (fmap_code != 0 && std::fabs(A.real(kFmapAxis)) <= 0.5f) {
    choose_map_box(A);
  }
  if (fmap_code != 0) {
    const std::string problem = map_request_problem(A);
    if (!problem.empty()) {
      warn_no_map(problem);
      fmap_code = 0;
    }
  }

  const int list_code = static_cast<int>(nint(std::fabs(A.real(kListCode))));
  ReflectionListFile fcf(list_code, A.real(kListFscale), kUnitFcf);
  fcf.write_header(A);
  if (list_code >= 8 && list_code <= 10) write_weighted_merged_lines(ws, fcf);

  // First reading: the index box of the unique reflections, the largest s², the LIST 4 lines.
  const IndexSymmetry symmetry(A);
  const double scale = A.real(kOverallScale);
  for (Word k = 0; k < 6; ++k) A.real(kHklLimitsFourier + k) = 0.0f;
  IndexBox box = fourier_index_box(A);
  Hkl reach{};
  double s2_max = 0.0;
  const bool sort_records = std::fabs(A.real(kMergCode)) >= 0.5f;
  ReflectionBuffers& r = ws.buffers;
  for_each_final_record(ws, [&](Word count, Word working) {
    for (Word i = 1; i <= count; ++i) {
      r.refl_fo2(i) = static_cast<float>(r.refl_fo2(i) / scale);
      r.refl_sigma(i) = static_cast<float>((i <= working ? 1.0 : -1.0) * r.refl_sigma(i) / scale);
      s2_max = std::max(s2_max, static_cast<double>(std::fabs(r.refl_s2(i))));
      if (i > working) continue;
      const UniqueReflection u = unique_reflection({r.refl_h(i), r.refl_k(i), r.refl_l(i)}, symmetry);
      for (std::size_t c = 0; c < 3; ++c) {
        box.lo[c] = std::min(box.lo[c], u.hkl[c]);
        box.hi[c] = std::max(box.hi[c], u.hkl[c]);
        reach[c] = std::max(reach[c], u.reach[c]);
      }
    }
    if (list_code == kListEveryReflection) {
      fcf.write_record(r.refl_h, r.refl_k, r.refl_l, r.refl_fc2, r.refl_fo2, r.refl_sigma, count, working,
                       sort_records, A.real(kOmitSHalf));
    }
  });
  for (std::size_t c = 0; c < 3; ++c) {
    A.real(kHklLimitsFourier + 2 * static_cast<Word>(c)) = static_cast<float>(box.lo[c]);
    A.real(kHklLimitsFourier + 2 * static_cast<Word>(c) + 1) = static_cast<float>(box.hi[c]);
  }

  // Resolution bins of the Sim-weighted maps, over the working reflections.
  const double shell_bin_factor = s2_max > 0.0 ? 10.0 / s2_max : 1.0;
  MapCoefficients coefficients(fmap_code, A, aux, symmetry, rs.basf_last, shell_bin_factor);
  if (sim_weighted(fmap_code)) {
    coefficients.clear_bins();
    for_each_final_record(ws, [&](Word, Word working) {
      for (Word i = 1; i <= working; ++i) {
        const Hkl h = unique_reflection({r.refl_h(i), r.refl_k(i), r.refl_l(i)}, symmetry).hkl;
        coefficients.add_to_bins(h, std::fabs(r.refl_s2(i)), r.refl_fo2(i) / scale, r.refl_lambda(i), r.refl_fc_b(i),
                                 r.refl_fc2(i));
      }
    });
  }

  if (fmap_code == 0 && list_code == 0) {
    rs.fmap_code = 0;
    return;
  }

  A.real(kHighestPeak) = -kNoExtreme;
  A.real(kDeepestHole) = kNoExtreme;
  A.real(kHighestPeakAtom) = 0.0f;
  A.real(kDeepestHoleAtom) = 0.0f;
  build_peak_tables(ws);
  const MapFrame frame = map_frame(A);
  const SlotTable slots = place_slot_table(A, frame, rs.peak_area_top, ws.a_length, reach);
  if (slots.shrunk && fmap_code != 0) {
    warn(format_line(kTermsLeftOutLayout, slots.m2, slots.m1));
  }
  rs.work_top = slots.last();
  if (sim_weighted(fmap_code)) coefficients.finish_bins();

  FourierTermWriter terms(kUnitScratch8, std::max<Word>(ws.refl_block_length, 1));
  double sum_delta = 0.0, sum_fo = 0.0;
  const bool lines = lists_merged_reflections(list_code);
  const Word merged = merge_unique_reflections(ws, symmetry, box, rs.resi_table_end + kResidueEntryWords - 1,
                                               [&](const MergedReflection& m) {
    if (lines) fcf.write_merged(m.h[0], m.h[1], m.h[2], m.fo2, m.sigma, m.fc_a, m.fc_b);
    const double fo = std::sqrt(std::max(0.0, m.fo2));
    const double fc = std::sqrt(m.fc_a * m.fc_a + m.fc_b * m.fc_b);
    sum_delta += std::fabs(fo - fc);
    sum_fo += fo;
    if (fmap_code == 0) return;
    const double c = coefficients.coefficient(m.h, m.fo2, m.sigma, m.fc_a, m.fc_b);
    add_reflection_terms(m.h, c * m.fc_a, c * m.fc_b, symmetry, frame, slots, A, terms);
  });

  fcf.note_if_empty(nint(A.real(kTwinN)) != 0);
  u.write_line(rs.unit_lst, "");
  for (int unit : {rs.unit_lst, kUnitConsole}) u.write(unit, kMergeR1Layout, sum_delta / (kR1Guard + sum_fo), merged);
  flush_console();

  if (fmap_code == 0) {
    rs.fmap_code = 0;
    return;
  }
  terms.finish();
  A.real(kFourierMapValue) = static_cast<float>(slots.m2 + 0.1);
  rs.fmap_code = fmap_code;
}

}  // namespace kramol
