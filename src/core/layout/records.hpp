// Record layouts in A: the symmetry operator (12 words), lattice translation (4), scattering
// type (16), atom (32) and symmetry-equivalent atom (20), with small views that name their words.
#pragma once

#include <cmath>

#include "core/numeric.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// symmetry_operator_record: rotation by rows (word 3(i-1)+j multiplies coordinate j in new
// coordinate i), then the translation.
inline constexpr Word kSymopWords = 12;
inline constexpr Word kSymopRotation = 1;     // 1..9
inline constexpr Word kSymopTranslation = 10; // 10..12
// Word of the rotation element (i, j), i, j = 1..3, in a symmetry_operator_record.
inline constexpr Word symop_rotation_word(int i, int j) { return kSymopRotation + 3 * (i - 1) + (j - 1); }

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
inline constexpr Word kAtomIsotropicParamCount = 5;  // x y z sof Uiso
inline constexpr Word kAtomX = 18;
inline constexpr Word kAtomY = 19;
inline constexpr Word kAtomZ = 20;
inline constexpr Word kAtomSof = 21;
inline constexpr Word kAtomU11 = 22;          // Uiso when isotropic
inline constexpr Word kAtomSpecWord = 28;     // SPEC distance; s.u. block pointer in the passes
// Word 28 in the constraint set-up and in the passes.
inline constexpr Word kAtomRiderOccupancy = 28;  // constraint set-up: summed occupancy of the atoms riding on it
inline constexpr Word kAtomSuBlock = 28;         // passes: first word + 0.1 of the atom's s.u. block
inline constexpr Word kAtomGroupWord = 29;    // atoms remaining in the group; atom_link_word later
inline constexpr Word kAtomLinkWord = 29;
inline constexpr Word kAtomPartWord = 30;     // PART x 1.000001
inline constexpr Word kAtomWord31 = 31;       // HFIX flag; atom_param_base_word in the passes
// Word 31 by phase: reading, the atom lists of the set-up, the NCSY analysis of the restraint set-up
// (the topology uses it for kAtomBondRadius, the passes for kAtomParamBaseWord).
inline constexpr Word kAtomHfixDone = 31;       // reading: 1 once HFIX has made the atom's hydrogens
inline constexpr Word kAtomListMark = 31;       // set-up: the atom is selected by an atom list
inline constexpr Word kAtomNcsyEquivalent = 31; // NCSY: pointer + 0.1 of the equivalent atom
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
// Atom word during the post-read set-up: 1 while an ANIS, CONN, HFIX or OMIT list selects the atom.
inline constexpr Word kAtomListSelected = 31;
inline constexpr Word kAtomExyzMark = 6;        // restraint set-up: 2 = EXYZ atom kept out of BOND and CONF

// Atom words during the constraint set-up: the occupancy shares of a pivot's riding atoms, and the
// words of a hydrogen placed from the difference density (0: no such group).
inline constexpr Word kAtomRidingSofSum = 28;
inline constexpr Word kAtomDensityPivot = 28;
inline constexpr Word kAtomDensityBondedAtom = 29;
inline constexpr Word kAtomDensityTorsionRef = 31;

// A record of A seen from its first word: word(k) is word k of the record (1-based). Over a mutable
// array the accessors give references, over a const one values; the `+ k - 1` arithmetic of the
// records lives here and nowhere else.
template <class Array>
class RecordView {
 public:
  using array_type = Array;
  RecordView(Array& a, Word base) : a_(&a), base_(base) {}
  decltype(auto) word(Word k) const { return a_->real(base_ + k - 1); }
  // Number in the array of word k of the record (for pointers to a word and bounds checks).
  Word word_index(Word k) const { return base_ + k - 1; }
  // Word k read as a stored integer (n + 0.1) or pointer.
  std::int64_t integer_word(Word k) const { return decode_int(a_->real(base_ + k - 1)); }
  Word base() const { return base_; }
  Array& array() const { return *a_; }

