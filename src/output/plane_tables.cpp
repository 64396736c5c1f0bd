// Least-squares planes of MPLA: the plane equation in crystal coordinates with its s.u.s, the angle
// to the plane listed before it with an approximate s.u., the deviation of every atom from the
// plane and the r.m.s. deviation of the atoms that define it. The cell s.u.s enter isotropically.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/atom_labels.hpp"
#include "core/cell_geometry.hpp"
#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/vec3.hpp"
#include "core/layout/keyword_codes.hpp"
#include "output/geometry_tables.hpp"
#include "core/layout/table_records.hpp"

namespace kramol {
namespace {

inline constexpr std::string_view kPlaneHeadingLayout =
    "(///' Least-squares planes (x,y,z in crystal coordinates) and deviations from them'"
    "/' (* indicates atom used to define plane)')";
inline constexpr std::string_view kEquationLayout = "(/A/)";
inline constexpr std::string_view kCoefficientPieceLayout = "(1X,A,F8.4,' ',A,F6.4,')  ',A)";
inline constexpr std::string_view kAngleLayout = "(' Angle to previous plane =',F6.2/)";
inline constexpr std::string_view kAngleWithSuLayout = "(' Angle to previous plane (with approximate esd) =',F7.3,' (',F6.3,' )'/)";
inline constexpr std::string_view kDeviationLayout = "(1X,A1,F8.4,' (',F6.4,')  ',A)";
inline constexpr std::string_view kDeviationWithoutSuLayout = "(1X,A1,F8.4,2X,A)";
inline constexpr std::string_view kRmsLayout = "(/' Rms deviation of fitted atoms =',F9.4/)";
// In place of a plane that the atoms do not define (fewer than three, or all at one point).
inline constexpr std::string_view kNoPlane = " ** No least-squares plane through";
inline constexpr std::string_view kNoPlaneEnd = " (at least 3 atoms not all at one point are needed) **";

constexpr double kRadiansPerDegree = 0.01745329;
constexpr double kDegreesPerRadian = 57.29578;
constexpr std::size_t kEquationBuffer = 128;
constexpr std::size_t kPieceCopied = 27;
constexpr float kLargestSu = 9.999f;
constexpr double kLargestAngleSu = 99.99;
// The approximate s.u. of the angle between two planes: 4000 T / (sin² + 0.2) + g.
constexpr double kAngleSuFactor = 4000.0;
constexpr double kAngleSuSinFloor = 0.2;
// Folding an angle between normals into 0..90 degrees: |mod(theta + 450, 180) - 90|.
constexpr double kFoldOffset = 450.0, kHalfTurn = 180.0, kRightAngle = 90.0;

// The plane as listed: its coefficients a, b, c, d with s.u.s (sign normalised so that d >= 0).
struct ListedPlane {
  std::array<float, 4> coefficient{};
  std::array<float, 4> su{};
  Vec3 normal{};  // Cartesian unit normal
};

// The isotropic relative s.u. of the cell: the largest relative s.u. of a length or s.u. of an
// angle in radians.
double relative_cell_su(const WorkArray& A) {
  double r = 0.0;
  const ConstCellWords cell(A);
  for (int i = 0; i < 3; ++i) {
    const double length = cell.edge(i);
    if (length > 0.0) r = std::max(r, cell.edge_su(i) / length);
    r = std::max(r, cell.angle_su(i) * kRadiansPerDegree);
  }
  return r;
}

// Cartesian normal of a x + b y + c z = d: the transpose of the orthogonalisation matrix takes the
// normal to (a, b, c).
Vec3 cartesian_normal(const WorkArray& A, const std::array<float, 4>& c) {
  return orthogonalisation(A).solve_transposed({c[0], c[1], c[2]});
}

}  // namespace

std::string plane_equation_text(const std::array<float, 4>& coefficient, const std::array<float, 4>& su, double r) {
  std::string buffer(kEquationBuffer, ' ');
  buffer[1] = '-';
  std::size_t p = coefficient[0] >= 0.0f ? 1 : 2;
  constexpr std::array<char, 3> kAxes = {'x', 'y', 'z'};
  for (std::size_t i = 0; i < 4; ++i) {
    std::string tag(6, ' ');
    if (i < 3) {
      tag[1] = kAxes[i];
      tag[3] = i == 2 ? '=' : (coefficient[i + 1] >= 0.0f ? '+' : '-');
    }
    const float value = std::fabs(coefficient[i]);
    std::string piece;
    if (su[i] >= 0.0f) {
      const double s = std::min(std::sqrt(static_cast<double>(su[i]) * su[i] + (r * value) * (r * value)),
                                static_cast<double>(kLargestSu));
      piece = format_line(kCoefficientPieceLayout, " ", value, "(", s, tag);
    } else {
      piece = format_line(kCoefficientPieceLayout, " ", value, tag);
    }
    piece.resize(kPieceCopied, ' ');
    for (std::size_t k = 0; k < kPieceCopied && p < kEquationBuffer; ++k) {
      const char ch = piece[k];
      buffer[p] = ch;
      if (ch != ' ' || k == 0 || piece[k - 1] != ' ') ++p;
    }
  }
  return buffer.substr(0, p);
}

void write_plane_tables(WorkArray& A) {
  const int lst = run_state.unit_lst;
  Units& out = units();
  const double r = relative_cell_su(A);
  const double g = (kDegreesPerRadian * r) * (kDegreesPerRadian * r);
  std::optional<ListedPlane> previous;
  bool heading = false;
  for (const ConstRestraintRecordView record : restraint_records(std::as_const(A), run_state)) {
    if (record.code() != kw::kMpla) continue;
    MplaView plane(A, record.base());
    if (plane.defining_word() < 0.0f) continue;
    if (!heading) out.write(lst, kPlaneHeadingLayout);
    heading = true;

    // The fit writes a unit normal: a normal left at zero is a plane that the atoms did not define.
    if (plane.coefficient(1) == 0.0f && plane.coefficient(2) == 0.0f && plane.coefficient(3) == 0.0f) {
      std::string note(kNoPlane);
      for (Word t = 1; t <= plane.atom_count(); ++t) note += " " + atom_label(plane.atom_at(t), A);
      note += kNoPlaneEnd;
      out.write(lst, "(/A/)", note);
      out.write(kUnitConsole, "(A)", note);
      continue;
    }

    ListedPlane current;
    const float sign = plane.coefficient(4) < 0.0f ? -1.0f : 1.0f;
    for (int i = 1; i <= 4; ++i) {
      plane.coefficient(i) *= sign;
      current.coefficient[static_cast<std::size_t>(i - 1)] = plane.coefficient(i);
      current.su[static_cast<std::size_t>(i - 1)] = plane.coefficient_su(i);
    }
    current.normal = cartesian_normal(A, current.coefficient);
    out.write(lst, kEquationLayout, plane_equation_text(current.coefficient, current.su, r));

    if (previous) {
      const Vec3& np = previous->normal;
      const Vec3& nc = current.normal;
      const Vec3 cross = vec_cross(np, nc);
      const double sine = vec_length(cross);
      const double theta = std::atan2(sine, vec_dot(np, nc)) * kDegreesPerRadian;
      const double angle = std::fabs(std::fmod(theta + kFoldOffset, kHalfTurn) - kRightAngle);
      if (previous->su[0] < 0.0f || current.su[0] < 0.0f) {
        out.write(lst, kAngleLayout, angle);
      } else {
        const ConstCellWords cell(A);
        const double o11 = cell.orth(0), o22 = cell.orth(3), o33 = cell.orth(5);
        auto sq = [](double x) { return x * x; };
        const double t = (sq(previous->su[2] * nc[2]) + sq(np[2] * current.su[2])) / sq(o33) +
                         (sq(nc[1] * previous->su[1]) + sq(np[1] * current.su[1])) / sq(o22) +
                         (sq(nc[0] * previous->su[0]) + sq(np[0] * current.su[0])) / sq(o11);
        const double su = std::min(std::sqrt(kAngleSuFactor * t / (sine * sine + kAngleSuSinFloor) + g), kLargestAngleSu);
        out.write(lst, kAngleWithSuLayout, angle, su);
      }
    }

    const Word defining = std::min<Word>(nint(plane.defining_word()), plane.atom_count());
    double sum_sq = 0.0;
    for (Word t = 1; t <= plane.atom_count(); ++t) {
      const float deviation = sign * plane.deviation(t);
      const bool fitted = t <= defining;
      if (fitted) sum_sq += static_cast<double>(deviation) * deviation;
      const std::string flag = fitted ? "*" : " ";
      const std::string label = atom_label(plane.atom_at(t), A);
      const float su = plane.deviation_su(t);
      if (su >= 0.0f) {
        const double s = std::min(std::sqrt(static_cast<double>(su) * su + (r * deviation) * (r * deviation)), static_cast<double>(kLargestSu));
        out.write(lst, kDeviationLayout, flag, deviation, s, label);
      } else {
        out.write(lst, kDeviationWithoutSuLayout, flag, deviation, label);
      }
    }
    // A plane without defining atoms has no r.m.s. deviation.
    if (defining > 0) out.write(lst, kRmsLayout, std::sqrt(sum_sq / static_cast<double>(defining)));
    previous = current;
  }
}

}  // namespace kramol
