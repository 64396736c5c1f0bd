// Helpers for whole-job tests: reading and editing instruction files, the agreement lines the
// program leaves in the result file and listing, and the figures published with a real structure.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kramol::testing {

using Cell = std::array<double, 6>;  // a, b, c (A), alpha, beta, gamma (degrees)
using Xyz = std::array<double, 3>;   // fractional coordinates

struct Model {
  Cell cell{};
  std::map<std::string, Xyz> atoms;  // label -> x y z
};

// Seventy-nine reflections with made-up intensities (HKLF 4 layout), for small whole-program jobs:
// reflection n (from 1) gets Fo² = fo2(n) and the given σ.
inline std::string small_reflection_data(
    const std::function<double(int)>& fo2 = [](int n) { return 10.0 + 7.0 * (n % 13); }, double sigma = 1.0) {
  std::ostringstream out;
  int n = 0;
  for (int h = 0; h <= 3; ++h)
    for (int k = 0; k <= 3; ++k)
      for (int l = -2; l <= 2; ++l) {
        if (h == 0 && k == 0 && l == 0) continue;
        char line[40];
        ++n;
        std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f\n", h, k, l, fo2(n), sigma);
        out << line;
      }
  return out.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  return t;
}

// An atom line: a label in column 1, an integer scattering type and three coordinates. Only
// lines after FVAR are atoms; instructions such as UNIT never reach five words there.
inline bool is_atom_line(const std::string& line, const std::vector<std::string>& t) {
  static const std::regex integer(R"(^-?\d+$)");
  return !line.empty() && line[0] != ' ' && t.size() >= 5 && std::regex_match(t[1], integer);
}

inline Model read_model(const std::string& text) {
  Model m;
  std::istringstream in(text);
  bool atoms = false;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> t = words_of(line);
    if (t.empty()) continue;
    if (t[0] == "CELL" && t.size() >= 8)
      for (std::size_t i = 0; i < 6; ++i) m.cell[i] = std::stod(t[i + 2]);
    if (t[0] == "FVAR") atoms = true;
    if (t[0] == "HKLF" || t[0] == "END") break;
    if (atoms && is_atom_line(line, t)) m.atoms[t[0]] = {std::stod(t[2]), std::stod(t[3]), std::stod(t[4])};
  }
  return m;
}

// Length in A of a difference of fractional coordinates.
inline double length_A(const Cell& cell, const Xyz& d) {
  const double rad = std::acos(-1.0) / 180.0;
  const double a = cell[0], b = cell[1], c = cell[2];
  const double s = a * a * d[0] * d[0] + b * b * d[1] * d[1] + c * c * d[2] * d[2] +
                   2 * a * b * std::cos(cell[5] * rad) * d[0] * d[1] + 2 * a * c * std::cos(cell[4] * rad) * d[0] * d[2] +
                   2 * b * c * std::cos(cell[3] * rad) * d[1] * d[2];
  return std::sqrt(std::max(0.0, s));
}

inline double distance(const Cell& cell, const Xyz& p, const Xyz& q) {
  return length_A(cell, {p[0] - q[0], p[1] - q[1], p[2] - q[2]});
}

// How the instructions of a job are changed before a test run.
struct JobEdit {
  int cycles = 0;               // the L.S. count
  bool keep_cycles = false;     // true: the job's own L.S. or CGLS count stays
  bool keep_acta = true;        // false: ACTA becomes a remark (zero cycles with ACTA are refused)
  double shake_A = 0.0;         // every free non-hydrogen atom moved this far in a random direction
  unsigned seed = 1;            // of the random directions
  bool invert = false;          // x, y, z -> -x, -y, -z for every free coordinate
  std::vector<std::string> before_hklf;  // extra instruction lines placed before HKLF
};

