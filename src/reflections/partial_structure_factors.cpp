// Partial structure factors from job.fab.
#include "reflections/partial_structure_factors.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/physical_constants.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "reflections/reflection_reading.hpp"

namespace kramol {

namespace {

// Skips any run of blanks, commas and tabs, then takes the token up to the next separator and
// advances `text` past it even when it fails. It succeeds only when strtod reads the whole token,
// so "1.5x" fails. The token is left in `token` for the error report. It returns false with
// nothing taken when only separators remain.
bool next_number(std::string_view& text, double& value, std::string& token) {
  while (!text.empty() && (text.front() == ' ' || text.front() == ',' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '\t') ++end;
  token.assign(text.substr(0, end));
  text.remove_prefix(end);
  char* stop = nullptr;
  value = std::strtod(token.c_str(), &stop);
  return stop != nullptr && *stop == '\0';
}

// Indices must convert to int; A and B must stay finite through the squares formed from them.
PartialRecordError::Kind number_problem(double x, int field) {
  // The largest int, so the casts of h, k and l to int in parse_partial_records stay in range.
  constexpr double kLargestIndex = 2147483647.0;
  if (std::isnan(x)) return PartialRecordError::Kind::kNotANumber;
  // Fields 0 to 2 are h, k and l. Fields 3 and 4 (A and B) are checked after narrowing to float.
  const bool in_range = field < 3 ? std::fabs(x) <= kLargestIndex : within_data_range(static_cast<float>(x));
  return in_range ? PartialRecordError::Kind::kNone : PartialRecordError::Kind::kOutOfRange;
}

}  // namespace

bool parse_partial_records(const std::vector<std::string>& lines, std::vector<PartialRecord>& records,
                           PartialRecordError* error) {
  // `v` and `have` persist from line to line, so one record may span several lines. If the lines
  // end partway through a record, its numbers are dropped without an error.
  double v[5];
  int have = 0;
  std::string token;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view text(lines[n]);
    double x = 0.0;
    // Reports the 1-based line and the last token read, then makes the caller return false.
    const auto failed = [&](PartialRecordError::Kind kind) {
      if (error != nullptr) *error = {kind, n + 1, token};
      return false;
    };
    while (true) {
      const bool any = !text.empty();
      if (!any) break;
      std::string_view before = text;
      // A false result means either that only separators were left or that the token was bad.
      // `before` is rescanned to tell the two cases apart, because `text` has already moved on.
      if (!next_number(text, x, token)) {
        // Only trailing separators left, or a token that is not a number.
        std::string_view rest = before;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.empty()) break;
        return failed(PartialRecordError::Kind::kUnreadable);
      }
      // `have` is the field's position in the record, which selects the index check or the A/B
      // check.
      if (const auto problem = number_problem(x, have); problem != PartialRecordError::Kind::kNone) return failed(problem);
      v[have++] = x;
      if (have == 5) {
        have = 0;
        const PartialRecord r{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                              static_cast<float>(v[3]), static_cast<float>(v[4])};
        // A 0 0 0 record ends the reading and is not stored. Lines after it are never parsed.
        if (r.h == 0 && r.k == 0 && r.l == 0) return true;
        records.push_back(r);
        break;  // one record per line; the rest of the line is not read
      }
    }
  }
  return true;
}