 protected:
  Array* a_;
  Word base_;
};

// True when a record of `words` words from `base` lies inside A (a guard for pointers read from words).
inline bool record_inside(const WorkArray& a, Word base, Word words) {
  return base >= 1 && base + words - 1 <= a.length();
}

// Word number in the array of word k of the record whose first word is `base`, for tables and
// pointers that name one word of a record.
inline constexpr Word record_word_number(Word base, Word k) { return base + k - 1; }

// symmetry_operator_record.
template <class Array>
class BasicSymopView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) rotation(int i, int j) const { return word(kSymopRotation + 3 * (i - 1) + (j - 1)); }
  decltype(auto) translation(int i) const { return word(kSymopTranslation + (i - 1)); }
  // The 12 words (rotation by rows, translation) for the kernels.
  auto* words() const { return this->a_->real_ptr(this->base_); }
};
using SymopView = BasicSymopView<WorkArray>;
using ConstSymopView = BasicSymopView<const WorkArray>;

// atom_record.
template <class Array>
class BasicAtomView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) name_ref() const { return word(kAtomNameRef); }
  decltype(auto) resi_number_ref() const { return word(kAtomResiNumberRef); }
  decltype(auto) resi_class_ref() const { return word(kAtomResiClassRef); }
  decltype(auto) sfac_word() const { return word(kAtomSfacWord); }
  decltype(auto) afix_word() const { return word(kAtomAfixWord); }
  decltype(auto) part_word() const { return word(kAtomPartWord); }
  decltype(auto) code(int k) const { return word(kAtomParamCodes + k - 1); }   // k = 1..10
  decltype(auto) value(int k) const { return word(kAtomParamValues + k - 1); } // k = 1..10
  decltype(auto) x() const { return word(kAtomX); }
  decltype(auto) y() const { return word(kAtomY); }
  decltype(auto) z() const { return word(kAtomZ); }
  // Fractional coordinate i = 1..3.
  decltype(auto) coordinate(int i) const { return word(kAtomX + i - 1); }
  decltype(auto) sof() const { return word(kAtomSof); }
  // Uij in the order U11 U22 U33 U23 U13 U12 (j = 1..6); U11 holds Uiso for an isotropic atom.
  decltype(auto) u(int j) const { return word(kAtomU11 + j - 1); }
  // The ten parameter values (x y z sof U11 U22 U33 U23 U13 U12) for the kernels.
  auto* values() const { return this->a_->real_ptr(this->base_ + kAtomParamValues - 1); }
  std::int64_t sfac_record() const { return decode_int(std::abs(word(kAtomSfacWord))); }
  bool anisotropic() const { return word(kAtomSfacWord) < 0.0f; }
  // PART number (stored times kPartFactor).
  int part() const { return static_cast<int>(trunc_toward_zero(word(kAtomPartWord))); }
  // AFIX code mn of the atom (the AFIX word holds mn + 0.1 d, negated while ANIS marks the atom),
  // and its group kind m and refinement n.
  int afix_code() const { return static_cast<int>(trunc_toward_zero(std::fabs(word(kAtomAfixWord)))); }
  int afix_m() const { return afix_code() / 10; }
  int afix_n() const { return afix_code() % 10; }
};
using AtomView = BasicAtomView<WorkArray>;
using ConstAtomView = BasicAtomView<const WorkArray>;

