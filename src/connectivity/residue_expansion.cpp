// Residue table and expansion of instructions qualified by a residue class or "*": DFIX_ALA CA CB
// becomes one DFIX per ALA residue whose atoms exist, SAME_TYR compares every TYR residue with each
// earlier one, SADI_ALA collects the pairs of all ALA residues into one SADI.
#include "connectivity/residue_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "instructions/atom_lines.hpp"
#include "instructions/instruction_line.hpp"
#include "instructions/keyword_table.hpp"
#include "core/text_utilities.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "connectivity/connectivity_list.hpp"  // kMsgArrayBTooSmall
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

using namespace kw;  // keyword codes

namespace {

// The third SAME number: the position of the atom record whose atoms the named ones are compared with.
constexpr int kSameReferenceAtom = 3;

// Names in expanded instructions that stand for no atom of their own.
bool is_range_or_last(const std::string& name) {
  // Trailing blanks are trimmed first, so a stored name such as "LAST  " is recognised.
  const std::string t = trim_right(name);
  return t == ">" || t == "<" || t == "LAST";
}

// First word of the first name pair of an entry: after the qualifier, and for RTAB after the label.
Word first_name_word(int code, int numbers) {
  return entry_name_word(numbers, code == kRtab ? 2 : 1);
}

// The suffix of a name copied into the instruction for the residue of table row `row`.
float suffix_for_residue(float suffix, const ResidueTable::Entry& row) {
  const std::string text = reference_text(suffix);
  // A suffix starting with '-' or '+' names the neighbouring residue; any other suffix becomes the
  // row's own number. For example, in the row of residue 12 the suffix "-" gives the reference of
  // "11" and "+" gives that of "12"'s next, "13".
  if (text[0] == '-') return row.previous;
  if (text[0] == '+') return row.next;
  return row.number;
}

// The test is >=, so the word at `end` must also lie inside B; callers write the zero terminator
// there after a copy.
void check_b_space(Word end, Word b_length) {
  if (end >= b_length) fatal_error(kMsgArrayBTooSmall);
}

}  // namespace

std::optional<float> ResidueAliases::lookup(float reference) const {
  // Keys are compared as integers, so the float reference is rounded first; the scan stops at
  // index values(1), and when values(1) is below 2 no key is read.
  const std::int64_t key = nint(reference);
  for (Word i = 2; i <= values(1); ++i) {
    if (keys(i) == key) return static_cast<float>(values(i));
  }
  return std::nullopt;
}

ResidueAtom find_atom_in_residue(const WorkArray& A, float name, int part, float residue,
                                 const ResidueAliases* aliases) {
  const std::optional<float> alias_residue = aliases != nullptr ? aliases->lookup(residue) : std::nullopt;
  const bool aliased = alias_residue.has_value();
  const float alias = alias_residue.value_or(0.0f);
  // The scan goes in list order, and for each atom the plain residue is tried before its alias, so
  // the first atom matching either way wins. The residue returned is the one that actually
  // matched.
  for (const ConstAtomView atom : atom_records(A, run_state)) {
    if (!same_reference(atom.name_ref(), name)) continue;
    if (part != 0 && part != part_magnitude(atom)) continue;
    const float atom_residue = atom.resi_number_ref();
    if (same_reference(atom_residue, residue)) return {atom.base(), residue};
    if (aliased && same_reference(atom_residue, alias)) return {atom.base(), alias};
  }
  // When no atom matches, the residue asked for is returned with atom 0, so callers can keep
  // writing it.
  return {0, residue};
}

int entry_number_count(int code) {
  // Codes that return -1 are never expanded by expand_residue_instructions; the count is what
  // entry_qualifier_word and first_name_word use to locate the qualifier and the names.
  switch (code) {
    case kExyz: case kEadp: case kBond: case kFree: case kBind: case kRtab: case kAnis:
      return 0;
    case kMpla: case kFlat: case kSadi:
      return 1;
    case kDfix: case kConf: case kChiv: case kDelu: case kIsor: case kConn: case kDire: case kRigu:
      return 2;
    case kNcsy: case kSame: case kSimu: case kHfix:
      return 3;
    default:
      return -1;
  }
}

