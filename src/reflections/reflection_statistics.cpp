// Reflection statistics and completeness: unique reflections found and possible in the point
// group and the Laue group, and Friedel pairs, to the resolution of the data and to the "full"
// resolution of ACTA, into the aux words from kCompletenessCounts for the CIF and the absolute-structure decision.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell_geometry.hpp"
#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/counting_sort.hpp"
#include "core/format.hpp"
#include "core/processor_load.hpp"
#include "core/layout/reflection_records.hpp"
#include "reflections/possible_reflections.hpp"
#include "reflections/reflection_store.hpp"

namespace kramol {
namespace {

constexpr std::string_view kMsgCannotAllocateCompleteness = "CANNOT ALLOCATE MEMORY IN SUBROUTINE KMST";
constexpr std::string_view kMsgNoTwstReflections = "No reflections with given TWST component number";

constexpr std::string_view kAllComponentsLine =
    "(/' Reflection statistics for all twin ','components combined (TWST 0 set)')";
constexpr std::string_view kOneComponentLine = "(/' Reflection statistics for twin component',I2,' only (TWST',I2,' set)')";
constexpr std::string_view kCountTableHead =
    "(' Number of data for d >',F6.3,'A (CIF: max) and ','d >',F6.3,'A (CIF: full)'/"
    "' (ignoring systematic absences):')";
// The row labels; each row continues with its counts to d_min and to d_full.
constexpr std::string_view kFoundPointRow = " Unique reflections found (point group)   ";
constexpr std::string_view kPossiblePointRow = " Unique reflections possible (point group)";
constexpr std::string_view kFoundLaueRow = " Unique reflections found (Laue group)    ";
constexpr std::string_view kPossibleLaueRow = " Unique reflections possible (Laue group) ";
constexpr std::string_view kFoundFriedelRow = " Unique Friedel pairs found               ";
constexpr std::string_view kPossibleFriedelRow = " Unique Friedel pairs possible            ";
constexpr std::size_t kCountColumnWidth = 8;  // a blank before every count below 10^7
constexpr std::string_view kCountField = "(I0)";
constexpr std::string_view kNotCountedField = "?";
constexpr std::string_view kNotCountedLayout =
    "(' ** Warning: possible reflections for d >',F6.3,'A (CIF: ',A,') not counted:',"
    "' the count would take over',I6,' million tests **')";

constexpr float kNoReflectionSpacing = 999.0f;    // d_min when nothing was collected (A)
constexpr float kDefaultFullSpacing = 0.8333333f; // sin(theta)/lambda = 0.6 (A)
constexpr float kActaNoAngle = 1e-4f;
constexpr double kMillion = 1e6;
constexpr double kDegreesToRadians = 0.017453292519943295;

// The operators (identity first), the centring translations and the centrosymmetry flag.
IndexSymmetry read_index_symmetry(const WorkArray& A, bool noncentro) {
  IndexSymmetry symmetry;
  for (ConstSymopView r : symop_records(A, run_state)) {
    std::array<double, 9> m{};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) m[static_cast<std::size_t>(3 * (i - 1) + (j - 1))] = r.rotation(i, j);
    symmetry.rotation.push_back(m);
    symmetry.translation.push_back({r.translation(1), r.translation(2), r.translation(3)});
  }
  // Centring translations: every lattice entry after the first.
  const auto lattice = lattice_entries(A, run_state);
  for (Word e = 2; e <= lattice.size(); ++e) {
    const LattView t = lattice[e];
    symmetry.centring.push_back({t.translation(1), t.translation(2), t.translation(3)});
  }
  symmetry.noncentro = noncentro;
  return symmetry;
}

Spacing cell_line_spacing(const WorkArray& A, const AuxRecord& aux) {
  std::array<double, 6> c{};
  for (int i = 0; i < 6; ++i) c[static_cast<std::size_t>(i)] = cell_line_recip_metric(aux, i);
  return Spacing(A.real(kWavelength), c);
}

// The reflections of the file: their indices, then their canonical form and the Friedel half
// (sign t), the spacing d and the two sort lists.
struct CompletenessLists {
  IntColumn canonical_h, canonical_k, canonical_l, half_sign, list_a, list_b;
  RealColumn d_spacing;
  Word count = 0;                      // reflections collected
  float d_min = kNoReflectionSpacing;  // smallest spacing collected
};

// Room for every reflection of the file.
void allocate_completeness_lists(Word capacity, CompletenessLists& lists) {
  bool ok = lists.d_spacing.allocate(capacity);
  for (IntColumn* c : {&lists.canonical_h, &lists.canonical_k, &lists.canonical_l, &lists.half_sign, &lists.list_a,
                       &lists.list_b}) {
    ok = c->allocate(capacity) && ok;
  }
  if (!ok) fatal_error(kMsgCannotAllocateCompleteness);
}

// The twin component selected by TWST (only with a BASF list), 0 for all components, as listed.
int counted_twin_component(const WorkArray& A, const AuxRecord& aux_param_record, int lst) {
  int g = basf_value_count(run_state) > 0 ? static_cast<int>(nint(aux_param_record(kTwstComponent))) : 0;
  if (A.real(kTwinN) < 0.5f || g == 0) {
    g = 0;
    units().write(lst, kAllComponentsLine);
  } else {
    units().write(lst, kOneComponentLine, g, g);
  }
  return g;
}

// The reflections of every block on unit 8 (of component g, when g is not 0) with a positive
// spacing, at most `capacity` of them.
void collect_reflections(ReflectionStore& store, int g, const Spacing& spacing, Word capacity,
                         CompletenessLists& lists) {
  ReflectionBuffers& buffers = *store.buffers;
  const IntColumn& refl_h = buffers.refl_h;
  const IntColumn& refl_k = buffers.refl_k;
  const IntColumn& refl_l = buffers.refl_l;
  const IntColumn& refl_batch = buffers.refl_batch;
  const Word N = store.block_length;
  const BlockControlView control = store.block_control();
  Word m = 0;
  float d_min = kNoReflectionSpacing;
  units().rewind(kUnitScratch8);
  const auto field = [N](auto& c) { return record_field_out(c.data(), static_cast<std::size_t>(N)); };
  while (units().read_record(kUnitScratch8, {field(buffers.refl_batch), field(buffers.refl_h), field(buffers.refl_k),
                                             field(buffers.refl_l), field(buffers.refl_fo2), field(buffers.refl_sigma),
                                             field(buffers.refl_s2), field(buffers.refl_lambda)})) {
    const Word n = std::clamp<Word>(control.reflection_count(), 0, N - 1);
    for (Word j = 1; j <= n && m < capacity; ++j) {
      if (g != 0 && std::abs(refl_batch(j)) != g) continue;
      const float d = spacing(refl_h(j), refl_k(j), refl_l(j));
      if (!(d > 0.0f)) continue;
      ++m;
      lists.canonical_h(m) = refl_h(j);
      lists.canonical_k(m) = refl_k(j);
      lists.canonical_l(m) = refl_l(j);
      lists.half_sign(m) = 1;
      lists.d_spacing(m) = d;
      lists.list_a(m) = static_cast<std::int32_t>(m);
      d_min = std::min(d_min, d);
    }
    if (control.more_records() == kBlockLastRecord) break;
  }
  units().rewind(kUnitScratch8);
  lists.count = m;
  lists.d_min = d_min;
}

// Canonical indices: the largest (l', k', h', t) over the operators.
void make_indices_canonical(const IndexSymmetry& symmetry, CompletenessLists& lists) {
  IntColumn& canonical_h = lists.canonical_h;
  IntColumn& canonical_k = lists.canonical_k;
  IntColumn& canonical_l = lists.canonical_l;
  for (Word j = 1; j <= lists.count; ++j) {
    Image best{0, 0, 0, 0};
    bool any = false;
    for (const auto& r : symmetry.rotation) {
      const Image im = transform(r, canonical_h(j), canonical_k(j), canonical_l(j));
      if (!any || lkh_greater(im, best.h, best.k, best.l) ||
          (im.l == best.l && im.k == best.k && im.h == best.h && im.t > best.t)) {
        best = im;
        any = true;
      }
    }
    canonical_h(j) = static_cast<std::int32_t>(best.h);
    canonical_k(j) = static_cast<std::int32_t>(best.k);
    canonical_l(j) = static_cast<std::int32_t>(best.l);
    lists.half_sign(j) = symmetry.noncentro ? best.t : 1;
  }
}

// Sorted into list_a by (l', k', h', s): least significant key first.
void sort_canonical_indices(CompletenessLists& lists) {
  const Word m = lists.count;
  stable_counting_sort(m, lists.list_a, lists.list_b, lists.half_sign);
  stable_counting_sort(m, lists.list_b, lists.list_a, lists.canonical_h);
  stable_counting_sort(m, lists.list_a, lists.list_b, lists.canonical_k);
  stable_counting_sort(m, lists.list_b, lists.list_a, lists.canonical_l);
}

// Found counts: each canonical set once in the point group, in the Laue group and as a Friedel pair.
void count_found_reflections(const CompletenessLists& lists, float d_full, CompletenessCounts& count) {
  const IntColumn& canonical_h = lists.canonical_h;
  const IntColumn& canonical_k = lists.canonical_k;
  const IntColumn& canonical_l = lists.canonical_l;
  const IntColumn& half_sign = lists.half_sign;
  const IntColumn& list_a = lists.list_a;
  for (Word i = 1; i <= lists.count; ++i) {
    const Word j = list_a(i);
    const bool full = lists.d_spacing(j) >= d_full;
    bool new_indices = true;
    bool new_half = true;
    if (i > 1) {
      const Word p = list_a(i - 1);
      new_indices =
          canonical_h(j) != canonical_h(p) || canonical_k(j) != canonical_k(p) || canonical_l(j) != canonical_l(p);
      new_half = new_indices || half_sign(j) != half_sign(p);
    }
    if (!new_half) continue;
    ++count[kFoundPoint];
    if (full) ++count[kFoundPointFull];
    if (new_indices) {
      ++count[kFoundLaue];
      if (full) ++count[kFoundLaueFull];
    } else {
      ++count[kFoundFriedel];
      if (full) ++count[kFoundFriedelFull];
    }
  }
}

// A count as its table shows it: "?" when it was not formed.
std::string count_text(std::int64_t n) {
  return n == kCountNotFormed ? std::string(kNotCountedField) : format_line(kCountField, n);
}

// The counts into the aux words and their tables into the listing, with a warning for each limit
// whose possible counts were not formed.
void store_and_list_counts(AuxRecord& aux_param_record, const CompletenessCounts& count, float d_min, float d_full,
                           bool noncentro, int lst) {
  for (Word w = 0; w < kCompletenessCountWords; ++w) {
    const std::int64_t n = count[static_cast<std::size_t>(w)];
    aux_param_record(kCompletenessCounts + w) = n == kCountNotFormed ? kPossibleNotCounted : static_cast<float>(n);
  }
  units().write_lines(lst, completeness_table_lines(count, d_min, d_full, noncentro));
  const struct {
    CompletenessCount word;
    float d;
    std::string_view column;
  } limits[] = {{kPossibleLaue, d_min, "max"}, {kPossibleLaueFull, d_full, "full"}};
  for (const auto& limit : limits) {
    if (count[limit.word] != kCountNotFormed) continue;
    const std::string warning =
        format_line(kNotCountedLayout, limit.d, limit.column, nint(kMostCountTests / kMillion));
    for (int unit : {lst, static_cast<int>(kUnitConsole)}) units().write_line(unit, warning);
  }
}

}  // namespace

