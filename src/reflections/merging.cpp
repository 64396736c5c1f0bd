// Merging of equivalent observations with R(int) and R(sigma). Observations reduced to the unique
// set stream through the merge scratch unit; a direct-addressed table in column 1 of B (occupancy
// map of the linear hkl index, then one 8-word slot per unique reflection) averages them with
// weights, slice by slice of the index range when the table does not fit, and the unique
// reflections (with their twin components under TWIN) go to the reflection blocks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/memory_exhaustion.hpp"
#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/layout/reflection_records.hpp"
#include "reflections/reflection_store.hpp"

namespace kramol {

namespace {

constexpr float kMinWeightRatio = 3.0f;            // w = max(I/sigma, 3) / sigma
constexpr float kInconsistentFactor = 5.0f;        // esd of the mean >= 5 sigma: bad equivalents
constexpr int kListedLinesLimit = 50;
constexpr float kListInconsistentMore = 2.5f;      // abs(MORE) from which they are listed
constexpr double kRIntMinDenominator = 1e-6;
constexpr double kRSigmaDenominatorStart = 1e-4;
constexpr float kRIntNoEquivalents = -2.0f;
constexpr float kRIntNotMerged = -1.0f;
constexpr float kActaGiven = 0.5f;
constexpr float kRIntNoEquivalentsBelow = -1.5f;
constexpr double kOmitHklTolerance = 0.5;
constexpr double kLatticeAbsentDistance = 0.2;    // phase of a centring translation
constexpr double kSymmetryAbsentDistance = 0.1;   // phase of a screw or glide translation
constexpr Word kWorkTopToWordsInUse = 2;

constexpr std::string_view kInconsistentHeader =
    "(///' Inconsistent equivalents (first 50 only):'/'   h   k   l','      Fo^2   Sigma(Fo^2)  N  Esd of mean(Fo^2)')";
constexpr std::string_view kInconsistentLine = "(3I4,F12.2,F10.2,I5,F10.2)";
constexpr std::string_view kEtc = "(/' ** etc. **')";
constexpr std::string_view kMergedInputWarning =
    "(' ** WARNING: Input data appear to be merged:',' CIF file will be incomplete **')";
constexpr std::string_view kMergedInputWarningListing =
    "(1X,' ** WARNING: Input data appear to be merged:',' CIF file will be incomplete **')";
constexpr std::string_view kConsoleDataLine =
    "(' Data:',I8,' unique,',I7,' suppressed   R(int) =',F7.4,'   R(sigma) =',F7.4)";
constexpr std::string_view kConsoleViolationLine = "(' Systematic absence violations:',I5,'    Bad equivalents:',I5)";
constexpr std::string_view kListingInconsistent = "(/I9,'  Inconsistent equivalents')";
constexpr std::string_view kListingMergeSummary =
    "(/I9,'  Unique reflections, of which',I8,'  suppressed'//' R(int) =',F7.4,'     R(sigma) =',F7.4,"
    "'      Friedel opposites',A,'merged'//' Maximum memory for data reduction =',I9,' /',I9/)";
constexpr std::string_view kListingUnmergedSummary =
    "(/I8,'  Data suppressed,     R(sigma) =',F7.4//' Maximum memory for data reduction =',I9,' /',I9)";

std::int32_t rounded(double x) { return static_cast<std::int32_t>(nint(x)); }

// Box of the reduced indices; position(h, k, l) is the 1-based linear index, l slowest.
struct IndexBox {
  std::int64_t hmin = 0, kmin = 0, lmin = 0;
  std::int64_t nh = 0, nk = 0, nl = 0;
  std::int64_t size() const { return nh * nk * nl; }
  std::int64_t position(int h, int k, int l) const {
    return ((l - lmin) * nk + (k - kmin)) * nh + (h - hmin) + 1;
  }
};

// kHklLimitsMerged as the reading left them, widened to every observation the merge was given.
IndexBox index_box(const WorkArray& A, const ReflectionStore& store) {
  std::int64_t lo[3], hi[3];
  for (int i = 0; i < 3; ++i) {
    lo[i] = std::min<std::int64_t>(nint(A.real(kHklLimitsMerged + 2 * i)), store.merge_index_min[i]);
    hi[i] = std::max<std::int64_t>(nint(A.real(kHklLimitsMerged + 2 * i + 1)), store.merge_index_max[i]);
  }
  IndexBox box;
  box.hmin = lo[0];
  box.kmin = lo[1];
  box.lmin = lo[2];
  box.nh = hi[0] + 1 - lo[0];
  box.nk = hi[1] + 1 - lo[1];
  box.nl = hi[2] + 1 - lo[2];
  return box;
}

// Reads every observation of the merge scratch unit, then rewinds it.
template <class F>
void for_each_observation(ReflectionStore& store, F&& take) {
  const Word N = store.block_length;
  IntColumn& index = store.merge_index_work;
  RealColumn& value = store.buffers->refl_fc2;
  units().rewind(kUnitScratch2);
  while (units().read_record(kUnitScratch2, {record_field_out(index.data(), static_cast<std::size_t>(N)),
                                             record_field_out(value.data(), static_cast<std::size_t>(N))})) {
    const std::int32_t last_record_word = index(merge_control_word(N));
    const Word last = last_record_word == kMergeMoreRecords ? N - kMergeTripleWords : last_record_word;
    for (Word c = 1; c <= last; c += kMergeTripleWords) {
      const MergeTripleView t(index, value, c);
      take(t.index(1), t.index(2), t.index(3), t.fo2(), t.sigma(), t.s2());
    }
    if (last_record_word != kMergeMoreRecords) break;
  }
  units().rewind(kUnitScratch2);
}

bool on_omit_hkl_list(const WorkArray& A, int h, int k, int l) {
  for (ConstOmitHklView t : omit_hkl_entries(A, run_state)) {
    const double diff = std::fabs(h - t.index(1)) + std::fabs(k - t.index(2)) + std::fabs(l - t.index(3));
    if (diff < kOmitHklTolerance) return true;
  }
  return false;
}

double distance_to_integer(double x) { return std::fabs(x - std::nearbyint(x)); }

// Absent for a centring translation: every lattice translation entry after the first.
bool lattice_absent(const WorkArray& A, int h, int k, int l) {
  const auto lattice = lattice_entries(A, run_state);
  for (Word e = 2; e <= lattice.size(); ++e) {
    const LattView t = lattice[e];
    const double phase = h * static_cast<double>(t.translation(1)) + k * static_cast<double>(t.translation(2)) +
                         l * static_cast<double>(t.translation(3));
    if (distance_to_integer(phase) > kLatticeAbsentDistance) return true;
  }
  return false;
}

// Sign of the first non-zero of l, k, h.
int friedel_sign(int h, int k, int l) {
  if (l != 0) return l > 0 ? 1 : -1;
  if (k != 0) return k > 0 ? 1 : -1;
  return h >= 0 ? 1 : -1;
}

// Absent for a screw axis or glide plane: an operator after the identity maps the indices onto
// themselves (or their Friedel opposite in a centrosymmetric structure) with a non-integral phase.
bool symmetry_absent(const WorkArray& A, int h, int k, int l) {
  const bool centrosymmetric = A.real(kNoncentroFlag) <= 0.5f;
  const int own_sign = friedel_sign(h, k, l);
  const auto operators = symop_records(A, run_state);
  const int hkl[3] = {h, k, l};
  for (Word op = 2; op <= operators.size(); ++op) {
    const ConstSymopView r = operators[op];
    int p[3];
    for (int j = 1; j <= 3; ++j) {
      double s = 0.0;
      for (int i = 1; i <= 3; ++i) s += hkl[i - 1] * static_cast<double>(r.rotation(i, j));
      p[j - 1] = rounded(s);
    }
    if (centrosymmetric && friedel_sign(p[0], p[1], p[2]) != own_sign) {
      for (int& v : p) v = -v;
    }
    if (p[0] != h || p[1] != k || p[2] != l) continue;
    const double phase = std::fabs(h * static_cast<double>(r.translation(1)) + k * static_cast<double>(r.translation(2)) +
                                   l * static_cast<double>(r.translation(3)));
    if (distance_to_integer(phase) >= kSymmetryAbsentDistance) return true;
  }
  return false;
}

// The merge of one call: table, sums and counts.
class Merge {
 public:
  explicit Merge(ReflectionStore& store)
      : store_(store),
        A_(*store.A),
        B_(*store.B),
        b_length_(std::min<Word>(store.b_length, store.B->column_length())),
        box_(index_box(*store.A, store)) {
    const float twin_n = A_.real(kTwinN);
    twin_given_ = trunc_toward_zero(twin_n) != 0;
    twin_count_ = twin_given_ ? static_cast<int>(nint(std::fabs(twin_n))) : 0;
    twin_negative_ = twin_n <= 0.0f;
    wavelength_ = std::fabs(A_.real(kWavelength));
    omit_s_half_ = A_.real(kOmitSHalf);
    more_ = std::fabs(A_.real(kMoreLevel));
    peak_ = std::max(store.peak_b, run_state.instr_list_top);
  }

