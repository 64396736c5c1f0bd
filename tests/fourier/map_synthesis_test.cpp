// Fourier maps of the synthetic jobs against a direct synthesis written here. The job is read and
// set up by the program, its final reflection list is made from the independent reference
// structure factors (fc_true.tsv), and the program merges it, forms the coefficients, writes the
// terms and sums the map with its peak search. The test forms the coefficients itself from the
// reflection list it wrote, the instructions it gave and the form factors of the element table
// (the difference map, and the Sim-weighted maps with their resolution bins and sigma_A),
// expands every reflection over all symmetry-equivalent indices of the space group (from the
// operator list of the reference, not the program's), and sums at every grid point
//   rho(x) = (1/V) sum over every index h other than 0 of Re F(h) exp(-2 pi i h.x)
// (a difference map has no F(000) term). For the difference maps the calculated F lack an atom;
// the strong peaks the program reports are refined on the synthesis by Newton steps and must lie
// within 0.05 A of where it found them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <complex>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/workspace.hpp"
#include "fourier/fourier_summation.hpp"
#include "fourier/map_fixture.hpp"
#include "fourier/map_frame.hpp"
#include "fourier/peak_search.hpp"
#include "fourier/space_group_operations.hpp"
#include "job_workspace.hpp"
#include "test_support.hpp"
#include "fourier/reflection_merge.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using Index = std::array<int, 3>;
using Matrix = std::array<std::array<double, 3>, 3>;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = kTwoPi / 2.0;
constexpr double kGridTolerance = 1e-3;  // e/A^3
constexpr double kPeakDistance = 0.05;   // A
constexpr int kPeaksCompared = 5;

// ---------------------------------------------------------------------------------------------
// The reference: cell, wavelength, operators and structure factors of fc_true.tsv.

struct Operation {
  std::array<std::array<int, 3>, 3> r{};  // rows: x'_i = sum_j r_ij x_j + t_i
  std::array<double, 3> t{};
};

struct ReferenceRow {
  Index h;
  double fo2, sigma, fc2, a, b;
};

struct Reference {
  std::array<double, 6> cell{};
  double wavelength = 0.0;
  bool centrosymmetric = false;
  std::vector<Operation> operations;  // the whole space group, the inversion included
  std::vector<ReferenceRow> rows;
};

// One operation written as "x+1/2,-y+1/2,-z".
Operation parse_operation(const std::string& text) {
  Operation op;
  std::stringstream ss(text);
  std::string part;
  for (std::size_t i = 0; i < 3 && std::getline(ss, part, ','); ++i) {
    int sign = 1;
    for (std::size_t p = 0; p < part.size();) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(part[p])));
      if (c == '+' || c == '-') {
        sign = c == '-' ? -1 : 1;
        ++p;
      } else if (c >= 'x' && c <= 'z') {
        op.r[i][static_cast<std::size_t>(c - 'x')] = sign;
        sign = 1;
        ++p;
      } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
        std::size_t used = 0;
        double value = std::stod(part.substr(p), &used);
        p += used;
        if (p < part.size() && part[p] == '/') {
          ++p;
          const double denominator = std::stod(part.substr(p), &used);
          p += used;
          value /= denominator;
        }
        op.t[i] += sign * value;
        sign = 1;
      } else {
        ++p;
      }
    }
  }
  return op;
}

Reference read_reference(const fs::path& tsv) {
  Reference ref;
  std::istringstream in(testing::read_file(tsv));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    if (line.rfind("# cell ", 0) == 0) {
      words.ignore(7);
      for (double& c : ref.cell) words >> c;
    } else if (line.rfind("# wavelength ", 0) == 0) {
      ref.wavelength = std::stod(line.substr(13));
    } else if (line.rfind("# centrosymmetric yes", 0) == 0) {
      ref.centrosymmetric = true;
    } else if (line.rfind("# symop ", 0) == 0) {
      ref.operations.push_back(parse_operation(line.substr(8)));
    } else if (!line.empty() && line[0] != '#' && line[0] != 'h') {
      ReferenceRow r{};
      words >> r.h[0] >> r.h[1] >> r.h[2] >> r.fo2 >> r.sigma >> r.fc2 >> r.a >> r.b;
      ref.rows.push_back(r);
    }
  }
  if (ref.centrosymmetric) {
    // Each inverted operation once: the list may hold them already.
    auto same = [](const Operation& p, const Operation& q) {
      if (p.r != q.r) return false;
      for (std::size_t i = 0; i < 3; ++i) {
        const double d = p.t[i] - q.t[i];
        if (std::fabs(d - std::nearbyint(d)) > 1e-6) return false;
      }
      return true;
    };
    const std::size_t n = ref.operations.size();
    for (std::size_t k = 0; k < n; ++k) {
      Operation inverted = ref.operations[k];
      for (auto& row : inverted.r)
        for (int& v : row) v = -v;
      for (double& t : inverted.t) t = -t;
      if (std::none_of(ref.operations.begin(), ref.operations.end(), [&](const Operation& o) { return same(o, inverted); }))
        ref.operations.push_back(inverted);
    }
  }
  return ref;
}

