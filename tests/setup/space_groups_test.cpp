// Space-group identification: every generator string against the reference operator table,
// the expansion order of expand_space_group_generators, and the identification of given SYMM/LATT lists.
#include "setup/space_groups.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

// An operator as rotation rows and translation, parsed from text such as "-x+y, z+1/2, 2x-y"
// or "1/2+x": a number before x, y or z is its coefficient, any other number a translation.
struct TestOperator {
  std::array<double, 9> r{};
  std::array<double, 3> t{};
};

TestOperator parse_operator(const std::string& text) {
  TestOperator op;
  int row = 0;
  double sign = 1.0, number = 0.0;
  bool pending = false;
  auto flush = [&] {
    if (pending) op.t[row] += sign * number;
    pending = false;
    number = 0.0;
    sign = 1.0;
  };
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    if (c == '+' || c == '-') {
      flush();
      sign = c == '-' ? -1.0 : 1.0;
    } else if (c >= '0' && c <= '9') {
      std::size_t used = 0;
      number = std::stod(text.substr(i), &used);
      i += used - 1;
      if (i + 2 < text.size() && text[i + 1] == '/') {
        number /= text[i + 2] - '0';
        i += 2;
      }
      pending = true;
    } else if (c == 'x' || c == 'y' || c == 'z' || c == 'X' || c == 'Y' || c == 'Z') {
      const int j = (c | 0x20) - 'x';
      op.r[3 * row + j] = sign * (pending ? number : 1.0);
      pending = false;
      number = 0.0;
      sign = 1.0;
    } else if (c == ',') {
      flush();
      ++row;
    }
  }
  return op;
}

// Centring vectors of LATT types 1..7 (P, I, R, F, A, B, C) as the reader lays them.
std::vector<std::array<float, 3>> centring_vectors(int latt_type) {
  const float h = 0.5f, t1 = 1.0f / 3.0f, t2 = 2.0f / 3.0f;
  switch (latt_type) {
    case 2: return {{0, 0, 0}, {h, h, h}};
    case 3: return {{0, 0, 0}, {t2, t1, t1}, {t1, t2, t2}};
    case 4: return {{0, 0, 0}, {0, h, h}, {h, 0, h}, {h, h, 0}};
    case 5: return {{0, 0, 0}, {0, h, h}};
    case 6: return {{0, 0, 0}, {h, 0, h}};
    case 7: return {{0, 0, 0}, {h, h, 0}};
    default: return {{0, 0, 0}};
  }
}

int latt_type_of(char centring) {
  switch (centring) {
    case 'I': return 2;
    case 'R': return 3;
    case 'F': return 4;
    case 'A': return 5;
    case 'B': return 6;
    case 'C': return 7;
    default: return 1;
  }
}

// A with the identity at kFirstSymop, further SYMM operators after it and the lattice list of LATT n
// (+1 entries for every centring vector, then for a positive n the -1 copies), as the reader
// leaves them after the first SFAC.
class SpaceGroupIdentification : public ::testing::Test {
 protected:
  void TearDown() override {
    run_state.symop_last = kFirstSymop;
    run_state.latt_last = 1;
  }

  void lay(const std::vector<std::string>& symm, int latt) {
    A = WorkArray(4000);
    std::vector<TestOperator> ops{parse_operator("x,y,z")};
    for (const std::string& s : symm) ops.push_back(parse_operator(s));
    Word w = kFirstSymop;
    for (const TestOperator& op : ops) {
      const SymopView record(A, w);
      for (int i = 1; i <= 3; ++i) {
        for (int j = 1; j <= 3; ++j) record.rotation(i, j) = static_cast<float>(op.r[3 * (i - 1) + (j - 1)]);
        record.translation(i) = static_cast<float>(op.t[i - 1]);
      }
      w += kSymopWords;
    }
    run_state.symop_last = w - kSymopWords;
    A.real(kNoncentroFlag) = latt < 0 ? 1.0f : 0.0f;
    const auto vectors = centring_vectors(std::abs(latt));
    int entries = 0;
    for (float sign : {1.0f, -1.0f}) {
      if (sign < 0 && latt < 0) break;
      for (const auto& v : vectors) {
        const MutableLattView entry(A, w);
        entry.sign() = sign;
        for (int i = 1; i <= 3; ++i) entry.stored(i) = v[i - 1] + kLattTranslationOffset;
        w += kLattWords;
        ++entries;
      }
    }
    run_state.latt_last = w - kLattWords;
    A.real(kLattMultiplicity) = static_cast<float>(entries);
  }

  int identify(const std::vector<std::string>& symm, int latt) {
    lay(symm, latt);
    return identify_space_group(A);
  }

  WorkArray A;
};

