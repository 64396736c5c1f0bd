// RESI class number [alias]: the residue (number and class) of the atoms that follow, and the
// residue_definition_table of aliases that the residue expansion reads.
#include <string>
#include <vector>

#include "instructions/atom_lines.hpp"
#include "core/text_utilities.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

// Set while the RESI line is scanned, so that no atom can be given a half-read residue.
constexpr float kResidueBeingRead = -1.0f;

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : text) {
    if (ch == ' ' || ch == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// An atom already read in the residue `number_ref` but of another class than the current one
// stops the run: a residue number keeps one class.
void check_residue_class(const WorkArray& A, float number_ref, const std::string& number_text) {
  const float current_class = A.real(kResiClassRef);
  for (ConstAtomView atom : atom_records(A, run_state)) {
    if (!same_reference(atom.resi_number_ref(), number_ref)) continue;
    const float atom_class = atom.resi_class_ref();
    if (same_reference(atom_class, current_class)) continue;
    fatal_error(std::string(kMsgResidue) + number_text + std::string(kMsgAlreadyClass) +
            trim_right(reference_text(atom_class)));
  }
}

}  // namespace

void read_resi(ReaderContext& ctx, const InstructionLine& line) {
  WorkArray& A = ctx.A;
  const std::string& lb = run_state.line_buffer;
  const std::string bad = std::string(kMsgBadLine) + trim_right(lb);
  const std::size_t end = effective_end(lb);
  const std::string text = end > line.scan_start ? lb.substr(line.scan_start, end - line.scan_start) : std::string();
  if (text.find_first_of("_$") != std::string::npos) fatal_error(bad);
  A.real(kResiClassRef) = kResidueBeingRead;
  A.real(kResiNumberRef) = kResidueBeingRead;

  const std::vector<std::string> words = words_of(text);
  bool have_class = false, have_number = false;
  float number_ref = kBlankReference;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() > kNameLength) fatal_error(bad);
    char chain = ' ';
    int number = 0;
    parse_residue_designator(word, chain, number);
    if (chain == '?') fatal_error(bad);
    if (chain == '$') {  // not numeric: the class
      if (have_class) fatal_error(bad);
      have_class = true;
      A.real(kResiClassRef) = intern_name(word);
      continue;
    }
    if (chain == ' ' && number == 0 && i + 1 < words.size()) fatal_error(kMsgResiZero);
    if (!have_number) {
      have_number = true;
      number_ref = intern_name(word);
      A.real(kResiNumberRef) = number_ref;
      continue;
    }
    // A further number is an alias of the residue number; it needs the class.
    const Word entry = ctx.resi_values(1) + 1;
    if (!have_class || entry > ctx.resi_values.length()) fatal_error(bad);
    const float alias_ref = intern_name(word);
    ctx.resi_keys(entry) = static_cast<std::int32_t>(nint(alias_ref));
    ctx.resi_values(entry) = static_cast<std::int32_t>(nint(number_ref));
    ctx.resi_values(1) = static_cast<std::int32_t>(entry);
    check_residue_class(A, alias_ref, trim_right(reference_text(alias_ref)));
  }
  if (!have_class) A.real(kResiClassRef) = intern_name("");
  if (!have_number) A.real(kResiNumberRef) = intern_name("0");
  // Residue 0 is named "0" in the message (its reference is the blank text).
  const std::string number_text = have_number ? trim_right(reference_text(number_ref)) : std::string("0");
  check_residue_class(A, A.real(kResiNumberRef), number_text.empty() ? std::string("0") : number_text);
}

}  // namespace kramol