// The cell as the test sees it: direct metric, volume and (sin theta/lambda)^2 of an index.
struct Cell {
  Matrix g{};      // direct metric (A^2)
  Matrix g_inv{};  // reciprocal metric
  double volume = 0.0;
  explicit Cell(const std::array<double, 6>& p) {
    const double rad = std::acos(-1.0) / 180.0;
    const double ca = std::cos(p[3] * rad), cb = std::cos(p[4] * rad), cg = std::cos(p[5] * rad);
    g = {{{p[0] * p[0], p[0] * p[1] * cg, p[0] * p[2] * cb},
          {p[0] * p[1] * cg, p[1] * p[1], p[1] * p[2] * ca},
          {p[0] * p[2] * cb, p[1] * p[2] * ca, p[2] * p[2]}}};
    const double det = g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[2][1]) -
                       g[0][1] * (g[1][0] * g[2][2] - g[1][2] * g[2][0]) +
                       g[0][2] * (g[1][0] * g[2][1] - g[1][1] * g[2][0]);
    volume = std::sqrt(det);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
        g_inv[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] =
            (g[i1][j1] * g[i2][j2] - g[i1][j2] * g[i2][j1]) / det;
      }
  }
  double s2(const Index& h) const {
    double q = 0.0;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) q += h[i] * g_inv[i][j] * h[j];
    return q / 4.0;
  }
  double distance(const Vec3& a, const Vec3& b) const {
    const std::array<double, 3> d{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    double q = 0.0;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) q += d[i] * g[i][j] * d[j];
    return std::sqrt(q);
  }
};

Index image(const Index& h, const Operation& op) {  // h R, the row vector times the rotation
  Index g{};
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 3; ++i) g[j] += h[i] * op.r[i][j];
  return g;
}
Index negated(const Index& h) { return {-h[0], -h[1], -h[2]}; }

// Statistical weight: the operations of the point group (the rotations of the space group, each
// once) that leave h unchanged; centric when one turns h into -h.
struct IndexClass {
  int eps = 0;
  bool centric = false;
};
IndexClass classify(const Index& h, const Reference& ref) {
  std::vector<std::array<std::array<int, 3>, 3>> rotations;
  for (const Operation& op : ref.operations)
    if (std::find(rotations.begin(), rotations.end(), op.r) == rotations.end()) rotations.push_back(op.r);
  IndexClass c;
  for (const auto& r : rotations) {
    const Index g = image(h, Operation{r, {}});
    c.eps += g == h ? 1 : 0;
    c.centric = c.centric || g == negated(h);
  }
  return c;
}

// Every index of the sphere with its F: F(h R) = F(h) exp(-2 pi i h.t) for the operation x -> R x + t,
// and F(-h) = conj F(h) (the map has no anomalous part). The terms of the synthesis.
void expand(const Index& h, std::complex<double> f, const Reference& ref, std::map<Index, std::complex<double>>& all) {
  for (const Operation& op : ref.operations) {
    const Index g = image(h, op);
    const double phase = -kTwoPi * (h[0] * op.t[0] + h[1] * op.t[1] + h[2] * op.t[2]);
    const std::complex<double> fg = f * std::polar(1.0, phase);
    all.emplace(g, fg);
    all.emplace(negated(g), std::conj(fg));
  }
}

// ---------------------------------------------------------------------------------------------
// The synthesis: values on the grid, and value, gradient and Hessian at a point.