std::vector<std::string> completeness_table_lines(const CompletenessCounts& count, float d_min, float d_full,
                                                  bool noncentro) {
  struct Row {
    std::string_view label;
    CompletenessCount max, full;
  };
  std::vector<Row> rows = {{kFoundPointRow, kFoundPoint, kFoundPointFull},
                           {kPossiblePointRow, kPossiblePoint, kPossiblePointFull},
                           {kFoundLaueRow, kFoundLaue, kFoundLaueFull},
                           {kPossibleLaueRow, kPossibleLaue, kPossibleLaueFull}};
  if (noncentro) {
    rows.push_back({kFoundFriedelRow, kFoundFriedel, kFoundFriedelFull});
    rows.push_back({kPossibleFriedelRow, kPossibleFriedel, kPossibleFriedelFull});
  }
  // One width for every count column, so that the rows stay aligned.
  std::size_t width = kCountColumnWidth;
  for (const Row& row : rows)
    for (CompletenessCount c : {row.max, row.full}) width = std::max(width, count_text(count[c]).size() + 1);
  const std::string row_layout = "(A,2A" + std::to_string(width) + ")";
  std::vector<std::string> lines = format_record(kCountTableHead, d_min, d_full);
  for (const Row& row : rows)
    lines.push_back(format_line(row_layout, row.label, count_text(count[row.max]), count_text(count[row.full])));
  return lines;
}

