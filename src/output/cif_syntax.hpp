// CIF 1.1 syntax of the text that job.cif and job.fcf copy from the user's files (titles, atom
// labels, the job name, supplied items, embedded files): characters outside printable ASCII
// written as CIF markup, data block codes without blanks and within the length CIF allows, text
// values bare, quoted or as a text field, and the test whether a copied value is one CIF value that
// a reader takes as it stands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kramol {

// The text with every character outside printable ASCII replaced, so that every CIF 1.1 reader
// accepts it: blank, tab and the characters 33..126 stand as they are; an accented Latin letter or
// a Greek letter becomes its CIF markup (\'e for e acute, \"o for o umlaut, \%A for A ring, \/o,
// \&s for sharp s, \a for alpha ...); any other character becomes <U+hhhh>, its Unicode code point
// in (at least four) hexadecimal digits. The bytes are read as UTF-8 where they form a valid
// sequence and as Latin-1 characters elsewhere, so both encodings of a name come out the same. No
// replacement holds a blank or ends in a quote, so a quoted value stays one value. Text that is
// printable ASCII already is returned unchanged.
std::string cif_ascii(std::string_view text);

// "data_" and the job name as a data block code: blanks and tabs become "_", other characters
// as cif_ascii writes them, and the code is cut to the 75 characters that CIF 1.1 allows (job.cif
// and job.fcf of one job still carry the same code).
inline constexpr std::size_t kMaxBlockCodeLength = 75;
std::string cif_block_header(std::string_view job_name);

// `text` as one CIF value that a reader takes back unchanged: between apostrophes, or between
// quotes when an apostrophe followed by a blank would end the value early; when a quote would end
// it too, as a text field: a line end, ";" and the text, a line end and ";". A word without blanks
// always fits one of the two quotes (only its last character can end a quoted value early).
std::string cif_quoted_text(std::string_view text);
// The same, bare where the text can stand bare and is not one of the null values "?" and ".": for
// labels and symbols, which are never unknown.
std::string cif_text(std::string_view text);
// True when a value of cif_quoted_text is a text field (it begins on the next line).
bool is_text_field(std::string_view value);
// The item line of a data name and its value: `name` with the blanks that lead to the value, then
// the value; a text field opens on the line after the bare name instead.
std::string cif_item(std::string_view name, std::string_view value);

// A line of a text field as written: a line that begins with ";" would end the field, so it gets
// a blank in front (the closing ";" line itself is the writer's).
std::string text_field_line(std::string_view line);

// True when `quote` inside `text` would end a value quoted with it (it is followed by a blank, a
// tab or the end of the text).
bool quote_closes_early(std::string_view text, char quote);

// True when `word` can stand in a CIF as a bare value: not empty, no blank, tab or line end, no
// leading character that CIF reserves (_ ' " # $ [ ] ;) and no reserved word (data_..., save_...,
// loop_, global_, stop_, in any letter case).
bool stands_bare_in_cif(std::string_view word);

// True when `text` (what follows a data name on a line) holds exactly one CIF value, optionally
// followed by a comment: a word that stands bare, or a quoted string whose closing quote is
// followed by a blank or the end. Empty text or a comment alone hold no value.
bool holds_one_cif_value(std::string_view text);

// True when `text` holds no value, only blanks or a comment.
bool holds_no_cif_value(std::string_view text);

// True when the first token of `line` is a value: not a data name, a reserved word (loop_, data_,
// ...), the start of a text field or a comment, and the line not blank.
bool begins_with_value(std::string_view line);

// The first token of `line`: from its first character that is no blank or tab to the next one.
std::string_view first_token(std::string_view line);

}  // namespace kramol
