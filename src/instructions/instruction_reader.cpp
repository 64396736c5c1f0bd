// read_instructions, the instruction file reader: reads the job's instruction lines, and the include files
// they name, until HKLF, END or the end of the file. It applies the line rules (80 columns, "!"
// comments, "=" continuation lines, the case of letters, include files), enforces the order of
// the instructions, copies the lines kept for the result file on the instruction scratch, scans
// numbers and names, and hands every instruction to its reader.
#include "instructions/instruction_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/text_utilities.hpp"
#include "instructions/control_instructions.hpp"
#include "instructions/instruction_line.hpp"
#include "instructions/instruction_scratch.hpp"
#include "instructions/keyword_table.hpp"
#include "instructions/model_instructions.hpp"
#include "core/name_references.hpp"
#include "instructions/reading_state.hpp"
#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

// The line the reader supplies at the end of the main file.
constexpr std::string_view kSuppliedHklfLine = "HKLF 4";
constexpr float kSuppliedHklfCode = 4.0f;
constexpr std::string_view kSuppliedHklfCodeText = "4";
constexpr std::string_view kBlankField = "";
constexpr float kEchoMoreLevel = 0.5f;  // lines are echoed to the listing when |MORE| exceeds it
// A TWIN or TDS already given leaves these words above the thresholds.
constexpr float kTwinGiven = 0.1f;  // |TWIN N|
constexpr float kTdsGiven = 0.5f;   // number of TDS terms

// A file as the operating system identifies it, to recognise an include file that is already open.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