TEST_F(SpaceGroupIdentification, identification_edge_cases) {
  struct Case {
    const char* what;
    std::vector<std::string> symm;
    int latt, expected;
  };
  const std::vector<std::string> p212121 = {"-x+1/2,-y,z+1/2", "-x,y+1/2,-z+1/2", "x+1/2,-y+1/2,-z"};
  const std::vector<std::string> mm2 = {"-x,-y,z", "x,-y,z", "-x,y,z"};
  const Case cases[] = {
      {"P -1 from LATT 1 alone", {}, 1, 2},
      {"P 1 from LATT -1 alone", {}, -1, 1},
      {"P 21/c", {"-x,1/2+y,1/2-z"}, 1, 14},
      {"P 21/c given by its glide (another coset representative)", {"x,1/2-y,1/2+z"}, 1, 14},
      {"P 21", {"-x,1/2+y,-z"}, -1, 4},
      {"I 1 2 1", {"-x,y,-z"}, -2, 231},
      {"C 1 2 1", {"-x,y,-z"}, -7, 5},
      {"R 3 :H", {"-y,x-y,z", "-x+y,-x,z"}, -3, 243},
      {"R 3 :R", {"z,x,y", "y,z,x"}, -1, 146},
      {"translation off by a whole cell edge", {"-x,3/2+y,1/2-z"}, 1, 14},
      {"P 21 21 21", p212121, -1, 19},
      {"P 21 21 21 in another order", {p212121[2], p212121[0], p212121[1]}, -1, 19},
      {"P 21 21 21 with one operator missing", {p212121[0], p212121[1]}, -1, 0},
      {"C m m 2", mm2, -7, 35},
      {"A m m 2", mm2, -5, 38},
      {"F m m 2", mm2, -4, 42},
      {"I m m 2", mm2, -2, 44},
      {"B lattice: no tabulated group", mm2, -6, 0},
      // 2x - y has the row code of -x (2 + 3·(-1) = -1), -1/2z rounds to -z: both would match P 21.
      {"coefficient 2", {"2x-y,1/2+y,-z"}, -1, 0},
      {"coefficient -1/2", {"-x,1/2+y,-1/2z"}, -1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(identify(c.symm, c.latt), c.expected) << c.what;
}

TEST_F(SpaceGroupIdentification, lattice_list_not_yet_built_identifies_nothing) {
  lay({"-x,1/2+y,1/2-z"}, 1);
  run_state.latt_last = 1;  // still the LATT type, as before the first SFAC
  EXPECT_EQ(identify_space_group(A), 0);
}

// P 61 ("peOMaeK"): the threefold screw -y, x-y, z+1/3 is completed to three operators by the
// family rule, then -x, -y, z+1/2 doubles the list; translations stay unreduced (7/6).
TEST(SpaceGroupExpansion, family_rule_completes_the_threefold_and_keeps_translations) {
  const GeneratedOperators ops = expand_space_group_generators(space_group_generator_table[169], 1);
  const char* expected[] = {"x,y,z",          "-y,x-y,z+1/3",         "-x+y,-x,z+2/3",
                            "-x,-y,z+1/2",    "y,-x+y,z+5/6",         "x-y,x,z+7/6"};
  ASSERT_EQ(ops.count, 6);
  for (int k = 1; k <= 6; ++k) {
    const TestOperator e = parse_operator(expected[k - 1]);
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) {
        EXPECT_FLOAT_EQ(ops.rotation(k, i, j), e.r[3 * (i - 1) + (j - 1)]) << expected[k - 1];
      }
      EXPECT_NEAR(ops.translation(k, i), e.t[i - 1], 1e-6) << expected[k - 1];
    }
  }
  // Without the family rule the same generators only double: 1, 2, 4 operators.
  EXPECT_EQ(expand_space_group_generators(space_group_generator_table[169], 0).count, 4);
}

// ---- The whole table against ../shared/data/spacegroups/spacegroups.tsv ----

struct ReferenceRow {
  int index = 0, it_number = 0, order = 0, n_noncentro = 0;
  std::string hm_short, hm_full, hall;
  char centring = 'P';
  bool centro = false;
  std::vector<std::string> operators;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, sep);) out.push_back(item);
  return out;
}

std::vector<ReferenceRow> read_reference(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<ReferenceRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto f = split(line, '\t');
    if (f.size() != 10) continue;
    ReferenceRow r;
    r.index = std::stoi(f[0]);
    r.it_number = std::stoi(f[1]);
    r.hm_short = f[2];
    r.hm_full = f[3];
    r.hall = f[4];
    r.centring = f[5][0];
    r.centro = f[6] == "1";
    r.order = std::stoi(f[7]);
    r.n_noncentro = std::stoi(f[8]);
    r.operators = split(f[9], ';');
    rows.push_back(r);
  }
  return rows;
}