class Synthesis {
 public:
  Synthesis(const std::map<Index, std::complex<double>>& all, double volume, double offset) : offset_(offset) {
    for (const auto& [h, f] : all) {
      if (h == Index{0, 0, 0}) continue;
      terms_.push_back({h, f / volume});
    }
  }
  std::size_t size() const { return terms_.size(); }

  // Values along a row: points x0 + i step (i = 0..n-1), fractional coordinates.
  std::vector<double> row(const Vec3& x0, const Vec3& step, int n) const {
    std::vector<double> out(static_cast<std::size_t>(n), offset_);
    for (const Term& t : terms_) {
      const double theta0 = kTwoPi * (t.h[0] * x0[0] + t.h[1] * x0[1] + t.h[2] * x0[2]);
      const double dtheta = kTwoPi * (t.h[0] * step[0] + t.h[1] * step[1] + t.h[2] * step[2]);
      // Re F e^{-i theta} = A cos theta + B sin theta, the phase stepped along the row.
      std::complex<double> w = t.f * std::polar(1.0, -theta0);
      const std::complex<double> d = std::polar(1.0, -dtheta);
      for (int i = 0; i < n; ++i) {
        out[static_cast<std::size_t>(i)] += w.real();
        w *= d;
      }
    }
    return out;
  }

  // rho, its gradient and Hessian in fractional coordinates.
  double at(const Vec3& x, std::array<double, 3>& grad, Matrix& hess) const {
    double value = offset_;
    grad = {};
    hess = {};
    for (const Term& t : terms_) {
      const double theta = kTwoPi * (t.h[0] * x[0] + t.h[1] * x[1] + t.h[2] * x[2]);
      const double c = std::cos(theta), s = std::sin(theta);
      const double re = t.f.real() * c + t.f.imag() * s;   // Re F e^{-i theta}
      const double der = -t.f.real() * s + t.f.imag() * c;  // its derivative by theta
      value += re;
      for (std::size_t i = 0; i < 3; ++i) {
        grad[i] += kTwoPi * t.h[i] * der;
        for (std::size_t j = 0; j < 3; ++j) hess[i][j] -= kTwoPi * kTwoPi * t.h[i] * t.h[j] * re;
      }
    }
    return value;
  }

  // Newton steps from x to the nearest stationary point; false when they do not settle on a
  // maximum.
  bool refine_to_maximum(Vec3& x) const {
    for (int iteration = 0; iteration < 50; ++iteration) {
      std::array<double, 3> g;
      Matrix h;
      at(x, g, h);
      // Solve h d = -g (Cramer's rule).
      auto det3 = [](const Matrix& m) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
      };
      const double det = det3(h);
      if (det == 0.0) return false;
      std::array<double, 3> d{};
      for (std::size_t k = 0; k < 3; ++k) {
        Matrix m = h;
        for (std::size_t i = 0; i < 3; ++i) m[i][k] = -g[i];
        d[k] = det3(m) / det;
      }
      // A step larger than a fiftieth of the cell means the point is far from an extremum: take
      // it in parts.
      const double largest = std::max({std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])});
      const double scale = largest > 0.02 ? 0.02 / largest : 1.0;
      for (std::size_t k = 0; k < 3; ++k) x[k] += scale * d[k];
      if (largest < 1e-9) {
        // A maximum has a negative definite Hessian (leading minors alternate in sign).
        return h[0][0] < 0.0 && h[0][0] * h[1][1] - h[0][1] * h[1][0] > 0.0 && det < 0.0;
      }
    }
    return false;
  }

 private:
  struct Term {
    Index h;
    std::complex<double> f;  // F / V
  };
  std::vector<Term> terms_;
  double offset_;
};

// ---------------------------------------------------------------------------------------------
// The map coefficient of one reflection.

double damped(double delta, double fc, double sigma) {
  const double fc2 = fc * fc;
  return delta * fc * fc2 / (fc2 * fc2 + 4.0 * sigma * sigma);  // the term c (A, B) has modulus c |Fc|
}

