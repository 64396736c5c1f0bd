// Restraint labels: the family keyword and the atom labels in record order, closed by "  etc."
// once the fill reaches column 66.
#include <gtest/gtest.h>

#include <string>

#include "core/work_arrays.hpp"
#include "restraints/restraint_pass.hpp"
#include "structure_factors/pass_model.hpp"

namespace kramol {
namespace {

TEST(RestraintLabel, atoms_follow_the_keyword_until_column_66_then_etc) {
  std::string ins = std::string(testing::kPassCellHeader) + "FVAR 1\n";
  for (int i = 1; i <= 20; ++i) ins += "C" + std::to_string(i) + " 1 0." + std::to_string(10 + i) + " 0.2 0.3 11 0.05\n";
  testing::PassModel m(ins + "HKLF 4\n");
  RestraintLabel label("DFIX");
  std::string want = "DFIX";
  for (int i = 1; i <= 20; ++i) {
    label.add_atom(m.atom("C" + std::to_string(i)), m.A());
    // " C1" .. " C9" fill to column 31, " C10" .. " C18" to 67: C18 is the last atom.
    if (i <= 18) want += " C" + std::to_string(i);
  }
  EXPECT_EQ(label.text(), want + "  etc.");
}

}  // namespace
}  // namespace kramol
