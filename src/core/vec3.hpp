// Three-vectors for geometry in fractional and Cartesian coordinates: differences, dot and cross
// products, lengths in double precision, and the single-precision vector of the bond search.
#pragma once

#include <array>
#include <cmath>

namespace kramol {

using Vec3 = std::array<double, 3>;
using Vec3f = std::array<float, 3>;
using Mat3 = std::array<Vec3, 3>;  // by rows

inline Vec3 vec_sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 vec_add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 vec_scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double vec_dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 vec_cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double vec_length(const Vec3& a) { return std::sqrt(vec_dot(a, a)); }

}  // namespace kramol
