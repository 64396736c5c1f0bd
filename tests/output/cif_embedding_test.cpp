// Files embedded in the CIF: the copied lines and the checksum over their printing characters.
#include "output/cif_embedding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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
}

TEST(CifEmbedding, characters_beyond_ascii_are_written_as_markup_and_counted_as_read) {
  // Latin-1 and UTF-8 e-acute: the CIF gets the markup, the checksum the bytes of the file.
  const auto latin1 = embed("Jos\xE9\n");
  EXPECT_EQ(latin1.second, "Jos\\'e\n");
  EXPECT_EQ(latin1.first, mix_checksum('J' + 'o' + 's' + 0xE9));
  const auto utf8 = embed("Jos\xC3\xA9\n");
  EXPECT_EQ(utf8.second, "Jos\\'e\n");
  EXPECT_EQ(utf8.first, mix_checksum('J' + 'o' + 's' + 0xC3 + 0xA9));
}

// The checksum of a character-code sum by the rule written out in 64-bit arithmetic: the sum
// wrapped to a signed 32-bit value, remainders truncating with the sign of the dividend.
std::int64_t checksum_by_the_rule(std::int64_t sum) {
  std::int64_t wrapped = sum % (std::int64_t{1} << 32);
  if (wrapped >= (std::int64_t{1} << 31)) wrapped -= std::int64_t{1} << 32;
  const std::int64_t mixed = ((wrapped % kChecksumModulus) * kChecksumMultiplier + kChecksumAddend) % kChecksumModulus;
  return mixed % kChecksumDigits;
}

TEST(CifEmbedding, a_sum_past_two_to_the_31_wraps_negative_and_gives_a_negative_checksum) {
  // Values worked by hand: 2^31 wraps to -2^31; 3e9 to -1294967296; 2^32 - 1 to -1.
  EXPECT_EQ(mix_checksum(std::numeric_limits<std::int32_t>::min()), -33822);
  EXPECT_EQ(mix_checksum(-1294967296), -86780);
  EXPECT_EQ(mix_checksum(-1), 96810);
  EXPECT_EQ(checksum_by_the_rule(3000000000), -86780);

  // A file of 128-character lines of "~" (code 126) whose sum passes 2^31 after 133,153 lines.
  const std::string line = embedded_line(std::string(kEmbeddedLineLength, '~'));
  constexpr std::int64_t kLines = 140000;
  std::int32_t sum = 0;
  for (std::int64_t i = 0; i < kLines; ++i) add_to_checksum(sum, line);
  const std::int64_t total = kLines * 126 * static_cast<std::int64_t>(kEmbeddedLineLength);
  ASSERT_GT(total, std::numeric_limits<std::int32_t>::max());
  EXPECT_LT(sum, 0);
  EXPECT_EQ(mix_checksum(sum), checksum_by_the_rule(total));
  EXPECT_LT(mix_checksum(sum), 0);
}

}  // namespace
}  // namespace kramol
