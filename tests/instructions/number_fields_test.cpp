// Numbers read into integer fields and codes: every count, index, code, PART number and
// free-variable code is refused beyond its field when it is read, naming the instruction and the
// number as written, and each field takes its largest number. The same for the reals that reach
// the model and that job.res writes back: free variables, BASF, weights, extinction, solvent and
// anisotropic scaling terms, and the elements of the index transformations.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "instructions/number_fields.hpp"
#include "instructions/reader_harness.hpp"

namespace kramol {
namespace {

using testing::expect_read_outcome;
using testing::kModelHeader;

// 10^38: within single precision, far beyond every integer field and code.
const std::string kHuge = "1" + std::string(38, '0');

const std::string kHeader = kModelHeader;
// LATT stands between ZERR and SFAC.
const std::string kCrystalHeader = "TITL t\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0 0 0 0 0 0\n";

struct FieldCase {
  const char* name;
  std::string ins;
  std::string refused_in;  // the instruction the message names; empty: the file reads
  std::string written;     // the number the message quotes
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

// The model header and a line with 10^38 (signed) between `before` and `after`.
FieldCase huge(const char* name, const std::string& before, const std::string& after, const std::string& in,
               const std::string& sign = "") {
  return {name, kHeader + before + sign + kHuge + after + "\n", in, sign + kHuge};
}

std::vector<FieldCase> huge_number_cases() {
  return {
      huge("ls_cycles", "L.S. ", "", "L.S."),
      huge("ls_cycles_negative", "L.S. ", "", "L.S.", "-"),
      huge("ls_free_r_selection", "L.S. 4 ", "", "L.S."),
      huge("ls_extra_parameters", "L.S. 4 0 ", "", "L.S."),
      huge("cgls_cycles", "CGLS ", "", "CGLS"),
      huge("fmap_code", "FMAP ", "", "FMAP"),
      huge("fmap_axis", "FMAP 2 ", "", "FMAP"),
      huge("fmap_sections", "FMAP 2 3 ", "", "FMAP", "-"),
      huge("merg", "MERG ", "", "MERG"),
      huge("list", "LIST ", "", "LIST"),
      huge("plan_peaks", "PLAN ", "", "PLAN", "-"),
      huge("twst", "TWST ", "", "TWST"),
      huge("abin_first", "ABIN ", "", "ABIN", "-"),
      huge("abin_second", "ABIN 1 ", "", "ABIN"),
      huge("omit_index", "OMIT 1 ", " 0", "OMIT"),
      huge("twin_components", "TWIN 0 1 0 1 0 0 0 0 -1 ", "", "TWIN"),
      huge("hklf_code", "HKLF ", "", "HKLF"),
      huge("hklf_packed_index", "HKLF 1 1 1 0 0 0 1 0 0 0 1 1 ", "", "HKLF"),
      huge("bloc_first", "BLOC ", " C1", "BLOC", "-"),
      huge("bloc_second", "BLOC 1 ", "", "BLOC"),
      huge("mpla", "MPLA ", " C1 C2 C3", "MPLA", "-"),
      huge("conn", "CONN ", " C1", "CONN"),
      huge("ncsy", "NCSY ", " C1 C2", "NCSY"),
      huge("sump_free_variable", "SUMP 1 0.01 1 ", "", "SUMP"),
      huge("bind_first", "BIND ", " 2", "BIND"),
      huge("bind_second", "BIND 1 ", "", "BIND", "-"),
      huge("dfix_target", "DFIX ", " C1 C2", "DFIX"),
      huge("dang_target", "DANG ", " C1 C2", "DANG", "-"),
      huge("dire_target", "DIRE ", " C1 C2", "DIRE"),
      huge("chiv_target", "CHIV ", " C1", "CHIV"),
      huge("part_number", "PART ", "", "PART", "-"),
      huge("part_occupancy", "PART 1 ", "", "PART"),
      huge("afix_code", "AFIX ", "", "AFIX"),
      huge("afix_occupancy", "AFIX 43 0 ", "", "AFIX"),
      huge("afix_uiso", "AFIX 43 0 11 ", "", "AFIX", "-"),
      huge("hfix_code", "HFIX ", " C1", "HFIX"),
      huge("hfix_uiso", "HFIX 43 ", " C1", "HFIX", "-"),
      huge("hfix_distance", "HFIX 43 -1.2 ", " C1", "HFIX"),
      huge("move_shift", "MOVE 0 ", " 0", "MOVE"),
      huge("anis_count", "ANIS ", "", "ANIS"),
      huge("frag_code", "FRAG ", "", "FRAG"),
      huge("atom_type", "C1 ", " 0.1 0.2 0.3", "ATOM C1"),
      huge("atom_y", "C1 1 0.1 ", " 0.3", "ATOM C1", "-"),
      huge("atom_occupancy", "C1 1 0.1 0.2 0.3 ", "", "ATOM C1"),
      huge("atom_uiso", "C1 1 0.1 0.2 0.3 11 ", "", "ATOM C1"),
      huge("atom_u22", "C1 1 0.1 0.2 0.3 11 0.05 ", " 0.05 0 0 0", "ATOM C1"),
      {"latt", kCrystalHeader + "LATT " + kHuge + "\n", "LATT", kHuge},
  };
}

// The field limits: the largest number each kind of field takes, and the first it refuses.
std::vector<FieldCase> limit_cases() {
  return {
      {"whole_number_below_two_to_the_24", kHeader + "L.S. 16777215\n", "", ""},
      {"whole_number_of_two_to_the_24", kHeader + "L.S. 16777216\n", "L.S.", "16777216"},
      {"negative_two_to_the_31", kHeader + "L.S. -2147483648\n", "L.S.", "-2147483648"},
      {"part_below_half_a_million", kHeader + "PART -499999\n", "", ""},
      {"part_of_half_a_million", kHeader + "PART 500000\n", "PART", "500000"},
      {"code_below_a_million", kHeader + "C1 1 0.1 999999 0.3\n", "", ""},
      {"code_of_a_million", kHeader + "C1 1 0.1 -1000000 0.3\n", "ATOM C1", "-1000000"},
      {"code_of_two_to_the_32", kHeader + "C1 1 0.1 0.2 0.3 11 0.05 4294967296 0.05 0 0 0\n", "ATOM C1", "4294967296"},
      {"hfix_distance_below_ten", kHeader + "HFIX 43 -1.2 9.99 C1\n", "", ""},
      {"hfix_distance_of_ten", kHeader + "HFIX 43 -1.2 -10 C1\n", "HFIX", "-10"},
      // The factors of SUMP are reals, not numbers of free variables.
      {"sump_factors_are_reals", kHeader + "SUMP 1 0.01 " + kHuge + " 2\n", "", ""},
      // The seventh number of an isotropic atom is a peak height, which is dropped.
      {"peak_height_is_no_code", kHeader + "C1 1 0.1 0.2 0.3 11 0.05 " + kHuge + "\n", "", ""},
      // MOVE adds its shift to a coordinate code; the sum must stay a code too.
      {"moved_code_below_a_million", kHeader + "MOVE 999980 0 0\nC1 1 11.5 0.2 0.3\n", "", ""},
      {"moved_code_beyond_a_million", kHeader + "MOVE 999990 0 0\nC1 1 11.5 0.2 0.3\n", "ATOM C1 AFTER MOVE", "11.5"},
  };
}

// Real fields: the largest value each takes and the first it refuses (the limits keep every
// value within the columns job.res writes it back in), and a number of 39 digits.
std::vector<FieldCase> real_field_cases() {
  const std::string digits39 = "123456789012345678901234567890123456789";
  const auto refused = [&](const char* name, const std::string& line, const std::string& in, const std::string& n) {
    return FieldCase{name, kHeader + line + "\n", in, n};
  };
  const auto reads = [&](const char* name, const std::string& line) { return FieldCase{name, kHeader + line + "\n", "", ""}; };
  return {
      reads("scale_root_smallest", "FVAR 0.00001"),
      refused("scale_root_written_as_zero", "FVAR 0.000001", "FVAR", "0.000001"),
      reads("scale_root_largest", "FVAR 9999999"),
      refused("scale_root_of_ten_million", "FVAR 10000000", "FVAR", "10000000"),
      reads("free_variable_largest", "FVAR 0.31576 -999.9999 0.5"),
      refused("free_variable_of_a_thousand", "FVAR 0.31576 0.5 1000", "FVAR", "1000"),
      refused("free_variable_39_digits", "FVAR 0.31576 " + digits39, "FVAR", digits39),
      // Only the first FVAR value is the scale's root; the first of a later line is a free variable.
      refused("later_fvar_line", "FVAR 1\nFVAR 1000", "FVAR", "1000"),
      reads("basf_largest", "BASF 0.3 999.99"),
      refused("basf_of_a_thousand", "BASF -1000", "BASF", "-1000"),
      reads("wght_largest", "WGHT 0.1 9999.999 -9999.999 0 0 0.5"),
      refused("wght_a_39_digits", "WGHT " + digits39, "WGHT", digits39),
      refused("wght_b_negative", "WGHT 0.1 -" + digits39, "WGHT", "-" + digits39),
      refused("wght_f", "WGHT 0.1 0 0 0 0 10000", "WGHT", "10000"),
      refused("exti", "EXTI 10000", "EXTI", "10000"),
      refused("swat_g", "SWAT " + digits39, "SWAT", digits39),
      refused("swat_u", "SWAT 0.5 " + digits39, "SWAT", digits39),
      // The resolution limit d is written back too, in the columns of g.
      reads("swat_resolution_largest", "SWAT 0.5 2 9999.999"),
      refused("swat_resolution_of_ten_thousand", "SWAT 0.5 2 -10000", "SWAT", "-10000"),
      refused("ansc", "ANSC 0 0 0 0 0 1000", "ANSC", "1000"),
      refused("twin_element", "TWIN 1 99999999 0 0 -1 0 0 0 -1 2", "TWIN", "99999999"),
      reads("twin_element_largest", "TWIN 1 99.99 0 0 1 0 0 0 1 2"),
      reads("twin_components_most", "TWIN -1 0 0 0 -1 0 0 0 -1 -12"),
      refused("twin_components_beyond_any_law", "TWIN 1 0 0 0 1 0 0 0 1 13", "TWIN", "13"),
      refused("twin_components_of_a_million", "TWIN 1 0 0 0 1 0 0 0 1 -16777215", "TWIN", "-16777215"),
      refused("hklf_element", "HKLF 4 1 1 0 0 0 1 0 0 0 -100", "HKLF", "-100"),
  };
}

class NumberFieldOutcome : public ::testing::TestWithParam<FieldCase> {};

TEST_P(NumberFieldOutcome, reads_or_stops_naming_the_instruction_and_the_number) {
  const FieldCase& c = GetParam();
  const std::string message =
      c.refused_in.empty() ? "" : std::string(kMsgNumberOutOfRangeInInstruction) + c.refused_in + ": " + c.written;
  expect_read_outcome(c.ins, message);
}

INSTANTIATE_TEST_SUITE_P(HugeNumbers, NumberFieldOutcome, ::testing::ValuesIn(huge_number_cases()),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(RealFields, NumberFieldOutcome, ::testing::ValuesIn(real_field_cases()),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Limits, NumberFieldOutcome, ::testing::ValuesIn(limit_cases()),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kramol
