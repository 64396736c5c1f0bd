// The reflection list file: header, the data lines of every LIST layout and the closing record.
#include "output/reflection_list_file.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/cell_geometry.hpp"
#include "core/run_services.hpp"
#include "core/atom_labels.hpp"
#include "core/counting_sort.hpp"
#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/symmetry_text.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "output/cif_syntax.hpp"
#include "structure_factors/final_pass_finishing.hpp"
#include "structure_factors/final_reflection_list.hpp"

namespace kramol {

namespace {

constexpr double kDegreesPerRadian = 57.29578;
constexpr double kTwoPi = 6.283185307179586;
// Added before reducing modulo 360 so that a phase of exactly 0 prints as 0.0, not 360.0.
constexpr double kPhaseOffset = 720.003;
constexpr double kSigmaFFactor = 0.7071068;
constexpr double kFoFloor = 1.0e-4;
constexpr double kWideFobs = 9999.99;

constexpr std::string_view kList1Layout = "('index$',3(I4,'$'),'fobs$',F12.2,'$fcalc$',F12.2,'$',F8.1)";
constexpr std::string_view kList2Layout = "(3I4,2F8.2,I4)";
constexpr std::string_view kList2WideLayout = "(3I4,2F8.0,I4)";
constexpr std::string_view kList3Layout = "(3I4,4F12.4)";
constexpr std::string_view kList4Layout = "(3I4,2F14.2,F13.2,1X,A1)";
constexpr std::string_view kList5Layout = "(3I4,2F10.2,F7.2)";
constexpr std::string_view kList6Layout = "(3(I5,'$'),3(F14.2,'$'),F7.1)";
constexpr std::string_view kList8Layout = "(3I5,3F18.3,F17.2,F10.5,F18.3)";
// Blank columns of the closing record of layouts 2, 3, 4 and 6.
constexpr std::array<int, 7> kClosingBlanks = {0, 0, 32, 52, 48, 0, 1};

// Formats into a line, drops every blank and turns each "$" into a blank.
template <class... Ts>
std::string free_format(std::string_view layout, const Ts&... values) {
  // The layouts mark word breaks with "$" and the numbers are padded by their field widths. For h
  // = 1, for example, "index$   1$" becomes "index 1". Only the "$" survive as separators.
  const std::string text = format_cif_line(layout, values...);
  std::string out;
  for (char ch : text) {
    if (ch == ' ') continue;
    out.push_back(ch == '$' ? ' ' : ch);
  }
  return out;
}

// The codes here are exactly those for which has_header is true; any other code gets no comment
// lines.
std::vector<std::string_view> header_comments(int code) {
  switch (code) {
    case 3:
      return {"#", "# Unique observed reflections after correcting", "# for dispersion and merging Friedel opposites", "#"};
    case 4:
      return {"#", "# h,k,l, Fc-squared, Fo-squared, sigma(Fo-squared), status flag", "#"};
    case 6:
      return {"#", "# h,k,l, Fo-squared, sigma(Fo-squared), Fc and phi(calc)", "#"};
    case 8:
    case 9:
    case 10: {
      std::string_view which = code == 8   ? "# All data including reflections used to calculate R-free"
                               : code == 9 ? "# Reflections used to calculate R-free only"
                                           : "# All data excluding those used to calculate R-free";
      return {"#", which, "# h,k,l, Fo-squared, sigma(Fo-squared), Fc-squared, phi(calc),",
              "# d-spacing and 1/sqrt(w), where w is weight used in the refinement", "#"};
    }
    default:
      return {};
  }
}

// Any code not named here, in practice 8 to 10, falls into the default list. write_row asks for
// these names only when has_header is true.
std::vector<std::string_view> loop_items(int code) {
  switch (code) {
    case 3:
      return {" _refln_F_meas", " _refln_F_sigma", " _refln_A_calc", " _refln_B_calc"};
    case 4:
      return {" _refln_F_squared_calc", " _refln_F_squared_meas", " _refln_F_squared_sigma", " _refln_observed_status"};
    case 6:
      return {" _refln_F_squared_meas", " _refln_F_squared_sigma", " _refln_F_calc", " _refln_phase_calc"};
    default:
      return {" _refln_F_squared_meas", " _refln_F_squared_sigma", " _refln_F_squared_calc", " _refln_phase_calc",
              " _refln_d_spacing", " _kramo_refinement_sigma"};
  }
}

// The words of `line` after one blank, one blank between them: the collapsed line of LIST 8 to
// 10, which a widened value may make longer than the 128 columns that collapse_blanks keeps.
std::string words_after_one_blank(std::string_view line) {
  // Every word is preceded by exactly one blank, the first included. For example, "   1   2  x"
  // gives " 1 2 x".
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ' ') {
      if (i == 0 || line[i - 1] == ' ') out += ' ';
      out += line[i];
    }
  }
  return out;
}

