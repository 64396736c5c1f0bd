// Result file writer (see the header).
#include "output/result_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/afix_codes.hpp"
#include "core/atom_labels.hpp"
#include "core/text_utilities.hpp"
#include "core/free_variables.hpp"
#include "instructions/instruction_line.hpp"
#include "instructions/instruction_scratch.hpp"
#include "instructions/number_fields.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/name_references.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/reflection_records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "output/pdb_file.hpp"
#include "solve/su_blocks.hpp"

namespace kramol {

namespace {

constexpr int kNoAfixWritten = -9999;
constexpr float kWghtDefaultF = 0.333333f;    // f = 1/3 is the default and is not written
constexpr float kWghtDefaultFTolerance = 0.0001f;
constexpr float kWghtZero = 1.0e-6f;          // trailing WGHT values up to this are not written
constexpr float kAfixDistanceWritten = 0.2f;  // an AFIX d above this is written back
constexpr float kAnscGiven = 0.5f;
constexpr float kMoreAtomTable = 0.5f;
constexpr int kValuesPerLine = 7;             // BASF and FVAR
constexpr int kAtomLineValues = 6;            // the values of the first line of an atom
// The refine word names an atom when its integer part + 7 >= sfac_last, the EADP word with + 11.
constexpr Word kExyzLinkReach = 7;
constexpr Word kEadpLinkReach = 11;
constexpr float kEadpFractionMax = 0.1f;
constexpr std::size_t kAtomNameLength = 4;
constexpr std::size_t kListingLabelLength = 11;
constexpr std::size_t kMaxValueWarnings = 5;  // per pass; the rest are counted
constexpr std::size_t kHklfSignColumn = 5;
constexpr double kWrittenScale = 1.0e5;       // the sof and FVAR values carry five decimals

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string record_text(const InstructionScratchRecord& r) {
  const std::size_t last = static_cast<std::size_t>(std::max(0, r.last_column));
  return trim_right(std::string_view(r.text).substr(0, std::min(last, r.text.size())));
}

// A number as short text ("1.0", "-0.5") for the warnings.
std::string compact(double value) {
  std::string text = format_line("(F16.6)", value);
  text.erase(0, text.find_first_not_of(' '));
  while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

// The result file's own name after TITL, within the columns a later run reads: a longer path
// keeps its end, after "...".
std::string file_name_line(std::string_view file_name) {
  constexpr std::string_view kIndent = "    ", kCut = "...";
  const std::string name = trim_right(file_name);
  if (kIndent.size() + name.size() <= kLineColumns) return std::string(kIndent) + name;
  const std::size_t kept = kLineColumns - kIndent.size() - kCut.size();
  return std::string(kIndent) + std::string(kCut) + name.substr(name.size() - kept);
}

// A value at its own width with `decimals` decimals, after one blank: never asterisks.
std::string own_width(double value, int decimals) {
  const std::string text = format_line("(F0." + std::to_string(decimals) + ")", value);
  return " " + text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

// A value as job.res holds it, to five decimals.
double as_written(double value) { return std::round(value * kWrittenScale) / kWrittenScale; }

std::string afix_line(const WorkArray& A, Word q) {
  const float w = ConstAtomView(A, q).afix_word();
  const int mn = afix_mn(w);
  const float d = afix_distance(w);
  return d > kAfixDistanceWritten ? format_line("('AFIX',I4,F8.4)", mn, d) : format_line("('AFIX',I4)", mn);
}

// The walk over the instruction scratch records and the atom records of one pass.
class ResultWalk {
 public:
  ResultWalk(WorkArray& A, AuxRecord& aux, int space_group_index, int final_pass)
      : A_(A), aux_(aux), final_pass_(final_pass), pdb_(A, space_group_index) {}

  void run();

 private:
  void write_atom(Word q, const InstructionScratchRecord& r);
  void list_atom(Word q, bool anisotropic, const std::array<float, 11>& values, int count);
  void block_if_due() {
    if (!block_due_) return;
    for (auto& line : refined_value_lines(A_, aux_, numbers_)) out_.push_back(std::move(line));
    block_due_ = false;
  }
  bool listing() const {
    return run_state.cycle_counter >= final_pass_ && std::fabs(A_.real(kMoreLevel)) >= kMoreAtomTable;
  }
  // A linked master atom, or the atom itself when the link word names none.
  Word exyz_source(Word q) const;
  Word eadp_source(Word q) const;
  // True when a later run decodes the site occupation written for the atom as negative.
  bool reads_back_negative(double sof_written) const;
  void report_warnings();

  WorkArray& A_;
  AuxRecord& aux_;
  int final_pass_;
  PdbWriter pdb_;
  ResultNumbers numbers_;
  std::vector<std::string> out_;
  bool block_due_ = true;
  std::vector<std::string> negative_occupancy_labels_;
};

bool ResultWalk::reads_back_negative(double sof_written) const {
  const RunState& rs = run_state;
  const float code = static_cast<float>(as_written(sof_written));
  const Word m = free_variable_number(code);
  if (m > free_variable_count(rs)) return false;  // refused for its free variable instead
  // The reader takes free variable 1 as 1 while it decodes.
  const float fv = m == 1 ? 1.0f : static_cast<float>(as_written(A_.real(free_variable_word(m, rs))));
  return decode_free_variable_code(code, fv) < 0.0f;
}

Word ResultWalk::exyz_source(Word q) const {
  const RunState& rs = run_state;
  const Word master = trunc_toward_zero(ConstAtomView(A_, q).word(kAtomRefineWord));
  if (master + kExyzLinkReach >= rs.sfac_last && master >= first_atom_record(rs) && master <= rs.atom_last)
    return master;
  return q;
}

Word ResultWalk::eadp_source(Word q) const {
  const RunState& rs = run_state;
  const float w = std::fabs(ConstAtomView(A_, q).word(kAtomEadpWord));
  const Word master = trunc_toward_zero(w);
  if (w - static_cast<float>(master) <= kEadpFractionMax && master + kEadpLinkReach >= rs.sfac_last &&
      master >= first_atom_record(rs) && master <= rs.atom_last) {
    return master;
  }
  return q;
}

void ResultWalk::write_atom(Word q, const InstructionScratchRecord& r) {
  AtomView atom(A_, q);
  const bool anisotropic = atom.anisotropic();

  // The blocks lie in the order of the atoms in job.res.
  reserve_su_block(A_, atom, final_pass_ != 1);

  const int count = anisotropic ? kAtomParamCount : kAtomParamCount - 5;
  const Word xyz = exyz_source(q);
  const Word disp = eadp_source(q);
  std::array<double, kAtomParamCount> written{};
  std::array<float, 11> values{};
  for (int k = 1; k <= count; ++k) {
    const ConstAtomView source(A_, k <= 3 ? xyz : (k == 4 ? q : disp));
    const float code = source.code(k);
    const float value = source.value(k);
    written[static_cast<std::size_t>(k - 1)] = code >= kSpecialPositionCodeMin ? value : code;
    values[static_cast<std::size_t>(k - 1)] = value;
  }
  float ueq = 0.0f;
  if (anisotropic) {
    double sum = 0.0;
    for (int i = 0; i < 6; ++i) sum += static_cast<double>(values[static_cast<std::size_t>(4 + i)]) * A_.real(kUeqFactors + i);
    ueq = static_cast<float>(sum);
    values[10] = ueq;
  }

  std::string name = r.keyword_field.substr(0, kAtomNameLength);
  const std::string label = trim_right(name);
  const Word type = sfac_record_number(atom.sfac_record(), run_state);
  static constexpr std::array<int, kAtomParamCount> kWidths = {12, 12, 12, 12, 11, 11, 11, 11, 11, 11};
  static constexpr std::array<int, kAtomParamCount> kDecimals = {6, 6, 6, 5, 5, 5, 5, 5, 5, 5};
  static constexpr std::array<std::string_view, kAtomParamCount> kItems = {"x", "y", "z", "sof", "U11",
                                                                            "U22", "U33", "U23", "U13", "U12"};
  auto field = [&](int k) {
    const std::size_t i = static_cast<std::size_t>(k);
    const std::string item = std::string(count == 5 && k == 4 ? "Uiso" : kItems[i]) + " of " + label;
    return numbers_.fixed(written[i], kWidths[i], kDecimals[i], item);
  };
  std::string line = format_line("(A4,I3)", name, type);
  for (int k = 0; k < std::min(count, kAtomLineValues); ++k) line += field(k);
  if (count > kAtomLineValues) {
    out_.push_back(line + " =");
    std::string second(5, ' ');
    for (int k = kAtomLineValues; k < count; ++k) second += field(k);
    out_.push_back(second);
  } else {
    out_.push_back(line);
  }

  PdbAtom p;
  p.record = q;
  p.name = name;
  p.x = values[0];
  p.y = values[1];
  p.z = values[2];
  p.occupancy = values[3];
  p.u = anisotropic ? ueq : values[4];
  p.anisotropic = anisotropic;
  for (int i = 0; i < 6; ++i) p.uij[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(4 + i)];
  pdb_.atom(p);

  if (reads_back_negative(written[3])) negative_occupancy_labels_.push_back(atom_label(q, A_));
  if (listing()) list_atom(q, anisotropic, values, anisotropic ? count + 1 : count);
}

void ResultWalk::list_atom(Word q, bool anisotropic, const std::array<float, 11>& values, int count) {
  const RunState& rs = run_state;
  std::string label = atom_label(q, A_);
  label.resize(kListingLabelLength, ' ');
  std::vector<FormatValue> row{FormatValue(label)};
  for (int k = 0; k < count; ++k) row.emplace_back(static_cast<double>(values[static_cast<std::size_t>(k)]));
  units().write_lines(rs.unit_lst, format_lines(kAtomTableLine, row));

  if (final_pass_ == 1 || !(A_.real(kLsCycles) > 0.0f)) return;
  const ConstAtomView atom(A_, q);
  const ConstSuBlockView su_block(A_, atom.integer_word(kAtomSuBlock));
  const bool anisotropic_block = anisotropic || atom.afix_word() < 0.0f;
  const Word sfac = atom.sfac_record();
  const bool hydrogen = is_hydrogen_type(sfac, rs);
  const int n = afix_n(ConstAtomView(A_, q).afix_word());
  std::vector<FormatValue> su;
  if (hydrogen && (n == 3 || n == 5 || n == 6 || n == 7 || n == 9)) {
    // Riding hydrogens: their coordinates have no standard uncertainty of their own.
    for (int k = kSuSof; k <= count; ++k) su.emplace_back(static_cast<double>(su_block.parameter(k)));
    units().write_lines(rs.unit_lst, format_lines(kRidingHydrogenSuLine, su));
  } else {
    su.emplace_back(static_cast<double>(su_block.length(anisotropic_block)));
    for (int k = 1; k <= count; ++k) su.emplace_back(static_cast<double>(su_block.parameter(k)));
    units().write_lines(rs.unit_lst, format_lines(kAtomSuLine, su));
  }
  units().write(rs.unit_lst, "(A)", "");
}

void ResultWalk::report_warnings() {
  const auto& w = numbers_.warnings();
  for (std::size_t k = 0; k < w.size() && k < kMaxValueWarnings; ++k) {
    for (int unit : {kUnitConsole, run_state.unit_lst}) units().write(unit, "(A)", w[k]);
  }
  if (w.size() > kMaxValueWarnings) {
    for (int unit : {kUnitConsole, run_state.unit_lst}) {
      units().write(unit, "(' ** Warning:',I6,' more values of the result file written in another form **')",
                    w.size() - kMaxValueWarnings);
    }
  }
}

void ResultWalk::run() {
  RunState& rs = run_state;
  if (listing()) units().write(rs.unit_lst, kAtomTableHeader, rs.title_text);
  rs.work_top = rs.basf_last;

  units().rewind(kUnitScratch4);
  InstructionScratchRecord r;
  // Atom by atom, then once more without an atom for the records after the last one.
  const auto atoms = atom_records(A_, rs);
  auto next_atom = atoms.begin();
  Word previous = 0;
  bool unit_written = false;
  bool walking = true;
  while (walking) {
    const bool have_atom = next_atom != atoms.end();
    const Word q = have_atom ? (*next_atom).base() : 0;
    const int c_next = have_atom ? afix_n(ConstAtomView(A_, q).afix_word()) : 0;
    const int c_prev = previous != 0 ? afix_n(ConstAtomView(A_, previous).afix_word()) : 0;
    int last_afix = kNoAfixWritten;
    bool atom_written = false;
    while (!atom_written) {
      if (!read_instruction_scratch(r)) {
        walking = false;  // no HKLF record: the walk ends with the records
        break;
      }
      switch (r.code) {
        case kw::kMole:
        case kw::kResi:
          // MOLE and RESI may stand before UNIT, which the refined values need before them.
          if (unit_written) block_if_due();
          out_.push_back(record_text(r));
          break;
        case kw::kPart:
          block_if_due();
          out_.push_back(record_text(r));
          break;
        case kw::kAfix: {
          // An AFIX line is rebuilt from the atom that follows it; none is needed between two
          // atoms without constraint codes, nor after the last atom (HKLF closes the group).
          if (c_prev + c_next == 0 || !have_atom) break;
          block_if_due();
          const int mn = afix_mn(ConstAtomView(A_, q).afix_word());
          if (mn != last_afix) out_.push_back(afix_line(A_, q));
          last_afix = mn;
          break;
        }
        case kScratchAtomLine:
          if (!have_atom) break;
          block_if_due();
          write_atom(q, r);
          atom_written = true;
          break;
        case kw::kHklf: {
          const std::string text = record_text(r);
          const std::size_t at = text.find_first_of("-0123456789", kHklfSignColumn - 1);
          // A negative HKLF code (reflections in the instruction file) ends the file here.
          if (at == std::string::npos || text[at] != '-') {
            if (!atoms.empty() && nint(ConstAtomView(A_, rs.atom_last).afix_word()) != 0) {
              out_.push_back(format_line("('AFIX',I4)", 0));
            }
            out_.push_back(text);
          }
          walking = false;
          atom_written = true;
          break;
        }
        default:
          out_.push_back(record_text(r));
          if (r.code == kw::kUnit) unit_written = true;
          if (r.code == kw::kTitl) {
            out_.push_back(file_name_line(rs.file_name));
            out_.push_back(result_time_stamp(read_local_clock()));
          }
          break;
      }
    }
    if (have_atom) {
      previous = q;
      ++next_atom;
    }
  }

  units().write_lines(kUnitRes, out_);
  units().flush(kUnitRes);
  report_warnings();
  rs.negative_occupancy_labels = std::move(negative_occupancy_labels_);
}

}  // namespace

std::string ResultNumbers::fixed(double value, int width, int decimals, std::string_view item, double fallback) {
  if (!std::isfinite(value)) {
    warn(" ** Warning: " + std::string(item) + " is not a number - written as " + compact(fallback) + " **");
    value = fallback;
  }
  auto readable = [](const std::string& s) { return s.find('*') == std::string::npos && (s[0] == ' ' || s[0] == '-'); };
  for (int d = decimals; d >= 0; --d) {
    const std::string layout = "(F" + std::to_string(width) + "." + std::to_string(d) + ")";
    const std::string text = format_line(layout, value);
    if (!text.empty() && readable(text)) {
      if (d != decimals) {
        warn(" ** Warning: " + std::string(item) + " too large for its field - written as" + text + " **");
      }
      return text;
    }
  }
  // Wider than the field even without decimals: a field of its own, after a blank.
  const std::string text = own_width(value, decimals);
  warn(" ** Warning: " + std::string(item) + " too large for its field - written as" + text + " **");
  return text;
}

std::string ResultNumbers::ranged(double value, int width, int decimals, std::string_view item, NumberField field,
                                  double fallback) {
  if (!std::isfinite(value)) return fixed(value, width, decimals, item, fallback);
  // As the next run reads the written text: rounded to the decimals, in single precision. The
  // first free variable must also stay positive.
  const double scale = std::pow(10.0, decimals);
  const float read_back = static_cast<float>(std::round(value * scale) / scale);
  const bool scale_root = field == NumberField::kScaleRoot;
  if (within_field(read_back, field) && (!scale_root || read_back > 0.0f)) return fixed(value, width, decimals, item);
  // In its field where it fits, else at its own width; the one warning is that the file needs editing.
  ResultNumbers unwarned;
  const std::string text = unwarned.fixed(value, width, decimals, item);
  const std::string shown = text.substr(text.find_first_not_of(' '));
  warn(format_line(kValueBeyondReadRangeWarning, item, shown, run_state.job_name + ".res"));
  return text;
}

std::vector<std::string> refined_value_lines(WorkArray& A, const AuxRecord& aux, ResultNumbers& numbers) {
  const RunState& rs = run_state;
  std::vector<std::string> lines;

  // WGHT a [b [c [d [e [f]]]]]: f only when not 1/3, trailing zeros dropped, a always.
  Word last = kWghtF;
  if (std::fabs(A.real(kWghtF) - kWghtDefaultF) < kWghtDefaultFTolerance) last = kWghtF - 1;
  while (last > kWghtParams && std::fabs(A.real(last)) <= kWghtZero) --last;
  std::string wght = "WGHT";
  for (Word k = kWghtParams; k <= last; ++k) wght += numbers.ranged(A.real(k), 12, 6, "WGHT parameter", NumberField::kCorrectionTerm);
  lines.push_back(wght);

  if (exti_given(A)) {
    if (swat_given(A)) {
      std::string swat = "SWAT" + numbers.ranged(A.real(kExtiSwatG), 12, 6, "SWAT g", NumberField::kCorrectionTerm) +
                         numbers.ranged(A.real(kSwatU), 10, 4, "SWAT U", NumberField::kCorrectionTerm);
      // d only when the job gave it; without it the next run takes the default as this one did.
      if (rs.swat_dmin_given > 0.0f) {
        swat += numbers.ranged(rs.swat_dmin_given, 12, 6, "SWAT d", NumberField::kCorrectionTerm);
      }
      lines.push_back(swat);
    } else {
      lines.push_back("EXTI" + numbers.ranged(A.real(kExtiSwatG), 12, 6, "EXTI", NumberField::kCorrectionTerm));
    }
  }

  if (aux(kAnscNparam) > kAnscGiven) {
    std::string ansc = "ANSC";
    for (Word k = kAnscParams; k < kAnscParams + kAnscParamCount; ++k) ansc += numbers.ranged(aux(k), 12, 7, "ANSC parameter", NumberField::kRefinedValue);
    lines.push_back(ansc);
  }

  const ConstBasfList basf_values(A, rs);
  for (Word first = 1; first <= basf_values.size(); first += kValuesPerLine) {
    std::string basf = "BASF";
    for (Word k = first; k < first + kValuesPerLine && k <= basf_values.size(); ++k) {
      basf += numbers.ranged(basf_values[k], 10, 5, "BASF", NumberField::kRefinedValue);
    }
    lines.push_back(basf);
  }

  // FVAR: the first free variable is the square root of the overall scale k.
  const Word fvar_count = free_variable_count(rs);
  if (fvar_count > 0) {
    const float k = A.real(kOverallScale);
    float fv1 = std::sqrt(std::fabs(k));
    if (k < 0.0f) {
      // A wild cycle can leave k negative: written as -sqrt(-k), which the next run refuses as a
      // bad overall scale, so the warnings also say that job.res must be edited first.
      fv1 = -fv1;
      numbers.warn(std::string(kNegativeScaleWarning));
    }
    A.real(free_variable_word(1, rs)) = fv1;
    for (Word first = 1; first <= fvar_count; first += kValuesPerLine) {
      std::string fvar = "FVAR";
      for (Word m = first; m < first + kValuesPerLine && m <= fvar_count; ++m) {
        fvar += numbers.ranged(A.real(free_variable_word(m, rs)), m == first ? 14 : 10, 5,
                               "free variable " + std::to_string(m),
                               m == 1 ? NumberField::kScaleRoot : NumberField::kRefinedValue, m == 1 ? 1.0 : 0.0);
      }
      lines.push_back(fvar);
    }
    A.real(free_variable_word(1, rs)) = 1.0f;
  }
  return lines;
}

std::string result_time_stamp(const ClockReading& now) {
  const std::size_t month = static_cast<std::size_t>(std::clamp(now.month, 1, 12) - 1);
  return std::string(kResultStampText) +
         format_line("(I2.2,':',I2.2,':',I2.2,' on ',I2.2,'-',A,'-',I4)", now.hour, now.minute, now.second, now.day,
                     kMonths[month], now.year);
}

void write_result_file(Workspace& ws, int final_pass) {
  ResultWalk walk(ws.A, ws.aux_param_record, ws.space_group_index, final_pass);
  walk.run();
}

void append_result_line(std::string_view line) { units().write_line(kUnitRes, trim_right(line)); }

void warn_negative_occupancies() {
  const RunState& rs = run_state;
  for (const std::string& label : rs.negative_occupancy_labels) {
    for (int unit : {kUnitConsole, rs.unit_lst}) {
      units().write(unit, kNegativeOccupancyWarning, label, rs.job_name + ".res");
    }
  }
}

}  // namespace kramol