// Identity of a regular file; none for a missing file, a directory or a device (reading a device
// such as /dev/zero as an include file would never end).
std::optional<FileIdentity> regular_file_identity(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// True when a character beyond `columns` is not blank (control characters count as blanks).
bool longer_than(const std::string& raw, std::size_t columns) {
  for (std::size_t i = columns; i < raw.size(); ++i) {
    if (static_cast<unsigned char>(raw[i]) > static_cast<unsigned char>(' ')) return true;
  }
  return false;
}

// The first characters of a line for a message, blank padded.
std::string line_start(const std::string& raw) {
  std::string start = raw.substr(0, std::min(raw.size(), kMessageLineStart));
  blank_control_characters(start);
  start.resize(kMessageLineStart, ' ');
  return start;
}

class InstructionReader {
 public:
  explicit InstructionReader(ReaderContext& ctx)
      : ctx_(ctx),
        rs_(run_state),
        state_(ctx.state),
        capacity_(std::min({ctx.refl_block_length, ctx.line_numbers.length(), ctx.line_names.length()})) {}

  void read();

 private:
  bool read_keyword_line(const std::string& raw);
  void take_line(const std::string& raw);
  void echo(std::size_t last) const;
  void blank_keyword_line(std::size_t last);
  void include_line();
  void leave_include_file();
  bool instruction(InstructionLine& line, std::size_t last, std::size_t end);
  void check_order(const InstructionLine& line) const;
  void scan(InstructionLine& line, std::size_t end, bool copied);
  std::size_t read_continuation(bool copy);
  void dispatch(const InstructionLine& line);
  void note_order_state(const InstructionLine& line);
  void end_of_main_file();

  ReaderContext& ctx_;
  RunState& rs_;
  ReadingState& state_;
  Word capacity_;
  std::vector<FileIdentity> open_files_;  // the main file (when known) and the open include files
};

void InstructionReader::read() {
  rs_.acta_nohkl = 0;
  rs_.acta_tabs = -1;
  // Residue 0 without a class: both references are the blank text ("0" normalises to it).
  ctx_.A.real(kResiClassRef) = intern_name("");
  ctx_.A.real(kResiNumberRef) = intern_name("0");
  begin_model_reading(ctx_);
  if (const auto main_file = regular_file_identity(rs_.job_name + ".ins")) open_files_.push_back(*main_file);

  for (;;) {
    if (ctx_.A.length() - kArrayMargin < rs_.atom_last || ctx_.b_length - kArrayMargin < rs_.instr_list_end) {
      fatal_error(kMsgProblemTooLarge);
    }
    zero_words(ctx_.line_numbers.data(), capacity_);
    std::string raw;
    if (!units().read_line(rs_.input_unit, raw)) {
      if (state_.include_depth > 0) {
        leave_include_file();
        continue;
      }
      end_of_main_file();
      break;
    }
    if (read_keyword_line(raw)) break;
  }
  if (rs_.instr_list_end >= 1 && rs_.instr_list_end <= ctx_.b_length) ctx_.B.real(rs_.instr_list_end) = 0.0f;
}

// One line that is not a continuation line; true when it ends reading.
bool InstructionReader::read_keyword_line(const std::string& raw) {
  if (longer_than(raw, kLineColumns)) {
    fatal_error(std::string(kMsgInputInstruction) + line_start(raw) + std::string(kMsgLineTooLong));
  }
  take_line(raw);
  std::string& lb = rs_.line_buffer;
  // A PART caret belongs to names in instructions, never to the keyword or an atom line's name.
  if (lb.find('^') < lb.find(' ')) fatal_error(kMsgBadAtom);
  if (lb[0] == '+') {
    include_line();
    return false;
  }

  std::size_t k = 0;
  std::string field;
  while (k < kKeywordLength && lb[k] != ' ' && lb[k] != '_' && lb[k] != '!') field.push_back(to_upper(lb[k++]));
  field.resize(kKeywordFieldLength, ' ');
  const std::size_t last = last_column(lb);
  const std::size_t end = effective_end(lb);
  echo(last);
  if (k == 0) {
    blank_keyword_line(last);
    return false;
  }

  const KeywordEntry* entry = find_keyword(field);
  InstructionLine line;
  line.entry = entry != nullptr ? entry : &keyword_entry(kw::kAtom);
  line.atom_line = entry == nullptr;
  line.code = line.entry->code;
  line.keyword_field = field;
  line.from_include = state_.include_depth > 0;
  line.scan_start = k;
  return instruction(line, last, end);
}

void InstructionReader::take_line(const std::string& raw) {
  std::string& lb = rs_.line_buffer;
  lb.assign(raw, 0, std::min(raw.size(), kLineColumns));
  blank_control_characters(lb);
  lb.resize(kLineColumns, ' ');
}

void InstructionReader::echo(std::size_t last) const {
  if (std::fabs(ctx_.A.real(kMoreLevel)) > kEchoMoreLevel) {
    units().write(rs_.unit_lst, "(1X,A)", std::string_view(rs_.line_buffer).substr(0, last));
  }
}

// A line that starts with a blank, "_" or "!": an empty line (nothing beyond column 1) is kept
// once after an instruction; any other such line is ignored.
void InstructionReader::blank_keyword_line(std::size_t last) {
  if (last != 1 || !state_.copying()) return;
  const int code = state_.next_empty_line_code;
  state_.next_empty_line_code = kEmptyLineDropped;
  if (code == kEmptyLineKept) write_instruction_scratch(code, static_cast<std::int32_t>(last), kBlankField, rs_.line_buffer);
}

// "+name" opens an include file; "++name", only from the main file, one whose lines are copied
// on the instruction scratch as if they stood in the main file.
void InstructionReader::include_line() {
  const std::string& lb = rs_.line_buffer;
  const bool plus_plus = lb[1] == '+';
  if (plus_plus && state_.include_depth > 0) fatal_error(kMsgPlusPlusFromInclude);
  std::string name;
  for (std::size_t i = plus_plus ? 2 : 1; i < lb.size(); ++i) {
    if (lb[i] != ' ') name.push_back(lb[i]);
  }
  if (!plus_plus && state_.include_depth == 0) {
    write_instruction_scratch(kScratchIncludeLine, static_cast<std::int32_t>(name.size() + 1), kBlankField, "+" + name);
  }
  if (state_.include_depth >= kMaxIncludeDepth) fatal_error(kMsgIncludeTooDeep);
  const auto identity = regular_file_identity(name);
  if (identity && std::find(open_files_.begin(), open_files_.end(), *identity) != open_files_.end()) {
    fatal_error(std::string(kMsgIncludeCallsItself) + name);
  }
  if (!units().open_existing(rs_.input_unit + 1, name) || !identity) {
    fatal_error(std::string(kMsgCannotOpenNested) + name_with_reason(name, units().refusal()));
  }
  ++rs_.input_unit;
  ++state_.include_depth;
  open_files_.push_back(*identity);
  if (plus_plus) state_.plus_plus_open = true;
}

void InstructionReader::leave_include_file() {
  units().close(rs_.input_unit);
  --rs_.input_unit;
  --state_.include_depth;
  open_files_.pop_back();
  if (state_.include_depth == 0) state_.plus_plus_open = false;
}

// A keyword or atom line from its keyword on; true when it ends reading.
bool InstructionReader::instruction(InstructionLine& line, std::size_t last, std::size_t end) {
  std::string& lb = rs_.line_buffer;
  check_order(line);
  const bool copied = state_.copying() && (line.atom_line ? rs_.frag_entry_open == 0 : line.entry->copied);
  if (copied) {
    write_instruction_scratch(line.code, static_cast<std::int32_t>(last), line.keyword_field, lb);
    if (!line.atom_line) state_.next_empty_line_code = kEmptyLineKept;
  }

  switch (line.entry->form) {
    case LineForm::kIgnored:
      return false;
    case LineForm::kTitle: {
      const std::size_t from = line.scan_start;
      std::string title = end > from ? lb.substr(from, end - from) : std::string();
      title.resize(kTitleLength, ' ');
      rs_.title_text = title;
      return false;
    }
    case LineForm::kOperator:
    case LineForm::kResidue:
      // Read as text by their own rules: no continuation.
      if (lb.find('=', line.scan_start) < end) fatal_error(std::string(kMsgContinuationNotAllowed) + line.keyword_field);
      apply_case_rule(lb, line.scan_start, end);
      dispatch(line);
      note_order_state(line);
      return false;
    case LineForm::kTokens:
      break;
  }

  apply_case_rule(lb, line.scan_start, end);
  scan(line, end, copied);
  if (line.code == kw::kEnd) {
    if (line.number_count > 0) fatal_error(kMsgBadEnd);
    if (state_.include_depth > 0) {
      leave_include_file();
      return false;
    }
    end_of_main_file();
    return true;
  }
  dispatch(line);
  note_order_state(line);
  return line.code == kw::kHklf;
}

void InstructionReader::check_order(const InstructionLine& line) const {
  const std::string& field = line.keyword_field;
  const auto repeated = [&field] { fatal_error(std::string(kMsgRepeated) + field + std::string(kMsgInstruction)); };
  if (state_.include_depth > 0 && line.entry->refused_in_include) fatal_error(field + std::string(kMsgNotAllowedInInclude));
  if (rs_.frag_entry_open != 0 && !line.atom_line && line.code != kw::kFend) {
    fatal_error(field + std::string(kMsgNotAllowedInFrag));
  }
  if (!line.entry->allowed_before_unit && !state_.unit_seen) fatal_error(kMsgUnitMissing);
  if (line.atom_line) {
    if (state_.laue_seen) fatal_error(kMsgLaueAfterAtoms);
    return;
  }
  switch (line.code) {
    case kw::kCell:
      if (state_.cell_seen) repeated();
      break;
    case kw::kLatt:
      if (!state_.cell_seen) fatal_error(kMsgCellMissing);
      if (state_.sfac_seen || rs_.latt_type() != 1) repeated();
      break;
    case kw::kSfac:
      if (!state_.cell_seen) fatal_error(kMsgCellMissing);
      if (!state_.sfac_seen && !state_.zerr_seen) fatal_error(kMsgZerrMissing);
      break;
    case kw::kSymm:
      if (state_.sfac_seen) fatal_error(kMsgMisplacedSymm);
      break;
    case kw::kUnit:
      if (!state_.sfac_seen) fatal_error(kMsgSfacMissing);
      if (state_.unit_seen) repeated();
      break;
    case kw::kDisp:
      if (!state_.sfac_seen || state_.unit_seen) fatal_error(kMsgDispPlacement);
      break;
    case kw::kTemp:
      if (state_.atom_seen) fatal_error(kMsgTempBeforeAtoms);
      break;
    case kw::kHfix:
      if (state_.atom_seen) fatal_error(kMsgHfixBeforeAtoms);
      break;
    case kw::kLaue:
      if (!state_.atom_seen) fatal_error(kMsgLaueAfterAtoms);
      break;
    case kw::kTwin:
      if (std::fabs(ctx_.A.real(kTwinN)) > kTwinGiven) repeated();
      break;
    case kw::kTds:
      if (ctx_.aux(kTdsNparam) > kTdsGiven) repeated();
      break;
    case kw::kPair:
      if (state_.pair_seen) repeated();
      break;
    default:
      break;
  }
}

// Numbers and names of the keyword line and its continuation lines.
void InstructionReader::scan(InstructionLine& line, std::size_t end, bool copied) {
  std::string& lb = rs_.line_buffer;
  LineScanner scanner(ctx_.line_numbers, ctx_.line_names, capacity_, *line.entry, line.atom_line);
  // Continuation lines are copied with the keyword line they continue; those of atom lines never
  // (the result-file writer rebuilds atom lines from their records).
  const bool copy_continuations = copied && !line.atom_line && line.code >= kw::kRem;
  std::size_t from = line.scan_start;
  for (bool first = true;; first = false) {
    if (line.code == kw::kActa) take_acta_options(lb, from, end);
    if (scanner.scan(lb, from, end, first) == ScanStop::kEndOfLine) break;
    end = read_continuation(copy_continuations);
    from = 0;
  }
  scanner.finish();
  line.number_count = scanner.number_count();
  line.written_numbers = scanner.take_written_numbers();
  line.name_words = scanner.name_words();
  if (!line.entry->numbers.accepts(line.number_count)) fatal_error(kMsgWrongNumberOfNumbers);
}

// The next line as a continuation line; returns its effective end.
std::size_t InstructionReader::read_continuation(bool copy) {
  std::string raw;
  if (!units().read_line(rs_.input_unit, raw)) fatal_error(kMsgEndInsteadOfContinuation);
  if (longer_than(raw, kContinuationColumns)) {
    fatal_error(std::string(kMsgInputInstruction) + line_start(raw) + std::string(kMsgContinuationTooLong));
  }
  take_line(raw);
  std::string& lb = rs_.line_buffer;
  const std::size_t last = last_column(lb);
  const std::size_t end = effective_end(lb);
  apply_case_rule(lb, 0, end);
  echo(last);
  if (copy) write_instruction_scratch(kScratchContinuation, static_cast<std::int32_t>(last), kBlankField, lb);
  if (lb[0] != ' ') fatal_error(kMsgBadContinuation);
  return end;
}

void InstructionReader::dispatch(const InstructionLine& line) {
  switch (line.entry->handler) {
    case Handler::kControl:
      read_control_instruction(ctx_, line);
      break;
    case Handler::kCrystal:
      read_crystal_instruction(ctx_, line);
      break;
    case Handler::kAtomLine:
      read_atom_line(ctx_, line);
      break;
    case Handler::kAtomState:
      read_atom_state_instruction(ctx_, line);
      break;
    case Handler::kInstructionList:
      add_instruction_entry(ctx_, line);
      break;
    case Handler::kLineReader:
      break;
  }
}

// What the order rules of later lines need to know about this one.
void InstructionReader::note_order_state(const InstructionLine& line) {
  if (line.atom_line) {
    // Atoms inside FRAG...FEND only give fragment coordinates.
    if (rs_.frag_entry_open == 0) state_.atom_seen = true;
    return;
  }
  switch (line.code) {
    case kw::kCell: state_.cell_seen = true; break;
    case kw::kZerr: state_.zerr_seen = true; break;
    case kw::kSfac: state_.sfac_seen = true; break;
    case kw::kUnit: state_.unit_seen = true; break;
    case kw::kLaue: state_.laue_seen = true; break;
    case kw::kExti: state_.exti_seen = true; break;
    case kw::kSwat: state_.swat_seen = true; break;
    case kw::kPair: state_.pair_seen = true; break;
    case kw::kDisp: ++state_.disp_count; break;
    default: break;
  }
}

// END or the end of the main file act as "HKLF 4", which the reader supplies and copies itself.
void InstructionReader::end_of_main_file() {
  if (!state_.unit_seen) fatal_error(kMsgUnitMissing);
  zero_words(ctx_.line_numbers.data(), capacity_);
  ctx_.line_numbers(1) = kSuppliedHklfCode;
  ctx_.line_names(1) = 1.0f;
  rs_.line_buffer.assign(kSuppliedHklfLine);
  rs_.line_buffer.resize(kLineColumns, ' ');
  write_instruction_scratch(kw::kHklf, static_cast<std::int32_t>(kSuppliedHklfLine.size()), "HKLF", kSuppliedHklfLine);
  InstructionLine line;
  line.entry = &keyword_entry(kw::kHklf);
  line.code = kw::kHklf;
  line.keyword_field = "HKLF  ";
  line.number_count = 1;
  line.written_numbers = {std::string(kSuppliedHklfCodeText)};
  read_control_instruction(ctx_, line);
}

}  // namespace

void read_instructions(Workspace& ws) {
  Word& b_length = ws.b_length;
  Word& refl_block_length = ws.refl_block_length;
  IntColumn& refl_k = ws.buffers.refl_k;
  IntColumn& refl_l = ws.buffers.refl_l;
  RealColumn& refl_fo2 = ws.buffers.refl_fo2;
  RealColumn& refl_sigma = ws.buffers.refl_sigma;
  RealColumn& refl_fc2 = ws.buffers.refl_fc2;
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  ElementTable& element_table = ws.element_table;
  float& wigl_value = ws.wigl_value;
  AuxRecord& aux_param_record = ws.aux_param_record;
  ReadingState state;
  ReaderContext ctx{b_length, refl_block_length, refl_k, refl_l, refl_fo2, refl_sigma, refl_fc2,
                    A, B, element_table, wigl_value, aux_param_record, state};
  InstructionReader(ctx).read();
}

}  // namespace kramol
