// Start-of-run defaults of the parameter block, the auxiliary record and the list pointers.
#include "setup/defaults.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/layout/aux_record.hpp"
#include "core/element_table.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {
namespace {

TEST(Defaults, every_word_of_the_parameter_block_and_aux_record_starts_as_tabled) {
  // The values as published for the initialisation, by word number.
  const std::map<Word, float> param = {
      {33, -2}, {34, -2}, {35, -2}, {36, 2}, {37, 2}, {38, 2}, {39, -9.0e9f}, {46, 2}, {49, 1}, {51, 1},
      {52, -1}, {53, 1}, {56, 53}, {59, 3}, {63, 1}, {64, 0.1f}, {69, 0.3333333f}, {70, 1}, {72, 0.7f},
      {104, 20}, {121, 0.001f}, {122, 0.001f}, {123, 9.0e9f}, {124, 9.0e9f}, {125, 0.2f}, {126, 12},
      {130, 9.0e9f}, {132, 0.02f}, {133, 0.1f}, {134, 0.01f}, {135, 0.04f}, {155, 1}, {170, 15},
      {180, -999}, {181, 6.5f}, {192, -0.4f}, {194, -999}, {195, -0.001f}, {196, 4}, {198, 0.01f},
      {200, -999}, {201, 1}, {205, 1}, {209, 1},
  };
  const std::map<Word, float> aux = {{20, 0.001f}, {23, 0.2f}, {63, 170}, {66, 1.9f}, {92, 1}};

  Workspace ws;
  ws.a_length = 1000;
  WorkArray& A = ws.A;
  A.allocate(1000);
  A.fill_real(1, 1000, 123.0f);  // initialise_tables_and_defaults must clear what an earlier use left
  ElementTable& elements = ws.element_table;
  AuxRecord& record = ws.aux_param_record;
  record(5000) = 7.0f;
  units().set_console([](std::string_view) {});
  initialise_tables_and_defaults(ws);
  units().reset_console();

  for (Word k = 1; k <= kParamBlockWithIdentity; ++k) {
    const auto it = param.find(k);
    EXPECT_EQ(A.real(k), it == param.end() ? 0.0f : it->second) << "A(" << k << ")";
  }
  for (Word k = 1; k <= kAuxRecordLength; ++k) {
    const auto it = aux.find(k);
    ASSERT_EQ(record(k), it == aux.end() ? 0.0f : it->second) << "aux(" << k << ")";
  }
  // WGHT f is the float of the decimal 0.3333333, not the float nearest to 1/3.
  EXPECT_NE(A.real(kWghtParams + 5), 1.0f / 3.0f);

  EXPECT_EQ(run_state.symop_last, 201);
  EXPECT_EQ(run_state.latt_last, 1);
  EXPECT_EQ(run_state.instr_list_end, 1);
  EXPECT_EQ(run_state.title_text, std::string(76, ' '));
  EXPECT_EQ(elements(8, kElemMass), 16.0f);
  EXPECT_EQ(elements(kDeuteriumRow, kElemMass), 2.0141f);
}

}  // namespace
}  // namespace kramol
