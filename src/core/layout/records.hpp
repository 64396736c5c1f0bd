// Record layouts in A: the symmetry operator (12 words), lattice translation (4), scattering
// type (16), atom (32) and symmetry-equivalent atom (20), with small views that name their words.
#pragma once

#include "core/numeric.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// symmetry_operator_record: rotation by rows (word 3(i-1)+j multiplies coordinate j in new
// coordinate i), then the translation.
inline constexpr Word kSymopWords = 12;
inline constexpr Word kSymopRotation = 1;     // 1..9
inline constexpr Word kSymopTranslation = 10; // 10..12

// lattice_translation_entry: sign (+1, or -1 for the copy combined with the inversion), then the
// translation + 99.5 (readers subtract the offset).
inline constexpr Word kLattWords = 4;
inline constexpr Word kLattSign = 1;
inline constexpr Word kLattTranslation = 2;   // 2..4
inline constexpr float kLattTranslationOffset = 99.5f;

// sfac_record.
inline constexpr Word kSfacWords = 16;
inline constexpr Word kSfacFp = 1;            // f'
inline constexpr Word kSfacFdp = 2;           // f''
inline constexpr Word kSfacRadius = 3;        // covalent radius
inline constexpr Word kSfacGaussians = 4;     // 4..11: a1 b1 a2 b2 a3 b3 a4 b4
inline constexpr Word kSfacConstant = 12;     // c + f' (neutrons: scattering length)
inline constexpr Word kSfacMass = 13;
inline constexpr Word kSfacLabelRef = 14;     // string reference of the label
inline constexpr Word kSfacMu = 15;           // absorption, later the UNIT count
inline constexpr Word kSfacElectrons = 16;
inline constexpr Word kSfacUnitCount = 15;    // UNIT count (atoms of the type per cell), from set-up
inline constexpr Word kSfacAtomCount = 16;    // atoms of the type per cell in the atom list, from set_up_constraints

// LAUE wavelength table: its first word holds the start of its last entry (+ 0.1), then entries
// of lambda (ascending), f', f''. The sfac_record's mass word points at the table.
inline constexpr Word kLaueEntryWords = 3;
inline constexpr Word kLaueWavelength = 1;
inline constexpr Word kLaueFp = 2;
inline constexpr Word kLaueFdp = 3;

// atom_record.
inline constexpr Word kAtomWords = 32;
inline constexpr Word kAtomNameRef = 1;
inline constexpr Word kAtomResiNumberRef = 2;
inline constexpr Word kAtomResiClassRef = 3;
inline constexpr Word kAtomSfacWord = 4;      // sfac record + 0.1, negated when anisotropic
inline constexpr Word kAtomWord5 = 5;
inline constexpr Word kAtomConnWord = 6;      // before the passes; atom_refine_word during them
inline constexpr Word kAtomRefineWord = 6;
inline constexpr Word kAtomAfixWord = 7;
inline constexpr Word kAtomParamCodes = 8;    // 8..17: x y z sof U11 U22 U33 U23 U13 U12
inline constexpr Word kAtomParamValues = 18;  // 18..27
inline constexpr Word kAtomParamCount = 10;
inline constexpr Word kAtomX = 18;
inline constexpr Word kAtomY = 19;
inline constexpr Word kAtomZ = 20;
inline constexpr Word kAtomSof = 21;
inline constexpr Word kAtomU11 = 22;          // Uiso when isotropic
inline constexpr Word kAtomSpecWord = 28;     // SPEC distance; s.u. block pointer in the passes
inline constexpr Word kAtomGroupWord = 29;    // atoms remaining in the group; atom_link_word later
inline constexpr Word kAtomLinkWord = 29;
inline constexpr Word kAtomPartWord = 30;     // PART x 1.000001
inline constexpr Word kAtomWord31 = 31;       // HFIX flag; atom_param_base_word in the passes
inline constexpr Word kAtomParamBaseWord = 31;
inline constexpr Word kAtomEadpWord = 32;