// The Sim weighting: Q1 = 1/<Ic/eps>, Q3 = 1/<|Fc|^2/eps> and D^2 in 11 resolution bins of
// (sin theta/lambda)^2, interpolated; sigma_A^2 the share of the cell's scattering (UNIT) that the
// model's atoms hold, D^2 = sigma_A^2 <Ic/eps>/<|Fc|^2/eps>; m of X = 2 sigma_A Eo Ec /
// (1 - sigma_A^2) by the polynomial approximation of I1(X)/I0(X) (acentric) or tanh(X/2)
// (centric), 1 for a complete model.
class SimWeights {
 public:
  struct Observation {
    Index h;
    double s2, intensity, a, b, fc2;  // I = Fo^2/k, A, B and Fc^2 of the final list
  };
  struct ScatteringType {
    std::array<double, 9> coefficients;  // a1 b1 .. a4 b4 c
    double fp, unit_count, cell_count;
  };

  SimWeights(const std::vector<Observation>& list, const std::vector<ScatteringType>& types, const Reference& ref)
      : ref_(ref), types_(types) {
    double largest = 0.0;
    for (const Observation& o : list) largest = std::max(largest, o.s2);
    factor_ = 10.0 / largest;
    std::array<double, 12> s1{}, n{}, s3{};
    for (const Observation& o : list) {
      const IndexClass c = classify(o.h, ref);
      const double f2 = (o.a * o.a + o.b * o.b) / c.eps;
      const double ic = o.intensity * f2 / std::max(o.fc2, 1e-4);
      const auto [bin, frac] = position(o.s2);
      for (const auto& [j, w] : {std::pair{bin, 1.0 - frac}, std::pair{bin + 1, frac}}) {
        s1[static_cast<std::size_t>(j)] += w * ic;
        n[static_cast<std::size_t>(j)] += w;
        s3[static_cast<std::size_t>(j)] += w * f2;
      }
    }
    for (std::size_t j = 1; j <= 11; ++j) {
      q1_[j] = n[j] / std::max(s1[j], 1e-8);
      q3_[j] = n[j] / std::max(s3[j], 1e-8);
      d2_[j] = model_share(static_cast<double>(j - 1) / factor_) * q3_[j] / std::max(q1_[j], 1e-8);
    }
  }

  // Delta of map type 5 or 6.
  double delta(const Index& h, double s2, double fo, double fc, bool sharpened) const {
    const auto [bin, frac] = position(s2);
    auto interpolate = [&](const std::array<double, 12>& v) {
      return (1.0 - frac) * v[static_cast<std::size_t>(bin)] + frac * v[static_cast<std::size_t>(bin + 1)];
    };
    const double q1 = interpolate(q1_), q3 = interpolate(q3_), d = std::sqrt(std::max(0.0, interpolate(d2_)));
    const IndexClass c = classify(h, ref_);
    const double e_o = fo * std::sqrt(q1 / c.eps), e_c = fc * std::sqrt(q3 / c.eps);
    const double sigma_a2 = model_share(s2);
    double m = 1.0;
    if (sigma_a2 < 1.0) {
      const double x = 2.0 * std::sqrt(sigma_a2) * e_o * e_c / (1.0 - sigma_a2);
      if (c.centric) {
        m = x > 12.0 ? 1.0 : std::tanh(x / 2.0);
      } else {
        m = std::min(((0.0106 * x - 0.1304) * x + 0.5658) * x, x / (x + 0.56));
      }
    }
    const double value = m * fo - d * fc;
    return sharpened ? value * std::pow(q1 / q1_[4], 0.25) : value;
  }

 private:
  // The model's share of the f^2 of the cell contents at (sin theta/lambda)^2 s, at most 1.
  double model_share(double s) const {
    double unit = 0.0, model = 0.0;
    for (const ScatteringType& t : types_) {
      double f = t.coefficients[8] + t.fp;
      for (std::size_t g = 0; g < 4; ++g) f += t.coefficients[2 * g] * std::exp(-t.coefficients[2 * g + 1] * s);
      unit += f * f * t.unit_count;
      model += f * f * t.cell_count;
    }
    return model / std::max(unit, model);
  }
  std::pair<int, double> position(double s2) const {
    const double x = s2 * factor_ + 1.0001;
    const int bin = std::min(static_cast<int>(x), 10);
    return {bin, x - bin};
  }
  const Reference& ref_;
  std::vector<ScatteringType> types_;
  double factor_ = 1.0;
  std::array<double, 12> q1_{}, q3_{}, d2_{};
};

