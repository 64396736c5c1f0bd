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
#include "instructions/scattering_types.hpp"
#include "core/text_utilities.hpp"
#include "core/afix_codes.hpp"
#include "core/name_references.hpp"
#include "core/format.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

constexpr int kHfixNumbers = 3;  // mn, U, d
constexpr float kHfixDone = 1.0f;             // kAtomHfixDone of an atom whose hydrogens exist
constexpr float kHfixDoneThreshold = 0.5f;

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

std::string type_label_start(ConstAtomView atom) {
  const ConstSfacView type(atom.array(), atom.sfac_record());
  return reference_text(type.label_ref()).substr(0, kElementListChars);
}

// An atom name or element list of a request names the atom (residue aside).
bool names_atom(const HfixName& name, ConstAtomView atom) {
  switch (name.kind) {
    case HfixName::Kind::kAtom:
      return same_reference(name.name, atom.name_ref()) &&
             (name.part == 0 || name.part == nint(std::fabs(atom.part_word())));
    case HfixName::Kind::kElement:
      return type_label_start(atom) == name.element;
    case HfixName::Kind::kRange:
      return false;
  }
  return false;
}

bool names_atom_in_its_residue(const HfixName& name, float qualifier, ConstAtomView atom) {
  return names_atom(name, atom) && residue_matches(name.suffix, qualifier, atom.resi_number_ref(), atom.resi_class_ref());
}

// "first > last" covers the new atom when, walking back from the atom before it, `first` is met
// before `last`.
bool inside_range(const WorkArray& A, const HfixRequest& request, const HfixName& first, const HfixName& last,
                  Word atom) {
  const auto atoms = atom_records(A, run_state);
  for (Word i = atoms.index_of(atom) - 1; i >= 1; --i) {
    if (names_atom_in_its_residue(first, request.qualifier, atoms[i])) return true;
    if (names_atom_in_its_residue(last, request.qualifier, atoms[i])) return false;
  }
  return false;
}

bool request_names(const WorkArray& A, const HfixRequest& request, Word atom) {
  const std::size_t count = request.names.size();
  for (std::size_t i = 0; i < count; ++i) {
    const HfixName& name = request.names[i];
    bool named = false;
    if (name.kind == HfixName::Kind::kRange) {
      named = i > 0 && i + 1 < count && !is_xray_hydrogen_type(ConstAtomView(A, atom).sfac_record(), run_state) &&
              inside_range(A, request, request.names[i - 1], request.names[i + 1], atom);
    } else {
      named = names_atom(name, ConstAtomView(A, atom));
    }
    if (named && residue_matches(name.suffix, request.qualifier, A.real(kResiNumberRef), A.real(kResiClassRef))) {
      return true;
    }
  }
  return false;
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
      if (index + 1 >= static_cast<int>(series_.size()) || !taken(A, name)) return trim_right(name);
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
    for (ConstAtomView atom : atom_records(A, rs)) {
      if (same_reference(atom.name_ref(), reference) && same_reference(atom.resi_number_ref(), residue)) return true;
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
  const int count = hydrogens_per_parent(m);
  const std::int64_t mn = trunc_toward_zero(request.mn);
  AtomView parent_atom(A, parent);
  const float parent_sof = parent_atom.word(kAtomCodeSof);
  const float sof = m == kAfixDisorderedMethyl ? half_occupancy_code(parent_sof) : parent_sof;
  const bool omitted = hydrogens_omitted(ctx);
  const HydrogenNames names(trim_right(reference_text(parent_atom.name_ref())));

  if (copy) write_instruction_scratch(kw::kAfix, kAfixLineLastColumn, "AFIX", afix_line_text(mn, request.d));
  for (int i = 0; i < count; ++i) {
    const std::string name = names.choose(A, i, count);
    AtomView h(A, append_atom_record(ctx));
    // The atom before it: the parent or the hydrogen just made.
    const auto atoms = atom_records(A, run_state);
    const AtomView before_h = atoms[atoms.size() - 1];
    h.name_ref() = intern_name(name);
    h.word(kAtomResiNumberRef) = A.real(kResiNumberRef);
    h.word(kAtomResiClassRef) = A.real(kResiClassRef);
    h.word(kAtomSfacWord) = encode_int(hydrogen_type());
    h.word(kAtomAfixWord) = request.mn + kAfixDistanceFraction * request.d;
    h.word(kAtomCodeSof) = sof;
    h.word(kAtomCodeU11) = request.u;
    h.word(kAtomSpecDistance) = A.real(kSpecD);
    h.word(kAtomGroupWord) = encode_int(count - i);
    h.word(kAtomPartWord) = A.real(kPartNumber) * kPartFactor;
    const float before = std::fabs(before_h.word(kAtomEadpWord));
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
      name.element = text.substr(1, kElementListChars);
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
    if (atom.word(kAtomHfixDone) > kHfixDoneThreshold) return;
    atom.word(kAtomHfixDone) = kHfixDone;
    const std::int64_t m = trunc_toward_zero(0.1f * std::fabs(request.mn));
    if (m > 0) add_hydrogens(ctx, request, parent, m);
    return;
  }
}

}  // namespace kramol
