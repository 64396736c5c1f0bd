// Resolution of the atom names of the instruction list into atom pointers: residue, PART and $n
// suffixes, element lists ("$C"), ranges (">", "<", "LAST"), the split of instructions over
// mutually exclusive disorder PARTs and the pairs of FREE, BIND, DFIX, DIRE and SADI.
#include "connectivity/atom_references.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/text_utilities.hpp"
#include "core/atom_labels.hpp"
#include "instructions/atom_lines.hpp"
#include "instructions/instruction_line.hpp"
#include "instructions/keyword_table.hpp"
#include "instructions/scattering_types.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "connectivity/connectivity_list.hpp"  // kMsgArrayBTooSmall
#include "core/units.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

using namespace kw;  // keyword codes

namespace {

// An EQIV slot whose operator words add up (in magnitude) to less than this holds no operator.
constexpr float kEmptyOperatorSum = 0.1f;
// A free EQIV slot has the code reference 0.
constexpr float kFreeSlotReference = 0.1f;

// The warning of missing names stops growing at this length and ends with " etc.".
constexpr std::size_t kWarningLabelLimit = 96;
// The keyword list in the closing error message of resolve_atom_references stops growing at this
// length and ends with " etc.".
constexpr std::size_t kKeywordListLimit = 108;


// The atom's scattering type is an X-ray hydrogen type. Such atoms are passed over by whole-model
// lists, LAST and ranges.
template <class Array>
bool hydrogen_atom(const BasicAtomView<Array>& atom) { return is_xray_hydrogen_type(atom.sfac_record(), run_state); }

// The atom itself, or the source atom of a symmetry-equivalent record.
ConstAtomView source_atom(const WorkArray& A, Word pointer) {
  // A pointer past atom_last addresses a symmetry-equivalent record, so its source atom is taken
  // instead of the pointer itself.
  return {A, pointer > run_state.atom_last ? ConstSymequivView(A, pointer).source_atom() : pointer};
}
// PART number (sign dropped) of an atom, or of the source atom of a record.
int part_of(const WorkArray& A, Word pointer) { return part_magnitude(source_atom(A, pointer)); }

// kList writes one entry holding every resolved atom. kPair writes one two-atom entry per pair.
// kPairList writes all pairs into a single entry.
enum class Kind { kList, kPair, kPairList };
// FREE, BIND, DFIX and DIRE pair their names; SADI pairs them into one list; every other code is a
// plain list.
Kind kind_of(int code) {
  if (code == kFree || code == kBind || code == kDfix || code == kDire) return Kind::kPair;
  if (code == kSadi) return Kind::kPairList;
  return Kind::kList;
}
// Only entries with these codes are rewritten by resolve; entries with other codes keep their
// place and contents in the list.
bool resolved_code(int code) {
  return code >= kNcsy && code <= kRigu && code != kEqiv && code != kBloc && code != kLaue &&
         entry_number_count(code) >= 0;
}
// Codes below SADI, plus CONN and RIGU, accept ">" and "<". Other codes end the run with the
// range-symbol error.
bool takes_range(int code) { return code < kSadi || code == kConn || code == kRigu; }
// Only BOND, DELU, SIMU, ISOR and RIGU accept "$element" lists; append_element stops the run for
// any other code.
bool takes_element_list(int code) {
  return code == kBond || code == kDelu || code == kSimu || code == kIsor || code == kRigu;
}

std::string keyword_of(int code) { return std::string(keyword_name(code)); }
// The message is followed by the keyword and " INSTRUCTION", for example "INCORRECT USE OF $
// SYMBOL" style texts ending in "DFIX INSTRUCTION".
[[noreturn]] void symbol_error(std::string_view message, int code) {
  fatal_error(std::string(message) + keyword_of(code) + " INSTRUCTION");
}

// Warnings go to the console and to the listing unit alike.
void write_both(std::string_view line) {
  units().write(kUnitConsole, "(A)", std::string(line));
  units().write(run_state.unit_lst, "(A)", std::string(line));
}

// The collected warning of the names of one instruction that found no atom.
class MissingNames {
 public:
  // total_ is one counter shared by every entry of the run, so the blank separator line is written
  // only before the first missing name of the whole run.
  explicit MissingNames(ConnectivityWork& work, int& total) : work_(work), total_(total) {}
  // Every missing name counts in the run total and in the per-keyword tally, even when its label
  // is a repeat or the text has already ended with " etc.".
  void add(int code, const std::string& label) {
    if (total_ == 0) write_both(" ");
    ++total_;
    ++work_.missing_by_code[static_cast<std::size_t>(code)];
    ++count_;
    if (etc_) return;
    // The label is compared with each word already in the text, so a name missing twice in one
    // entry is shown once.
    std::istringstream words(text_);
    for (std::string w; words >> w;) {
      if (w == label) return;
    }
    // The length is checked before appending: once the trimmed text reaches 96 characters, " etc."
    // is added once and all later labels are dropped.
    if (trim_right(text_).size() >= kWarningLabelLimit) {
      text_ += " etc.";
      etc_ = true;
      return;
    }
    text_ += " " + label;
  }
  bool any() const { return count_ > 0; }
  // The line reads as the collected names, then " in ", the keyword, "_qualifier" when there is
  // one, and " **".
  void report(int code, const std::string& qualifier) {
    std::string line = text_ + " in " + keyword_of(code);
    if (!qualifier.empty()) line += "_" + qualifier;
    write_both(line + " **");
  }

