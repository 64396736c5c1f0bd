// CIF 1.1 syntax of copied text: the markup of non-ASCII letters, data block codes, the quoting of
// text values, and the test of a supplied value.
#include "output/cif_syntax.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace kramol {
namespace {

constexpr unsigned char kFirstPrintable = 33;  // the blank and tab are taken apart
constexpr unsigned char kLastPrintable = 126;

// CIF markup of the letters that have one: accented Latin letters (the accent first, then the
// letter), the special letters and the Greek alphabet. Sorted by code point.
struct Markup {
  char32_t code;
  const char* text;
};
// replacement searches this table with lower_bound, so entries must stay sorted by ascending code
// and unique; an entry out of order makes lookups miss and fall back to <U+hhhh>.
constexpr Markup kMarkup[] = {
    {0x00B5, "\\m"},   // micro sign, read as mu
    {0x00C0, "\\`A"},  {0x00C1, "\\'A"},  {0x00C2, "\\^A"},  {0x00C3, "\\~A"},  {0x00C4, "\\\"A"},
    {0x00C5, "\\%A"},  {0x00C7, "\\,C"},  {0x00C8, "\\`E"},  {0x00C9, "\\'E"},  {0x00CA, "\\^E"},
    {0x00CB, "\\\"E"}, {0x00CC, "\\`I"},  {0x00CD, "\\'I"},  {0x00CE, "\\^I"},  {0x00CF, "\\\"I"},
    {0x00D1, "\\~N"},  {0x00D2, "\\`O"},  {0x00D3, "\\'O"},  {0x00D4, "\\^O"},  {0x00D5, "\\~O"},
    {0x00D6, "\\\"O"}, {0x00D8, "\\/O"},  {0x00D9, "\\`U"},  {0x00DA, "\\'U"},  {0x00DB, "\\^U"},
    {0x00DC, "\\\"U"}, {0x00DD, "\\'Y"},  {0x00DF, "\\&s"},  {0x00E0, "\\`a"},  {0x00E1, "\\'a"},
    {0x00E2, "\\^a"},  {0x00E3, "\\~a"},  {0x00E4, "\\\"a"}, {0x00E5, "\\%a"},  {0x00E7, "\\,c"},
    {0x00E8, "\\`e"},  {0x00E9, "\\'e"},  {0x00EA, "\\^e"},  {0x00EB, "\\\"e"}, {0x00EC, "\\`i"},
    {0x00ED, "\\'i"},  {0x00EE, "\\^i"},  {0x00EF, "\\\"i"}, {0x00F1, "\\~n"},  {0x00F2, "\\`o"},
    {0x00F3, "\\'o"},  {0x00F4, "\\^o"},  {0x00F5, "\\~o"},  {0x00F6, "\\\"o"}, {0x00F8, "\\/o"},
    {0x00F9, "\\`u"},  {0x00FA, "\\'u"},  {0x00FB, "\\^u"},  {0x00FC, "\\\"u"}, {0x00FD, "\\'y"},
    {0x00FF, "\\\"y"}, {0x0100, "\\=A"},  {0x0101, "\\=a"},  {0x0102, "\\(A"},  {0x0103, "\\(a"},
    {0x0104, "\\;A"},  {0x0105, "\\;a"},  {0x0106, "\\'C"},  {0x0107, "\\'c"},  {0x0108, "\\^C"},
    {0x0109, "\\^c"},  {0x010A, "\\.C"},  {0x010B, "\\.c"},  {0x010C, "\\<C"},  {0x010D, "\\<c"},
    {0x010E, "\\<D"},  {0x010F, "\\<d"},  {0x0110, "\\/D"},  {0x0111, "\\/d"},  {0x0112, "\\=E"},
    {0x0113, "\\=e"},  {0x0114, "\\(E"},  {0x0115, "\\(e"},  {0x0116, "\\.E"},  {0x0117, "\\.e"},
    {0x0118, "\\;E"},  {0x0119, "\\;e"},  {0x011A, "\\<E"},  {0x011B, "\\<e"},  {0x011C, "\\^G"},
    {0x011D, "\\^g"},  {0x011E, "\\(G"},  {0x011F, "\\(g"},  {0x0120, "\\.G"},  {0x0121, "\\.g"},
    {0x0122, "\\,G"},  {0x0123, "\\,g"},  {0x0124, "\\^H"},  {0x0125, "\\^h"},  {0x0128, "\\~I"},
    {0x0129, "\\~i"},  {0x012A, "\\=I"},  {0x012B, "\\=i"},  {0x012C, "\\(I"},  {0x012D, "\\(i"},
    {0x012E, "\\;I"},  {0x012F, "\\;i"},  {0x0130, "\\.I"},  {0x0131, "\\?i"},  {0x0134, "\\^J"},
    {0x0135, "\\^j"},  {0x0136, "\\,K"},  {0x0137, "\\,k"},  {0x0139, "\\'L"},  {0x013A, "\\'l"},
    {0x013B, "\\,L"},  {0x013C, "\\,l"},  {0x013D, "\\<L"},  {0x013E, "\\<l"},  {0x0141, "\\/L"},
    {0x0142, "\\/l"},  {0x0143, "\\'N"},  {0x0144, "\\'n"},  {0x0145, "\\,N"},  {0x0146, "\\,n"},
    {0x0147, "\\<N"},  {0x0148, "\\<n"},  {0x014C, "\\=O"},  {0x014D, "\\=o"},  {0x014E, "\\(O"},
    {0x014F, "\\(o"},  {0x0150, "\\>O"},  {0x0151, "\\>o"},  {0x0154, "\\'R"},  {0x0155, "\\'r"},
    {0x0156, "\\,R"},  {0x0157, "\\,r"},  {0x0158, "\\<R"},  {0x0159, "\\<r"},  {0x015A, "\\'S"},
    {0x015B, "\\'s"},  {0x015C, "\\^S"},  {0x015D, "\\^s"},  {0x015E, "\\,S"},  {0x015F, "\\,s"},
    {0x0160, "\\<S"},  {0x0161, "\\<s"},  {0x0162, "\\,T"},  {0x0163, "\\,t"},  {0x0164, "\\<T"},
    {0x0165, "\\<t"},  {0x0168, "\\~U"},  {0x0169, "\\~u"},  {0x016A, "\\=U"},  {0x016B, "\\=u"},
    {0x016C, "\\(U"},  {0x016D, "\\(u"},  {0x0170, "\\>U"},  {0x0171, "\\>u"},  {0x0172, "\\;U"},
    {0x0173, "\\;u"},  {0x0174, "\\^W"},  {0x0175, "\\^w"},  {0x0176, "\\^Y"},  {0x0177, "\\^y"},
    {0x0178, "\\\"Y"}, {0x0179, "\\'Z"},  {0x017A, "\\'z"},  {0x017B, "\\.Z"},  {0x017C, "\\.z"},
    {0x017D, "\\<Z"},  {0x017E, "\\<z"},
    {0x0391, "\\A"},   {0x0392, "\\B"},   {0x0393, "\\G"},   {0x0394, "\\D"},   {0x0395, "\\E"},
    {0x0396, "\\Z"},   {0x0397, "\\H"},   {0x0398, "\\Q"},   {0x0399, "\\I"},   {0x039A, "\\K"},
    {0x039B, "\\L"},   {0x039C, "\\M"},   {0x039D, "\\N"},   {0x039E, "\\X"},   {0x039F, "\\O"},
    {0x03A0, "\\P"},   {0x03A1, "\\R"},   {0x03A3, "\\S"},   {0x03A4, "\\T"},   {0x03A5, "\\U"},
    {0x03A6, "\\F"},   {0x03A7, "\\C"},   {0x03A8, "\\Y"},   {0x03A9, "\\W"},
    {0x03B1, "\\a"},   {0x03B2, "\\b"},   {0x03B3, "\\g"},   {0x03B4, "\\d"},   {0x03B5, "\\e"},
    {0x03B6, "\\z"},   {0x03B7, "\\h"},   {0x03B8, "\\q"},   {0x03B9, "\\i"},   {0x03BA, "\\k"},
    {0x03BB, "\\l"},   {0x03BC, "\\m"},   {0x03BD, "\\n"},   {0x03BE, "\\x"},   {0x03BF, "\\o"},
    {0x03C0, "\\p"},   {0x03C1, "\\r"},   {0x03C2, "\\s"},   {0x03C3, "\\s"},   {0x03C4, "\\t"},
    {0x03C5, "\\u"},   {0x03C6, "\\f"},   {0x03C7, "\\c"},   {0x03C8, "\\y"},   {0x03C9, "\\w"},
    {0x212B, "\\%A"},  // Angstrom sign
};

// The blank and tab are accepted here separately from 33..126; all other control bytes and high
// bytes need replacing.
bool printable(unsigned char ch) {
  return ch == ' ' || ch == '\t' || (ch >= kFirstPrintable && ch <= kLastPrintable);
}

// The code point of a valid UTF-8 sequence at text[i] and its length in bytes; length 0 when
// the bytes there are no valid sequence (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> utf8_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t code = 0, lowest = 0;
  // Lead byte ranges follow UTF-8: 0xC0, 0xC1 and 0xF5 upward never start a valid sequence, so
  // they, continuation bytes and ASCII all return length 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, lowest = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text fails; the caller then takes only the lead byte as
  // Latin-1 and examines the following bytes on their own.
  if (i + length > text.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return {0, 0};
    // For bytes C3 A9: code starts as 0x03, then (0x03<<6)|0x29 gives 0xE9, with length 2.
    code = (code << 6) | (byte(i + k) & 0x3Fu);
  }
  // Overlong forms fail here: E0 80 80 decodes to 0, which is below the 0x800 floor for three
  // bytes.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

std::string replacement(char32_t code) {
  const auto* end = std::end(kMarkup);
  const auto* it = std::lower_bound(std::begin(kMarkup), end, code,
                                    [](const Markup& m, char32_t c) { return m.code < c; });
  if (it != end && it->code == code) return it->text;
  char text[16];
  // The fallback uses uppercase hex with at least four digits, so 0x0A gives "<U+000A>"; the
  // largest, "<U+10FFFF>", needs 11 bytes with the terminator and fits.
  std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(code));
  return text;
}