// Form factors of an element symbol (International Tables coefficients of the reference data).
std::array<double, 9> form_factor_coefficients(const std::string& symbol) {
  std::istringstream in(testing::read_file(fs::path(KRAMOL_SHARED_DATA) / "elements" / "elements.tsv"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string row, name;
    words >> row >> name;
    if (name != symbol) continue;
    double z;
    words >> z;
    std::array<double, 9> c{};
    for (double& v : c) words >> v;
    return c;
  }
  ADD_FAILURE() << "no element " << symbol;
  return {};
}

// ---------------------------------------------------------------------------------------------
// A synthetic job read and set up by the program, with a final reflection list written here.

class MapJob {
 public:
  MapJob(const std::string& ins, const fs::path& hkl) : job_(ins, hkl, 2000000, 2000000), ws(job_.ws) {
    units().create(kUnitFcf, job_.file(".fcf").string());
    job_.set_up_through_constraints();
  }

  // Merges the final list, sums the map and searches it; the sections in the order summed.
  struct Map {
    MapFrame frame;
    std::vector<std::vector<float>> sections;
    std::string problem;
  };
  Map run_map() {
    merge_reflections_for_maps(ws);
    Map map;
    map.frame = map_frame(ws.A);
    const SpaceGroupOperations ops(ws.A);
    PeakSearch search(ws, map.frame, ops);
    struct Sink : MapSections {
      Map& map;
      PeakSearch& search;
      Sink(Map& m, PeakSearch& s) : map(m), search(s) {}
      void section(const float* values, Word, double) override {
        map.sections.emplace_back(values, values + map.frame.points * map.frame.points);
      }
      void three_sections(const float* lower, const float* middle, const float* upper, double x) override {
        search.search_section(lower, middle, upper, x);
      }
    } sink(map, search);
    map.problem = sum_fourier_map(ws, static_cast<int>(run_state.fmap_code), map.frame, sink);
    return map;
  }

  const std::string& console() const { return job_.console(); }

 private:
  testing::JobWorkspace job_;

 public:
  Workspace& ws;
};

// The instructions of the job with zero cycles and the map lines, the UNIT counts times
// `unit_scale` (a cell said to hold more than the model), runs of blanks collapsed (some synthetic
// lines run to 81 columns).
std::string map_instructions(const std::string& text, const std::vector<std::string>& map_lines, double unit_scale) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string packed;
    for (char c : line)
      if (c != ' ' || packed.empty() || packed.back() != ' ') packed.push_back(c);
    const std::string key = packed.substr(0, 4);
    if (key == "L.S." || key == "FMAP" || key == "PLAN" || key == "LIST" || key == "GRID") continue;
    if (key == "UNIT") {
      std::istringstream counts(packed.substr(4));
      packed = "UNIT";
      for (double n; counts >> n;) packed += " " + std::to_string(n * unit_scale);
    }
    if (key == "FVAR") {
      out += "L.S. 0\n";
      for (const std::string& extra : map_lines) out += extra + "\n";
    }
    out += packed + "\n";
  }
  return out;
}

// The model of an instruction file as the test reads it: SFAC symbols, DISP f', UNIT counts, the
// overall scale k = FVAR 1 squared and the atoms (type, position, occupancy; a fixed occupancy is
// written 10 + p).
struct InsModel {
  struct Atom {
    std::size_t type;
    Vec3 x;
    double occupancy;
  };
  std::vector<std::string> symbols;
  std::map<std::string, double> fp;
  std::vector<double> unit;
  double scale = 1.0;
  std::vector<Atom> atoms;
};

InsModel read_model(const std::string& ins) {
  InsModel m;
  bool atoms = false;
  std::istringstream in(ins);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "SFAC") {
      for (std::string s; words >> s;) m.symbols.push_back(s);
    } else if (key == "DISP") {
      std::string s;
      double value;
      words >> s >> value;
      m.fp[s] = value;
    } else if (key == "UNIT") {
      for (double u; words >> u;) m.unit.push_back(u);
    } else if (key == "FVAR") {
      double osf = 1.0;
      words >> osf;
      m.scale = osf * osf;
      atoms = true;
    } else if (key == "HKLF") {
      atoms = false;
    } else if (atoms && line[0] != ' ' && key != "AFIX" && key != "PART") {
      InsModel::Atom a{};
      if (words >> a.type >> a.x[0] >> a.x[1] >> a.x[2] >> a.occupancy && a.type >= 1 && a.type <= m.symbols.size()) {
        if (std::fabs(a.occupancy) > 5.0) a.occupancy = std::fabs(a.occupancy) - 10.0;
        m.atoms.push_back(a);
      }
    }
  }
  return m;
}