// Rewrites the atom coordinates and the instructions named in `edit`; runs of blanks collapse.
inline std::string edited_instructions(const std::string& text, const JobEdit& edit) {
  std::mt19937 rng(edit.seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::istringstream in(text);
  std::ostringstream out;
  Cell cell{};
  bool atoms = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> t = words_of(line);
    if (t.empty()) {
      out << '\n';
      continue;
    }
    if (t[0] == "CELL" && t.size() >= 8)
      for (std::size_t i = 0; i < 6; ++i) cell[i] = std::stod(t[i + 2]);
    if (t[0] == "FVAR") atoms = true;
    if ((t[0] == "L.S." || t[0] == "CGLS") && !edit.keep_cycles) t = {"L.S.", std::to_string(edit.cycles)};
    if (t[0] == "ACTA" && !edit.keep_acta) t.insert(t.begin(), "REM");
    if (t[0] == "HKLF")
      for (const std::string& extra : edit.before_hklf) out << extra << '\n';
    if (atoms && is_atom_line(line, t) && (edit.shake_A > 0.0 || edit.invert)) {
      Xyz x{std::stod(t[2]), std::stod(t[3]), std::stod(t[4])};
      const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0][0])));
      // Coordinates of magnitude 5 or more are fixed or tied to free variables: left as given.
      const auto free = [](double v) { return std::fabs(v) < 5.0; };
      if (edit.shake_A > 0.0 && first != 'H' && first != 'Q') {
        Xyz d{gauss(rng), gauss(rng), gauss(rng)};
        const double scale = edit.shake_A / length_A(cell, d);
        for (std::size_t i = 0; i < 3; ++i)
          if (free(x[i])) x[i] += scale * d[i];
      }
      if (edit.invert)
        for (double& v : x)
          if (free(v)) v = -v;
      for (std::size_t i = 0; i < 3; ++i) {
        std::ostringstream v;
        v.setf(std::ios::fixed);
        v.precision(6);
        v << x[i];
        t[i + 2] = v.str();
      }
    }
    if (t[0] == "HKLF" || t[0] == "END") atoms = false;
    std::string joined;
    for (const std::string& w : t) joined += (joined.empty() ? "" : " ") + w;
    // Continuation lines keep their leading blank.
    out << (line[0] == ' ' ? " " : "") << joined << '\n';
  }
  return out.str();
}

// The final agreement figures as the result file ("REM" lines) and listing report them.
struct FinalStatistics {
  std::optional<double> r1_gt, r1_all, wr2, goof, restrained_goof;
  std::optional<int> n_gt, n_data, n_params, n_restraints;
};

inline FinalStatistics final_statistics(const std::string& text) {
  static const std::regex r1(R"(R1\s*=\s*([-\d.]+)\s+for\s+(\d+)\s+Fo > 4sig\(Fo\)\s+and\s+([-\d.]+)\s+for all\s+(\d+)\s+data)");
  static const std::regex wr2(R"(wR2\s*=\s*([-\d.]+),\s*GooF = S =\s*([-\d.]+),\s*Restrained GooF =\s*([-\d.]+))");
  static const std::regex params(R"((\d+)\s+parameters refined using\s+(\d+)\s+restraints)");
  FinalStatistics s;
  std::smatch m;
  if (std::regex_search(text, m, r1)) {
    s.r1_gt = std::stod(m[1]);
    s.n_gt = std::stoi(m[2]);
    s.r1_all = std::stod(m[3]);
    s.n_data = std::stoi(m[4]);
  }
  if (std::regex_search(text, m, wr2)) {
    s.wr2 = std::stod(m[1]);
    s.goof = std::stod(m[2]);
    s.restrained_goof = std::stod(m[3]);
  }
  if (std::regex_search(text, m, params)) {
    s.n_params = std::stoi(m[1]);
    s.n_restraints = std::stoi(m[2]);
  }
  return s;
}

// wR2 of every structure-factor pass with the number of parameters it refined, from the lines
// " wR2 = ... before cycle N for ... data and P / ... parameters"; the final pass refines none.
struct PassWr2 {
  double wr2 = 0.0;
  int refined = 0;
};

