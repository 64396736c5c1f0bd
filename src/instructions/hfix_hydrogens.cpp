// Riding hydrogen atoms from HFIX: after each atom line the HFIX requests are matched against the
// new atom; the first that names it generates its hydrogens (zero coordinates, placed by the
// per-pass idealisation), with names derived from the parent's and an AFIX line pair on the
// instruction scratch so that the result file lists them as a riding group.
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "instructions/atom_lines.hpp"
#include "instructions/instruction_scratch.hpp"
#include "instructions/keyword_table.hpp"
#include "core/name_references.hpp"
#include "core/format.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

constexpr int kHfixNumbers = 3;  // mn, U, d
constexpr float kZeroSuffixReference = 2.0f;  // the suffix "0": residue 0 named explicitly
constexpr float kHfixDone = 1.0f;             // word 31 of an atom whose hydrogens exist
constexpr float kHfixDoneThreshold = 0.5f;
constexpr float kHfixCodeFraction = 0.1f;     // word 7 of a hydrogen: mn + 0.1 d
constexpr std::size_t kElementChars = 3;      // "$El" compares three characters with the label

// Scratch lines around the hydrogens: "AFIX  mn  d.dddd" with last column 16, and "AFIX  0".
constexpr std::int32_t kAfixLineLastColumn = 16;
constexpr std::int32_t kAfixZeroLastColumn = 7;
constexpr float kMinWrittenD = 0.0001f;
constexpr double kTenThousandths = 1.0e4;
constexpr std::size_t kDecimals = 4;
// The single-precision d nearest a written decimal can lie just below it (0.96 as 0.9599999...);
// this much of a ten-thousandth keeps its four decimals.
constexpr double kDecimalSlack = 1.0e-3;
constexpr std::int32_t kHydrogenLastColumn = 1;

// Suffix series of hydrogen names: after a digit letters, after a letter digits first. "$" ends
// each series; a name that still clashes there is used as it is.
constexpr std::string_view kSuffixesAfterDigit = "ABCDEFGHIJKLMNOPQRSTUVW$";
constexpr std::string_view kSuffixesAfterLetter = "123456789XYZABCDEFGHIJKLMNOPQRSTUVW$";
constexpr std::size_t kHydrogenNameLength = 4;

bool same_reference(float a, float b) { return nint(a) == nint(b); }

float reference_of(std::string_view text) {
  return intern_name(text);
}

// A suffix (or, when blank, the entry's qualifier) names the residue when it is "*", its number
// or its class; "0" names residue 0, whose number reference is the blank text.
bool residue_matches(float suffix, float qualifier, float number_ref, float class_ref) {
  float s = same_reference(suffix, kBlankReference) ? qualifier : suffix;
  if (same_reference(s, reference_of("*"))) return true;
  if (same_reference(s, kZeroSuffixReference)) return same_reference(number_ref, kBlankReference);
  return same_reference(s, number_ref) || same_reference(s, class_ref);
}

// The sfac_record of an atom (its type word is signed by anisotropy).
Word type_of(const WorkArray& A, Word atom) { return decode_int(std::fabs(A.real(atom + kAtomSfacWord - 1))); }

std::string type_label_start(const WorkArray& A, Word atom) {
  return reference_text(A.real(type_of(A, atom) + kSfacLabelRef - 1)).substr(0, kElementChars);
}

// An atom name or element list of a request names the atom at `atom` (residue aside).
bool names_atom(const WorkArray& A, const HfixName& name, Word atom) {
  switch (name.kind) {
    case HfixName::Kind::kAtom:
      return same_reference(name.name, A.real(atom + kAtomNameRef - 1)) &&
             (name.part == 0 || name.part == nint(std::fabs(A.real(atom + kAtomPartWord - 1))));
    case HfixName::Kind::kElement:
      return type_label_start(A, atom) == name.element;
    case HfixName::Kind::kRange:
      return false;
  }
  return false;
}

bool names_atom_in_its_residue(const WorkArray& A, const HfixName& name, float qualifier, Word atom) {
  return names_atom(A, name, atom) && residue_matches(name.suffix, qualifier, A.real(atom + kAtomResiNumberRef - 1),
                                                      A.real(atom + kAtomResiClassRef - 1));
}

// "first > last" covers the new atom when, walking back from the atom before it, `first` is met
// before `last`.
bool inside_range(const WorkArray& A, const HfixRequest& request, const HfixName& first, const HfixName& last,
                  Word atom) {
  for (Word q = atom - kAtomWords; q > run_state.sfac_last; q -= kAtomWords) {
    if (names_atom_in_its_residue(A, first, request.qualifier, q)) return true;
    if (names_atom_in_its_residue(A, last, request.qualifier, q)) return false;
  }
  return false;
}