// The scattering types with the atoms per cell of each (occupancy times the general positions).
std::vector<SimWeights::ScatteringType> scattering_types(const InsModel& m, const Reference& ref) {
  std::vector<double> cell(m.symbols.size(), 0.0);
  for (const InsModel::Atom& a : m.atoms) cell[a.type - 1] += a.occupancy * static_cast<double>(ref.operations.size());
  std::vector<SimWeights::ScatteringType> types;
  for (std::size_t t = 0; t < m.symbols.size(); ++t) {
    const auto fp = m.fp.find(m.symbols[t]);
    types.push_back({form_factor_coefficients(m.symbols[t]), fp == m.fp.end() ? 0.0 : fp->second, m.unit.at(t), cell[t]});
  }
  return types;
}

Vec3 apply(const Operation& op, const Vec3& x) {
  Vec3 y{};
  for (std::size_t i = 0; i < 3; ++i) y[i] = op.r[i][0] * x[0] + op.r[i][1] * x[1] + op.r[i][2] * x[2] + op.t[i];
  return y;
}

// The shortest distance from x to an image of y other than y itself when `skip_self`.
double image_distance(const Cell& cell, const Reference& ref, const Vec3& x, const Vec3& y, bool skip_self) {
  double best = 1e9;
  for (const Operation& op : ref.operations) {
    const Vec3 image = apply(op, y);
    Vec3 nearest{};
    for (std::size_t i = 0; i < 3; ++i) nearest[i] = image[i] - std::nearbyint(image[i] - x[i]);
    const double d = cell.distance(x, nearest);
    if (skip_self && d < 1e-6) continue;
    best = std::min(best, d);
  }
  return best;
}

// A place for an atom missing from the model: of a coarse grid of the cell, the point farthest
// from the atoms and from its own images.
Vec3 free_position(const Cell& cell, const Reference& ref, const InsModel& m) {
  Vec3 best{};
  double best_distance = 0.0;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j)
      for (int k = 0; k < 10; ++k) {
        const Vec3 x{0.03 + 0.1 * i, 0.05 + 0.1 * j, 0.07 + 0.1 * k};
        double d = image_distance(cell, ref, x, x, true);
        for (const InsModel::Atom& a : m.atoms) d = std::min(d, image_distance(cell, ref, x, a.x, false));
        if (d > best_distance) {
          best_distance = d;
          best = x;
        }
      }
  return best;
}

// F of an oxygen-like Gaussian atom (8 electrons, U = 0.02 A^2) at x and its images.
std::complex<double> missing_atom_f(const Index& h, const Vec3& x, double s2, const Reference& ref) {
  constexpr double kElectrons = 8.0, kU = 0.02;
  std::complex<double> f = 0.0;
  for (const Operation& op : ref.operations) {
    const Vec3 y = apply(op, x);
    f += std::polar(1.0, kTwoPi * (h[0] * y[0] + h[1] * y[1] + h[2] * y[2]));
  }
  return kElectrons * std::exp(-8.0 * kPi * kPi * kU * s2) * f;
}

// ---------------------------------------------------------------------------------------------

// One map of a synthetic job: the map type, the map's FMAP axis and sections and GRID as a user
// writes them (empty: the program's own box and grid), whether the calculated F lack an atom, and
// the factor on the UNIT counts.
struct MapCase {
  const char* job;
  int fmap_code = 2;
  const char* fmap_box = "";
  const char* grid = "";
  bool missing_atom = true;
  double unit_scale = 1.0;
};
void PrintTo(const MapCase& c, std::ostream* os) {
  *os << c.job << " FMAP " << c.fmap_code << c.fmap_box << (*c.grid ? " GRID " : "") << c.grid << " UNIT x"
      << c.unit_scale;
}