// sfac_record.
template <class Array>
class BasicSfacView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) fp() const { return word(kSfacFp); }
  decltype(auto) fdp() const { return word(kSfacFdp); }
  decltype(auto) radius() const { return word(kSfacRadius); }
  // Gaussian coefficients a_j (j = 1..4) and b_j.
  decltype(auto) gaussian_a(int j) const { return word(kSfacGaussians + 2 * (j - 1)); }
  decltype(auto) gaussian_b(int j) const { return word(kSfacGaussians + 2 * (j - 1) + 1); }
  // Word i (1..8) of the Gaussian coefficients in their stored order a1 b1 a2 b2 a3 b3 a4 b4.
  decltype(auto) gaussian_word(int i) const { return word(kSfacGaussians + i - 1); }
  decltype(auto) constant() const { return word(kSfacConstant); }
  decltype(auto) mass() const { return word(kSfacMass); }
  decltype(auto) label_ref() const { return word(kSfacLabelRef); }
  decltype(auto) mu() const { return word(kSfacMu); }                // until UNIT
  decltype(auto) electrons() const { return word(kSfacElectrons); }  // until the constraint set-up
  decltype(auto) unit_count() const { return word(kSfacUnitCount); }
  decltype(auto) atom_count() const { return word(kSfacAtomCount); }
};
using SfacView = BasicSfacView<WorkArray>;
using ConstSfacView = BasicSfacView<const WorkArray>;

// symmetry_equivalent_record.
template <class Array>
class BasicSymequivView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) name_ref() const { return word(kSymequivNameRef); }
  decltype(auto) code_ref() const { return word(kSymequivCodeRef); }
  decltype(auto) source_atom_word() const { return word(kSymequivSourceAtom); }
  Word source_atom() const { return decode_int(word(kSymequivSourceAtom)); }
  decltype(auto) code_number() const { return word(kSymequivCodeNumber); }
  decltype(auto) rotation(int i, int j) const { return word(kSymequivRotation + 3 * (i - 1) + (j - 1)); }
  decltype(auto) translation(int i) const { return word(kSymequivTranslation + (i - 1)); }
  decltype(auto) coordinate(int i) const { return word(kSymequivX + i - 1); }
  decltype(auto) x() const { return word(kSymequivX); }
  decltype(auto) y() const { return word(kSymequivX + 1); }
  decltype(auto) z() const { return word(kSymequivX + 2); }
};
using SymequivView = BasicSymequivView<WorkArray>;
using ConstSymequivView = BasicSymequivView<const WorkArray>;

// laue_table_entry: wavelength and the f', f'' of one scattering type at it.
template <class Array>
class BasicLaueEntryView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) wavelength() const { return word(kLaueWavelength); }
  decltype(auto) fp() const { return word(kLaueFp); }
  decltype(auto) fdp() const { return word(kLaueFdp); }
};
using LaueEntryView = BasicLaueEntryView<WorkArray>;
using ConstLaueEntryView = BasicLaueEntryView<const WorkArray>;
// First word of entry i (1-based) of the LAUE table whose first word is `table`.
inline constexpr Word laue_entry_word(Word table, Word i) { return table + 1 + kLaueEntryWords * (i - 1); }

// Last word of a record of `words` words that starts at `first` (for the space checks of a writer).
inline constexpr Word record_last_word(Word first, Word words) { return first + words - 1; }

// Number of symmetry operators stored from A(201) up to `symop_last`.
inline Word symop_count(Word symop_last) { return (symop_last - 189) / kSymopWords; }

// Lattice translation list: the first entry follows the last operator record; `latt_last` is the
// first word of the last entry (both signs counted).
inline Word lattice_first_entry(Word symop_last) { return symop_last + kSymopWords; }
inline Word lattice_entry_count(Word symop_last, Word latt_last) {
  return (latt_last - lattice_first_entry(symop_last)) / kLattWords + 1;
}

// lattice_translation_entry.
template <class Array>
class BasicLattView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) sign() const { return word(kLattSign); }
  decltype(auto) stored(int i) const { return word(kLattTranslation + (i - 1)); }  // + 99.5
  float translation(int i) const { return stored(i) - kLattTranslationOffset; }
};
using LattView = BasicLattView<const WorkArray>;
using MutableLattView = BasicLattView<WorkArray>;

}  // namespace kramol
