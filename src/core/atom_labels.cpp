// Atom labels: the one printable form of an atom or symmetry-equivalent atom used by every
// listing, table and CIF loop (Cl1, C7_12^b, O1_$2).
#include "core/atom_labels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"

namespace kramol {

namespace {

constexpr int kLastPartLetter = 26;  // PART 26 and above all print as "z"

// A record read within the first `limit` words of A: a word outside reads 0 (the "?" name), so a
// bad pointer gives a strange label instead of leaving the array.
class BoundedRecord {
 public:
  BoundedRecord(const WorkArray& A, Word limit, Word base) : view_(A, base), limit_(limit) {}
  float word(Word k) const {
    const Word index = view_.word_index(k);
    return (index >= 1 && index <= limit_) ? view_.word(k) : 0.0f;
  }
  Word pointer(Word k) const {
    const float w = word(k);
    return std::isfinite(w) ? nint(w) : 0;
  }

 private:
  RecordView<const WorkArray> view_;
  Word limit_;
};

// Appends after the last non-blank character of the line; what does not fit is cut.
void append(std::string& line, std::string_view text) {
  std::size_t at = trimmed_length(line);
  for (char ch : text) {
    if (at >= line.size()) return;
    line[at++] = ch;
  }
}

}  // namespace

void append_atom_label(Word pointer, std::string& line, int& position, const WorkArray& A) {
  const Word limit = A.length();
  const Word q = pointer < 0 ? -pointer : pointer;
  const bool equivalent = q > run_state.atom_last;
  const BoundedRecord record(A, limit, q);
  // A symmetry equivalent is named after the atom it was generated from.
  const BoundedRecord atom(A, limit, equivalent ? record.pointer(kSymequivSourceAtom) : q);

  std::string name = reference_text(atom.word(kAtomNameRef));
  const Word sfac = atom.pointer(kAtomSfacWord);
  const std::string type = reference_text(BoundedRecord(A, limit, std::abs(sfac)).word(kSfacLabelRef));
  // CL1 of type CL prints as Cl1: the element symbol keeps its usual case.
  if (name[0] == type[0] && name[1] == type[1] && name[1] >= 'A' && name[1] <= 'Z') name[1] = to_lower(name[1]);

  const std::size_t start = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(position, 0)), 0, line.size());
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(), ' ');
  const std::string_view written = std::string_view(name).substr(0, trimmed_length(name));
  std::copy_n(written.begin(), std::min(written.size(), line.size() - start), line.begin() + static_cast<std::ptrdiff_t>(start));

  const std::string residue = reference_text(atom.word(kAtomResiNumberRef));
  if (trimmed_length(residue) > 0) {
    append(line, "_");
    append(line, trim_right(residue));
  }

  const bool short_label = pointer < 0 && run_state.acta_tabs < 0;
  if (!short_label) {
    const float part = std::fabs(atom.word(kAtomPartWord));
    if (part >= 1.0f) {
      const int n = part >= static_cast<float>(kLastPartLetter) ? kLastPartLetter : static_cast<int>(part);
      append(line, "^");
      append(line, std::string(1, static_cast<char>('a' + n - 1)));
    }
    if (equivalent) {
      const std::string code = reference_text(record.word(kSymequivCodeRef));
      if (trimmed_length(code) > 0) {
        append(line, "_");
        append(line, trim_right(code));
      }
    }
  }
  position = static_cast<int>(trimmed_length(line));
}

std::string atom_label(Word pointer, const WorkArray& A) {
  // Name, "_" residue, "^" PART letter and "_" code: at most 6 + 7 + 2 + 7 characters.
  std::string line(32, ' ');
  int position = 0;
  append_atom_label(pointer, line, position, A);
  return line.substr(0, static_cast<std::size_t>(position));
}

}  // namespace kramol