inline std::vector<PassWr2> pass_wr2(const std::string& text) {
  static const std::regex line(R"( wR2 = +([0-9.]+) before cycle +\d+ for +\d+ data and +(\d+) /)");
  std::vector<PassWr2> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back({std::stod((*it)[1]), std::stoi((*it)[2])});
  return out;
}

// The absolute-structure result of the Friedel-pair quotients. The console line begins with
// " Flack x ="; in the listing the number stands alone under the classical result.
struct QuotientFlack {
  double x = 0.0;
  int su_digits = 0;  // s.u. in units of 0.001
  int quotients = 0;
};

inline std::optional<QuotientFlack> quotient_flack(const std::string& text) {
  static const std::regex line(R"((?:Flack x =)?\s*(-?[\d.]+)\((\d+)\) from\s+(\d+) selected quotients \(Parsons' method\))");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return std::nullopt;
  return QuotientFlack{std::stod(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// A number as published, "0.36906(4)": the value and its standard uncertainty (0 when none).
struct Measured {
  double value = 0.0;
  double su = 0.0;
};

inline Measured measured(const std::string& text) {
  const std::size_t open = text.find('(');
  Measured m{std::stod(text.substr(0, open)), 0.0};
  if (open == std::string::npos) return m;
  const std::size_t point = text.find('.');
  const int decimals = point == std::string::npos || point > open ? 0 : static_cast<int>(open - point - 1);
  m.su = std::stod(text.substr(open + 1)) * std::pow(10.0, -decimals);
  return m;
}

// The figures published with a structure (published.json): its scalar items and its atom sites.
struct Published {
  std::map<std::string, double> numbers;
  std::map<std::string, std::array<Measured, 4>> sites;  // label -> x, y, z, U
};

inline Published published_figures(const std::string& json) {
  Published p;
  static const std::regex number(R"re("(_[A-Za-z0-9_/]+)"\s*:\s*(-?[0-9.]+(?:[eE][-+]?\d+)?))re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), number); it != std::sregex_iterator(); ++it)
    p.numbers[(*it)[1]] = std::stod((*it)[2]);
  static const std::regex site(R"re(\[\s*"([^"]+)"\s*,\s*"([^"]+)"\s*,\s*"([^"]+)"\s*,\s*"([^"]+)"\s*,\s*"([^"]+)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), site); it != std::sregex_iterator(); ++it)
    p.sites[(*it)[1]] = {measured((*it)[2]), measured((*it)[3]), measured((*it)[4]), measured((*it)[5])};
  return p;
}

// A source line as the CIF embeds it: its first 128 characters without trailing blanks, a lone ";"
// written as ")" and any other leading ";" behind a blank.
inline std::string embedded_copy(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = line.substr(0, std::min<std::size_t>(line.size(), 128));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line == ";") return ")";
  return !line.empty() && line.front() == ';' ? " " + line : line;
}

// The checksum of an embedded text, summed here independently: the codes above 32 of every copied
// line, the sum taken as a signed 32-bit integer (wrapped past 2^31 - 1), then ((sum mod M) m + c)
// mod M mod 100000 with remainders that keep the sign of the dividend. The constants are written
// out: they are frozen for every reader that verifies a checksum, so the program's own names for
// them must not drift.
inline std::int32_t embedded_checksum(const std::string& text) {
  constexpr std::int64_t kM = 199999, km = 7919, kc = 104729;
  std::int64_t sum = 0;
  for (const std::string& line : lines_of(text)) {
    for (unsigned char c : embedded_copy(line))
      if (c > 32) sum += c;
  }
  sum %= std::int64_t{1} << 32;
  if (sum >= std::int64_t{1} << 31) sum -= std::int64_t{1} << 32;
  return static_cast<std::int32_t>((sum % kM * km + kc) % kM % 100000);
}

// The written text is CIF 1.1: printable ASCII, blanks, tabs and line ends only.
inline bool cif_characters_only(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t' || (c >= ' ' && c <= '~'); });
}

}  // namespace kramol::testing