// An operation with its translation reduced modulo 1, in twelfths (exact for every group).
using Operation = std::array<int, 12>;

Operation reduced(const std::array<double, 9>& r, const std::array<double, 3>& t, bool* exact) {
  Operation op{};
  for (int k = 0; k < 9; ++k) op[k] = static_cast<int>(std::lround(r[k]));
  for (int i = 0; i < 3; ++i) {
    const double twelfths = 12.0 * t[i];
    if (std::fabs(twelfths - std::round(twelfths)) > 1e-3) *exact = false;
    op[9 + i] = static_cast<int>(((std::lround(twelfths) % 12) + 12) % 12);
  }
  return op;
}

Operation compose(const Operation& a, const Operation& b) {
  Operation p{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) p[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    }
    int t = a[9 + i];
    for (int k = 0; k < 3; ++k) t += a[3 * i + k] * b[9 + k];
    p[9 + i] = ((t % 12) + 12) % 12;
  }
  return p;
}

// Every operation (sR, s t + c) for the given sign set and centring vectors.
std::set<Operation> full_group(const std::vector<TestOperator>& ops, const std::vector<std::array<float, 3>>& vectors,
                               bool with_inversion, bool* exact) {
  std::set<Operation> g;
  for (double s : {1.0, -1.0}) {
    if (s < 0 && !with_inversion) break;
    for (const TestOperator& op : ops) {
      for (const auto& v : vectors) {
        std::array<double, 9> r{};
        std::array<double, 3> t{};
        for (int k = 0; k < 9; ++k) r[k] = s * op.r[k];
        for (int i = 0; i < 3; ++i) t[i] = s * op.t[i] + v[i];
        g.insert(reduced(r, t, exact));
      }
    }
  }
  return g;
}

std::string trimmed(std::string_view s) {
  const auto end = s.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

TEST_F(SpaceGroupIdentification, every_generator_string_reproduces_its_reference_group) {
  const std::filesystem::path path = KRAMOL_SHARED_DATA "/spacegroups/spacegroups.tsv";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no reference table at " << path;
  const auto rows = read_reference(path);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kSpaceGroupCount));

  for (const ReferenceRow& row : rows) {
    const int n = row.index;
    SCOPED_TRACE("entry " + std::to_string(n) + " " + row.hm_short);
    const auto nz = static_cast<std::size_t>(n);
    EXPECT_EQ(trimmed(space_group_symbol_table[nz]), row.hm_short);
    EXPECT_EQ(trimmed(space_group_full_symbol_table[nz]), row.hm_full);
    EXPECT_EQ(trimmed(hall_symbol_table[nz]), row.hall);
    EXPECT_EQ(space_group_it_number(n), row.it_number);

    // Expansion: one operator per coset of the lattice (and inversion) translations.
    const GeneratedOperators ops =
        expand_space_group_generators(space_group_generator_table[nz], space_group_family(n));
    const int k = ops.count;
    EXPECT_EQ(k, row.n_noncentro);
    std::vector<TestOperator> generated(static_cast<std::size_t>(k));
    for (int m = 0; m < k; ++m) {
      for (int i = 1; i <= 3; ++i) {
        for (int j = 1; j <= 3; ++j) generated[m].r[3 * (i - 1) + (j - 1)] = ops.rotation(m + 1, i, j);
        generated[m].t[i - 1] = ops.translation(m + 1, i);
      }
    }

    const auto vectors = centring_vectors(latt_type_of(row.centring));
    bool exact = true;
    const std::set<Operation> from_generators = full_group(generated, vectors, row.centro, &exact);
    std::vector<TestOperator> listed;
    for (const std::string& s : row.operators) listed.push_back(parse_operator(s));
    const std::set<Operation> reference = full_group(listed, vectors, false, &exact);
    EXPECT_TRUE(exact) << "translation not in twelfths";
    EXPECT_EQ(reference.size(), static_cast<std::size_t>(row.order) * vectors.size());
    EXPECT_EQ(from_generators.size(), reference.size()) << "operators repeat modulo the lattice";
    EXPECT_TRUE(from_generators == reference) << "expansion differs from the listed operators";
    // Closed under composition modulo whole-cell translations.
    bool closed = true;
    for (const Operation& a : from_generators) {
      for (const Operation& b : from_generators) closed = closed && from_generators.count(compose(a, b)) == 1;
    }
    EXPECT_TRUE(closed);

    // Round trip: the listed non-centrosymmetric operators with LATT ±n identify as n.
    std::vector<std::string> symm(row.operators.begin() + 1, row.operators.begin() + row.n_noncentro);
    const int latt = latt_type_of(row.centring) * (row.centro ? 1 : -1);
    EXPECT_EQ(identify(symm, latt), n);
  }
}

}  // namespace
}  // namespace kramol