bool has_header(int code) { return code == 3 || code == 4 || code == 6 || (code >= 8 && code <= 10); }

// The key is (l, k, h), so tuple comparison orders by l first, then k, then h.
std::tuple<int, int, int> index_key(Word i, const IntColumn& h, const IntColumn& k, const IntColumn& l) {
  return {l(i), k(i), h(i)};
}

}  // namespace

std::string cif_text_item(std::string_view prefix, std::string_view text) {
  return cif_item(prefix, cif_quoted_text(cif_ascii(text)));
}

// A phase from atan2 lies in -180..180, so adding 720.003 makes it positive before the reduction
// modulo 360. For example, -90 gives 630.003 mod 360 = 270.003, and 0 gives 0.003, which prints as
// 0.0.
double listed_phase(double a, double b) { return std::fmod(kDegreesPerRadian * std::atan2(b, a) + kPhaseOffset, 360.0); }

std::string list1_line(int h, int k, int l, double f_obs, double f_calc, double phase) {
  return free_format(kList1Layout, h, k, l, f_obs, f_calc, phase);
}

std::string list6_line(int h, int k, int l, double fo2, double sigma, double f_calc, double phase) {
  return free_format(kList6Layout, h, k, l, fo2, sigma, f_calc, phase);
}

// Fc² below zero is listed as zero, and every value is multiplied by fscale. A reflection outside
// the working set is "x" when Fo² >= omit_s_half·|sigma|, otherwise "<". With omit_s_half 2, Fo²
// 10 and sigma -4, 10 >= 8 gives "x".
std::string list4_line(int h, int k, int l, double fc2, double fo2, double sigma, bool working, double fscale,
                       double omit_s_half) {
  const double s = std::fabs(sigma);
  const char* status = working ? "o" : (fo2 >= omit_s_half * s ? "x" : "<");
  return format_cif_line(kList4Layout, h, k, l, std::max(fc2, 0.0) * fscale, fo2 * fscale, s * fscale, status);
}

ReflectionListFile::ReflectionListFile(int list_code, double fscale, int unit)
    : code_(list_code), fscale_(fscale), unit_(unit) {}