float neighbour_residue_reference(std::string_view designator, int step) {
  char chain = ' ';
  int number = 0;
  parse_residue_designator(designator, chain, number);
  std::string text;
  // The chain letter and colon are kept only when a chain was parsed; the number is written
  // without padding. For example, "A:99" with step +1 becomes "A:100", while "A:9999" would need
  // seven characters and yields kNoResidueReference.
  if (chain != ' ') text = std::string(1, chain) + ":";
  text += std::to_string(number + step);
  if (text.size() > kNameLength) return kNoResidueReference;
  return intern_name(text);
}

void build_residue_table(WorkArray& A, ConnectivityWork& work) {
  const Word atoms = atom_records(A, run_state).size();
  try {
    // Each of the two table parts holds at most one entry per atom, so 2N entries always suffice;
    // the resolve areas get at least kMinResolveCapacity words.
    work.residues.capacity = 2 * atoms;
    work.residues.entries.reserve(static_cast<std::size_t>(work.residues.capacity));
    work.same_first_atoms.reserve(static_cast<std::size_t>(2 * atoms));
    work.resolve_capacity = std::max<Word>(2 * atoms + 100, kMinResolveCapacity);
    work.resolved_atoms.reserve(static_cast<std::size_t>(work.resolve_capacity));
    work.resolved_tags.reserve(static_cast<std::size_t>(work.resolve_capacity));
  } catch (const std::bad_alloc&) {
    fatal_error(kMsgCannotAllocateTemporary);
  }

  float blank = 0.0f, star = 0.0f;
  blank = intern_name("      ");
  star = intern_name("*     ");
  std::vector<ResidueTable::Entry>& table = work.residues.entries;
  // The bound is 2N, which the two passes below cannot exceed, so reaching it stops the run as an
  // internal error.
  auto append = [&](float number, float klass) {
    if (static_cast<Word>(table.size()) >= work.residues.capacity) fatal_error(kMsgConnectivityMemory);
    table.push_back({number, klass, 0.0f, 0.0f});
  };

  // First pass: each distinct non-blank residue number is entered once, with the class of its
  // first atom. A later atom whose number matches but whose class differs is fatal; for example,
  // residue 5 carrying both ALA and GLY stops with "RESIDUE 5 CANNOT BE BOTH ALA AND GLY".
  for (const AtomView atom : atom_records(A, run_state)) {
    const float number = atom.resi_number_ref();
    const float klass = atom.resi_class_ref();
    if (same_reference(number, blank)) continue;
    bool found = false;
    for (const ResidueTable::Entry& e : table) {
      if (!same_reference(e.number, number)) continue;
      found = true;
      if (!same_reference(e.klass, klass)) {
        fatal_error("RESIDUE " + trim_right(reference_text(number)) + std::string(kMsgCannotBeBoth) +
                trim_right(reference_text(e.klass)) + " AND " + trim_right(reference_text(klass)));
      }
      break;
    }
    if (!found) append(number, klass);
  }
  const std::size_t first_part = table.size();
  // Second pass: the same numbers again, in first-seen order, with the class "*", so a "*"
  // qualifier matches every residue. Only the entries from first_part onward are searched, so each
  // number appears once in this part.
  for (const AtomView atom : atom_records(A, run_state)) {
    const float number = atom.resi_number_ref();
    if (same_reference(number, blank)) continue;
    bool found = false;
    for (std::size_t i = first_part; i < table.size() && !found; ++i) found = same_reference(table[i].number, number);
    if (!found) append(number, star);
  }
  // Next and previous are derived from each number's text, for both parts of the table.
  for (ResidueTable::Entry& e : table) {
    const std::string text = reference_text(e.number);
    e.next = neighbour_residue_reference(text, +1);
    e.previous = neighbour_residue_reference(text, -1);
  }
}