bool request_names(const WorkArray& A, const HfixRequest& request, Word atom) {
  const std::size_t count = request.names.size();
  for (std::size_t i = 0; i < count; ++i) {
    const HfixName& name = request.names[i];
    bool named = false;
    if (name.kind == HfixName::Kind::kRange) {
      named = i > 0 && i + 1 < count && !is_xray_hydrogen_type(type_of(A, atom)) &&
              inside_range(A, request, request.names[i - 1], request.names[i + 1], atom);
    } else {
      named = names_atom(A, name, atom);
    }
    if (named && residue_matches(name.suffix, request.qualifier, A.real(kResiNumberRef), A.real(kResiClassRef))) {
      return true;
    }
  }
  return false;
}

int hydrogen_count(std::int64_t m) {
  switch (m) {
    case 12: return 6;  // two alternative sets of three
    case 13: return 3;
    case 9: return 2;
    case 1: case 2: case 3: return static_cast<int>(m);
    default: return 1;
  }
}

// The two sets of a disordered methyl group share the parent's site: each hydrogen takes half of
// the occupancy part p of the parent's sof code 10 k + p.
float half_occupancy_code(float sof) {
  const double k = std::trunc(static_cast<double>(sof) / 10.0);
  const double p = sof - 10.0 * k;
  return static_cast<float>(10.0 * k + p / 2.0);
}

// An OMIT entry with "$H" for the current residue excludes the generated hydrogens.
bool hydrogens_omitted(ReaderContext& ctx) {
  const float h_list = reference_of("$H");
  for (Word start : ctx.state.omit_atom_entries) {
    EntryView entry(ctx.B, start);
    const float qualifier = entry.word(entry_qualifier_word(0));
    for (int k = 1; entry_suffix_word(0, k) <= entry.length(); ++k) {
      if (!same_reference(entry.word(entry_name_word(0, k)), h_list)) continue;
      if (residue_matches(entry.word(entry_suffix_word(0, k)), qualifier, ctx.A.real(kResiNumberRef),
                          ctx.A.real(kResiClassRef))) {
        return true;
      }
    }
  }
  return false;
}

// The scratch line "AFIX" mn [d] written before the generated hydrogens.
std::string afix_line_text(std::int64_t mn, float d) {
  std::string text = format_line("(A4,I4)", "AFIX", mn);
  if (std::fabs(d) >= kMinWrittenD) {
    const auto ten_thousandths =
        static_cast<std::int64_t>(std::trunc(std::fabs(static_cast<double>(d)) * kTenThousandths + kDecimalSlack));
    const std::int64_t whole = ten_thousandths / static_cast<std::int64_t>(kTenThousandths);
    std::string decimals = std::to_string(ten_thousandths % static_cast<std::int64_t>(kTenThousandths));
    if (decimals.size() < kDecimals) decimals.insert(0, kDecimals - decimals.size(), '0');
    text += format_line("(A3,A1,A4)", (d < 0.0f ? "-" : "") + std::to_string(whole), ".", decimals);
  }
  return text;
}

// Hydrogen names: the parent's name with "H" first, and a suffix from a series when a parent
// carries several hydrogens or a name is taken.
class HydrogenNames {
 public:
  explicit HydrogenNames(const std::string& parent)
      : base_(parent.substr(0, std::min(parent.size(), kHydrogenNameLength))) {
    const bool one_character = base_.size() == 1;
    base_.resize(kHydrogenNameLength, ' ');
    base_[0] = 'H';
    if (one_character) base_[1] = '0';
    position_ = base_.find(' ', 1);
    if (position_ == std::string::npos) position_ = kHydrogenNameLength - 1;
    const char before = base_[position_ - 1];
    series_ = before >= '0' && before <= '9' ? kSuffixesAfterDigit : kSuffixesAfterLetter;
  }

  // Name of hydrogen `i` of `count` (from 0) whose clash test against the atoms read so far in
  // the current residue fails; it starts at its own place in the series and moves on only while
  // the name is taken, up to the "$" that ends the series.
  std::string choose(const WorkArray& A, int i, int count) const {
    int index = count == 1 ? -1 : i;  // -1: no suffix
    for (;;) {
      const std::string name = candidate(index);
      if (index + 1 >= static_cast<int>(series_.size()) || !taken(A, name)) return trimmed(name);
      ++index;
    }
  }

 private:
  std::string candidate(int index) const {
    std::string name = base_;
    if (index >= 0) name[position_] = series_[static_cast<std::size_t>(index)];
    return name;
  }

