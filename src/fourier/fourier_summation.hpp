// Fourier summation: the map is summed directly from the Fourier terms, section by section along
// one cell axis, factorised three ways: the sum along the section axis once per batch of
// sections with exact sines and cosines (a complex recurrence over the batch), then per section
// the sums along the rows and the fold over the rows with a 100-step sine table.
//
// Cost per batch of nb sections: terms x nb complex multiply-adds (pass 1); per section:
// used slots x N (row sums) + row groups x N² (folds) multiply-adds, N = 53 or 103.
#pragma once

#include <string>
#include <string_view>

#include "core/workspace.hpp"
#include "fourier/map_frame.hpp"

namespace kramol {

inline constexpr std::string_view kMsgNoFourierData = "NO DATA FOR FOURIER";
inline constexpr std::string_view kMsgFourierMemory = "INSUFFICIENT MEMORY FOR FOURIER";
inline constexpr int kSineTableSteps = 100;
inline constexpr int kSineTableLength = 126;  // sin(2 pi i / 100), i = 0..125; +25 gives the cosine

// vector(t) += C, vector(t+1) += S for t = 0, 2, ... < n, then (C, S) := (C, S) e^{i d}; the final
// C and S are handed back. [KMFS1]
void accumulate_section_terms(float* vector, float& c, float& s, float cos_d, float sin_d, Word n);
// out(i) += c2 r(i) + c1 q(i). [KMFS2]
void fold_row(float* out, const float* r, const float* q, float c1, float c2, int n);
// r(i) += p1 t1(i) - p2 t2(i); q(i) -= t1(i) p2 + t2(i) p1. [KMFS3]
void add_row_terms(float* r, float* q, const float* t1, const float* t2, float p1, float p2, int n);

// Receives the sections of the map as they are completed.
class MapSections {
 public:
  virtual ~MapSections() = default;
  // A section of N x N values (row after row) at `coordinate` (1/100 of the section axis);
  // `remaining` counts it and the sections after it.
  virtual void section(const float* values, Word remaining, double coordinate) = 0;
  // Three consecutive sections, the middle one to be searched; `upper_coordinate` is that of the last.
  virtual void three_sections(const float* lower, const float* middle, const float* upper, double upper_coordinate) = 0;
};

// Sums the map of `fmap_code` from the slot table (A(peak_area_top .. work_top), renumbered here)
// and the term records on the Fourier term scratch unit, in batches of sections sized by the
// room B leaves above the residue entries. Returns why no map was made (no terms, or B cannot
// hold one section of slot vectors), before any section reaches `sink`; empty when the map was
// summed. [part of KMFO]
std::string sum_fourier_map(Workspace& ws, int fmap_code, const MapFrame& frame, MapSections& sink);

}  // namespace kramol
