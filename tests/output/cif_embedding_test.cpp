// Files embedded in the CIF: the copied lines and the checksum over their printing characters.
#include "output/cif_embedding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/units.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Copies `text` as a source file into a fresh CIF; returns the checksum and the CIF text.
std::pair<std::int32_t, std::string> embed(const std::string& text) {
  ScratchDir dir;
  write_file(dir / "job.res", text);
  Units& u = units();
  EXPECT_TRUE(u.create(kUnitCif, (dir / "job.cif").string()));
  EXPECT_TRUE(u.open_existing(kUnitHkl, (dir / "job.res").string()));
  const std::int32_t checksum = embed_text_file(kUnitCif, kUnitHkl);
  EXPECT_FALSE(u.is_open(kUnitHkl));
  u.close(kUnitCif);
  EXPECT_TRUE(std::filesystem::exists(dir / "job.res"));  // the source stays on disk
  return {checksum, read_file(dir / "job.cif")};
}

TEST(CifEmbedding, an_empty_or_blank_file_has_the_checksum_of_a_zero_sum) {
  const std::int32_t zero_sum = static_cast<std::int32_t>(kChecksumAddend % kChecksumModulus % kChecksumDigits);
  EXPECT_EQ(mix_checksum(0), zero_sum);
  EXPECT_NE(zero_sum, 0);
  EXPECT_EQ(embed(""), std::make_pair(zero_sum, std::string()));
  EXPECT_EQ(embed("   \n\n \n"), std::make_pair(zero_sum, std::string("\n\n\n")));
}

TEST(CifEmbedding, blanks_tabs_and_blank_lines_do_not_change_the_checksum) {
  const auto plain = embed("TITL x\nCELL 1 2 3\n");
  const auto spaced = embed("TITL  x   \n\n\tCELL 1 2\t3\n");
  EXPECT_EQ(plain.first, spaced.first);
  EXPECT_EQ(spaced.second, "TITL  x\n\n\tCELL 1 2\t3\n");
  // By hand: 'T'+'I'+'T'+'L' + 'x' + 'C'+'E'+'L'+'L' + '1'+'2'+'3' = 317 + 120 + 288 + 150 = 875.
  EXPECT_EQ(plain.first, mix_checksum(875));
  EXPECT_EQ(mix_checksum(875), static_cast<std::int32_t>((875 * kChecksumMultiplier + kChecksumAddend) %
                                                         kChecksumModulus % kChecksumDigits));
}

TEST(CifEmbedding, no_copied_line_can_close_the_text_field) {
  const auto r = embed(";\n;x\n ;\n");
  EXPECT_EQ(r.second, ")\n ;x\n ;\n");
  EXPECT_EQ(r.first, mix_checksum(')' + ';' + 'x' + ';'));  // ")" counted, not ";"
}

TEST(CifEmbedding, long_lines_are_cut_at_128_characters_and_high_codes_count_unsigned) {
  const std::string long_line = std::string(128, 'a') + std::string(72, 'b');
  const auto r = embed(long_line + "\n");
  EXPECT_EQ(r.second, std::string(128, 'a') + "\n");
  EXPECT_EQ(r.first, mix_checksum(128u * 'a'));
  EXPECT_EQ(embed("\xE9\n").first, mix_checksum(0xE9));  // Latin-1 e-acute
}

TEST(CifEmbedding, the_sum_wraps_around_and_the_checksum_stays_in_five_digits) {
  for (std::uint32_t sum : {0u, 1u, 2147483647u, 2147483648u, 4294967295u}) {
    const std::int32_t c = mix_checksum(sum);
    EXPECT_GE(c, 0);
    EXPECT_LT(c, 100000);
  }
  std::uint32_t sum = 4294967295u;
  add_to_checksum(sum, "A");
  EXPECT_EQ(sum, 64u);  // 'A' = 65 wraps past 2^32
}

}  // namespace
}  // namespace kramol
