// Symmetry operators from text, and the lattice translation list with its consistency check
// against the operators of SYMM.
#include "instructions/symmetry_operators.hpp"

#include <cmath>
#include <vector>

#include <utility>

#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/vec3.hpp"

namespace kramol {

namespace {

constexpr int kRows = 3;
constexpr float kTranslationDenominator = 24.0f;
// 24 + 1/2, so that a fraction written to two or more decimals (0.33, 0.667) still reaches the
// multiple of 1/24 it approximates from below.
constexpr float kTranslationScale = 24.5f;
constexpr int kLargestDivisor = 6;

constexpr float kDeterminantTolerance = 0.01f;
// A general position: no special coordinate is a multiple of a low fraction.
constexpr std::array<double, 3> kTestPoint = {0.143, 0.277, 0.811};
// Two images are one point when their coordinates differ by less than this in sum.
constexpr double kSameImage = 0.001;

constexpr float kHalf = 0.5f;
constexpr float kThird = 1.0f / 3.0f;
constexpr float kTwoThirds = 2.0f / 3.0f;

// Centring vectors of each lattice type after the origin.
std::vector<Vec3f> centring_vectors(int latt_type) {
  std::vector<Vec3f> v = {{0.0f, 0.0f, 0.0f}};
  switch (latt_type) {
    case 2:  // I
      v.push_back({kHalf, kHalf, kHalf});
      break;
    case 3:  // R, obverse setting
      v.push_back({kTwoThirds, kThird, kThird});
      v.push_back({kThird, kTwoThirds, kTwoThirds});
      break;
    case 4:  // F
      v.push_back({0.0f, kHalf, kHalf});
      v.push_back({kHalf, 0.0f, kHalf});
      v.push_back({kHalf, kHalf, 0.0f});
      break;
    case 5:  // A
      v.push_back({0.0f, kHalf, kHalf});
      break;
    case 6:  // B
      v.push_back({kHalf, 0.0f, kHalf});
      break;
    case 7:  // C
      v.push_back({kHalf, kHalf, 0.0f});
      break;
    default:  // P
      break;
  }
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

float translation_in_24ths(float t) {
  const float whole = std::trunc(t);
  return whole + std::trunc((t - whole) * kTranslationScale) / kTranslationDenominator;
}

OperatorText parse_symmetry_operator(std::string_view text, OperatorWords& op) {
  op.fill(0.0f);
  int row = 0;
  float value = 0.0f;  // the pending number, without its sign
  bool pending = false;
  int decimals = -1;  // digits after the point so far; -1 before a point
  float sign = 1.0f;

  const auto clear_pending = [&] {
    value = 0.0f;
    pending = false;
    decimals = -1;
  };
  const auto add_translation = [&] {
    if (pending) op[kSymopTranslation - 1 + row] += translation_in_24ths(sign * value);
    clear_pending();
  };
  const auto end_row = [&] {
    add_translation();
    sign = 1.0f;
    return ++row == kRows;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      const float d = static_cast<float>(c - '0');
      if (decimals < 0) {
        value = 10.0f * value + d;
      } else {
        value += d * std::pow(10.0f, static_cast<float>(-(++decimals)));
      }
      pending = true;
    } else if (c == '.') {
      if (decimals < 0) decimals = 0;
      pending = true;
    } else if (c == '/') {
      // A single divisor digit 1..6 after a non-zero number.
      if (!pending || value == 0.0f || i + 1 >= text.size()) return OperatorText::kBad;
      const char d = text[i + 1];
      if (d < '1' || d > '0' + kLargestDivisor) return OperatorText::kBad;
      if (i + 2 < text.size() && is_digit(text[i + 2])) return OperatorText::kBad;
      value /= static_cast<float>(d - '0');
      ++i;
    } else if (c == '-' || c == '+') {
      add_translation();
      sign = c == '-' ? -1.0f : 1.0f;
    } else if (c == 'X' || c == 'Y' || c == 'Z') {
      op[kSymopRotation - 1 + kRows * row + (c - 'X')] = pending ? sign * value : sign;
      clear_pending();
      sign = 1.0f;
    } else if (c == ',') {
      if (end_row()) return OperatorText::kComplete;
    } else if (c == '=') {
      return OperatorText::kContinuation;
    }
  }
  // The end of the text closes the current row; an operator needs all three.
  return end_row() ? OperatorText::kComplete : OperatorText::kBad;
}

double rotation_determinant(std::span<const float, kSymopWords> op) {
  const auto r = [&op](int i, int j) { return static_cast<double>(op[kSymopRotation - 1 + kRows * i + j]); };
  return r(0, 0) * (r(1, 1) * r(2, 2) - r(1, 2) * r(2, 1)) - r(0, 1) * (r(1, 0) * r(2, 2) - r(1, 2) * r(2, 0)) +
         r(0, 2) * (r(1, 0) * r(2, 1) - r(1, 1) * r(2, 0));
}

void build_lattice_translation_list(WorkArray& A, int latt_type, bool centrosymmetric) {
  RunState& rs = run_state;
  const std::vector<Vec3f> centring = centring_vectors(latt_type);
  const int signs = centrosymmetric ? 2 : 1;
  const Word first = first_lattice_entry(rs);
  const Word entries = static_cast<Word>(centring.size()) * signs;
  if (record_last_word(first, kLattWords * entries) > A.length()) fatal_error(kMsgArrayATooSmall);

  const RecordRange<MutableLattView> list(A, first, first + kLattWords * (entries - 1), kLattWords);
  Word k = 1;
  for (int s = 0; s < signs; ++s) {
    for (const Vec3f& c : centring) {
      MutableLattView entry = list[k++];
      entry.sign() = s == 0 ? 1.0f : -1.0f;
      for (int i = 1; i <= kRows; ++i) entry.stored(i) = c[i - 1] + kLattTranslationOffset;
    }
  }
  rs.latt_last = list[entries].base();
  // No scattering type yet: the list ends one record before its first.
  rs.sfac_last = first_sfac_record(rs) - kSfacWords;

  for (ConstSymopView op : symop_records(std::as_const(A), rs)) {
    const std::span<const float, kSymopWords> words(op.words(), kSymopWords);
    if (std::fabs(std::fabs(rotation_determinant(words)) - 1.0) > kDeterminantTolerance) fatal_error(kMsgBadSymmetryOperator);
  }

  // Images of the test point under every operator combined with every lattice entry; a
  // repeated operator, one equal to another times a centring, or an inversion already implied
  // by the lattice shows up as two images at one place.
  std::vector<std::array<double, 3>> images;
  for (ConstSymopView op : symop_records(std::as_const(A), rs)) {
    for (LattView entry : lattice_entries(A, rs)) {
      std::array<double, 3> image{};
      for (int i = 1; i <= kRows; ++i) {
        double v = op.translation(i);
        for (int j = 1; j <= kRows; ++j) v += op.rotation(i, j) * kTestPoint[j - 1];
        v = entry.sign() * v + entry.translation(i);
        image[i - 1] = v - std::floor(v);
      }
      images.push_back(image);
    }
  }
  for (const auto& a : images) {
    int matches = 0;
    for (const auto& b : images) {
      const double d = std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]) + std::fabs(a[2] - b[2]);
      if (d < kSameImage) ++matches;
    }
    if (matches != 1) fatal_error(kMsgInconsistentLattSymm);
  }
}

}  // namespace kramol