// The test uses a lowercased copy: "DATA_x" and "Loop_" are reserved, but "loops" is not.
bool reserved_word(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.starts_with("data_") || lower.starts_with("save_") || lower == "loop_" || lower == "global_" ||
         lower == "stop_";
}

bool whitespace(char ch) { return ch == ' ' || ch == '\t'; }

// A text field opens with ";" at the start of a line and closes with a line that begins with ";":
// a line end and ";" at either end of the text.
constexpr std::string_view kTextFieldBreak = "\n;";

// What follows a value: nothing, or blanks and perhaps a comment.
bool only_comment_after(std::string_view rest) {
  const std::size_t next = rest.find_first_not_of(" \t");
  // next>0 requires a blank before '#', because a '#' touching the value would belong to the same
  // word; an empty or all-blank rest counts as nothing following.
  return next == std::string_view::npos || (next > 0 && rest[next] == '#');
}

}  // namespace

std::string cif_ascii(std::string_view text) {
  // Text that is already printable ASCII is copied without scanning byte by byte.
  if (std::all_of(text.begin(), text.end(), [](char ch) { return printable(static_cast<unsigned char>(ch)); })) {
    return std::string(text);
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (printable(ch)) {
      out += text[i++];
      continue;
    }
    // Bytes below 0x80 that reach here are control characters, so UTF-8 decoding is tried only on
    // high bytes.
    auto [code, length] = ch >= 0x80 ? utf8_at(text, i) : std::pair<char32_t, std::size_t>{0, 0};
    // A lone Latin-1 byte 0xE9 gives code 0xE9, the same as UTF-8 C3 A9, so both encodings look up
    // the same replacement.
    if (length == 0) code = ch, length = 1;  // a control character, or a Latin-1 byte
    out += replacement(code);
    i += length;
  }
  return out;
}

