// Atom labels (name case, residue, PART letter, symmetry code, short form, placement in a line).
#include "core/atom_labels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

// Interns the text and returns its reference in the float form that the name and label words of
// the records hold.
float ref(std::string_view text) {
  return intern_name(text);
}

// Four scattering types (C, CL, O, CA) at A(301..364), then the atoms; symmetry-equivalent
// records are placed well above the last atom.
class AtomLabel : public ::testing::Test {
 protected:
  static constexpr Word kFirstSfac = 301;
  static constexpr Word kEquivBase = 900;

  // SetUp saves the global run_state so TearDown can restore it, because the tests reset its
  // string references and change acta_tabs, sfac_last and atom_last. The four type records are
  // kSfacWords apart from 301.
  void SetUp() override {
    saved_ = run_state;
    run_state.string_references.reset();
    run_state.acta_tabs = -1;
    const char* types[] = {"C", "CL", "O", "CA"};
    Word base = kFirstSfac;
    for (const char* t : types) {
      SfacView(a_, base).label_ref() = ref(t);
      sfac_[t] = base;
      base += kSfacWords;
    }
    // sfac_last ends on the CA record, and atom_last starts there so the first add_atom lands just
    // after the types.
    run_state.sfac_last = base - kSfacWords;
    run_state.atom_last = run_state.sfac_last;
  }
  void TearDown() override { run_state = saved_; }

  // Appends an atom; `sfac` names its type, `part` is the PART number (stored x 1.000001).
  Word add_atom(const char* name, const char* sfac, const char* residue = "", float part = 0.0f,
                bool anisotropic = false) {
    // atom_last is advanced before writing, so it always points at the newest atom record.
    run_state.atom_last += kAtomWords;
    AtomView atom(a_, run_state.atom_last);
    atom.name_ref() = ref(name);
    atom.word(kAtomResiNumberRef) = ref(residue);
    const float sfac_word = encode_int(sfac_.at(sfac));
    // A negative type word marks the atom as anisotropic; its magnitude still encodes the type
    // record.
    atom.word(kAtomSfacWord) = anisotropic ? -sfac_word : sfac_word;
    atom.word(kAtomPartWord) = part * kPartFactor;
    return atom.base();
  }
  Word add_equivalent(Word source, const char* code) {
    // Equivalent records lie kSymequivWords apart from 900, numbered in call order; each keeps its
    // code and the encoded pointer of its source atom.
    SymequivView equivalent(a_, kEquivBase + kSymequivWords * equivalents_++);
    equivalent.code_ref() = ref(code);
    equivalent.source_atom_word() = encode_int(source);
    return equivalent.base();
  }

  WorkArray a_{2000};
  std::map<std::string, Word> sfac_;
  int equivalents_ = 0;
  RunState saved_;
};

TEST_F(AtomLabel, labels_are_built_from_name_residue_part_and_code) {
  const Word cl1 = add_atom("CL1", "CL");
  const Word c1 = add_atom("C1", "C");
  const Word o = add_atom("O", "O");
  const Word ca = add_atom("CA", "CA");
  const Word ca1 = add_atom("CA1", "C");
  const Word cl2 = add_atom("CL2", "CL", "", 0.0f, true);
  const Word c7 = add_atom("C7", "C", "12", 2.0f);
  const Word c8 = add_atom("C8", "C", "", -1.0f);
  const Word c9 = add_atom("C9", "C", "", 30.0f);
  const Word c10 = add_atom("C10", "C", "", 25.0f);
  const Word o1 = add_atom("O1", "O");
  const Word o2 = add_atom("O2", "O", "5", 1.0f);
  const Word nameless = add_atom("C11", "C");
  AtomView(a_, nameless).name_ref() = 0.0f;
  const Word o1_2 = add_equivalent(o1, "$2");
  const Word o1_blank = add_equivalent(o1, "");
  const Word o2_3 = add_equivalent(o2, "$3");

  struct Case {
    Word pointer;
    const char* label;
  };
  // A name that starts with its own two-letter type gets the second letter lowered (CL1 gives Cl1,
  // but CA1 of type C stays CA1). The residue follows "_", the PART a "^" letter (1 and -1 give a,
  // 2 b, 25 y, 30 z), and a symmetry code a further "_". A blank code adds nothing, and a zero
  // name reference gives "?    0".
  const Case cases[] = {
      {cl1, "Cl1"},   {c1, "C1"},         {o, "O"},         {ca, "Ca"},          {ca1, "CA1"},
      {cl2, "Cl2"},   {c7, "C7_12^b"},    {c8, "C8^a"},     {c9, "C9^z"},        {c10, "C10^y"},
      {o1_2, "O1_$2"}, {o1_blank, "O1"},  {o2_3, "O2_5^a_$3"}, {nameless, "?    0"},
  };
  for (const Case& c : cases) EXPECT_EQ(atom_label(c.pointer, a_), c.label) << c.label;
}

TEST_F(AtomLabel, negative_pointer_drops_suffixes_unless_acta_tabs) {
  const Word c7 = add_atom("C7", "C", "12", 2.0f);
  const Word o2 = add_atom("O2", "O", "5", 1.0f);
  const Word o2_3 = add_equivalent(o2, "$3");
  // With acta_tabs at -1 a negative pointer keeps the residue but drops the PART letter and
  // symmetry code; with acta_tabs 1 it gives the full label again.
  run_state.acta_tabs = -1;
  EXPECT_EQ(atom_label(-c7, a_), "C7_12");
  EXPECT_EQ(atom_label(-o2_3, a_), "O2_5");
  EXPECT_EQ(atom_label(c7, a_), "C7_12^b");
  run_state.acta_tabs = 1;
  EXPECT_EQ(atom_label(-c7, a_), "C7_12^b");
  EXPECT_EQ(atom_label(-o2_3, a_), "O2_5^a_$3");
}

// The line keeps its length: the label is written from position, the characters after it come out
// blank here, and position moves to the label's end (5 + 7 = 12). A shorter line cuts the label,
// and a line already full at position stays as it is.
TEST_F(AtomLabel, label_is_written_after_the_position_and_cut_at_the_line_end) {
  const Word c7 = add_atom("C7", "C", "12", 2.0f);
  std::string line = "ATOM  junk junk";
  int position = 5;
  append_atom_label(c7, line, position, a_);
  EXPECT_EQ(line, "ATOM C7_12^b   ");
  EXPECT_EQ(position, 12);

  std::string short_line = "xxxx";
  position = 0;
  append_atom_label(c7, short_line, position, a_);
  EXPECT_EQ(short_line, "C7_1");
  EXPECT_EQ(position, 4);

  std::string full = "ABC";
  position = 3;
  append_atom_label(c7, full, position, a_);
  EXPECT_EQ(full, "ABC");
  EXPECT_EQ(position, 3);
}

}  // namespace
}  // namespace kramol
