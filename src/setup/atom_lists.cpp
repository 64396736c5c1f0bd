// Atom lists of ANIS, CONN, HFIX and OMIT: the named atoms (by name, range or element list) are
// made anisotropic, given connectivity limits, or excluded, once before the connectivity phase.
#include <array>
#include <cmath>
#include <string>

#include "instructions/atom_lines.hpp"
#include "instructions/instruction_line.hpp"
#include "instructions/keyword_table.hpp"
#include "instructions/scattering_types.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "setup/post_read_setup.hpp"
#include "core/text_utilities.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

// The static_assert keeps the four list codes consecutive, so code - kFirstListCode indexes
// unmatched_ from 0 (ANIS) to 3 (OMIT with atoms).
constexpr int kFirstListCode = kw::kAnis;  // ANIS, CONN, HFIX, OMIT with atoms
constexpr int kLastListCode = kw::kOmitWithAtoms;
static_assert(kw::kConn == kw::kAnis + 1 && kw::kHfix == kw::kAnis + 2 && kw::kOmitWithAtoms == kw::kAnis + 3);
constexpr float kSelected = 1.0f;

// Numbers stored before the qualifier word of each list entry.
int stored_numbers(int code) {
  // These are the numbers stored before the qualifier word of the entry: CONN keeps 2 and HFIX
  // keeps 3, so for HFIX the qualifier is at kEntryNumbers + 3. ANIS and OMIT keep none.
  switch (code) {
    case kw::kConn:
      return 2;  // bmax, r
    case kw::kHfix:
      return 3;  // mn, U, d
    default:
      return 0;
  }
}

// Only spaces are dropped; the result builds the label of an unknown atom.
std::string without_blanks(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch != ' ') out.push_back(ch);
  }
  return out;
}

// Keeps its unmatched counts over every entry of one apply_atom_lists call. apply marks atoms and
// then act consumes and clears the marks, so every atom must start unmarked (set_up_model zeroes
// the word first).
class AtomListPass {
 public:
  explicit AtomListPass(WorkArray& A) : A_(A) {}

  void apply(EntryView& entry) {
    const int code = entry.code();
    entry.word(kEntryCode) = 0.0f;  // consumed
    const std::string keyword(keyword_name(code));
    // The name pairs start one word after the qualifier, each a name word and then a suffix word.
    const Word qualifier_word = kEntryNumbers + stored_numbers(code);
    const float qualifier = entry.word(qualifier_word);
    // A negative CONN radius would read as a 99 A bond limit.
    if (code == kw::kConn && entry.number(2) <= -0.001f) fatal_error(kMsgParameterOutOfRange);
    // Once set, range_open stays set for the rest of the entry, so each later name ends a range
    // from the same range_start.
    bool range_open = false;
    Word range_start = 0;
    bool found_by_name = false;

    // The test w + 1 <= length means a pair is read only when both of its words are present.
    for (Word w = qualifier_word + 1; w + 1 <= entry.length(); w += 2) {
      float suffix = entry.word(w + 1);
      // A name with no suffix of its own takes the qualifier of the entry.
      if (nint(suffix) == nint(kBlankReference)) suffix = qualifier;
      const std::string suffix_text = reference_text(suffix);
      if (suffix_text.find_first_of("$><") != std::string::npos) badly_placed(trim_right(suffix_text), keyword);
      float name = 0.0f;
      int part = 0;
      split_part_prefix(entry.word(w), name, part);
      const std::string name_text = reference_text(name);

      // "$" and an element: the atoms of the first scattering type whose label begins with it.
      if (name_text[0] == '$') {
        // The two characters after "$" are the type prefix. After any atom found by name the type
        // is 0, so a "$" item that follows a name is fatal.
        const Word type = found_by_name ? 0 : find_type_by_label_start(A_, name_text.substr(1, 2));
        if (type == 0) badly_placed(trim_right(name_text), keyword);
        for (const AtomView atom : atom_records(A_, run_state)) {
          // Unlike names, this match does not pass over hydrogen atoms.
          if (atom.sfac_record() == type && matches(atom, part, suffix)) select(atom);
        }
        continue;
      }
      // ">" is accepted only after an atom found by name. It selects nothing itself, and the next
      // name found closes the range.
      if (name_text[0] == '>') {
        if (!found_by_name) badly_placed(trim_right(name_text), keyword);
        range_open = true;
        continue;
      }
      const Word q = find_atom(name, name_text, part, suffix);
      if (q == 0) {
        report_unknown(name_text, suffix_text, part, keyword);
        // The count is per keyword; warn_unmatched reports it after all entries.
        ++unmatched_[static_cast<std::size_t>(code - kFirstListCode)];
        continue;
      }
      found_by_name = true;
      // Outside a range, each found atom is selected and becomes the start of any range that
      // follows.
      if (!range_open) {
        range_start = q;
        select(AtomView(A_, q));
      } else if (q >= range_start) {
        // The atoms from the range start to this one, hydrogen atoms passed over.
        for (const AtomView atom : atom_records(A_, run_state)) {
          // Atoms are taken in record order between the two bases. If the end atom comes before
          // the start (q < range_start), nothing is selected.
          if (atom.base() >= range_start && atom.base() <= q && !is_xray_hydrogen(atom)) select(atom);
        }
      }
    }
    // The keyword's action runs once per entry, on the atoms marked by all of its names.
    act(code, entry);
  }

