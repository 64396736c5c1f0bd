// PDB file writer (see the header). Columns are those of the PDB coordinate format; every record
// is built in a 128-character buffer and written without its trailing blanks.
#include "output/pdb_file.hpp"

#include <cmath>
#include <utility>

#include "core/name_references.hpp"
#include "setup/space_groups.hpp"
#include "core/text_utilities.hpp"
#include "core/cell_geometry.hpp"
#include "core/element_table.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr float kWpdbGiven = 0.5f;       // |kWpdbLevel| from this: the file is written
constexpr float kWpdbEnd = 0.1f;         // |kWpdbLevel| above this: END after the last atom
constexpr int kWpdbWithAnisou = 2;       // |WPDB| 2 adds ANISOU records
constexpr double kAnisouScale = 1.0e4;   // the ANISOU integers are 10^4 U (A^2)
constexpr double kScaleZero = 5.0e-7;    // below half the last written decimal of a SCALE term
constexpr int kLastAltLocPart = 24;      // PART 24 and above share the last character
constexpr std::size_t kAltLocOffset = 25;  // character_table position 26 + p, 0-based

// Columns (1-based, inclusive) of the fields that are placed after the fixed layout.
constexpr std::size_t kColName = 13;
constexpr std::size_t kColAltLoc = 17;
constexpr std::size_t kColResName = 18;     // 18..20
constexpr std::size_t kResNameLength = 3;
constexpr std::size_t kColChain = 22;
constexpr std::size_t kColResSeqEnd = 26;   // 23..26
constexpr std::size_t kResSeqLength = 4;
constexpr std::size_t kColAnisou = 29;      // 29..70
constexpr std::size_t kColElement = 77;     // 77..78
constexpr std::size_t kColSymbol = 56;      // 56..65 of CRYST1
constexpr std::size_t kTerCopyFrom = 18;    // TER repeats columns 18..26 of the ATOM record
constexpr std::size_t kTerCopyTo = 26;

std::string padded(std::string line) {
  line.resize(kPdbRecordLength, ' ');
  return line;
}

void put(std::string& line, std::size_t column, std::string_view text) {
  for (std::size_t i = 0; i < text.size() && column - 1 + i < line.size(); ++i) line[column - 1 + i] = text[i];
}

// Right-aligned so that the last character stands in column `end`.
void put_right(std::string& line, std::size_t end, std::string_view text) {
  put(line, end + 1 - text.size(), text);
}

bool is_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// Chain character and number text of a residue number text ("A:12" -> 'A', "12").
void split_residue(const std::string& text, char& chain, std::string& number) {
  const std::string t = trim_right(text);
  const std::size_t colon = t.find(':');
  if (colon == std::string::npos) {
    chain = ' ';
    number = t;
  } else {
    chain = colon > 0 ? t[colon - 1] : ' ';
    number = t.substr(colon + 1);
  }
  while (!number.empty() && number.front() == ' ') number.erase(number.begin());
}

char chain_of_atom(ConstAtomView atom) {
  char chain = ' ';
  int number = 0;
  parse_residue_designator(trim_right(reference_text(atom.resi_number_ref())), chain, number);
  return chain;
}

}  // namespace

std::string pdb_cryst1_line(const WorkArray& A, int space_group_index) {
  const ConstCellWords cell(A);
  std::string line = padded(format_line("('CRYST1',3F9.3,3F7.2,13X,I4)", cell.edge(0), cell.edge(1),
                                        cell.edge(2), cell.angle(0), cell.angle(1),
                                        cell.angle(2), nint(A.real(kFormulaUnitsZ))));
  if (space_group_index >= 1 && space_group_index <= kSpaceGroupCount) {
    put(line, kColSymbol,
        space_group_full_symbol_table[static_cast<std::size_t>(space_group_index)].substr(0, kFullSymbolLength));
  }
  return trim_right(line);
}

std::array<std::string, 3> pdb_scale_lines(const WorkArray& A) {
  const auto [o0, o1, o2, o3, o4, o5] = orthogonalisation(A).u;
  const double det = o0 * o3 * o5;
  const double rows[3][4] = {{1.0 / o0, -o1 * o5 / det, (o1 * o4 - o2 * o3) / det, 0.0},
                             {0.0, 1.0 / o3, -o0 * o4 / det, 0.0},
                             {0.0, 0.0, 1.0 / o5, 0.0}};
  // A term that rounds to zero is written as 0.000000, not with the sign of a rounding residue.
  auto clean = [](double v) { return std::fabs(v) < kScaleZero ? 0.0 : v; };
  std::array<std::string, 3> lines;
  for (int i = 0; i < 3; ++i) {
    lines[static_cast<std::size_t>(i)] =
        format_line("('SCALE',I1,4X,3F10.6,F15.6)", i + 1, clean(rows[i][0]), clean(rows[i][1]), clean(rows[i][2]),
                    clean(rows[i][3]));
  }
  return lines;
}

