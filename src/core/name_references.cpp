// Name references: the interning table of six-character texts, and the parsers of integers,
// residue designators and PART prefixes built on it.
//
// The table keeps its bucket bounds (texts with a colon bucketed by their first character, all
// others in bucket 1) because other phases read them; the search itself goes through a hash index
// over the six characters that answers exactly what the newest-first bucket scan would.
#include "core/name_references.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/run_services.hpp"
#include "core/element_table.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

constexpr std::string_view kTooManyStringReferences = "TOO MANY STRING REFERENCES";
constexpr int kCommonBucket = 1;

// The text cut or blank padded to six characters.
std::string six_characters(std::string_view text) {
  std::string s(text.substr(0, std::min(text.size(), kNameLength)));
  s.resize(kNameLength, ' ');
  return s;
}

// Leading zeros and blanks of the part after the first colon (the whole text without a colon)
// are dropped, so 007 and 7 are one name, and B:012 is B:12.
void normalise(std::string& text) {
  const std::size_t colon = text.find(':');
  const std::size_t start = (colon == std::string::npos) ? 0 : colon + 1;
  std::size_t skip = start;
  while (skip < kNameLength && (text[skip] == '0' || text[skip] == ' ')) ++skip;
  if (skip == start) return;
  text.erase(start, skip - start);
  text.resize(kNameLength, ' ');
}

// Bucket 1..128 of a normalised text. A colon text whose first character code is outside
// 1..128 (a byte above 127, or NUL) joins the common bucket rather than index past the bounds.
int bucket_of(const std::string& text) {
  if (text.find(':') == std::string::npos) return kCommonBucket;
  const int code = static_cast<unsigned char>(text[0]);
  return (code >= 1 && code <= kStringReferenceBuckets) ? code : kCommonBucket;
}

std::uint64_t key_of(const std::string& text) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < kNameLength; ++i) {
    key = (key << 8) | static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
  }
  return key;
}

// Hash index over the table: text -> newest entry that the bucket scan of its bucket reaches.
// It follows the table by count; a table that was reset (count fell, or the last indexed entry
// changed) is indexed again from its start.
struct NameIndex {
  std::unordered_map<std::uint64_t, std::int64_t> entry_of;
  std::int64_t indexed = 0;
  std::uint64_t last_key = 0;

  void add(const StringReferenceTable& table, std::int64_t e) {
    const std::string& text = table.entries[static_cast<std::size_t>(e - 1)];
    const std::size_t b = static_cast<std::size_t>(bucket_of(text) - 1);
    // Entry 2 ("0") lies outside bucket 1 and is never found by a search; keep it out.
    if (e >= table.bucket_lo[b] && e <= table.bucket_hi[b]) entry_of[key_of(text)] = e;
    indexed = e;
    last_key = key_of(text);
  }

  void follow(const StringReferenceTable& table) {
    const std::int64_t available = std::min<std::int64_t>(table.count, static_cast<std::int64_t>(table.entries.size()));
    const bool stale =
        available < indexed ||
        (indexed > 0 && key_of(table.entries[static_cast<std::size_t>(indexed - 1)]) != last_key);
    if (stale) {
      entry_of.clear();
      indexed = 0;
    }
    for (std::int64_t e = indexed + 1; e <= available; ++e) add(table, e);
  }
};

NameIndex& name_index() {
  static NameIndex index;
  return index;
}

// Enters a six-character text that is already normalised; returns its entry number.
std::int64_t intern(std::string text) {
  StringReferenceTable& table = run_state.string_references;
  NameIndex& index = name_index();
  index.follow(table);
  if (const auto found = index.entry_of.find(key_of(text)); found != index.entry_of.end()) {
    return found->second;
  }
  const std::size_t b = static_cast<std::size_t>(bucket_of(text) - 1);
  const std::int64_t e = ++table.count;
  if (table.bucket_lo[b] > e) table.bucket_lo[b] = e;
  if (table.bucket_hi[b] < e) table.bucket_hi[b] = e;
  if (e > kMaxStringReferences) fatal_error(kTooManyStringReferences);
  table.entries.push_back(std::move(text));
  index.follow(table);
  return e;
}

}  // namespace

float intern_name(std::string_view text) {
  std::string name = six_characters(text);
  normalise(name);
  return static_cast<float>(intern(std::move(name)));
}

std::string reference_text(float reference) {
  const StringReferenceTable& table = run_state.string_references;
  // A reference far outside any table (or not a number) prints as asterisks in the I5 field;
  // caught here so that rounding it cannot overflow.
  if (!std::isfinite(reference) || std::fabs(reference) > static_cast<float>(kExactRealLimit)) {
    return "?*****";
  }
  const std::int64_t e = nint(reference);
  if (e >= 1 && e <= table.count && e <= static_cast<std::int64_t>(table.entries.size())) {
    return table.entries[static_cast<std::size_t>(e - 1)];
  }
  return format_line("(A,I5)", "?", e);
}

float number_reference(std::int64_t n) {
  // Magnitude without overflow for the most negative value.
  const std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::uint64_t place = 100000;
  while (place > 1 && place > m) place /= 10;
  std::string digits;
  for (; place >= 1; place /= 10) {
    digits.push_back(kCharacterTable[static_cast<std::size_t>((m / place) % 10)]);
  }
  return intern_name(digits);
}

void parse_residue_designator(std::string_view designator, char& chain, int& number) {
  const std::string d = six_characters(designator);
  chain = '$';
  number = 0;
  const std::size_t colon_at = d.find(':');
  const bool has_colon = colon_at != std::string::npos;
  const std::size_t p = has_colon ? colon_at + 1 : 0;  // 1-based colon position, 0 for none
  if (p > 1) chain = d[p - 2];

  std::size_t i = p;  // 0-based index of the first character after the colon
  bool negative = false;
  if (i < kNameLength && d[i] == '-') {
    negative = true;
    ++i;
  }
  int v = 0;
  bool numeric = true;
  for (; i < kNameLength && d[i] != ' '; ++i) {
    const char ch = d[i];
    if (ch < '0' || ch > '9') {
      numeric = false;
      break;
    }
    v = 10 * v + (ch - '0');
    number = v;
  }
  if (!numeric) {
    if (has_colon) chain = '?';
  } else {
    number = negative ? -v : v;
    if (!has_colon) chain = ' ';
    if (number < -999 || number > 9999) chain = '?';
  }
  // Only a one-character chain identifier before the colon is a designator.
  if (has_colon && p != 2) chain = '?';
}

void split_part_prefix(float reference, float& rest, int& part) {
  const std::string text = reference_text(reference);
  rest = reference;
  part = 0;
  if (text[0] == '^' && text[1] >= 'a' && text[1] <= 'z') {
    part = text[1] - 'a' + 1;
    rest = intern_name(std::string_view(text).substr(2));
  }
}

}  // namespace kramol