void ReflectionListFile::write_header(const WorkArray& A) {
  if (!has_header(code_)) return;
  Units& u = units();
  const RunState& rs = run_state;
  for (std::string_view line : header_comments(code_)) u.write_line(unit_, line);
  u.write_line(unit_, cif_block_header(rs.job_name));
  const std::string title = trim_right(rs.title_text);
  // This strips the leading blanks of the title; a title of blanks only becomes an empty value.
  const std::size_t lead = title.find_first_not_of(' ');
  u.write_line(unit_, cif_text_item("_kramo_title ", lead == std::string::npos ? "" : title.substr(lead)));
  u.write_line(unit_, format_cif_line("('_kramo_refln_list_code',I11)", code_));
  u.write_line(unit_, format_cif_line("('_kramo_F_calc_maximum',F12.2)", std::sqrt(std::max(0.0f, A.real(kFc2Max)))));
  u.write_line(unit_, format_cif_line("('_exptl_crystal_F_000',F13.2)", A.real(kF000)));
  const double sin2 = A.real(kSin2MaxData);
  // When the stored value is not positive, 0.0 is written instead of dividing by it. With a
  // wavelength of 0.71073 and a stored 0.25, for example, 0.5·0.71073/0.5 = 0.7107.
  u.write_line(unit_, format_cif_line("('_reflns_d_resolution_high',F8.4)",
                                      sin2 > 0.0 ? 0.5 * A.real(kWavelength) / std::sqrt(sin2) : 0.0));
  u.write_line(unit_, "");
  u.write_line(unit_, "loop_");
  u.write_line(unit_, " _space_group_symop_operation_xyz");
  // Each symmetry operation is written once per lattice entry. The text is cut at the position
  // that append_symmetry_text leaves behind.
  for (LattView entry : lattice_entries(A, rs)) {
    for (ConstSymopView op : symop_records(A, rs)) {
      std::string line(kSymmetryTextLineLength, ' ');
      int position = 0;
      append_symmetry_text(line, std::span<const float, kSymopWords>(op.words(), kSymopWords),
                           std::span<const float, kLattWords>(A.real_ptr(entry.base()), kLattWords), position);
      u.write_line(unit_, " '" + line.substr(0, static_cast<std::size_t>(position)) + "'");
    }
  }
  u.write_line(unit_, "");
  const ConstCellWords cell(A);
  u.write_line(unit_, format_cif_line("('_cell_length_a',F11.4)", cell.edge(0)));
  u.write_line(unit_, format_cif_line("('_cell_length_b',F11.4)", cell.edge(1)));
  u.write_line(unit_, format_cif_line("('_cell_length_c',F11.4)", cell.edge(2)));
  u.write_line(unit_, format_cif_line("('_cell_angle_alpha',F8.3)", cell.angle(0)));
  u.write_line(unit_, format_cif_line("('_cell_angle_beta',F9.3)", cell.angle(1)));
  u.write_line(unit_, format_cif_line("('_cell_angle_gamma',F8.3)", cell.angle(2)));
  u.write_line(unit_, "");
  // Only layout 4 records its F² multiplier; the merged layouts have the multiplier already
  // applied to their values.
  if (code_ == kListEveryReflection) {
    u.write_line(unit_, format_cif_line("('_kramo_F_squared_multiplier',F10.3)", fscale_));
    u.write_line(unit_, "");
  }
}

void ReflectionListFile::write_row(const std::string& line) {
  Units& u = units();
  // The loop names wait for the first row: CIF allows no loop without values.
  if (rows_ == 0 && has_header(code_)) {
    u.write_line(unit_, "loop_");
    for (std::string_view item : {" _refln_index_h", " _refln_index_k", " _refln_index_l"}) u.write_line(unit_, item);
    for (std::string_view item : loop_items(code_)) u.write_line(unit_, item);
  }
  u.write_line(unit_, line);
  ++rows_;
}

void ReflectionListFile::note_if_empty(bool twinned) const {
  Units& u = units();
  // The twin layout without twinned data discards its unit and writes no note about rows. The
  // other layouts note only when they have no rows and their code lies in 1 to kListLargestCode.
  if (code_ == kListTwinLines) {
    if (twinned) return;
    for (int unit : {run_state.unit_lst, kUnitConsole}) u.write(unit, kNoTwinnedDataNote, code_);
    u.discard(unit_);
    return;
  }
  if (rows_ > 0 || code_ < 1 || code_ > kListLargestCode) return;
  for (int unit : {run_state.unit_lst, kUnitConsole}) u.write(unit, kNoReflectionsNote, code_);
}