 private:
  ConnectivityWork& work_;
  int& total_;
  int count_ = 0;
  bool etc_ = false;
  std::string text_{kMsgNoMatchWarning};
};

// One name pair of an entry as the resolution sees it.
struct NameRef {
  float name = 0.0f;    // as stored, PART prefix included
  float bare = 0.0f;    // without the PART prefix
  // PART number taken from the name's prefix; 0 when the name carries none.
  int part = 0;
  std::string text;     // trimmed bare name
  float suffix = 0.0f;
  std::string suffix_text;  // trimmed
  float residue = 0.0f;     // residue reference after the suffix rule
};

// Rewrites one instruction entry per call to resolve. atoms_ and tags_ alias the vectors in
// ConnectivityWork, so they are cleared per entry but keep their storage. A tag is the 1-based
// position of the name that produced the atom, until split_by_part replaces it with a PART number.
class EntryResolver {
 public:
  EntryResolver(Workspace& ws, const ResidueAliases& aliases, ConnectivityWork& work, int& missing_total)
      : b_length_(ws.b_length), A_(ws.A), B_(ws.B), aux_(ws.aux_param_record), aliases_(aliases), work_(work),
        missing_total_(missing_total) {}

  // Reads the numbers and name pairs, zeroes the old entry's code, and then either lists the whole
  // model or checks the names, builds the atom list, splits it by PART if needed and appends the
  // result at instr_list_top.
  void resolve(Word source) {
    EntryView entry(B_, source);
    code_ = entry.code();
    const int numbers = entry_number_count(code_);
    const Word length = entry.length();
    const Word qualifier_word = entry_qualifier_word(numbers);
    qualifier_ = entry.word(qualifier_word);
    qualifier_text_ = trim_right(reference_text(qualifier_));
    // For RTAB the two words at the qualifier position become the output numbers, and the names
    // are read from the position entry_name_word gives for slot 2 rather than 1.
    const Word names_from = entry_name_word(numbers, code_ == kRtab ? 2 : 1);
    numbers_.clear();
    if (code_ == kRtab) {
      numbers_ = {entry.word(qualifier_word), entry.word(qualifier_word + 1)};
    } else {
      for (Word k = kEntryNumbers; k < qualifier_word; ++k) numbers_.push_back(entry.word(k));
    }
    names_.clear();
    // Each name occupies two words, the name and its suffix.
    for (Word k = names_from; k < length; k += 2) {
      NameRef n;
      n.name = entry.word(k);
      split_part_prefix(n.name, n.bare, n.part);
      n.text = trim_right(reference_text(n.bare));
      n.suffix = entry.word(k + 1);
      n.suffix_text = trim_right(reference_text(n.suffix));
      names_.push_back(n);
    }
    // The original entry's code is zeroed so it no longer acts as an instruction; its resolved
    // form is appended further down the list.
    entry.word(kEntryCode) = 0.0f;
    atoms_.clear();
    tags_.clear();

    const bool whole_model = code_ == kDelu || code_ == kSimu || code_ == kIsor || code_ == kRigu;
    // DELU, SIMU, ISOR or RIGU without names takes every non-hydrogen atom, all tagged 1. The
    // atoms are restricted to the qualifier's residue number unless the qualifier is empty or "*".
    if (names_.empty() && whole_model) {
      for (const AtomView atom : atom_records(A_, run_state)) {
        if (hydrogen_atom(atom)) continue;
        const bool any_residue = qualifier_text_.empty() || qualifier_text_ == "*";
        if (!any_residue && !same_reference(atom.resi_number_ref(), qualifier_)) continue;
        append(atom.base(), 1);
      }
      write_list();
      return;
    }
    // A SAME qualifier must match at least one atom by residue number or class; otherwise the run
    // ends.
    if (code_ == kSame && !qualifier_text_.empty()) check_same_residue();
    // "+" and "-" are valid only as name suffixes, never as the entry's own qualifier.
    if (qualifier_text_ == "+" || qualifier_text_ == "-") symbol_error(kMsgPlusMinus, code_);
    // A missing name leaves the entry with nothing written; its code is already zeroed.
    if (!all_names_exist()) return;
    build_list();
    // Only codes from SAME to FLAT are split by PART, and only when two resolved atoms share a
    // name and residue.
    if (code_ >= kSame && code_ <= kFlat && has_namesakes()) split_by_part();
    if (kind_of(code_) == Kind::kList) {
      write_list();
    } else {
      write_pairs();
    }
  }

