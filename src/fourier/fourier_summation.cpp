// Fourier summation in three factors and its kernels.
#include "fourier/fourier_summation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/run_services.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "fourier/fourier_terms.hpp"
#include "fourier/map_coefficients.hpp"

namespace kramol {

namespace {

// Full turn in radians, used for the exact section-axis phases and for building the sine table.
constexpr double kTwoPi = 6.283185307179586;
// A quarter turn in the 100-step table: sine[i + 25] = sin(2 pi (i + 25)/100) = cos(2 pi i/100),
// so one table serves for both sine and cosine.
constexpr int kSineToCosine = 25;
// Three buffers rotate, so that the lower, middle and upper sections are all still in B when the
// middle one is searched.
constexpr Word kSectionBuffers = 3;

// x mod 100 in 0 <= result < 100, for any sign of x.
double hundredths_mod(double x) {
  // Example: x = -30 gives fmod -30, which is returned as 70; x = 250 gives 50.
  const double r = std::fmod(x, static_cast<double>(kSineTableSteps));
  return r < 0.0 ? r + kSineTableSteps : r;
}
// Index into the sine table of a phase in hundredths; the margin keeps products of whole
// hundredths from falling below their integer.
int table_index(double x) { return static_cast<int>(hundredths_mod(x + 1.0e-6)) % kSineTableSteps; }

}  // namespace

// Pair t/2 receives the term at section x + (t/2) step: for nb = 3, pairs 0, 2 and 4 hold the
// phases x phi, (x + step) phi and (x + 2 step) phi. Rounding error builds up along the batch
// because this is a recurrence.
void accumulate_section_terms(float* vector, float& c, float& s, float cos_d, float sin_d, Word n) {
  float cc = c, ss = s;
  for (Word t = 0; t < n; t += 2) {
    vector[t] += cc;
    vector[t + 1] += ss;
    // The new ss still needs the old cc, hence the temporary.
    const float next_c = cc * cos_d - ss * sin_d;
    ss = ss * cos_d + cc * sin_d;
    cc = next_c;
  }
  c = cc;
  s = ss;
}

// The caller passes c1 as the sine and c2 as the cosine of the row's phase, so every row of the
// section gains r cos + q sin.
void fold_row(float* out, const float* r, const float* q, float c1, float c2, int n) {
  for (int i = 0; i < n; ++i) out[i] += c2 * r[i] + c1 * q[i];
}

// The caller passes t1 and t2 as the row cosines and sines and (p1, p2) as a slot's (c, s). r then
// gathers the real part of (c + i s)(cos + i sin) at each point, and q gathers minus its imaginary
// part.
void add_row_terms(float* r, float* q, const float* t1, const float* t2, float p1, float p2, int n) {
  for (int i = 0; i < n; ++i) {
    r[i] += p1 * t1[i] - p2 * t2[i];
    q[i] -= t1[i] * p2 + t2[i] * p1;
  }
}

std::string sum_fourier_map(Workspace& ws, int fmap_code, const MapFrame& frame, MapSections& sink) {
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  const RunState& rs = run_state;
  switch_phase(TimePhase::kFourierSummations);
  const double volume = A.real(kCellVolume);
  // Difference maps start from zero; the other maps start from F000 divided by the cell volume.
  const float offset = difference_map(fmap_code) ? 0.0f : static_cast<float>(A.real(kF000) / volume);
  // Only the half lin >= 0 of the slot table is stored, so each term is weighted 2/V so that it
  // also stands for its Friedel mate.
  const double g = 2.0 / volume;

  std::array<float, kSineTableLength> sine{};
  // The largest index read is 99 + 25 = 124, which lies inside the 126 entries.
  for (int i = 0; i < kSineTableLength; ++i) sine[static_cast<std::size_t>(i)] = std::sin(static_cast<float>(kTwoPi * i / kSineTableSteps));

  const int n = frame.points;
  Word remaining = frame.sections;

  // Used slots get their numbers 0, 1, 2, ... in table order.
  Word used = 0;
  if (rs.work_top >= rs.peak_area_top) {
    for (Word w = rs.peak_area_top; w <= rs.work_top; ++w)
      if (A.real(w) >= 0.5f) A.real(w) = static_cast<float>(used++);
  }
  if (used == 0) return std::string(kMsgNoFourierData);

  // Only the starts modulo 100 matter to the phases.
  const double ustart = hundredths_mod(A.real(kGridFirstAxisStart));
  const double vstart = hundredths_mod(A.real(kGridSecondAxisStart));
  const double section_step = A.real(kGridSectionStep);
  const double first_step = A.real(kGridFirstAxisStep), second_step = A.real(kGridSecondAxisStep);
  const double row_half = A.real(kFourierMapValue);
  double x = A.real(kGridSectionStart);

  const Word n2 = static_cast<Word>(n) * n;
  // B above the residue entries holds three N x N section buffers, followed by the slot vectors,
  // which take 2 nb words per used slot.
  const Word buffers = rs.resi_table_end + kResidueEntryWords;
  const Word vectors = buffers + kSectionBuffers * n2;
  std::vector<float> r(static_cast<std::size_t>(n)), q(static_cast<std::size_t>(n));
  std::vector<float> row_sin(static_cast<std::size_t>(n)), row_cos(static_cast<std::size_t>(n));
  // The value -1 marks a buffer role not yet filled; current cycles through 0, 1, 2.
  int current = 0, previous = -1, oldest = -1;
  auto buffer = [&](int k) { return &B.real(buffers + k * n2); };

  // The room for the slot vectors is the same for every batch: one section's worth or no map.
  const Word room = ws.b_length - vectors + 1;
  if (room < 2 * used) return std::string(kMsgFourierMemory);
  while (remaining > 0) {
    // Pass 1: the sums along the section axis for the sections of this batch.
    const Word nb = std::min(room / (2 * used), remaining);
    const Word w = 2 * nb;
    float* slot_vectors = &B.real(vectors);
    std::fill(slot_vectors, slot_vectors + w * used, 0.0f);
    for_each_fourier_term(kUnitScratch8, std::max<Word>(ws.refl_block_length, 1), [&](const FourierTerm& term) {
      // The slot word now holds the slot's renumbered position, which picks its block of w words.
      const Word s = trunc_toward_zero(A.real(term.slot_word));
      const double phi = kTwoPi * term.section_index / kSineTableSteps;
      const double sx = std::sin(x * phi), cx = std::cos(x * phi);
      // (c, sn) is the term at the batch's first section x; the recurrence then turns it by
      // section_step phi for each following section.
      float c = static_cast<float>(term.a * cx + term.b * sx);
      float sn = static_cast<float>(term.a * sx - term.b * cx);
      accumulate_section_terms(slot_vectors + s * w, c, sn, static_cast<float>(std::cos(section_step * phi)),
                               static_cast<float>(std::sin(section_step * phi)), w);
    });

    // Pass 2: each section of the batch.
    for (Word t = 0; t < nb; ++t) {
      float* section = buffer(current);
      std::fill(section, section + n2, offset);
      std::fill(r.begin(), r.end(), 0.0f);
      std::fill(q.begin(), q.end(), 0.0f);
      const float* vector = slot_vectors;
      auto fold = [&](Word l) {
        // e steps the second-axis phase from row to row, and f holds its value at the first row.
        // The modulo at the top of the loop keeps f + 25 inside the table.
        const int e = table_index(l * second_step);
        int f = table_index(vstart * l);
        for (int j = 0; j < n; ++j) {
          f %= kSineTableSteps;
          fold_row(section + static_cast<Word>(j) * n, r.data(), q.data(), sine[static_cast<std::size_t>(f)],
                   sine[static_cast<std::size_t>(f + kSineToCosine)], n);
          f += e;
        }
      };
      // k counts along the current row of the slot table and l counts rows; starting k at -1 gives
      // the first word k = 0.
      Word k = -1, l = 0;
      for (Word word = rs.peak_area_top; word <= rs.work_top; ++word) {
        ++k;
        // Once k reaches row_half, the sums of the finished row are folded into the section, and k
        // restarts at minus row_half truncated.
        if (static_cast<double>(k) >= row_half) {
          fold(l);
          std::fill(r.begin(), r.end(), 0.0f);
          std::fill(q.begin(), q.end(), 0.0f);
          ++l;
          k = -trunc_toward_zero(row_half);
        }
        // Empty slots hold -2, while renumbered used slots hold 0 or more.
        if (A.real(word) < -1.0f) continue;
        const float c = static_cast<float>(g * vector[2 * t]);
        const float s = static_cast<float>(g * vector[2 * t + 1]);
        // The pointer moves only on used slots. The scan meets them in the same table order as
        // their renumbering, so the pointer stays on this slot's block.
        vector += w;
        const int e = table_index(k * first_step);
        int f = table_index(k * ustart);
        for (int i = 0; i < n; ++i) {
          row_sin[static_cast<std::size_t>(i)] = sine[static_cast<std::size_t>(f)];
          row_cos[static_cast<std::size_t>(i)] = sine[static_cast<std::size_t>(f + kSineToCosine)];
          f = (f + e) % kSineTableSteps;
        }
        add_row_terms(r.data(), q.data(), row_cos.data(), row_sin.data(), c, s, n);
      }

      sink.section(section, remaining, x);
      // The search starts from the third section on, so neither the first nor the last section of
      // the map is ever the middle one searched.
      if (oldest >= 0) {
        switch_phase(TimePhase::kPeakSearch);
        sink.three_sections(buffer(oldest), buffer(previous), section, x);
      }
      // When the last section is done, this leaves both loops before the buffers rotate.
      if (--remaining == 0) break;
      switch_phase(TimePhase::kFourierSummations);
      // Example: after sections were summed into buffers 0, 1 and 2, the roles become oldest = 1,
      // previous = 2, current = 0, so buffer 0 is overwritten next.
      oldest = previous;
      previous = current;
      current = (current + 1) % static_cast<int>(kSectionBuffers);
      x += section_step;
    }
  }
  return {};
}

}  // namespace kramol
