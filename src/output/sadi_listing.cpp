// SADI listing in the result file.
#include "output/sadi_listing.hpp"

#include <string>

#include "core/atom_labels.hpp"
#include "core/format.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "output/result_file.hpp"
#include "core/layout/restraint_records.hpp"

namespace kramol {

namespace {

// Code of the restraint records that are listed here; records with any other code are skipped.
constexpr int kEqualDistanceCode = 51;

// The label of an atom with one leading blank.
std::string spaced_label(Word pointer, const WorkArray& A) {
  // Starting at position 1 leaves column 0 blank, and the text is cut where append_atom_label
  // leaves position.
  std::string line(80, ' ');
  int position = 1;
  append_atom_label(pointer, line, position, A);
  return line.substr(0, static_cast<std::size_t>(position));
}

}  // namespace

void write_sadi_restraints(WorkArray& A) {
  bool heading_written = false;
  // Writes the blank line and heading once, just before the first SADI line, so no heading appears
  // when there are no such records.
  auto heading = [&] {
    if (heading_written) return;
    append_result_line("");
    append_result_line(kSadiHeading);
    heading_written = true;
  };
  for (RestraintRecordView r : restraint_records(A, run_state)) {
    if (r.code() != kEqualDistanceCode) continue;
    std::string line = format_line("(A,F7.4)", "SADI", r.word(kEqualSigma));
    // Reads atoms in pairs from kEqualPairs; an odd last word is never read.
    for (Word k = kEqualPairs; k + 1 <= r.length(); k += 2) {
      const std::string p = spaced_label(r.atom(k), A);
      const std::string q = spaced_label(r.atom(k + 1), A);
      // For example, a trimmed line of 60 characters with pairs of 5 and 7 reaches 72, so the line
      // ends with " =" and the pair goes on a three-blank continuation.
      if (trimmed_length(line) + p.size() + q.size() >= kSadiLineLimit) {
        heading();
        append_result_line(trim_right(line) + " =");
        line = "   ";
      }
      line += " " + p + q;
    }
    heading();
    append_result_line(line);
  }
}

}  // namespace kramol