 private:
  // The atom belongs to the residue named by the qualifier (its number or its class).
  template <class Array>
  bool in_qualified_residue(const BasicAtomView<Array>& atom) const {
    return same_reference(atom.resi_number_ref(), qualifier_) ||
           same_reference(atom.resi_class_ref(), qualifier_);
  }

  void check_same_residue() {
    for (const AtomView atom : atom_records(A_, run_state)) {
      if (in_qualified_residue(atom)) return;
    }
    fatal_error(std::string(kMsgCannotResolveSame) + qualifier_text_);
  }

  // These names do not denote one atom to look up, so all_names_exist skips them. $n names are
  // checked later by symmetry_record.
  static bool stands_for_no_atom(const NameRef& n) {
    return n.text == "LAST" || n.text == ">" || n.text == "<" || n.text.starts_with('$') || n.suffix_text == "*" ||
           n.suffix_text.starts_with('$');
  }

  // The residue a name refers to: the qualifier, none ("0"), the next or previous residue of the
  // qualifier ("+", "-"), or the residue of its suffix.
  float residue_of(const NameRef& n) const {
    // A suffix word that rounds to 1 means the qualifier's residue; one that rounds to 2 means no
    // residue.
    if (nint(n.suffix) == 1) return qualifier_;
    if (nint(n.suffix) == 2) return kBlankReference;
    if (n.suffix_text == "+" || n.suffix_text == "-") {
      if (qualifier_text_.empty()) symbol_error(kMsgPlusMinus, code_);
      // "+" and "-" select the residue one step after (+1) or before (-1) the qualifier, so a
      // qualifier is required.
      return neighbour_residue_reference(reference_text(qualifier_), n.suffix_text == "+" ? 1 : -1);
    }
    return n.suffix;
  }

  // Step 5: every plain name must find its atom; the missing ones make one warning and the entry
  // produces nothing.
  bool all_names_exist() {
    MissingNames missing(work_, missing_total_);
    for (NameRef& n : names_) {
      if (stands_for_no_atom(n)) continue;
      // The residue found is kept in n.residue; build_list matches atoms against it.
      const ResidueAtom found = find_atom_in_residue(A_, n.bare, n.part, residue_of(n), &aliases_);
      n.residue = found.residue;
      if (found.atom != 0) continue;
      std::string label = n.text;
      if (!n.suffix_text.empty()) label += "_" + n.suffix_text;
      // The label rebuilt for the warning: name C1 with suffix 3 in PART 2 reads "C1_3^b".
      if (n.part != 0) label.append(1, '^').append(1, static_cast<char>('a' + n.part - 1));
      missing.add(code_, label);
    }
    if (!missing.any()) return true;
    missing.report(code_, qualifier_text_);
    return false;
  }