std::array<long, 6> pdb_anisou_integers(const WorkArray& A, const std::array<float, 6>& uij) {
  const ConstCellWords cell(A);
  const double alpha = cell.angle(0) * kDegreesToRadians;
  const double beta = cell.angle(1) * kDegreesToRadians;
  const double gamma = cell.angle(2) * kDegreesToRadians;
  // M = 100 O diag(a*, b*, c*): with kUeqFactors = (a a*)^2 / 3, f0 = 100 a a*.
  const double f0 = std::sqrt(3.0 * kAnisouScale * A.real(kUeqFactors));
  const double k = f0 / std::sin(alpha);
  const double m[3][3] = {{f0, k * std::cos(gamma) * std::sin(beta), k * std::cos(beta) * std::sin(gamma)},
                          {0.0, k * std::sin(beta) * std::sin(gamma),
                           k * (std::cos(alpha) - std::cos(beta) * std::cos(gamma))},
                          {0.0, 0.0, std::sqrt(kAnisouScale)}};
  const double u[3][3] = {{uij[0], uij[5], uij[4]}, {uij[5], uij[1], uij[3]}, {uij[4], uij[3], uij[2]}};
  double mu[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) mu[i][j] += m[i][l] * u[l][j];
  double uc[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) uc[i][j] += mu[i][l] * m[j][l];
  // M already carries the factor 100 on each side: Uc is 10^4 U in A^2 and is written as it is.
  return {static_cast<long>(nint(uc[0][0])), static_cast<long>(nint(uc[1][1])), static_cast<long>(nint(uc[2][2])),
          static_cast<long>(nint(uc[0][1])), static_cast<long>(nint(uc[0][2])), static_cast<long>(nint(uc[1][2]))};
}

PdbWriter::PdbWriter(WorkArray& A, int space_group_index) : A_(A) {
  active_ = std::fabs(A.real(kWpdbLevel)) >= kWpdbGiven;
  if (!active_) return;
  write(pdb_cryst1_line(A, space_group_index));
  for (const auto& line : pdb_scale_lines(A)) write(line);
}

void PdbWriter::write(std::string line) { units().write(kUnitPdb, "(A)", trim_right(line)); }

std::string PdbWriter::atom_record(const PdbAtom& atom) const {
  const WorkArray& A = A_;
  const ConstAtomView record(A, atom.record);
  const auto [cx, cy, cz] = to_cartesian(A, {atom.x, atom.y, atom.z});
  std::string name = atom.name.substr(0, 4);
  name.resize(4, ' ');
  std::string line = padded(format_line("('ATOM  ',I5,' ',A4,14X,3F8.3,F6.3,F6.2)", serial_, name, cx, cy, cz,
                                        atom.occupancy, kEightPiSquared * atom.u));

  const ConstSfacView type(A, record.sfac_record());
  std::string symbol = upper_case(reference_text(type.label_ref()).substr(0, 2));
  symbol.resize(2, ' ');
  if (is_letter(symbol[1])) {
    put(line, kColElement, symbol);
  } else {
    put(line, kColElement + 1, symbol.substr(0, 1));
  }
  // A name that does not begin with a two-letter element symbol starts in column 14.
  if ((name.substr(0, 2) != symbol || symbol[1] == ' ') && name[3] == ' ') put(line, kColName, " " + name.substr(0, 3));

  const int part = static_cast<int>(trunc_toward_zero(std::fabs(record.part_word())));
  if (part != 0) {
    put(line, kColAltLoc, std::string(1, kCharacterTable[kAltLocOffset + static_cast<std::size_t>(std::min(part, kLastAltLocPart))]));
  }
  std::string residue_name = trim_right(reference_text(record.resi_class_ref()));
  while (!residue_name.empty() && residue_name.front() == ' ') residue_name.erase(residue_name.begin());
  put_right(line, kColResName + kResNameLength - 1, residue_name.substr(0, kResNameLength));

  char chain = ' ';
  std::string number;
  split_residue(reference_text(record.resi_number_ref()), chain, number);
  put(line, kColChain, std::string(1, chain));
  put(line, kColResSeqEnd, "0");
  if (number.size() > kResSeqLength) number = number.substr(number.size() - kResSeqLength);
  if (!number.empty()) put_right(line, kColResSeqEnd, number);
  return line;
}

void PdbWriter::atom(const PdbAtom& atom) {
  if (!active_) return;
  const RunState& rs = run_state;
  const Word sfac = ConstAtomView(A_, atom.record).sfac_record();
  const bool hydrogen = is_hydrogen_type(sfac, rs);
  // Hydrogen and deuterium atoms are written only with a negative WPDB.
  if (!(hydrogen && A_.real(kWpdbLevel) > 0.0f)) {
    ++serial_;
    last_atom_line_ = atom_record(atom);
    chain_closed_ = false;
    write(last_atom_line_);
    if (atom.anisotropic && nint(std::fabs(A_.real(kWpdbLevel)) - kWpdbWithAnisou) == 0) {
      std::string anisou = last_atom_line_;
      put(anisou, 1, "ANISOU");
      const auto u = pdb_anisou_integers(A_, atom.uij);
      put(anisou, kColAnisou, format_line("(6I7)", u[0], u[1], u[2], u[3], u[4], u[5]));
      write(anisou);
    }
  }
  // TER closes a chain: after the last atom, or before an atom of another chain.
  const auto atoms = atom_records(std::as_const(A_), rs);
  const Word number = atom_record_number(atom.record, rs);
  const bool last = number >= atoms.size();
  if (!last_atom_line_.empty() && !chain_closed_ && last_atom_line_[kColChain - 1] != ' ' &&
      (last || chain_of_atom(atoms[number + 1]) != last_atom_line_[kColChain - 1])) {
    ++serial_;
    std::string ter = padded(format_line("('TER   ',I5)", serial_));
    put(ter, kTerCopyFrom, last_atom_line_.substr(kTerCopyFrom - 1, kTerCopyTo - kTerCopyFrom + 1));
    write(ter);
    chain_closed_ = true;
  }
  if (last && std::fabs(A_.real(kWpdbLevel)) > kWpdbEnd) write("END");
}

}  // namespace kramol