// One synthetic job through the program's map, compared at every grid point with the direct
// synthesis of the coefficients the test forms. With a missing atom the calculated F lack it at a
// free place, which the difference map shows as its strongest peaks; their positions are compared
// with the maxima of the synthesis.
void compare_map(const MapCase& c) {
  const fs::path dir = fs::path(KRAMOL_SHARED_DATA) / "synthetic" / c.job;
  if (!fs::exists(dir / "fc_true.tsv")) GTEST_SKIP() << "reference data not present";
  const Reference ref = read_reference(dir / "fc_true.tsv");
  const Cell cell(ref.cell);
  std::vector<std::string> map_lines{"FMAP " + std::to_string(c.fmap_code) + c.fmap_box, "PLAN 20"};
  if (*c.grid) map_lines.push_back(std::string("GRID ") + c.grid);
  const std::string ins = map_instructions(testing::read_file(dir / "true.ins"), map_lines, c.unit_scale);
  const InsModel model = read_model(ins);
  const Vec3 missing = free_position(cell, ref, model);
  MapJob job(ins, dir / (std::string(c.job) + ".hkl"));
  WorkArray& A = job.ws.A;
  const double k = model.scale;
  const int fmap_code = c.fmap_code;
  const bool missing_atom = c.missing_atom;

  // The final list: one reflection of each set of equivalents, Fo² and sigma on the scale of the
  // data; Fc² a little above A² + B², as a correction such as extinction leaves it, so that the
  // merge corrects Fo² by (A² + B²)/Fc². A centrosymmetric structure has real F (the map takes no
  // anomalous part).
  constexpr double kFc2Correction = 1.02;
  std::vector<testing::FinalReflection> list;
  std::map<Index, bool> seen;
  for (const ReferenceRow& r : ref.rows) {
    Index key = r.h;
    for (const Operation& op : ref.operations)
      for (const Index& g : {image(r.h, op), negated(image(r.h, op))}) key = std::max(key, g);
    if (!seen.emplace(key, true).second) continue;
    std::complex<double> f(r.a, ref.centrosymmetric ? 0.0 : r.b);
    if (missing_atom) f -= missing_atom_f(r.h, missing, cell.s2(r.h), ref);
    if (ref.centrosymmetric) f.imag(0.0);
    list.push_back({r.h, static_cast<float>(k * r.fo2), static_cast<float>(k * r.sigma), static_cast<float>(f.real()),
                    static_cast<float>(f.imag()), static_cast<float>(kFc2Correction * std::norm(f)),
                    static_cast<float>(cell.s2(r.h))});
  }
  testing::write_final_list(job.ws, list, job.ws.refl_block_length);
  const MapJob::Map map = job.run_map();
  ASSERT_EQ(map.problem, "") << job.console();
  ASSERT_EQ(static_cast<int>(run_state.fmap_code), fmap_code) << job.console();

  // The coefficients, from the values as the list holds them (single precision), expanded.
  std::optional<SimWeights> sim;
  if (fmap_code == 5 || fmap_code == 6) {
    std::vector<SimWeights::Observation> observations;
    for (const testing::FinalReflection& r : list) observations.push_back({r.h, r.s2, r.fo2 / k, r.fc_a, r.fc_b, r.fc2});
    sim.emplace(observations, scattering_types(model, ref), ref);
  }
  std::map<Index, std::complex<double>> all;
  for (const testing::FinalReflection& r : list) {
    const double intensity = r.fo2 / k, sigma = r.sigma / k;
    const double a = r.fc_a, b = r.fc_b;
    const double fo = std::sqrt(std::max(0.0, intensity * (a * a + b * b) / r.fc2));
    const double fc = std::hypot(a, b);
    const double delta = sim ? sim->delta(r.h, r.s2, fo, fc, fmap_code == 6) : fo - fc;
    expand(r.h, damped(delta, fc, sigma) * std::complex<double>(a, b), ref, all);
  }
  const Synthesis synthesis(all, cell.volume, 0.0);

  // Every grid point.
  const MapFrame& f = map.frame;
  ASSERT_EQ(map.sections.size(), static_cast<std::size_t>(f.sections));
  double worst = 0.0, largest = 0.0;
  const Vec3 step = f.fractional(0.0, A.real(kGridFirstAxisStep) / 100.0, 0.0);
  for (std::size_t s = 0; s < map.sections.size(); ++s) {
    const double x_s = (A.real(kGridSectionStart) + static_cast<double>(s) * A.real(kGridSectionStep)) / 100.0;
    for (int j = 0; j < f.points; ++j) {
      const double v = (A.real(kGridSecondAxisStart) + j * A.real(kGridSecondAxisStep)) / 100.0;
      const std::vector<double> direct = synthesis.row(f.fractional(x_s, A.real(kGridFirstAxisStart) / 100.0, v), step,
                                                       f.points);
      for (int i = 0; i < f.points; ++i) {
        const double ours = map.sections[s][static_cast<std::size_t>(f.points * j + i)];
        worst = std::max(worst, std::fabs(ours - direct[static_cast<std::size_t>(i)]));
        largest = std::max(largest, std::fabs(direct[static_cast<std::size_t>(i)]));
      }
    }
  }
  EXPECT_LT(worst, kGridTolerance) << synthesis.size() << " terms, largest |rho| " << largest;
  if (!missing_atom) return;

  // The highest peak and the strong listed peaks (at least half as high): each the maximum of
  // the synthesis nearest to it.
  ASSERT_TRUE(extreme_found(A.real(kHighestPeak)));
  const double highest = A.real(kHighestPeak);
  std::vector<std::pair<Vec3, double>> peaks{
      {{A.real(kHighestPeakXyz), A.real(kHighestPeakXyz + 1), A.real(kHighestPeakXyz + 2)}, highest}};
  for (Word e = run_state.atom_last + kEntryWords; e <= run_state.restr_end; e += kEntryWords) {
    const PeakEntryView p(A, e);
    if (p.height() >= 0.5 * highest && peaks.size() <= kPeaksCompared)
      peaks.push_back({{p.coordinate(1), p.coordinate(2), p.coordinate(3)}, p.height()});
  }
  EXPECT_GT(peaks.size(), 1u) << "no strong peak listed";
  EXPECT_LT(image_distance(cell, ref, missing, peaks.front().first, false), 0.2) << "the missing atom is not the highest peak";
  for (const auto& [position, height] : peaks) {
    Vec3 x = position;
    ASSERT_TRUE(synthesis.refine_to_maximum(x)) << height << " at " << position[0] << " " << position[1] << " " << position[2];
    EXPECT_LT(cell.distance(x, position), kPeakDistance)
        << height << " at " << position[0] << " " << position[1] << " " << position[2] << ", maximum of the synthesis at "
        << x[0] << " " << x[1] << " " << x[2];
  }
}