  void append(Word pointer, int tag) {
    // Reaching resolve_capacity ends the run instead of growing the list.
    if (static_cast<Word>(atoms_.size()) >= work_.resolve_capacity) fatal_error(kMsgImpossibleOverflow);
    atoms_.push_back(pointer);
    tags_.push_back(tag);
  }

  // Every atom produced by name k (1-based) is tagged k. A range opened by ">" or "<" is closed by
  // the next name or by LAST.
  void build_list() {
    range_direction_ = 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const NameRef& n = names_[i];
      const int k = static_cast<int>(i) + 1;
      if (n.text.starts_with('$')) {
        append_element(n, k);
      } else if (n.text == "LAST") {
        // LAST is valid only with an open range. It stands for the last non-hydrogen atom in list
        // order and closes that range.
        if (range_direction_ <= 0) symbol_error(kMsgRangeSymbols, code_);
        Word last = 0;
        for (const AtomView atom : atom_records(A_, run_state)) {
          if (!hydrogen_atom(atom)) last = atom.base();
        }
        if (last == 0) fatal_error(kMsgCannotFindLast);
        append(last, k);
        close_range(k);
      } else if (n.text == ">" || n.text == "<") {
        // A range symbol needs no range already open, at least one atom before it, and a keyword
        // that accepts ranges.
        if (range_direction_ != 0 || atoms_.empty() || !takes_range(code_)) {
          symbol_error(kMsgRangeSymbols, code_);
        }
        // If the preceding name matched several atoms, only the first of them is kept as the range
        // start. For example, tags [1,2,2,2] give first = 1, so atoms_ shrinks to its first two
        // entries.
        const int last_tag = tags_.back();
        std::size_t first = tags_.size() - 1;
        while (first > 0 && tags_[first - 1] == last_tag) --first;
        atoms_.resize(first + 1);
        tags_.resize(first + 1);
        range_start_ = atoms_.back();
        range_direction_ = n.text == ">" ? 1 : -1;
      } else if (n.suffix_text.starts_with('$')) {
        append(symmetry_record(n), k);
      } else {
        // A plain name matches every atom with that name, with the given PART if one is set, and
        // in the resolved residue unless the suffix is "*". Several atoms may therefore share tag
        // k.
        for (const AtomView atom : atom_records(A_, run_state)) {
          if (!same_reference(atom.name_ref(), n.bare)) continue;
          if (n.part != 0 && n.part != part_magnitude(atom)) continue;
          if (n.suffix_text != "*" && !same_reference(atom.resi_number_ref(), n.residue)) continue;
          append(atom.base(), k);
        }
        if (range_direction_ == 0) continue;
        // A "*" name that found no atom leaves the range without an end.
        if (atoms_.empty() || tags_.back() != k) symbol_error(kMsgRangeSymbols, code_);
        close_range(k);
      }
    }
  }

  // The atoms after the range start up to the atom just appended, in the direction of the range,
  // hydrogen atoms passed over. Both ends must be atoms, the end beyond the start.
  void close_range(int k) {
    // The end atom is removed here and appended again when the walk reaches it, so it is listed
    // once. With atoms A B C D E in list order, a start of B and an end of D, ">" appends C and D.
    const Word end = atoms_.back();
    atoms_.pop_back();
    tags_.pop_back();
    const RecordRange<AtomView> atoms = atom_records(A_, run_state);
    const Word n = atoms.size();
    bool started = false;
    for (Word i = 1; i <= n; ++i) {
      // For "<" the list is walked backwards, so the end atom must come before the start in list
      // order.
      const AtomView atom = atoms[range_direction_ > 0 ? i : n + 1 - i];
      if (!started) {
        started = atom.base() == range_start_;
        continue;
      }
      if (!hydrogen_atom(atom)) append(atom.base(), k);
      if (atom.base() == end) {
        range_direction_ = 0;
        return;
      }
    }
    // The run stops when the walk runs out, either because the start was not met or because the
    // end lies on the wrong side of it.
    symbol_error(kMsgRangeSymbols, code_);
  }