  static bool taken(const WorkArray& A, const std::string& name) {
    const RunState& rs = run_state;
    const float reference = reference_of(name);
    const float residue = A.real(kResiNumberRef);
    for (Word q = rs.sfac_last + kSfacWords; q <= rs.atom_last; q += kAtomWords) {
      if (same_reference(A.real(q + kAtomNameRef - 1), reference) &&
          same_reference(A.real(q + kAtomResiNumberRef - 1), residue)) {
        return true;
      }
    }
    return false;
  }

  std::string base_;
  std::size_t position_ = 0;
  std::string_view series_;
};

Word hydrogen_type() {
  const RunState& rs = run_state;
  for (int t : {rs.xray_h_sfac, rs.xray_d_sfac, rs.first_h_sfac, rs.first_d_sfac}) {
    if (t != 0) return t;
  }
  return 0;
}

void add_hydrogens(ReaderContext& ctx, const HfixRequest& request, Word parent, std::int64_t m) {
  WorkArray& A = ctx.A;
  const bool copy = ctx.state.copying();
  const int count = hydrogen_count(m);
  const std::int64_t mn = line_trunc(request.mn);
  AtomView parent_atom(A, parent);
  const float parent_sof = parent_atom.code(4);
  const float sof = m == 12 ? half_occupancy_code(parent_sof) : parent_sof;
  const bool omitted = hydrogens_omitted(ctx);
  const HydrogenNames names(trimmed(reference_text(parent_atom.name_ref())));

  if (copy) write_instruction_scratch(kw::kAfix, kAfixLineLastColumn, "AFIX", afix_line_text(mn, request.d));
  for (int i = 0; i < count; ++i) {
    const std::string name = names.choose(A, i, count);
    const Word q = append_atom_record(ctx);
    AtomView h(A, q);
    h.name_ref() = intern_name(name);
    h.word(kAtomResiNumberRef) = A.real(kResiNumberRef);
    h.word(kAtomResiClassRef) = A.real(kResiClassRef);
    h.word(kAtomSfacWord) = encode_int(hydrogen_type());
    h.word(kAtomAfixWord) = request.mn + kHfixCodeFraction * request.d;
    h.code(4) = sof;
    h.code(5) = request.u;
    h.word(kAtomSpecWord) = A.real(kSpecD);
    h.word(kAtomGroupWord) = encode_int(count - i);
    h.word(kAtomPartWord) = A.real(kPartNumber) * kPartFactor;
    const float before = std::fabs(A.real(q - kAtomWords + kAtomEadpWord - 1));
    h.word(kAtomEadpWord) = omitted ? -before : before;
    if (copy) write_instruction_scratch(kScratchAtomLine, kHydrogenLastColumn, name, "");
  }
  if (copy) write_instruction_scratch(kw::kAfix, kAfixZeroLastColumn, "AFIX", format_line("(A4,I3)", "AFIX", 0));
}

}  // namespace

void remember_hfix_entry(ReaderContext& ctx, Word entry_start) {
  EntryView entry(ctx.B, entry_start);
  HfixRequest request;
  request.mn = entry.number(1);
  request.u = entry.number(2);
  request.d = entry.number(3);
  request.qualifier = entry.word(entry_qualifier_word(kHfixNumbers));
  const float range = reference_of(">");
  for (int k = 1; entry_suffix_word(kHfixNumbers, k) <= entry.length(); ++k) {
    HfixName name;
    const float reference = entry.word(entry_name_word(kHfixNumbers, k));
    name.suffix = entry.word(entry_suffix_word(kHfixNumbers, k));
    const std::string text = reference_text(reference);
    if (same_reference(reference, range)) {
      name.kind = HfixName::Kind::kRange;
    } else if (text[0] == '$') {
      name.kind = HfixName::Kind::kElement;
      name.element = text.substr(1, kElementChars);
    } else {
      split_part_prefix(reference, name.name, name.part);
    }
    request.names.push_back(name);
  }
  ctx.state.hfix_requests.push_back(std::move(request));
}

void generate_riding_hydrogens(ReaderContext& ctx, Word parent) {
  AtomView atom(ctx.A, parent);
  for (const HfixRequest& request : ctx.state.hfix_requests) {
    if (!request_names(ctx.A, request, parent)) continue;
    if (atom.word(kAtomWord31) > kHfixDoneThreshold) return;
    atom.word(kAtomWord31) = kHfixDone;
    const std::int64_t m = line_trunc(0.1f * std::fabs(request.mn));
    if (m > 0) add_hydrogens(ctx, request, parent, m);
    return;
  }
}

}  // namespace kramol