std::string cif_block_header(std::string_view job_name) {
  std::string name(job_name);
  // Only blanks and tabs become "_"; a line end reaches cif_ascii and becomes <U+000A>.
  for (char& ch : name)
    if (whitespace(ch)) ch = '_';
  std::string code = cif_ascii(name);
  // The cut happens after conversion, so the length limit applies to the characters actually
  // written.
  if (code.size() > kMaxBlockCodeLength) code.resize(kMaxBlockCodeLength);
  return "data_" + code;
}

std::string cif_quoted_text(std::string_view text) {
  // Apostrophes are tried first. "it's" stays in apostrophes, because its apostrophe is followed
  // by a letter, while "dogs' food" gets double quotes.
  for (const char quote : {'\'', '"'}) {
    if (!quote_closes_early(text, quote)) return quote + std::string(text) + quote;
  }
  // Only text where both quote characters would close early becomes a text field, for example "a'
  // b\" c".
  return std::string(kTextFieldBreak) + std::string(text) + std::string(kTextFieldBreak);
}

std::string cif_text(std::string_view text) {
  // "?" and "." are quoted even though they could stand bare, because a bare "?" or "." reads as a
  // null value.
  return stands_bare_in_cif(text) && text != "?" && text != "." ? std::string(text) : cif_quoted_text(text);
}