  // Writes only if some name went unmatched, to the console and the listing, one line per keyword
  // with a count, framed by blank lines.
  void warn_unmatched() {
    int total = 0;
    for (int n : unmatched_) total += n;
    if (total == 0) return;
    Units& u = units();
    for (int target : {kUnitConsole, run_state.unit_lst}) u.write_line(target, " ");
    for (int code = kFirstListCode; code <= kLastListCode; ++code) {
      const int n = unmatched_[static_cast<std::size_t>(code - kFirstListCode)];
      if (n == 0) continue;
      const std::string line =
          " ** Warning: no match for " + std::to_string(n) + " atoms in " + std::string(keyword_name(code)) + " **";
      for (int target : {kUnitConsole, run_state.unit_lst}) u.write_line(target, line);
    }
    for (int target : {kUnitConsole, run_state.unit_lst}) u.write_line(target, " ");
  }

 private:
  [[noreturn]] static void badly_placed(const std::string& what, const std::string& keyword) {
    fatal_error("BADLY PLACED " + what + " ON " + keyword + " INSTRUCTION");
  }

  // The sign of the type word is kept: an atom made anisotropic by an earlier ANIS list (negative
  // word) is not taken for hydrogen here.
  static bool is_xray_hydrogen(const AtomView& atom) {
    return is_xray_hydrogen_type(trunc_toward_zero(atom.sfac_word()), run_state);
  }

  static bool matches(const AtomView& atom, int part, float suffix) {
    // A part of 0 in the reference matches any part, and the atom's part word is compared by
    // magnitude.
    if (part != 0 && part != nint(std::fabs(atom.part_word()))) return false;
    const std::string suffix_text = reference_text(suffix);
    // A suffix of "*" or a blank suffix matches any residue. Otherwise it must equal the residue
    // number or the residue class.
    if (suffix_text[0] == '*' || nint(suffix) == nint(kBlankReference)) return true;
    return nint(atom.resi_number_ref() - suffix) == 0 || nint(atom.resi_class_ref() - suffix) == 0;
  }

  Word find_atom(float name, const std::string& name_text, int part, float suffix) const {
    const RecordRange<AtomView> atoms = atom_records(A_, run_state);
    // "LAST" gives the final atom record with no hydrogen, part or suffix test, and 0 when there
    // are no atoms.
    if (trim_right(name_text) == "LAST") return atoms.empty() ? 0 : atoms[atoms.size()].base();
    for (const AtomView atom : atoms) {
      // X-ray hydrogen atoms are never found by name, and the first match in record order wins.
      if (is_xray_hydrogen(atom)) continue;
      if (nint(atom.name_ref()) == nint(name) && matches(atom, part, suffix)) return atom.base();
    }
    return 0;
  }

  void report_unknown(const std::string& name_text, const std::string& suffix_text, int part,
                      const std::string& keyword) const {
    std::string label = " " + without_blanks(name_text);
    const std::string suffix = without_blanks(suffix_text);
    if (!suffix.empty()) label += "_" + suffix;
    // Part 1 gives "^a" and part 2 gives "^b".
    if (part > 0) label += std::string("^") + static_cast<char>('a' + part - 1);
    units().write_line(run_state.unit_lst, " ** Unknown atom" + label + " in " + keyword + " instruction **");
  }

  static void select(const AtomView& atom) { atom.word(kAtomListSelected) = kSelected; }

  void act(int code, EntryView& entry) {
    for (const AtomView atom : atom_records(A_, run_state)) {
      float& flag = atom.word(kAtomListSelected);
      if (flag < 0.5f) continue;
      // The mark is cleared here so the next entry starts with no atoms marked.
      flag = 0.0f;
      switch (code) {
        case kw::kAnis:
          // Taking fabs before negating makes a repeated ANIS leave the word unchanged.
          atom.word(kAtomAfixWord) = -std::fabs(atom.word(kAtomAfixWord));
          break;
        case kw::kConn: {
          const float bmax = entry.number(1), r = entry.number(2);
          float& conn = atom.word(kAtomConnWord);
          // With r set: bmax 12 and r 1.5 give 12 + 0.015 = 12.015. With r = 0, the integer part
          // is replaced and the fraction kept: conn 6.02 and bmax 4 give 6.02 + 4 - 6 = 4.02.
          conn = std::fabs(r) >= 0.001f ? 0.01f * std::min(r, 99.0f) + bmax
                                         : conn + bmax - static_cast<float>(trunc_toward_zero(conn));
          break;
        }
        case kw::kOmitWithAtoms:
          // Taking fabs before negating makes a repeated OMIT leave the word unchanged.
          atom.word(kAtomEadpWord) = -std::fabs(atom.word(kAtomEadpWord));
          break;
        default:
          break;  // HFIX: the names are only resolved
      }
    }
  }

  WorkArray& A_;
  std::array<int, kLastListCode - kFirstListCode + 1> unmatched_{};
};

}  // namespace

// Applies the list entries up to instr_list_end in list order, so an atom named in several entries
// is acted on by each of them in turn.
void apply_atom_lists(WorkArray& A, ColumnArray& B) {
  AtomListPass pass(A);
  for_each_entry(B, run_state.instr_list_end, [&](EntryView& entry) {
    const int code = entry.code();
    if (code >= kFirstListCode && code <= kLastListCode) pass.apply(entry);
  });
  pass.warn_unmatched();
}

}  // namespace kramol