void count_completeness(ReflectionStore& store) {
  const RunState& rs = run_state;
  WorkArray& A = *store.A;
  AuxRecord& aux_param_record = *store.aux;
  const int lst = rs.unit_lst;
  const bool noncentro = A.real(kNoncentroFlag) >= 0.5f;

  CompletenessLists lists;
  const Word capacity = std::max<Word>(1, rs.refl_block_count * store.block_length);
  allocate_completeness_lists(capacity, lists);
  const int g = counted_twin_component(A, aux_param_record, lst);
  const Spacing spacing = cell_line_spacing(A, aux_param_record);
  collect_reflections(store, g, spacing, capacity, lists);
  if (g > 1 && lists.count == 0) fatal_error(kMsgNoTwstReflections);

  const float acta = A.real(kActa2Theta);
  const float d_full =
      acta < kActaNoAngle
          ? kDefaultFullSpacing
          : static_cast<float>(A.real(kWavelength) / (2.0 * std::sin(0.5 * acta * kDegreesToRadians)));

  CompletenessCounts count{};
  if (lists.count > 0) {
    const IndexSymmetry symmetry = read_index_symmetry(A, noncentro);
    make_indices_canonical(symmetry, lists);
    sort_canonical_indices(lists);
    count_found_reflections(lists, d_full, count);
    const ConstCellWords cell(A);
    const std::array<float, 3> edges_A{cell.edge(0), cell.edge(1), cell.edge(2)};
    const CountableShells shells = countable_shells(spacing, edges_A, symmetry, lists.d_min, d_full);
    // A count to one limit alone is the count to both with the other limit at its spacing.
    float count_d_min = lists.d_min, count_d_full = d_full;
    if (!shells.to_d_full) count_d_full = count_d_min;
    if (!shells.to_d_min) count_d_min = count_d_full;
    const PossibleCounts possible =
        shells.to_d_min || shells.to_d_full
            ? count_possible_reflections(spacing, edges_A, symmetry, count_d_min, count_d_full,
                                         threads_for_free_processors(rs.thread_count))
            : PossibleCounts{};
    count[kPossibleLaue] = shells.to_d_min ? possible.laue : kCountNotFormed;
    count[kPossibleFriedel] = shells.to_d_min ? possible.friedel : kCountNotFormed;
    count[kPossiblePoint] = shells.to_d_min ? possible.point : kCountNotFormed;
    count[kPossibleLaueFull] = shells.to_d_full ? possible.laue_full : kCountNotFormed;
    count[kPossibleFriedelFull] = shells.to_d_full ? possible.friedel_full : kCountNotFormed;
    count[kPossiblePointFull] = shells.to_d_full ? possible.point_full : kCountNotFormed;
  }
  store_and_list_counts(aux_param_record, count, lists.d_min, d_full, noncentro, lst);
}

}  // namespace kramol
