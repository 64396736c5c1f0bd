// Atoms, peaks and generated positions as the molecule analysis sees them: the bond radius and
// molecule number packed in word 8 of an entry, the small (hydrogen) positions that neither seed
// a molecule nor appear in its drawing, and the name a position is printed with.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "core/layout/fourier_records.hpp"
#include "core/name_references.hpp"
#include "core/work_arrays.hpp"
#include "fourier/space_group_operations.hpp"

namespace kramol {

inline constexpr std::string_view kMsgNotEnoughMemoryForPlan = "NOT ENOUGH MEMORY FOR PLAN";
// Molecule numbers run from 1 to this; further molecules all share it.
inline constexpr int kLastMolecule = 99;
// Radius (A) below which a position counts as hydrogen while PLAN d2 >= 0.
inline constexpr double kSmallRadius = 0.4;
// Summed coordinate difference below which two positions are the same.
inline constexpr double kSamePositionSum = 0.001;

// Bond radius r of a packed word 8 (100 m + r, sign kept).
inline double bond_radius(float packed) { return std::fmod(std::fabs(static_cast<double>(packed)), 100.0); }
// Molecule number of a packed word 8, 0 while unassigned. Radii are below 100, so any packed word
// of 100 or more is assigned, a radius of 0 included.
inline int molecule_number(float packed) {
  return static_cast<int>(std::fabs(static_cast<double>(packed)) / kMoleculeNumberStep);
}
// The packed word for radius r in molecule m with the sign of `like` (negative for carbon).
inline float packed_radius(float like, double r, int m) {
  const double value = kMoleculeNumberStep * m + r;
  return static_cast<float>(std::signbit(like) ? -value : value);
}
inline bool is_small(double r, double d2) { return d2 >= 0.0 && r < kSmallRadius; }

// Position of an entry or a generated position (the same words).
inline Vec3 entry_position(const WorkArray& A, Word base) {
  const ConstPeakEntryView e(A, base);
  return {e.coordinate(1), e.coordinate(2), e.coordinate(3)};
}
inline void set_entry_position(WorkArray& A, Word base, const Vec3& p) {
  const PeakEntryView e(A, base);
  for (int k = 1; k <= 3; ++k) e.coordinate(k) = static_cast<float>(p[static_cast<std::size_t>(k - 1)]);
}
inline double summed_difference(const Vec3& p, const Vec3& q) {
  return std::fabs(p[0] - q[0]) + std::fabs(p[1] - q[1]) + std::fabs(p[2] - q[2]);
}
// The difference from `point` to the nearest lattice translation of `image`, each component in
// [-0.5, 0.5), the convention of the peak analysis.
inline Vec3 nearest_image_difference(const Vec3& image, const Vec3& point) {
  const Vec3 offset{image[0] + kLattTranslationOffset, image[1] + kLattTranslationOffset,
                    image[2] + kLattTranslationOffset};
  return SpaceGroupOperations::nearest_difference(offset, point);
}
// The name text of an entry up to its first blank.
inline std::string entry_name(const WorkArray& A, Word base) {
  std::string text = reference_text(ConstPeakEntryView(A, base).name_ref());
  return text.substr(0, text.find(' '));
}

// A text left in a field of `width` columns (the formatter right-aligns a short text).
inline std::string left_in(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// A position of a molecule as the drawing sees it: its record (entry or generated position) and
// the entry whose name it carries.
struct DrawnPosition {
  Word base;
  Word name_entry;
};

}  // namespace kramol
