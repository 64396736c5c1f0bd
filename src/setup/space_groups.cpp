// Space-group identification: expands the generators of each tabulated group and looks for the
// first group whose operators, combined with the given lattice translations, are exactly the
// SYMM operators read (all compared as integer row codes, so no rounding enters).
#include "setup/space_groups.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {

int space_group_it_number(int n) {
  if (n >= 1 && n <= kStandardSpaceGroupCount) return n;
  if (n > kStandardSpaceGroupCount && n <= kSpaceGroupCount) {
    return setting_number_table[static_cast<std::size_t>(n - kStandardSpaceGroupCount - 1)];
  }
  return 0;
}

int space_group_family(int n) {
  if ((n >= 143 && n <= 194) || (n >= 243 && n <= 249)) return 1;
  if (n >= 195 && n <= 230) return 2;
  return 0;
}

namespace {

// A 3 x 3 rotation by rows and a translation, as in a symmetry_operator_record.
struct Operator {
  std::array<float, 9> r{};
  std::array<float, 3> t{};
};

// One row of a generator: the coefficients of x, y, z and the translation.
struct GeneratorRow {
  std::array<float, 3> coefficients{};
  float translation = 0.0f;
};

// One letter of a generator: o = 0..14 for A..O, 15..28 for a..n. The translation is
// (r mod 4)/4 for r = o mod 15 up to 11, else 1/3, 2/3, 0 for r = 12, 13, 14.
GeneratorRow decode_letter(char ch) {
  const int o = (ch >= 'a') ? ch - 82 : ch - 65;
  const int r = o % 15;
  GeneratorRow decoded;
  decoded.translation = (r <= 11) ? static_cast<float>(r % 4) / 4.0f : static_cast<float>((r + 1) % 3) / 3.0f;
  std::array<float, 3>& row = decoded.coefficients;
  if (o <= 3) {
    row[0] = 1.0f;
  } else if (o <= 7) {
    row[1] = 1.0f;
  } else if (o <= 13) {
    row[2] = 1.0f;
  } else if (o == 14) {
    row[0] = 1.0f;  // x - y
    row[1] = -1.0f;
  } else if (o <= 18) {
    row[0] = -1.0f;
  } else if (o <= 22) {
    row[1] = -1.0f;
  } else {
    row[2] = -1.0f;
  }
  return decoded;
}

Operator decode_generator(std::string_view letters) {
  Operator g;
  for (int i = 0; i < 3; ++i) {
    const GeneratorRow row = decode_letter(letters[static_cast<std::size_t>(i)]);
    for (int j = 0; j < 3; ++j) {
      g.r[static_cast<std::size_t>(3 * i + j)] = row.coefficients[static_cast<std::size_t>(j)];
    }
    g.t[static_cast<std::size_t>(i)] = row.translation;
  }
  return g;
}

// g o: rotation g_R o_R, translation g_R o_t + g_t; translations are not reduced modulo 1.
Operator product(const Operator& g, const Operator& o) {
  Operator p;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s += g.r[3 * i + k] * o.r[3 * k + j];
      p.r[3 * i + j] = s;
    }
    float s = g.t[i];
    for (int k = 0; k < 3; ++k) s += g.r[3 * i + k] * o.t[k];
    p.t[i] = s;
  }
  return p;
}

// The operator of a symmetry_operator_record of A, and operator k of an expansion.
Operator operator_of(const ConstSymopView& op) {
  Operator o;
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) o.r[static_cast<std::size_t>(3 * (i - 1) + (j - 1))] = op.rotation(i, j);
    o.t[static_cast<std::size_t>(i - 1)] = op.translation(i);
  }
  return o;
}
Operator operator_of(const GeneratedOperators& operators, int k) {
  Operator o;
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) {
      o.r[static_cast<std::size_t>(3 * (i - 1) + (j - 1))] = operators.rotation(k, i, j);
    }
    o.t[static_cast<std::size_t>(i - 1)] = operators.translation(k, i);
  }
  return o;
}

// The operator row codes of one operator combined with one lattice entry (sign s, stored
// translation c = centring + 99.5): the rotation row in 13..39, the translation in twelfths.
using RowCodes = std::array<std::int64_t, 3>;

RowCodes row_codes(const Operator& op, const LattView& latt) {
  RowCodes code{};
  for (int i = 0; i < 3; ++i) {
    const double si = latt.sign();
    const std::int64_t rot =
        nint(si * op.r[3 * i]) + 3 * nint(si * op.r[3 * i + 1]) + 9 * nint(si * op.r[3 * i + 2]) + 26;
    std::int64_t twelfths = nint(12.0 * (si * op.t[i] + static_cast<double>(latt.stored(i + 1)))) % 12;
    if (twelfths < 0) twelfths += 12;
    code[static_cast<std::size_t>(i)] = rot + 40 * twelfths;
  }
  return code;
}