namespace {

// Expansion of one qualified entry (not SADI) over the residues of its class.
void expand_entry(Workspace& ws, const ResidueAliases& aliases, ConnectivityWork& work, Word source,
                  int numbers, float qualifier) {
  const WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  const Word b_length = ws.b_length;
  RunState& rs = run_state;
  EntryView entry(B, source);
  const int code = entry.code();
  const Word length = entry.length();
  const Word qualifier_word = entry_qualifier_word(numbers);
  const Word names_from = first_name_word(code, numbers);
  const std::string qualifier_text = reference_text(qualifier);
  work.same_first_atoms.clear();

  // Copies are built at instr_list_top, past the original list. A copy that turns out incomplete
  // leaves the top unmoved, so the next residue overwrites it.
  for (const ResidueTable::Entry& row : work.residues.entries) {
    if (same_reference(row.klass, kBlankReference) || !same_reference(row.klass, qualifier)) continue;
    const Word top = rs.instr_list_top;
    check_b_space(top + length, b_length);
    EntryView copy(B, top);
    for (Word k = 1; k < names_from; ++k) copy.word(k) = entry.word(k);
    // A qualifier starting with '-' or '+' puts the previous or next residue into the copy instead
    // of the row's own number.
    copy.word(qualifier_word) = qualifier_text[0] == '-'   ? row.previous
                                : qualifier_text[0] == '+' ? row.next
                                                           : row.number;
    bool complete = true;
    for (Word k = names_from; k < length && complete; k += 2) {
      const float name = entry.word(k);
      const float residue = suffix_for_residue(entry.word(k + 1), row);
      copy.word(k) = name;
      copy.word(k + 1) = residue;
      // Range markers and LAST are copied but not looked up, so they never make a copy incomplete.
      if (is_range_or_last(reference_text(name))) continue;
      float bare = 0.0f;
      int part = 0;
      split_part_prefix(name, bare, part);
      const ResidueAtom found = find_atom_in_residue(A, bare, part, residue, &aliases);
      // One name without an atom in this residue drops the whole copy. The residue word takes the
      // number actually matched, which may be the alias's number.
      if (found.atom == 0) complete = false;
      copy.word(k + 1) = found.residue;
    }
    if (!complete) continue;
    if (code != kSame) {
      rs.instr_list_top = top + length;
      // The word after the accepted copy is zeroed so the list stays terminated.
      B.real(rs.instr_list_top) = 0.0f;
      continue;
    }

    // SAME: this residue against each earlier one, through the first atom of each.
    Word first = 0;
    for (const ConstAtomView atom : atom_records(A, rs)) {
      // The first atom in list order that carries this residue number represents the residue.
      if (!same_reference(atom.resi_number_ref(), row.number)) continue;
      first = atom.base();
      break;
    }
    if (first == 0) continue;
    work.same_first_atoms.push_back(first);
    Word at = top;
    // The residue is compared with each earlier residue of the class, through one SAME per pair.
    // The k-th residue found therefore adds k-1 SAMEs: the third TYR gives two, against the first
    // and the second, and the first gives none. Each is a word-for-word copy of the source entry,
    // with number 3 set to the earlier residue's first atom and the qualifier set to this residue.
    for (std::size_t j = 0; j + 1 < work.same_first_atoms.size(); ++j) {
      check_b_space(at + length, b_length);
      EntryView same(B, at);
      for (Word k = 1; k <= length; ++k) same.word(k) = entry.word(k);
      same.number(kSameReferenceAtom) = static_cast<float>(work.same_first_atoms[j]);
      same.word(qualifier_word) = row.number;
      at += length;
      B.real(at) = 0.0f;
    }
    rs.instr_list_top = at;
  }
  B.real(rs.instr_list_top) = 0.0f;
  // Zeroing the code marks the source entry deleted; compact_instruction_list drops it.
  entry.word(kEntryCode) = 0.0f;
}

// SADI_class: one SADI holding the atom pairs of every residue of the class.
void expand_sadi(Workspace& ws, ConnectivityWork& work, Word source, float qualifier) {
  const WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  const Word b_length = ws.b_length;
  RunState& rs = run_state;
  EntryView entry(B, source);
  const Word length = entry.length();
  const Word qualifier_word = entry_qualifier_word(1);
  // After the qualifier the words must come in groups of four, one pair of atoms each (name,
  // suffix, name, suffix); otherwise "BAD SADI_class" is fatal.
  if ((length - qualifier_word) % 4 != 0) {
    fatal_error(trim_right("BAD " + std::string(keyword_name(kSadi)) + "_" + reference_text(qualifier)));
  }
  const Word top = rs.instr_list_top;
  check_b_space(top + qualifier_word, b_length);
  EntryView sadi(B, top);
  sadi.word(kEntryCode) = entry.word(kEntryCode);
  sadi.number(1) = entry.number(1);
  sadi.word(qualifier_word) = kBlankReference;
  Word fill = qualifier_word + 1;  // next word of the new entry
  // All pairs of all matching residues go into the one new entry. A pair whose atoms are not both
  // found is not kept, since fill does not advance and the next pair overwrites it. Here aliases
  // are not consulted.
  for (const ResidueTable::Entry& row : work.residues.entries) {
    if (!same_reference(row.klass, qualifier)) continue;
    for (Word k = qualifier_word + 1; k < length; k += 4) {
      // The check covers the four words of the next pair plus the terminator word.
      check_b_space(top + fill + 4, b_length);
      bool found = true;
      for (Word m = 0; m < 4; m += 2) {
        const float name = entry.word(k + m);
        const float residue = suffix_for_residue(entry.word(k + m + 1), row);
        sadi.word(fill + m) = name;
        sadi.word(fill + m + 1) = residue;
        float bare = 0.0f;
        int part = 0;
        split_part_prefix(name, bare, part);
        if (find_atom_in_residue(A, bare, part, residue, nullptr).atom == 0) found = false;
      }
      if (found) fill += 4;
    }
  }
  const Word new_length = fill - 1;
  // The length is set and the top moved only when at least one pair was kept.
  if (new_length > qualifier_word) {
    sadi.word(kEntryLength) = static_cast<float>(new_length);
    rs.instr_list_top = top + new_length;
  }
  B.real(rs.instr_list_top) = 0.0f;
  entry.word(kEntryCode) = 0.0f;
}

}  // namespace