  void run();
  Word peak() const { return peak_; }
  double multiple_intensity_sum() const { return multiple_intensity_sum_; }
  double deviation_sum() const { return deviation_sum_; }

 private:
  void output_slot(const MergeSlotView& slot);
  void twin_component(int c, const int hkl[3], int out[3]);

  ReflectionStore& store_;
  WorkArray& A_;
  ColumnArray& B_;
  Word b_length_;
  IndexBox box_;
  bool twin_given_ = false;
  int twin_count_ = 0;
  bool twin_negative_ = false;
  float wavelength_ = 0.0f;
  float omit_s_half_ = 0.0f;
  float more_ = 0.0f;
  Word peak_ = 0;
  double multiple_intensity_sum_ = 0.0;  // sum of I over reflections measured more than once
  double deviation_sum_ = 0.0;           // sum |I - mean| of the same reflections
};

void Merge::run() {
  if (store_.merge_observations == 0 || box_.size() <= 0) return;
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  std::int64_t shift = 0;  // map position = linear index - shift
  for (;;) {
    const std::int64_t top = std::min<std::int64_t>(box_.size() - shift, b_length_);
    if (top < 1) return;
    for (Word j = 1; j <= top; ++j) B_.integer(j) = 0;
    peak_ = std::max<Word>(peak_, top);

    // Pass 0: occupancy of the map.
    std::int64_t first_in = kNone;
    std::int64_t next_beyond = kNone;
    for_each_observation(store_, [&](int h, int k, int l, float, float, float) {
      const std::int64_t p = box_.position(h, k, l) - shift;
      if (p < 1) return;
      if (p <= b_length_) {
        B_.integer(p) = 1;
        first_in = std::min(first_in, p);
      } else {
        next_beyond = std::min(next_beyond, p);
      }
    });

    // Slots in map order, as long as they fit behind the map.
    std::int64_t slots = 0;
    std::int64_t last = 0;
    for (Word j = 1; j <= top; ++j) {
      if (B_.integer(j) == 0) continue;
      if (j + kMergeSlotWords * (slots + 1) > b_length_) {
        next_beyond = std::min<std::int64_t>(next_beyond, j);
        break;
      }
      B_.integer(j) = static_cast<std::int32_t>(kMergeSlotWords * slots);
      ++slots;
      last = j;
    }
    if (slots == 0) {
      if (first_in == kNone && next_beyond == kNone) return;
      // Jump to the next occupied index; when even that one cannot take its 8-word slot behind
      // its map word, no slice can make progress.
      const std::int64_t next = std::min(first_in, next_beyond);
      if (next <= 1) fatal_error(kMsgArrayBTooSmall);
      shift += next - 1;
      continue;
    }
    for (Word j = 1; j <= last; ++j) B_.integer(j) += static_cast<std::int32_t>(last + 1);
    const Word slot_end = last + kMergeSlotWords * slots;
    for (Word w = last + 1; w <= slot_end; ++w) B_.real(w) = 0.0f;
    peak_ = std::max<Word>(peak_, slot_end);
    // The slot of an observation from its map word, which holds the slot's first word.
    const auto slot_of = [&](int h, int k, int l) -> std::optional<MergeSlotView> {
      const std::int64_t p = box_.position(h, k, l) - shift;
      if (p < 1 || p > last) return std::nullopt;
      return MergeSlotView(B_, B_.integer(p));
    };

    // Pass 1: weighted sums.
    for_each_observation(store_, [&](int h, int k, int l, float fo2, float sigma, float s2) {
      const auto slot = slot_of(h, k, l);
      if (!slot) return;
      const float w = std::max(fo2 / sigma, kMinWeightRatio) / sigma;
      slot->index(1) = static_cast<float>(h);
      slot->index(2) = static_cast<float>(k);
      slot->index(3) = static_cast<float>(l);
      const bool first_observation = slot->count() < 0.5f;
      slot->weight_sum() += w;
      slot->weighted_sum() += w * fo2;
      slot->count() += 1.0f;
      slot->intensity_sum() += fo2;
      slot->s2_max() = first_observation ? s2 : std::max(slot->s2_max(), s2);
    });
    for (MergeSlotView slot : merge_slots(B_, last, slots)) {
      slot.mean() = slot.weighted_sum() / slot.weight_sum();
      slot.abs_deviation_sum() = 0.0f;
      if (slot.count() > 1.5f) multiple_intensity_sum_ += slot.intensity_sum();
      slot.inverse_variance_sum() = 0.0f;
    }

    // Pass 2: deviations from the mean and the variance of the mean.
    for_each_observation(store_, [&](int h, int k, int l, float fo2, float sigma, float) {
      const auto slot = slot_of(h, k, l);
      if (!slot) return;
      slot->abs_deviation_sum() += std::fabs(fo2 - slot->mean());
      slot->inverse_variance_sum() += 1.0f / (sigma * sigma);
    });

    for (MergeSlotView slot : merge_slots(B_, last, slots)) output_slot(slot);

    if (next_beyond == kNone) return;
    shift += next_beyond - 1;
  }
}

// Component c of the twin law: power c, or power c - N/2 with the inverted sign for a negative N.
void Merge::twin_component(int c, const int hkl[3], int out[3]) {
  int power = c;
  double sign = 1.0;
  if (twin_negative_ && c >= twin_count_ / 2) {
    power = c - twin_count_ / 2;
    sign = -1.0;
  }
  double v[3] = {static_cast<double>(hkl[0]), static_cast<double>(hkl[1]), static_cast<double>(hkl[2])};
  for (int p = 0; p < power; ++p) {
    double t[3];
    for (int i = 0; i < 3; ++i) {
      t[i] = 0.0;
      for (int j = 0; j < 3; ++j) t[i] += A_.real(kTwinMatrix + 3 * i + j) * v[j];
    }
    for (int i = 0; i < 3; ++i) v[i] = t[i];
  }
  for (int i = 0; i < 3; ++i) out[i] = rounded(sign * v[i]);
}

void Merge::output_slot(const MergeSlotView& slot) {
  const int hkl[3] = {rounded(slot.index(1)), rounded(slot.index(2)), rounded(slot.index(3))};
  if (on_omit_hkl_list(A_, hkl[0], hkl[1], hkl[2])) return;
  const float mean = slot.mean();
  const float n = slot.count();
  const float sigma_mean = 1.0f / std::sqrt(slot.inverse_variance_sum());
  float sigma = sigma_mean;
  if (n >= 1.5f) {
    const float deviation = slot.abs_deviation_sum();
    deviation_sum_ += deviation;
    const float d = deviation / (n * std::sqrt(n - 1.0f));
    if (d >= kInconsistentFactor * sigma_mean) {
      const std::int64_t count = ++store_.inconsistent_count;
      if (more_ >= kListInconsistentMore && count <= kListedLinesLimit) {
        const int unit = run_state.unit_lst;
        if (count == 1) units().write(unit, kInconsistentHeader);
        units().write(unit, kInconsistentLine, hkl[0], hkl[1], hkl[2], mean, sigma_mean, nint(n), d);
        if (count == kListedLinesLimit) units().write(unit, kEtc);
      }
    }
    sigma = std::max(d, sigma_mean);
  }

  const float s2 = slot.s2_max();
  const float lambda = s2 >= 0.0f ? wavelength_ : -wavelength_;
  const int first_c = twin_given_ ? twin_count_ - 1 : -1;
  const int last_c = twin_given_ ? 0 : -1;
  bool stored = false;
  bool last_stored = false;
  for (int c = first_c; c >= last_c; --c) {
    int t[3] = {hkl[0], hkl[1], hkl[2]};
    if (twin_given_) {
      twin_component(c, hkl, t);
      if (lattice_absent(A_, t[0], t[1], t[2]) || symmetry_absent(A_, t[0], t[1], t[2])) continue;
    }
    const int batch = c >= 1 ? -(c + 1) : 1;
    store_reflection(store_, t[0], t[1], t[2], batch, mean, sigma, s2, lambda);
    stored = true;
    last_stored = batch > 0;
  }
  if (!stored) return;
  const Word j = run_state.block_fill;
  ReflectionBuffers& r = *store_.buffers;
  // The last component was absent: the image stored before it closes the group.
  if (!last_stored) r.refl_batch(j) = std::abs(r.refl_batch(j));

  // OMIT s on the closing member.
  const float floor_factor = omit_s_half_ <= 0.0f ? omit_s_half_ : -1.0f;
  const float fo2 = std::max(mean, floor_factor * sigma);
  r.refl_fo2(j) = fo2;
  if (omit_s_half_ > 0.0f && fo2 <= omit_s_half_ * sigma) {
    r.refl_lambda(j) = -std::fabs(r.refl_lambda(j));
    ++store_.suppressed;
  }
  ++store_.unique_count;
  store_.rsigma_sum_sigma += sigma;
  store_.rsigma_sum_fo2 += fo2;
}

}  // namespace

void merge_add(ReflectionStore& store, int h, int k, int l, float fo2, float sigma, float s2) {
  const Word N = store.block_length;
  // The writer fills the merge record in refl_batch (integers) and refl_fo2 (reals).
  IntColumn& index = store.buffers->refl_batch;
  RealColumn& value = store.buffers->refl_fo2;
  store.merge_cursor += kMergeTripleWords;
  const Word c = store.merge_cursor;
  const MergeTripleView t(index, value, c);
  t.index(1) = h;
  t.index(2) = k;
  t.index(3) = l;
  t.fo2() = fo2;
  t.sigma() = sigma;
  t.s2() = s2;
  const int hkl[3] = {h, k, l};
  for (int i = 0; i < 3; ++i) {
    store.merge_index_min[i] = std::min(store.merge_index_min[i], hkl[i]);
    store.merge_index_max[i] = std::max(store.merge_index_max[i], hkl[i]);
  }
  ++store.merge_observations;
  if (c >= N - kMergeRecordMargin) {
    index(merge_control_word(N)) = kMergeMoreRecords;
    units().write_record(kUnitScratch2, {record_field(index.data(), static_cast<std::size_t>(N)),
                                         record_field(value.data(), static_cast<std::size_t>(N))});
    store.merge_cursor = kMergeCursorStart;
  }
}

void merge_reflections(ReflectionStore& store) {
  WorkArray& A = *store.A;
  const Word N = store.block_length;

  // The last record: its control word is the first word of its last triple (-2: none).
  IntColumn& index = store.buffers->refl_batch;
  index(merge_control_word(N)) = store.merge_cursor;
  units().write_record(kUnitScratch2, {record_field(index.data(), static_cast<std::size_t>(N)),
                                       record_field(store.buffers->refl_fo2.data(), static_cast<std::size_t>(N))});
  store.merge_cursor = kMergeCursorStart;
  units().rewind(kUnitScratch2);
  if (store.merge_index_work.length() < N && !store.merge_index_work.allocate(N)) report_memory_exhausted();

  Merge merge(store);
  merge.run();
  store.peak_b = merge.peak();

  const float r_int = merge.multiple_intensity_sum() >= kRIntMinDenominator
                          ? static_cast<float>(merge.deviation_sum() / merge.multiple_intensity_sum())
                          : kRIntNoEquivalents;
  const float r_sigma =
      static_cast<float>(store.rsigma_sum_sigma / (kRSigmaDenominatorStart + store.rsigma_sum_fo2));
  A.real(kRInt) = r_int;
  A.real(kRSigma) = r_sigma;

  const int lst = run_state.unit_lst;
  if (A.real(kActa2Theta) > kActaGiven && r_int < kRIntNoEquivalentsBelow) {
    units().write(kUnitConsole, kMergedInputWarning);
    units().write(lst, kMergedInputWarningListing);
  }
  const float r_int_listed = std::max(r_int, 0.0f);
  units().write(kUnitConsole, kConsoleDataLine, store.unique_count, store.suppressed, r_int_listed, r_sigma);
  units().write(kUnitConsole, kConsoleViolationLine, store.absence_violations, store.inconsistent_count);
  flush_console();
  const bool friedel_merged = A.real(kMergCode) > 2.5f || A.real(kNoncentroFlag) <= 0.5f;
  units().write(lst, kListingInconsistent, store.inconsistent_count);
  units().write(lst, kListingMergeSummary, store.unique_count, store.suppressed, r_int_listed, r_sigma,
                friedel_merged ? " " : " not ", run_state.work_top + kWorkTopToWordsInUse, store.peak_b);
}

void list_unmerged_summary(ReflectionStore& store) {
  WorkArray& A = *store.A;
  const float r_sigma =
      static_cast<float>(store.rsigma_sum_sigma / (kRSigmaDenominatorStart + store.rsigma_sum_fo2));
  A.real(kRSigma) = r_sigma;
  A.real(kRInt) = kRIntNotMerged;
  store.peak_b = std::max(store.peak_b, run_state.instr_list_top);
  units().write(run_state.unit_lst, kListingUnmergedSummary, store.suppressed, r_sigma,
                run_state.work_top + kWorkTopToWordsInUse, store.peak_b);
}

}  // namespace kramol