// A coefficient other than -1, 0 or 1 (a SYMM such as 2X or 1/2X) would alias in the row code
// (2 + 3·0 equals -1 + 3·1); such an operator belongs to no tabulated group.
bool unit_coefficients(const WorkArray& A) {
  for (const ConstSymopView op : symop_records(A, run_state)) {
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) {
        const float v = op.rotation(i, j);
        if (!(std::fabs(v) <= 1.01f) || std::fabs(v - std::nearbyint(v)) > 0.01f) return false;
      }
    }
  }
  return true;
}

// Lattice letter of the lattice list: P, I, A, B, C, R or F from the number of entries per
// copy and the second entry's translation; lower case for a non-centrosymmetric lattice.
char lattice_letter(const RecordRange<LattView>& lattice, bool noncentro) {
  const Word entries = lattice.size();
  const Word copies = noncentro ? 1 : 2;
  char letter = 'P';
  if (entries == 2 * copies) {
    letter = 'I';
    const LattView second = lattice[2];
    // A translation part is 0 when twice the stored word (0 + 99.5) rounds to 199.
    auto zero = [&](int i) { return nint(2.0 * second.stored(i)) == 199; };
    if (zero(1)) letter = 'A';
    if (zero(2)) letter = 'B';
    if (zero(3)) letter = 'C';
  } else if (entries == 3 * copies) {
    letter = 'R';
  } else if (entries == 4 * copies) {
    letter = 'F';
  }
  return noncentro ? static_cast<char>(letter - 'A' + 'a') : letter;
}

}  // namespace

GeneratedOperators expand_space_group_generators(std::string_view code, int family) {
  std::array<Operator, kMaxGeneratedOperators> list;
  list[0].r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int n = 1;
  for (std::size_t p = 1; p + 3 <= code.size() && p + 3 <= static_cast<std::size_t>(kGeneratorCodeLength);
       p += 3) {
    if (code[p] == ' ') break;
    const Operator g = decode_generator(code.substr(p, 3));
    const int before = n;
    for (int k = 0; k < before && n < kMaxGeneratedOperators; ++k) list[n++] = product(g, list[k]);
    // The threefold rotation is applied once more to what it appended: 1, 3, 3² (and 12 = 3·4
    // operators of the cubic groups from the four of their two twofold axes).
    if ((family == 1 && n == 2) || (family == 2 && n == 8)) {
      const int appended_end = n;
      for (int k = before; k < appended_end && n < kMaxGeneratedOperators; ++k) list[n++] = product(g, list[k]);
    }
  }
  GeneratedOperators operators;
  operators.count = n;
  for (int k = 1; k <= n; ++k) {
    const Operator& o = list[static_cast<std::size_t>(k - 1)];
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) {
        operators.rotation(k, i, j) = o.r[static_cast<std::size_t>(3 * (i - 1) + (j - 1))];
      }
      operators.translation(k, i) = o.t[static_cast<std::size_t>(i - 1)];
    }
  }
  return operators;
}

int identify_space_group(const WorkArray& A) {
  const RunState& rs = run_state;
  const RecordRange<LattView> lattice = lattice_entries(A, rs);
  // Before the lattice list is built the word holds latt_type(): no entries, nothing to compare.
  if (rs.symop_last < kFirstSymop || lattice.empty()) return 0;
  if (!unit_coefficients(A)) return 0;

  std::vector<RowCodes> given;
  for (const LattView latt : lattice) {
    for (const ConstSymopView op : symop_records(A, rs)) given.push_back(row_codes(operator_of(op), latt));
  }

  const bool noncentro = A.real(kNoncentroFlag) > 0.5f;
  const char letter = lattice_letter(lattice, noncentro);
  const Word given_count = symop_records(A, rs).size();

  for (int n = 1; n <= kSpaceGroupCount; ++n) {
    const std::string_view code = space_group_generator_table[static_cast<std::size_t>(n)];
    if (code[0] != letter) continue;
    const GeneratedOperators generated = expand_space_group_generators(code, space_group_family(n));
    if (generated.count != given_count) continue;
    bool all_found = true;
    for (const LattView latt : lattice) {
      for (int k = 1; k <= generated.count && all_found; ++k) {
        const RowCodes c = row_codes(operator_of(generated, k), latt);
        bool found = false;
        for (const RowCodes& g : given) {
          if (g == c) {
            found = true;
            break;
          }
        }
        all_found = found;
      }
      if (!all_found) break;
    }
    if (all_found) return n;
  }
  return 0;
}

}  // namespace kramol