  void append_element(const NameRef& n, int k) {
    if (range_direction_ != 0 || !takes_element_list(code_)) fatal_error(kMsgDollarSymbol);
    // Up to three characters after "$" name the element; the scattering type is found by the start
    // of its label.
    const std::string element = reference_text(n.bare).substr(1, 3);
    const Word type = find_type_by_label_start(A_, element);
    if (type == 0) symbol_error(kMsgUnknownElementAfterDollar, code_);
    for (const AtomView atom : atom_records(A_, run_state)) {
      if (atom.sfac_record() != type) continue;
      const bool unqualified = nint(n.suffix) == 1 && same_reference(n.suffix, qualifier_);
      if (n.suffix_text == "*" || unqualified || same_reference(atom.resi_number_ref(), n.suffix) ||
          same_reference(atom.resi_class_ref(), n.suffix)) {
        append(atom.base(), k);
      }
    }
  }

  // The symmetry_equivalent_record of the atom named with a $n suffix: an existing one, or a new
  // one with the operator of EQIV $n.
  Word symmetry_record(const NameRef& n) {
    // An existing record with the same name, code, PART and qualified residue is reused, so
    // repeating a $n reference does not create a second record.
    RunState& rs = run_state;
    for (const SymequivView record : symequiv_records(A_, rs)) {
      if (!same_reference(record.name_ref(), n.bare)) continue;
      if (!same_reference(record.code_ref(), n.suffix)) continue;
      const ConstAtomView source = source_atom(A_, record.base());
      if (n.part != 0 && part_magnitude(source) != n.part) continue;
      if (in_qualified_residue(source)) return record.base();
    }

    // The digits after "$" give the EQIV slot, so "$12" gives 12. "$" alone or "$1a" is unreadable
    // and ends the run.
    int code_number = 0;
    bool readable = n.suffix_text.size() > 1;
    for (std::size_t i = 1; i < n.suffix_text.size() && readable; ++i) {
      const char ch = n.suffix_text[i];
      readable = ch >= '0' && ch <= '9';
      if (readable) code_number = 10 * code_number + (ch - '0');
    }
    const std::string where = qualifier_text_.empty() ? std::string() : " IN RESIDUE " + qualifier_text_;
    const std::string cannot_find = std::string(kMsgCannotFindAtom) + n.text + where +
                                    " FOR SYMMETRY TRANSFORMATION " + n.suffix_text;
    if (!readable) fatal_error(cannot_find);
    const EqivSlotView slot(aux_, code_number);
    // The slot number must lie in 1..kEqivSlots and the slot must hold a code reference.
    if (code_number < 1 || code_number > kEqivSlots || std::abs(slot.code_ref()) < kFreeSlotReference) {
      fatal_error(std::string(kMsgNoEqiv) + n.suffix_text);
    }
    float magnitude = 0.0f;
    for (Word w = 1; w <= kSymopWords; ++w) magnitude += std::abs(slot.operator_word(w));
    Word atom = 0;
    // The source is the first atom in list order that matches the name, the PART and the qualified
    // residue.
    for (const AtomView candidate : atom_records(A_, rs)) {
      if (!same_reference(candidate.name_ref(), n.bare)) continue;
      if (n.part != 0 && part_magnitude(candidate) != n.part) continue;
      if (!in_qualified_residue(candidate)) continue;
      atom = candidate.base();
      break;
    }
    if (magnitude < kEmptyOperatorSum || atom == 0) fatal_error(cannot_find);

    // The new record goes after the current last one; the array length is checked before
    // symequiv_last moves.
    const Word r = rs.symequiv_last + kSymequivWords;
    if (record_word_number(r, kSymequivWords) > A_.length()) fatal_error(kMsgArrayATooSmall);
    rs.symequiv_last = r;
    const SymequivView record(A_, r);
    record.name_ref() = n.bare;
    record.word(kSymequivResiRef) = kBlankReference;
    record.code_ref() = n.suffix;
    // The source pointer and the EQIV number are stored as encoded integers.
    record.source_atom_word() = encode_int(atom);
    record.code_number() = encode_int(code_number);
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) record.rotation(i, j) = slot.rotation(i, j);
      record.translation(i) = slot.translation(i);
    }
    const ConstAtomView source(A_, atom);
    const float x = source.x(), y = source.y(), z = source.z();
    // The record's position is the rotation applied to the source coordinates plus the
    // translation.
    for (int i = 1; i <= 3; ++i) {
      const float rotated = record.rotation(i, 1) * x + record.rotation(i, 2) * y + record.rotation(i, 3) * z;
      record.coordinate(i) = rotated + record.translation(i);
    }
    return r;
  }

  // Two list entries of the same name and residue: the instruction may span disorder PARTs. A
  // symmetry_equivalent_record keeps its name and (blank) residue in the words of an atom's.
  bool has_namesakes() const {
    // The static assertion lets a record be read through ConstAtomView for its name and residue.
    static_assert(kSymequivNameRef == kAtomNameRef && kSymequivResiRef == kAtomResiNumberRef);
    for (std::size_t j = 1; j < atoms_.size(); ++j) {
      const ConstAtomView b(A_, atoms_[j]);
      for (std::size_t i = 0; i < j; ++i) {
        const ConstAtomView a(A_, atoms_[i]);
        if (same_reference(a.name_ref(), b.name_ref()) &&
            same_reference(a.resi_number_ref(), b.resi_number_ref())) {
          return true;
        }
      }
    }
    return false;
  }

  // One entry per set of PARTs that may coexist; the last set is left for write_list.
  void split_by_part() {
    // From here on the tags hold PART numbers instead of name positions.
    for (std::size_t e = 0; e < atoms_.size(); ++e) tags_[e] = part_of(A_, atoms_[e]);
    // Find the first two atoms whose PARTs exclude each other and write every atom compatible with
    // the later one's PART. Keep PART 0 plus the PARTs excluding it, and repeat. If PARTs 1 and 2
    // exclude each other and 0 excludes neither, PARTs 0, 1, 2 give entries {0,2} and then {0,1}.
    for (;;) {
      int part_j = 0;
      bool found = false;
      for (std::size_t j = 1; j < atoms_.size() && !found; ++j) {
        for (std::size_t i = 0; i < j && !found; ++i) {
          if (parts_exclude_bond(tags_[j], tags_[i], 0)) {
            part_j = tags_[j];
            found = true;
          }
        }
      }
      if (!found) return;
      std::vector<Word> together;
      for (std::size_t e = 0; e < atoms_.size(); ++e) {
        if (!parts_exclude_bond(tags_[e], part_j, 0)) together.push_back(atoms_[e]);
      }
      write_entry(together);
      std::vector<Word> rest_atoms;
      std::vector<int> rest_tags;
      for (std::size_t e = 0; e < atoms_.size(); ++e) {
        if (tags_[e] == 0 || parts_exclude_bond(part_j, tags_[e], 0)) {
          rest_atoms.push_back(atoms_[e]);
          rest_tags.push_back(tags_[e]);
        }
      }
      atoms_.swap(rest_atoms);
      tags_.swap(rest_tags);
    }
  }

  void check_space(Word atom_words) const {
    const Word numbers = static_cast<Word>(numbers_.size());
    // The current top, plus the numbers, the atoms and a 10-word margin, must stay below b_length.
    if (atom_words + run_state.instr_list_top + numbers + 10 >= b_length_) fatal_error(kMsgArrayBTooSmall);
  }

  // Header, numbers and encoded atom pointers are written, then a zero word after the entry ends
  // the list.
  void write_entry(const std::vector<Word>& atoms) {
    check_space(static_cast<Word>(atoms.size()));
    RunState& rs = run_state;
    EntryView out(B_, rs.instr_list_top);
    const Word length = kEntryHeaderWords + static_cast<Word>(numbers_.size() + atoms.size());
    out.word(kEntryCode) = static_cast<float>(code_);
    out.word(kEntryLength) = static_cast<float>(length);
    Word w = kEntryNumbers;
    for (float v : numbers_) out.word(w++) = v;
    for (Word p : atoms) out.word(w++) = encode_int(p);
    rs.instr_list_top += length;
    B_.real(rs.instr_list_top) = 0.0f;
  }

  void write_list() { write_entry(atoms_); }

  void write_pairs() {
    // Names pair as 1-2, 3-4 and so on, so the largest tag must be even. A DFIX with three names
    // stops the run here.
    const int largest = tags_.empty() ? 0 : *std::max_element(tags_.begin(), tags_.end());
    if (largest % 2 != 0) {
      fatal_error(trim_right(std::string(kMsgOddEntries) + keyword_of(code_) + "_" + qualifier_text_));
    }
    std::vector<Word> sadi_atoms;
    // Every atom of name j is paired with every atom of name j+1, except pairs whose PARTs exclude
    // each other; an atom paired with itself ends the run.
    for (int j = 1; j < largest; j += 2) {
      for (std::size_t a = 0; a < atoms_.size(); ++a) {
        if (tags_[a] != j) continue;
        for (std::size_t b = 0; b < atoms_.size(); ++b) {
          if (tags_[b] != j + 1) continue;
          if (parts_exclude_bond(part_of(A_, atoms_[a]), part_of(A_, atoms_[b]), 0)) continue;
          if (atoms_[a] == atoms_[b]) {
            std::string line(kNameLength * 8, ' ');
            int position = 1;
            append_atom_label(atoms_[a], line, position, A_);
            fatal_error(std::string(kMsgDuplicateAtoms) + line.substr(0, static_cast<std::size_t>(position)) + " IN " +
                    keyword_of(code_) + " INSTRUCTION");
          }
          // SADI gathers all its pairs into one entry, checking space as the entry grows; the
          // other pair codes write one two-atom entry per pair.
          if (code_ == kSadi) {
            sadi_atoms.push_back(atoms_[a]);
            sadi_atoms.push_back(atoms_[b]);
            check_space(static_cast<Word>(sadi_atoms.size()));
          } else {
            write_entry({atoms_[a], atoms_[b]});
          }
        }
      }
    }
    if (code_ == kSadi) write_entry(sadi_atoms);
  }

  Word b_length_;
  WorkArray& A_;
  ColumnArray& B_;
  AuxRecord& aux_;
  const ResidueAliases& aliases_;
  ConnectivityWork& work_;
  int& missing_total_;

  int code_ = 0;
  float qualifier_ = 0.0f;         // residue qualifier reference of the entry
  std::string qualifier_text_;    // the qualifier, trimmed
  std::vector<float> numbers_;
  std::vector<NameRef> names_;
  // These references are initialised from work_, so they must stay declared after it.
  std::vector<Word>& atoms_ = work_.resolved_atoms;
  std::vector<int>& tags_ = work_.resolved_tags;
  Word range_start_ = 0;
  int range_direction_ = 0;  // +1 after ">", -1 after "<", 0 with no range open
};

}  // namespace