bool is_text_field(std::string_view value) { return value.starts_with(kTextFieldBreak); }

std::string cif_item(std::string_view name, std::string_view value) {
  // Trailing blanks are trimmed so the field's line end follows the name directly: "_x   " with
  // "\n;abc\n;" gives "_x\n;abc\n;".
  if (is_text_field(value)) name = name.substr(0, name.find_last_not_of(" \t") + 1);
  return std::string(name) + std::string(value);
}

std::string text_field_line(std::string_view line) {
  // ";x" is written as " ;x", and any other line is written unchanged.
  std::string out(line.starts_with(';') ? 1 : 0, ' ');
  out.append(line);
  return out;
}

bool quote_closes_early(std::string_view text, char quote) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A quote followed by a letter does not end the value, so only a quote before a blank, a tab
    // or the end of the text counts.
    if (text[i] == quote && (i + 1 == text.size() || whitespace(text[i + 1]))) return true;
  }
  return false;
}

bool stands_bare_in_cif(std::string_view word) {
  // Only the first character is checked against this set, so "a#b" and "x'y" still stand bare.
  constexpr std::string_view kNotFirst = "_'\"#$[];";
  return !word.empty() && word.find_first_of(" \t\n\r") == std::string_view::npos &&
         kNotFirst.find(word.front()) == std::string_view::npos && !reserved_word(word);
}

bool holds_no_cif_value(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Both "" and "  # note" hold no value.
  return first == std::string_view::npos || text[first] == '#';
}

std::string_view first_token(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // Tokens are split on blanks and tabs only; an all-blank line gives an empty view.
  const std::size_t end = line.find_first_of(" \t", first);
  return line.substr(first, end == std::string_view::npos ? std::string_view::npos : end - first);
}

bool begins_with_value(std::string_view line) {
  const std::string_view token = first_token(line);
  // starts_with(';') tests column one, where a text field opens; a ';' after blanks is judged as
  // an ordinary token.
  if (token.empty() || line.starts_with(';') || token.front() == '_' || token.front() == '#') return false;
  return !reserved_word(token);
}

bool holds_one_cif_value(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const std::string_view value = text.substr(first);
  const char quote = value.front();
  // "'a b' # note" holds one value. In "'a b'c d'" the inner quote is followed by 'c', so the scan
  // goes on to the final quote and the result is still true.
  if (quote == '\'' || quote == '"') {
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (value[i] == quote && (i + 1 == value.size() || whitespace(value[i + 1]))) {
        return only_comment_after(value.substr(i + 1));
      }
    }
    return false;
  }
  // std::min maps npos to the size, so a value with nothing after it is taken whole: "abc # c"
  // gives the token "abc" and the rest " # c", which passes.
  const std::size_t end = std::min(value.find_first_of(" \t"), value.size());
  return stands_bare_in_cif(value.substr(0, end)) && only_comment_after(value.substr(end));
}

}  // namespace kramol