void expand_residue_instructions(Workspace& ws, const ResidueAliases& aliases, ConnectivityWork& work) {
  ColumnArray& B = ws.B;
  RunState& rs = run_state;
  // Copies are appended from the current list end, and the loop bound stays at that old end, so
  // the new copies are not expanded again.
  rs.instr_list_top = rs.instr_list_end;
  const Word end = rs.instr_list_end;
  for (Word p = 1; p < end;) {
    EntryView entry(B, p);
    const Word length = entry.length();
    if (length <= 0) break;
    const int code = entry.code();
    const int numbers = entry_number_count(code);
    if (numbers >= 0) {
      const float qualifier = entry.word(entry_qualifier_word(numbers));
      const std::string qualifier_text = reference_text(qualifier);
      char chain = ' ';
      int number = 0;
      // Only qualifiers that parse with chain '$' are expanded here; other qualified entries are
      // left for the reference resolution.
      parse_residue_designator(qualifier_text, chain, number);
      // A "+" qualifier is no class: the reference resolution reports it like "-".
      if (chain == '$' && trim_right(qualifier_text) != "+") {
        for (Word k = first_name_word(code, numbers); k < length; k += 2) {
          const std::string suffix = reference_text(entry.word(k + 1));
          const std::string s = trim_right(suffix);
          // The suffixes "-" and "+" are allowed. Any other suffix that parses with chain '$' or
          // '?' is fatal, reported as "BAD code_qualifier name_suffix".
          if (s == "-" || s == "+") continue;
          parse_residue_designator(suffix, chain, number);
          if (chain == '$' || chain == '?') {
            fatal_error("BAD " + std::string(keyword_name(code)) + "_" + trim_right(qualifier_text) + " " +
                    trim_right(reference_text(entry.word(k))) + "_" + s);
          }
        }
        if (code == kSadi) {
          expand_sadi(ws, work, p, qualifier);
        } else {
          expand_entry(ws, aliases, work, p, numbers, qualifier);
        }
      }
    }
    p += length;
  }
  compact_instruction_list(B);
}

void compact_instruction_list(ColumnArray& B) {
  RunState& rs = run_state;
  // The scan runs to the larger of top and end, so it covers the appended copies.
  const Word end = std::max(rs.instr_list_top, rs.instr_list_end);
  Word to = 1;
  for (Word p = 1; p < end;) {
    EntryView entry(B, p);
    const Word length = entry.length();
    if (length <= 0) break;
    const int code = entry.code();
    // Entries with code 0 (expanded sources) and ANIS, CONN and HFIX are dropped. The rest are
    // shifted down in order; `to` never passes `p`, so no entry is overwritten before it is
    // copied.
    const bool applied = code == kAnis || code == kConn || code == kHfix;
    if (code != 0 && !applied) {
      for (Word k = 0; k < length; ++k) B.real(to + k) = B.real(p + k);
      to += length;
    }
    p += length;
  }
  // The list end becomes the first free word, and that word is zeroed as the terminator.
  rs.instr_list_end = to;
  B.real(to) = 0.0f;
}

}  // namespace kramol
