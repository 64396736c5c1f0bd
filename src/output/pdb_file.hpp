// PDB file writer (WPDB): the model of the pass in the fixed columns of the Protein Data Bank
// coordinate format, with the cell (CRYST1), the fractionalisation matrix (SCALEn), one ATOM (and
// ANISOU) record per atom in orthogonal A, TER records between chains and END.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/physical_constants.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::size_t kPdbRecordLength = 128;

// What the writer needs of one atom besides its record: the name as written in the result file
// and the values the pass uses (fractional x, y, z, occupancy, Uiso or Ueq, and the six Uij
// U11 U22 U33 U23 U13 U12 of an anisotropic atom).
struct PdbAtom {
  Word record = 0;
  std::string name;  // four characters
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float occupancy = 0.0f;
  float u = 0.0f;    // Uiso, or Ueq of an anisotropic atom
  bool anisotropic = false;
  std::array<float, 6> uij{};
};

// The record lines (trailing blanks removed), for tests as for the writer.
std::string pdb_cryst1_line(const WorkArray& A, int space_group_index);
std::array<std::string, 3> pdb_scale_lines(const WorkArray& A);
// 10^4 times the Cartesian U of the PDB frame, rounded: Uc11, Uc22, Uc33, Uc12, Uc13, Uc23.
std::array<long, 6> pdb_anisou_integers(const WorkArray& A, const std::array<float, 6>& uij);

// Writes the records of one pass on unit_pdb: the header when constructed (with |WPDB| >= 0.5),
// the records of each atom as the result-file writer reaches it, END after the last atom.
class PdbWriter {
 public:
  PdbWriter(WorkArray& A, int space_group_index);
  void atom(const PdbAtom& atom);

 private:
  std::string atom_record(const PdbAtom& atom) const;
  void write(std::string line);

  WorkArray& A_;
  bool active_ = false;
  int serial_ = 0;
  std::string last_atom_line_;  // the last ATOM record built, blank padded
  bool chain_closed_ = false;   // a TER follows last_atom_line_ already
};

}  // namespace kramol