void ReflectionListFile::write_merged(int h, int k, int l, double fo2, double sigma, double fc_a, double fc_b) {
  // fscale multiplies F², so F values are multiplied by its square root: fscale 4 scales F by 2. A
  // negative Fo² counts as F = 0.
  const double r = std::sqrt(fscale_);
  const double fo = std::sqrt(std::max(0.0, fo2));
  const double f_obs = r * fo;
  const double f_calc = r * std::sqrt(fc_a * fc_a + fc_b * fc_b);
  const double phase = listed_phase(fc_a, fc_b);
  // For Fo² 100 and sigma 4, min(4/10, sqrt 4) = 0.4, times 0.7071 gives 0.283. The square-root
  // branch takes over for weak reflections, and kFoFloor keeps the division finite at F = 0.
  const double sigma_f = r * kSigmaFFactor * std::min(sigma / std::max(fo, kFoFloor), std::sqrt(std::max(0.0, sigma)));
  switch (code_) {
    case 1:
      write_row(list1_line(h, k, l, f_obs, f_calc, phase));
      break;
    case 2:
      // The phase is truncated toward zero for the I4 field.
      write_row(format_cif_line(f_obs > kWideFobs ? kList2WideLayout : kList2Layout, h, k, l, f_obs, sigma_f,
                                trunc_toward_zero(phase)));
      break;
    case 3:
      write_row(format_cif_line(kList3Layout, h, k, l, f_obs, sigma_f, r * fc_a, r * fc_b));
      break;
    case 5:
      write_row(format_cif_line(kList5Layout, h, k, l, f_obs, f_calc, phase));
      break;
    case 6:
      // f_obs² equals fscale·max(0, Fo²), so layout 6 lists F² on the same scale as its sigma.
      write_row(list6_line(h, k, l, f_obs * f_obs, fscale_ * sigma, f_calc, phase));
      break;
    // Layout 4 is written through write_record, and any other code writes nothing here.
    default:
      break;
  }
}

void comb_sort_by_indices(std::vector<Word>& order, const IntColumn& h, const IntColumn& k, const IntColumn& l) {
  const std::size_t n = order.size();
  std::size_t gap = n;
  bool exchanged = true;
  while (gap > 1 || exchanged) {
    // The gap shrinks by a factor of 1.3 per pass, and 9 or 10 is raised to 11. For 20 entries the
    // gaps are 15, 11, 8, 6, 4, 3, 2 and then 1. Passes at gap 1 repeat until one makes no
    // exchange, and an empty order ends after one pass.
    gap = static_cast<std::size_t>(static_cast<double>(gap) / 1.3);
    if (gap == 9 || gap == 10) gap = 11;
    if (gap < 1) gap = 1;
    exchanged = false;
    for (std::size_t i = 0; i + gap < n; ++i) {
      if (index_key(order[i], h, k, l) > index_key(order[i + gap], h, k, l)) {
        std::swap(order[i], order[i + gap]);
        exchanged = true;
      }
    }
  }
}

void ReflectionListFile::write_record(const IntColumn& h, const IntColumn& k, const IntColumn& l,
                                      const RealColumn& fc2, const RealColumn& fo2, const RealColumn& sigma,
                                      Word count, Word working, bool sort, double omit_s_half) {
  // A count of zero or below gives an empty order and no lines.
  std::vector<Word> order(static_cast<std::size_t>(std::max<Word>(count, 0)));
  for (Word i = 1; i <= count; ++i) order[static_cast<std::size_t>(i - 1)] = i;
  if (sort) comb_sort_by_indices(order, h, k, l);
  for (Word i : order) {
    // Working-set membership is tested on the original position i, so sorting leaves each
    // reflection's status unchanged.
    write_row(list4_line(h(i), k(i), l(i), fc2(i), fo2(i), sigma(i), i <= working, fscale_, omit_s_half));
  }
}

void ReflectionListFile::write_closing_record() {
  // Codes outside the table write nothing, and a table entry of 0 writes no line.
  if (code_ < 0 || code_ >= static_cast<int>(kClosingBlanks.size())) return;
  const int blanks = kClosingBlanks[static_cast<std::size_t>(code_)];
  if (blanks > 0) units().write_line(unit_, std::string(static_cast<std::size_t>(blanks), ' '));
}