void build_partial_tables(const std::vector<PartialRecord>& records, bool negative_abin_noncentro, Workspace& ws) {
  const auto operators = symop_records(std::as_const(ws.A), run_state);
  // Index i of h k l times the rotation of `op` (h'_i = h R_1i + k R_2i + l R_3i).
  auto transformed = [](const PartialRecord& r, const ConstSymopView& op, int i) {
    const float v = op.rotation(1, i) * static_cast<float>(r.h) + op.rotation(2, i) * static_cast<float>(r.k) +
                    op.rotation(3, i) * static_cast<float>(r.l);
    return nint(v);
  };
  // Each bound is the largest |index| of any image of any record, so every image fits in the
  // table.
  Word hmax = 0, kmax = 0, lmax = 0;
  for (const auto& r : records) {
    for (ConstSymopView op : operators) {
      hmax = std::max(hmax, std::abs(transformed(r, op, 1)));
      kmax = std::max(kmax, std::abs(transformed(r, op, 2)));
      lmax = std::max(lmax, std::abs(transformed(r, op, 3)));
    }
  }
  // The table spans the index box of the file: a corrupt record with huge indices must stop the
  // run rather than overflow the size.
  const double cells = (2.0 * static_cast<double>(hmax) + 1.0) * (2.0 * static_cast<double>(kmax) + 1.0) *
                       (static_cast<double>(lmax) + 1.0) * (negative_abin_noncentro ? 2.0 : 1.0);
  if (cells > kMaxPartialTableCells) fatal_error(kMsgCannotAllocatePartials);
  // Mixed-radix addressing with digits centred on zero. For example, with hmax=2, kmax=1, lmax=1:
  // nh=5 and nhk=15. Index (1,-1,1) gives idx=1-5+15=11, and (-1,1,-1) gives -11. Both share cell
  // 11+base.
  const Word nh = 2 * hmax + 1;
  const Word nhk = nh * (2 * kmax + 1);
  ws.fab_hmax = hmax;
  ws.fab_kmax = kmax;
  ws.fab_lmax = lmax;
  // With the flag set, every entry lies above nhk*lmax+1 cells. The doubled cell count in the
  // limit check allows for this.
  ws.fab_base = negative_abin_noncentro ? nhk * lmax + 1 : 1;
  ws.fab_size = (lmax + 1) * nhk + ws.fab_base;
  if (!ws.fab_a_table.allocate(ws.fab_size) || !ws.fab_b_table.allocate(ws.fab_size)) {
    fatal_error(kMsgCannotAllocatePartials);
  }
  // Cells that no image reaches keep the marker value.
  ws.fab_a_table.fill(kNoPartialValue);
  ws.fab_b_table.fill(kNoPartialValue);
  for (const auto& r : records) {
    for (ConstSymopView op : operators) {
      const Word h = transformed(r, op, 1), k = transformed(r, op, 2), l = transformed(r, op, 3);
      // The phase uses the translation dotted with the record's own indices, not with the image's.
      // A+iB is then multiplied by exp(-i phi).
      const float phi = kTwoPi * (op.translation(1) * static_cast<float>(r.h) +
                                  op.translation(2) * static_cast<float>(r.k) +
                                  op.translation(3) * static_cast<float>(r.l));
      const Word idx = h + nh * k + nhk * l;
      // The image 0 0 0 has no cell. Images of different records that land in the same cell
      // overwrite each other, so the last one written is kept.
      if (idx == 0) continue;
      const Word e = std::abs(idx) + ws.fab_base;
      const float c = std::cos(phi), s = std::sin(phi);
      ws.fab_a_table(e) = r.a * c + r.b * s;
      // A negative index stores the Friedel opposite's B.
      ws.fab_b_table(e) = (idx > 0 ? 1.0f : -1.0f) * (r.b * c - r.a * s);
    }
  }
}

void read_partial_structure_factors(Workspace& ws) {
  RunState& rs = run_state;
  rs.file_name = rs.job_name + ".fab";
  if (!units().open_existing(kUnitFab, rs.file_name)) report_cannot_open(rs.file_name, units().refusal());
  std::vector<std::string> lines;
  std::string line;
  while (units().read_line(kUnitFab, line)) lines.push_back(line);
  units().close(kUnitFab);
  std::vector<PartialRecord> records;
  PartialRecordError error;
  if (!parse_partial_records(lines, records, &error)) {
    using Kind = PartialRecordError::Kind;
    // An unreadable token gets the fixed message. NaN and out-of-range numbers are reported with
    // their line and token.
    if (error.kind == Kind::kUnreadable) fatal_error(kMsgUnreadablePartials);
    const std::string_view what = error.kind == Kind::kNotANumber ? kMsgNotANumberIn : kMsgNumberOutOfRangeIn;
    fatal_error(std::string(what) + "LINE " + std::to_string(error.line) + " OF " + rs.file_name + ": " + error.token);
  }
  if (records.empty()) fatal_error("NO PARTIAL SRUCTURE FACTORS FOUND");
  // The flag passed on selects the shifted base in build_partial_tables.
  const bool negative = ws.aux_param_record(kAbinFvar1) < 0.0f && ws.A.real(kNoncentroFlag) > 0.5f;
  build_partial_tables(records, negative, ws);
}

}  // namespace kramol