// Output is appended starting at instr_list_end. The loop stops at the old end, so entries
// appended during the pass are not resolved again.
void resolve_atom_references(Workspace& ws, const ResidueAliases& aliases, ConnectivityWork& work) {
  RunState& rs = run_state;
  work.missing_by_code.fill(0);
  int missing_total = 0;
  rs.instr_list_top = rs.instr_list_end;
  const Word end = rs.instr_list_end;
  EntryResolver resolver(ws, aliases, work, missing_total);
  for_each_entry(ws.B, end, [&resolver](EntryView& entry) {
    if (resolved_code(entry.code())) resolver.resolve(entry.base());
  });
  // The zero word terminates the list even when nothing was appended.
  ws.B.real(rs.instr_list_top) = 0.0f;
  if (missing_total == 0) return;

  std::string list;
  // The keywords with missing names are listed in code order, and the run then ends with the total
  // count.
  for (int code = 1; code <= kKeywordCount; ++code) {
    if (work.missing_by_code[static_cast<std::size_t>(code)] <= 0) continue;
    if (list.size() >= kKeywordListLimit) {
      list += " etc.";
      break;
    }
    list.append(" ").append(keyword_name(code));
  }
  fatal_error("No match for " + std::to_string(missing_total) + " atoms in " + list);
}

}  // namespace kramol