void write_weighted_merged_lines(Workspace& ws, ReflectionListFile& file) {
  WorkArray& A = ws.A;
  ReflectionBuffers& r = ws.buffers;
  const Word n_block = ws.refl_block_length;
  // The columns hold at most refl_block_count records of n_block slots each, and at least one
  // record.
  const Word capacity = std::max<Word>(run_state.refl_block_count, 1) * n_block;
  RealColumn intensity, calculated, fc_a, fc_b, weight, s2;
  IntColumn h, k, l, order, sorted;
  bool ok = true;
  // Every column is tried before the single check, so one failure does not skip the other
  // allocations.
  for (RealColumn* c : {&intensity, &calculated, &fc_a, &fc_b, &weight, &s2}) ok = c->allocate(capacity) && ok;
  for (IntColumn* c : {&h, &k, &l, &order, &sorted}) ok = c->allocate(capacity) && ok;
  if (!ok) fatal_error(kMsgCannotAllocateMergedList);

  const double scale = A.real(kOverallScale);
  const int code = file.code();
  Units& u = units();
  // The file is rewound before reading and rewound again afterwards, leaving it at its start for
  // any later reader.
  u.rewind(kUnitScratch2);
  Word n = 0;
  while (read_final_reflection_record(kUnitScratch2, r, n_block)) {
    // The last slot of each record is a control word: its h holds the reflection count, capped to
    // the n_block-1 data slots. Its k holds the working count, and an l below 1 marks the last
    // record.
    const Word count = std::min<Word>(r.refl_h(n_block), n_block - 1);
    if (count <= 0) break;
    const Word working = std::clamp<Word>(r.refl_k(n_block), 0, count);
    // Layout 9 takes the reflections after the working count and layout 10 those up to it; layout
    // 8 takes them all.
    const Word first = code == 9 ? working + 1 : 1;
    const Word last = code == 10 ? working : count;
    // Reflections beyond the capacity are dropped without a message.
    for (Word i = first; i <= last && n < capacity; ++i) {
      ++n;
      intensity(n) = static_cast<float>(r.refl_fo2(i) * r.refl_fc_factor(i) / scale);
      calculated(n) = r.refl_fc2(i) * r.refl_fc_factor(i);
      fc_a(n) = r.refl_lambda(i);
      fc_b(n) = r.refl_fc_b(i);
      // For example, a scale of 2 and a sigma of 4 give a weight of (2/4)² = 0.25.
      const double ratio = scale / r.refl_sigma(i);
      weight(n) = static_cast<float>(ratio * ratio);
      s2(n) = r.refl_s2(i);
      h(n) = r.refl_h(i);
      k(n) = r.refl_k(i);
      l(n) = r.refl_l(i);
      order(n) = static_cast<std::int32_t>(n);
    }
    if (r.refl_l(n_block) < 1) break;
  }
  u.rewind(kUnitScratch2);

  // Indices reduced to the largest image in the order l, k, h; A and B follow the image. A
  // centrosymmetric structure makes the first non-zero of l, k, h positive in every image, the
  // reflection's own indices included, so that Friedel opposites always meet.
  const bool centro = A.real(kNoncentroFlag) < 0.5f;
  const auto ops = symop_records(std::as_const(A), run_state);
  // lead is the first non-zero of l, k, h. For example, (1, -2, -3) has lead -3 and becomes (-1,
  // 2, 3) when centrosymmetric.
  auto normalised = [centro](std::array<int, 3> g) {
    const int lead = g[2] != 0 ? g[2] : (g[1] != 0 ? g[1] : g[0]);
    if (centro && lead < 0) g = {-g[0], -g[1], -g[2]};
    return g;
  };
  // With a single operation and no centre there is nothing to reduce, so the indices stay as read.
  if (ops.size() > 1 || centro) {
    for (Word j = 1; j <= n; ++j) {
      std::array<int, 3> best = normalised({h(j), k(j), l(j)});
      // The reflection's own indices start as the best image, with the first operation as its
      // source.
      ConstSymopView chosen = ops[1];
      for (Word o = 2; o <= ops.size(); ++o) {
        const ConstSymopView op = ops[o];
        std::array<int, 3> g{};
        // The row of indices times the rotation matrix gives each new index, rounded to the
        // nearest integer.
        for (int c = 1; c <= 3; ++c)
          g[static_cast<std::size_t>(c - 1)] =
              static_cast<int>(nint(h(j) * op.rotation(1, c) + k(j) * op.rotation(2, c) + l(j) * op.rotation(3, c)));
        g = normalised(g);
        // Images are compared by (l, k, h), and because of the >= a tie goes to the later
        // operation.
        if (std::tie(g[2], g[1], g[0]) >= std::tie(best[2], best[1], best[0])) {
          best = g;
          chosen = op;
        }
      }
      const double phi = kTwoPi * (h(j) * chosen.translation(1) + k(j) * chosen.translation(2) + l(j) * chosen.translation(3));
      const double a = fc_a(j), b = fc_b(j);
      fc_a(j) = static_cast<float>(a * std::cos(phi) + b * std::sin(phi));
      // B is also multiplied by the non-centrosymmetry flag word.
      fc_b(j) = static_cast<float>((b * std::cos(phi) - a * std::sin(phi)) * A.real(kNoncentroFlag));
      h(j) = best[0];
      k(j) = best[1];
      l(j) = best[2];
    }
  }

  // Three stable sorts by h, then k, then l leave the positions in sorted ordered by l, k, h.
  // Equal indices keep their reading order, so equivalents end up adjacent. order must hold 1..n
  // beforehand.
  stable_counting_sort(n, order.data(), sorted.data(), h.data());
  stable_counting_sort(n, sorted.data(), order.data(), k.data());
  stable_counting_sort(n, order.data(), sorted.data(), l.data());

  const double wa = A.real(kWghtParams), wb = A.real(kWghtParams + 1), wc = A.real(kWghtParams + 2);
  const double wd = A.real(kWghtParams + 3), we = A.real(kWghtParams + 4), wf = A.real(kWghtF);
  for (Word p = 1; p <= n;) {
    const Word j0 = sorted(p);
    double sw = 0, si = 0, sc = 0, sa = 0, sb = 0, ss = 0;
    Word q = p;
    // q stops at the first position whose indices differ, and p then jumps to it. The group sums
    // are weighted by (scale/sigma)².
    for (; q <= n; ++q) {
      const Word j = sorted(q);
      if (h(j) != h(j0) || k(j) != k(j0) || l(j) != l(j0)) break;
      const double w = weight(j);
      sw += w;
      si += w * intensity(j);
      sc += w * calculated(j);
      sa += w * fc_a(j);
      sb += w * fc_b(j);
      ss += w * s2(j);
    }
    const double fo2 = si / sw, fc2 = sc / sw, a = sa / sw, b = sb / sw, s2m = ss / sw;
    // The merged sigma is 1/sqrt(Σw): two equivalents with weight 0.25 each give 1/sqrt(0.5) =
    // 1.414.
    const double sigma = 1.0 / std::sqrt(sw);
    // With wf 1/3, Fo² 30 and Fc² 24, prior = 10 + 16 = 26.
    const double prior = std::max(0.0, wf * fo2) + (1.0 - wf) * fc2;
    const double q_term = A.real(kWghtQConstant) + A.real(kWghtQExponential) * std::exp(wc * s2m);
    // This is the square root of the reciprocal weight, the 1/sqrt(w) that the header announces.
    // It is built from the WGHT terms, the merged sigma and the mean s2, then divided by q_term.
    const double rw = std::sqrt((wa * prior * wa * prior + wd + sigma * sigma + we * std::sqrt(std::max(0.0, s2m)) +
                                 wb * prior) /
                                q_term);
    double phase = kDegreesPerRadian * std::atan2(b, a);
    // -90 becomes 270. A value such as -0.003 is only made positive by fabs, so it prints as 0.00
    // and not -0.00.
    if (phase < -0.005) phase += 360.0;
    phase = std::fabs(phase);
    // d = 1/(2·sqrt(s2m)), so a mean of 0.25 gives 1.0; a mean that is not positive gives 0.
    const double d = s2m > 0.0 ? std::sqrt(0.25 / s2m) : 0.0;
    // The wide F fields leave long runs of blanks, which are collapsed to single blanks before the
    // row is written.
    file.write_row(words_after_one_blank(format_cif_line(kList8Layout, h(j0), k(j0), l(j0), fo2, sigma, fc2, phase, d, rw)));
    p = q;
  }
  flush_console();
}

}  // namespace kramol