// symmetry_equivalent_record: x, y, z in words 18..20 as in an atom record.
inline constexpr Word kSymequivWords = 20;
inline constexpr Word kSymequivCodeRef = 3;     // string reference of the $n code name
inline constexpr Word kSymequivSourceAtom = 4;  // pointer to the atom it was generated from
inline constexpr Word kSymequivNameRef = 1;     // name of the source atom, without PART
inline constexpr Word kSymequivResiRef = 2;     // the blank reference
inline constexpr Word kSymequivCodeNumber = 5;  // n of "$n" (n + 0.1 when made by a $n reference)
inline constexpr Word kSymequivRotation = 6;    // 6..14 by rows, as in a symmetry operator
inline constexpr Word kSymequivTranslation = 15; // 15..17
inline constexpr Word kSymequivOperatorWords = 12;
inline constexpr Word kSymequivX = 18;          // 18..20: fractional position

// Atom words during the topology and restraint set-up.
inline constexpr Word kAtomConnListWord = 5;    // word before the first neighbour, 0 = no list
inline constexpr Word kAtomCodeX = 8;           // 8..10: coordinate codes
inline constexpr Word kAtomCodeSof = 11;        // occupancy code
inline constexpr Word kAtomCodeU11 = 12;        // 12..14: U11 (Uiso), U22, U33 codes
inline constexpr Word kAtomCartesian = 21;      // 21..23: Cartesian X, Y, Z (over sof, U11, U22)
inline constexpr Word kAtomBondRadius = 31;     // bond radius + 0.25 A

// View of the symmetry operator at word `base` of A.
class SymopView {
 public:
  SymopView(WorkArray& a, Word base) : a_(a), base_(base) {}
  float& rotation(int i, int j) { return a_.real(base_ + kSymopRotation - 1 + 3 * (i - 1) + (j - 1)); }
  float& translation(int i) { return a_.real(base_ + kSymopTranslation - 1 + (i - 1)); }
  Word base() const { return base_; }

 private:
  WorkArray& a_;
  Word base_;
};

// View of the atom record at word `base` of A.
class AtomView {
 public:
  AtomView(WorkArray& a, Word base) : a_(a), base_(base) {}
  float& word(Word k) { return a_.real(base_ + k - 1); }
  float& name_ref() { return word(kAtomNameRef); }
  float& code(int k) { return word(kAtomParamCodes + k - 1); }   // k = 1..10
  float& value(int k) { return word(kAtomParamValues + k - 1); } // k = 1..10
  float& x() { return word(kAtomX); }
  float& y() { return word(kAtomY); }
  float& z() { return word(kAtomZ); }
  float& sof() { return word(kAtomSof); }
  std::int64_t sfac_record() const { return decode_int(std::abs(a_.real(base_ + kAtomSfacWord - 1))); }
  bool anisotropic() const { return a_.real(base_ + kAtomSfacWord - 1) < 0.0f; }
  Word base() const { return base_; }

 private:
  WorkArray& a_;
  Word base_;
};

// View of the scattering-type record at word `base` of A.
class SfacView {
 public:
  SfacView(WorkArray& a, Word base) : a_(a), base_(base) {}
  float& word(Word k) { return a_.real(base_ + k - 1); }
  float& fp() { return word(kSfacFp); }
  float& fdp() { return word(kSfacFdp); }
  float& label_ref() { return word(kSfacLabelRef); }
  Word base() const { return base_; }

 private:
  WorkArray& a_;
  Word base_;
};

// Number of symmetry operators stored from A(201) up to `symop_last`.
inline Word symop_count(Word symop_last) { return (symop_last - 189) / kSymopWords; }

// Lattice translation list: the first entry follows the last operator record; `latt_last` is the
// first word of the last entry (both signs counted).
inline Word lattice_first_entry(Word symop_last) { return symop_last + kSymopWords; }
inline Word lattice_entry_count(Word symop_last, Word latt_last) {
  return (latt_last - lattice_first_entry(symop_last)) / kLattWords + 1;
}

// View of the lattice translation entry at word `base` of A.
class LattView {
 public:
  LattView(const WorkArray& a, Word base) : a_(a), base_(base) {}
  float sign() const { return a_.real(base_ + kLattSign - 1); }
  float stored(int i) const { return a_.real(base_ + kLattTranslation - 1 + (i - 1)); }  // + 99.5
  float translation(int i) const { return stored(i) - kLattTranslationOffset; }
  Word base() const { return base_; }

 private:
  const WorkArray& a_;
  Word base_;
};

}  // namespace kramol