// A difference map for each family of space groups: cubic F and P, trigonal R, monoclinic C and
// P, triclinic. The trigonal map is summed on rows of 103 points 1/100 of a and b apart (FMAP with
// a negative section count, GRID steps of 1), the sections as the program chooses them: on its
// automatic grid, 2/100 apart in the plane of the 120 degree angle, the parabolas along the axes
// place the strongest peak 0.052 A from the maximum.
class MapSynthesis : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapSynthesis, every_grid_point_and_the_strong_peaks_agree_with_the_direct_synthesis) { compare_map(GetParam()); }

INSTANTIATE_TEST_SUITE_P(SpaceGroups, MapSynthesis,
                         ::testing::Values(MapCase{"fm3m_k2ptcl6"}, MapCase{"pa3bar_cubic"},
                                           MapCase{"r3bar_hex", 2, " 3 -19", "-1.042 -2 -2 1.042 1 1"}, MapCase{"c2c_special"},
                                           MapCase{"p21c_riding"}, MapCase{"p1bar_nitrobenzoate"}),
                         [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.job); });

// The Sim-weighted maps on an acentric job (with centric zones) and a centrosymmetric one, with
// UNIT as the model holds it (m is 1) and with a cell said to hold half as much again (m below 1,
// D below 1).
class SimWeightedMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(SimWeightedMap, every_grid_point_agrees_with_the_weights_evaluated_independently) { compare_map(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Weights, SimWeightedMap,
                         ::testing::Values(MapCase{"p212121_br_cu", 5, "", "", false, 1.5},
                                           MapCase{"p212121_br_cu", 6, "", "", false, 1.5},
                                           MapCase{"c2c_special", 5, "", "", false, 1.0},
                                           MapCase{"c2c_special", 6, "", "", true, 1.5}),
                         [](const ::testing::TestParamInfo<MapCase>& info) {
                           return std::string(info.param.job) + "_fmap" + std::to_string(info.param.fmap_code) +
                                  (info.param.unit_scale > 1.0 ? "_incomplete" : "_complete");
                         });

}  // namespace
}  // namespace kramol
