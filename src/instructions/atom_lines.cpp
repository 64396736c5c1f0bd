// Atom lines and the reading state they use: each atom line becomes a 32-word atom record that
// combines its numbers with the current AFIX group, PART, residue, SPEC distance, MOVE transform,
// default Uiso (TEMP) and pending ANIS; FRAG...FEND sections collect fragment geometry instead.
#include "instructions/atom_lines.hpp"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "instructions/instruction_list.hpp"
#include "instructions/instruction_reader.hpp"
#include "instructions/model_instructions.hpp"
#include "instructions/number_fields.hpp"
#include "core/cell_geometry.hpp"
#include "core/afix_codes.hpp"
#include "core/text_utilities.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

// Default Uiso below the two TEMP thresholds (degrees Celsius), A².
constexpr float kColdTemperature = -40.0f, kColdUiso = 0.04f;
constexpr float kVeryColdTemperature = -80.0f, kVeryColdUiso = 0.03f;

// Atom lines: name type x y z [sof [U]], a seventh number (the peak height of a result file) that
// is dropped, or name type x y z sof U11 U22 U33 U23 U13 U12.
constexpr int kMinAtomNumbers = 4;
constexpr int kMaxIsotropicNumbers = 7;
constexpr int kAnisotropicNumbers = 11;
constexpr int kTypeNumber = 1, kFirstCoordinate = 2, kSofNumber = 5, kUNumber = 6, kPeakHeightNumber = 7;
constexpr float kTypeTolerance = 0.0001f;
constexpr float kFixedFullOccupancy = 11.0f;  // sof code 11: occupancy fixed at 1
constexpr float kGroupValueGiven = 99998.0f;  // AFIX sof and U below this were given
constexpr float kGroupValueNotGiven = 99999.0f;
constexpr float kPartSofGiven = 8.0e9f;       // PART sof below this was given
constexpr float kConnRadiusFraction = 0.01f, kConnRadiusMax = 0.99f;
constexpr float kIncludedAtom = 0.001f;       // kAtomEadpWord of an atom that is not excluded

// MOVE: a coordinate code is a free-variable reference beyond 15 (10 fixes, 20.. refer to FVs).
constexpr float kMoveTolerance = 0.0001f;
constexpr float kMoveMaxCode = 15.0f;

constexpr float kSpecDefault = 0.2f;  // A

// AFIX mn [d [sof [U]]].
constexpr float kAfixDefaultD = 0.01f;  // makes the AFIX word mn + 0.001
constexpr float kAfixMaxD = 9.0f;
constexpr int kFirstFragmentM = 17;

constexpr std::int64_t kAnisAllAtoms = 100000000;

// FRAG code [a b c [alpha beta gamma]].
constexpr float kFragDefaultEdge = 1.0f;     // A
constexpr float kFragDefaultAngle = 90.0f;   // degrees
constexpr float kFragMinEdge = 0.1f;
constexpr int kFragCellNumbers = 4, kFragCellAndAngles = 7;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

[[noreturn]] void out_of_range() { fatal_error(kMsgParameterOutOfRange); }

// Groups whose atoms are fitted or rotated as a whole (m = 5, 6, 7, 10, 11 and the fragments);
// they cannot start inside another counted group.
bool fitted_group(std::int64_t m) { return m == 5 || m == 6 || m == 7 || m == 10 || m == 11 || m >= kFirstFragmentM; }

// Atoms that follow AFIX mn as one counted group (the pivot is not counted).
std::int64_t group_size(std::int64_t m, std::int64_t fragment_atoms) {
  switch (m) {
    case 4: case 8: case 14: case 15: case 16: return 1;
    case 7: case 12: return 6;
    case 9: return 2;
    case 11: return 10;
    case 13: return 3;
    default: return m >= kFirstFragmentM ? fragment_atoms : m;
  }
}

// The AFIX word of the group's later atoms: the first atom of AFIX n6 and n9 groups is the
// pivot of the fitted ring or group; the atoms after it carry n5.
float following_afix_word(float code, std::int64_t n) {
  if (n == 9) return code - 4.0f;
  if (n == 6) return code - 1.0f;
  return code;
}

// Drops the tens of the AFIX word: the group has ended, only its n part survives.
void close_group_code(WorkArray& A) { A.real(kAfixNextCode) = afix_without_m(A.real(kAfixNextCode)); }

// First FRAG entry of the instruction list whose code is m; 0 when there is none.
Word find_fragment(ReaderContext& ctx, std::int64_t m) {
  Word found = 0;
  for_each_entry(ctx.B, run_state.instr_list_end, [&](EntryView& e) {
    if (found == 0 && e.code() == kw::kFrag && nint(e.number(1)) == m) found = e.base();
  });
  return found;
}

void read_afix(ReaderContext& ctx, const InstructionLine& line) {
  ReadingState& st = ctx.state;
  RunState& rs = run_state;
  WorkArray& A = ctx.A;
  const int n = line.number_count;
  const auto x = [&](int k) { return line_number(ctx, line, k); };
  const auto code = [&](int k) { return field_number(ctx, line, k, NumberField::kParameterCode); };
  const float mn_number = field_number(ctx, line, 1, NumberField::kWhole);
  const std::int64_t mn = trunc_toward_zero(std::fabs(mn_number) + kIntegerFraction);
  A.real(kAfixOccupancy) = n >= 3 ? code(3) : kGroupValueNotGiven;
  A.real(kAfixU) = n >= 4 ? code(4) : kGroupValueNotGiven;
  const std::int64_t m = mn / 10, digit = mn % 10;

  // One level of nesting: a riding group inside a counted group saves the outer count.
  if (st.afix_group_remaining > 0) {
    if (st.afix_outer_remaining > 0 || fitted_group(m)) fatal_error(kMsgConflictingAfix);
    st.afix_outer_remaining = st.afix_group_remaining;
  }
  const Word fragment = m >= kFirstFragmentM ? find_fragment(ctx, m) : 0;
  const std::int64_t fragment_atoms =
      fragment != 0 ? (EntryView(ctx.B, fragment).length() - (kFragEntryCoordinates - 1)) / kFragCoordinateWords : 0;
  st.afix_group_remaining = static_cast<int>(group_size(m, fragment_atoms));
  // AFIX m5 after a nested riding group continues the outer group.
  if (st.afix_outer_remaining > 0 && fitted_group(m)) {
    st.afix_group_remaining = st.afix_outer_remaining;
    st.afix_outer_remaining = 0;
  }

  const float d = n >= 2 ? x(2) : kAfixDefaultD;
  if (d < 0.0f || d > kAfixMaxD) out_of_range();
  const float word = static_cast<float>(mn) + kAfixDistanceFraction * d;
  A.real(kAfixCode) = word;
  A.real(kAfixNextCode) = following_afix_word(word, digit);

  rs.frag_coord_next = 0;
  if (m >= kFirstFragmentM) {
    if (fragment == 0) fatal_error(kMsgUnknownFrag);
    rs.frag_coord_end = fragment + EntryView(ctx.B, fragment).length();
    if (fragment_atoms > 0) rs.frag_coord_next = EntryView(ctx.B, fragment).word_index(kFragEntryCoordinates);
  }
  st.afix_missing = false;
}

// Orthogonalisation of the fragment cell into the six words from kFragCellMatrix, m1..m6, as CELL
// does for the crystal cell: X = m1 x + m2 y + m3 z, Y = m4 y + m5 z, Z = m6 z.
void store_fragment_cell(WorkArray& A, float a, float b, float c, float alpha, float beta, float gamma) {
  const double ca = std::cos(alpha * kRadiansPerDegree), cb = std::cos(beta * kRadiansPerDegree),
               cg = std::cos(gamma * kRadiansPerDegree);
  const double sb = std::sin(beta * kRadiansPerDegree), sg = std::sin(gamma * kRadiansPerDegree);
  const double cos_alpha_star = (cb * cg - ca) / (sb * sg);
  const double sin_alpha_star = std::sqrt(std::fabs(1.0 - cos_alpha_star * cos_alpha_star));
  const std::array<double, 6> terms = {a, b * cg, c * cb, b * sg, -c * sb * cos_alpha_star, c * sb * sin_alpha_star};
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const CellWords cell(A);
    cell.fragment_orth(static_cast<int>(i)) = static_cast<float>(terms[i]);
  }
}

void read_frag(ReaderContext& ctx, const InstructionLine& line) {
  const int n = line.number_count;
  const auto x = [&](int k) { return line_number(ctx, line, k); };
  check_numbers(ctx, line, 1, 1, NumberField::kWhole);  // the code that AFIX m names
  const bool edges = n >= kFragCellNumbers, angles = n >= kFragCellAndAngles;
  const float a = edges ? x(2) : kFragDefaultEdge;
  const float b = edges ? x(3) : kFragDefaultEdge;
  const float c = edges ? x(4) : kFragDefaultEdge;
  if (a < kFragMinEdge || b < kFragMinEdge || c < kFragMinEdge) out_of_range();
  store_fragment_cell(ctx.A, a, b, c, angles ? x(5) : kFragDefaultAngle, angles ? x(6) : kFragDefaultAngle,
                      angles ? x(7) : kFragDefaultAngle);
  const Word entry = run_state.instr_list_end;
  add_instruction_entry(ctx, line);
  run_state.frag_entry_open = entry;
}

// An atom line inside FRAG...FEND: its Cartesian coordinates extend the open FRAG entry, which
// is the last of the list; the list end moves past them.
void add_fragment_coordinates(ReaderContext& ctx, const InstructionLine& line) {
  RunState& rs = run_state;
  const WorkArray& A = ctx.A;
  reserve_instruction_space(ctx, kFragCoordinateWords);
  EntryView entry(ctx.B, rs.frag_entry_open);
  const Word length = entry.length();
  const float x = line_number(ctx, line, kFirstCoordinate), y = line_number(ctx, line, kFirstCoordinate + 1),
              z = line_number(ctx, line, kFirstCoordinate + 2);
  const CartesianF xyz = fragment_orthogonalisation<float>(A).times({x, y, z});
  static_assert(kFragCoordinateWords == 3);
  for (Word i = 0; i < kFragCoordinateWords; ++i) entry.word(length + 1 + i) = xyz[static_cast<std::size_t>(i)];
  entry.word(kEntryLength) = static_cast<float>(length + kFragCoordinateWords);
  rs.instr_list_end = rs.frag_entry_open + length + kFragCoordinateWords;
  ctx.B.real(rs.instr_list_end) = 0.0f;
}

// MOVE dx dy dz sign on the coordinate codes: the position part is shifted (and inverted for
// sign -1) while a fixing 10 stays, so 10.2 becomes 10.8 under MOVE 1 0 0 -1.
void apply_move(ReaderContext& ctx, const InstructionLine& line, std::array<float, kAnisotropicNumbers + 1>& numbers) {
  const WorkArray& A = ctx.A;
  const float sign = A.real(kMoveSign);
  const std::array<float, 3> shift = {A.real(kMoveParams), A.real(kMoveParams + 1), A.real(kMoveParams + 2)};
  if (std::fabs(shift[0]) + std::fabs(shift[1]) + std::fabs(shift[2]) + std::fabs(sign - 1.0f) < kMoveTolerance) return;
  for (int i = 0; i < 3; ++i) {
    float& c = numbers[static_cast<std::size_t>(kFirstCoordinate + i)];
    if (std::fabs(c) > kMoveMaxCode) fatal_error(kMsgMovePrevented);
    c = shift[static_cast<std::size_t>(i)] + c + (std::fmod(c + 5.0f, 10.0f) - 5.0f) * (sign - 1.0f);
    check_moved_code(line, kFirstCoordinate + i, c);
  }
}

}  // namespace

float line_number(const ReaderContext& ctx, const InstructionLine& line, int k) {
  return k <= line.number_count ? ctx.line_numbers(k) : 0.0f;
}

Word append_atom_record(ReaderContext& ctx) {
  RunState& rs = run_state;
  const Word q = rs.atom_last + kAtomWords;
  if (record_last_word(q, kAtomWords) > ctx.A.length()) fatal_error(kMsgProblemTooLarge);
  rs.atom_last = q;
  ctx.A.fill_real(q, record_last_word(q, kAtomWords), 0.0f);
  return q;
}

void begin_model_reading(ReaderContext& ctx) {
  ctx.resi_values(1) = 1;  // the residue_definition_table has no entry yet
  ctx.state.default_uiso = kDefaultUiso;
}

void read_atom_line(ReaderContext& ctx, const InstructionLine& line) {
  RunState& rs = run_state;
  ReadingState& st = ctx.state;
  WorkArray& A = ctx.A;
  if (rs.frag_entry_open != 0) {
    add_fragment_coordinates(ctx, line);
    return;
  }
  const std::string name = trim_right(line.keyword_field);
  if (st.afix_missing) fatal_error(std::string(kMsgMissingAfix) + name);

  const int n = line.number_count;
  const float type_number = field_number(ctx, line, kTypeNumber, NumberField::kWhole);
  const std::int64_t type = nint(type_number);
  const auto types = sfac_records(std::as_const(A), rs);
  const bool type_ok =
      std::fabs(type_number - static_cast<float>(type)) <= kTypeTolerance && type >= 1 && type <= types.size();
  const bool count_ok = (n >= kMinAtomNumbers && n <= kMaxIsotropicNumbers) || n == kAnisotropicNumbers;
  if (!type_ok || !count_ok) fatal_error(kMsgBadAtom);
  const bool anisotropic = n == kAnisotropicNumbers;

  // numbers[k] is number k of the line (1..11); the parameter codes must stay below the codes of
  // the site-symmetry constraints.
  std::array<float, kAnisotropicNumbers + 1> numbers{};
  for (int k = 1; k <= n; ++k) {
    const bool code = k > kTypeNumber && !(k == kPeakHeightNumber && n == kPeakHeightNumber);
    numbers[static_cast<std::size_t>(k)] =
        code ? field_number(ctx, line, k, NumberField::kParameterCode) : line_number(ctx, line, k);
  }
  if (n == kPeakHeightNumber) numbers[kPeakHeightNumber] = 0.0f;
  apply_move(ctx, line, numbers);
  if (n < kUNumber) numbers[kUNumber] = st.default_uiso;
  if (n < kSofNumber) numbers[kSofNumber] = kFixedFullOccupancy;
  // The AFIX group's sof and U, then the PART sof, which wins over the group's.
  if (A.real(kAfixOccupancy) < kGroupValueGiven) numbers[kSofNumber] = A.real(kAfixOccupancy);
  if (!anisotropic && A.real(kAfixU) < kGroupValueGiven) numbers[kUNumber] = A.real(kAfixU);
  if (A.real(kPartSof) < kPartSofGiven) numbers[kSofNumber] = A.real(kPartSof);

  const ConstSfacView sfac = types[type];
  const Word q = append_atom_record(ctx);
  AtomView atom(A, q);
  atom.name_ref() = intern_name(name);
  atom.word(kAtomResiNumberRef) = A.real(kResiNumberRef);
  atom.word(kAtomResiClassRef) = A.real(kResiClassRef);
  atom.word(kAtomSfacWord) = anisotropic ? -encode_int(sfac.base()) : encode_int(sfac.base());
  atom.word(kAtomConnWord) = A.real(kConnBmaxDefault) + std::min(kConnRadiusFraction * sfac.radius(), kConnRadiusMax);
  atom.word(kAtomSpecDistance) = A.real(kSpecD);
  atom.word(kAtomPartWord) = A.real(kPartNumber) * kPartFactor;
  atom.word(kAtomEadpWord) = kIncludedAtom;

  // The counted AFIX group: its last atom ends it, and the next atom needs a new AFIX.
  const int remaining = st.afix_group_remaining;
  atom.word(kAtomGroupWord) = encode_int(remaining);
  if (remaining == 1) {
    close_group_code(A);
    st.afix_missing = true;
    st.afix_group_remaining = 0;
  } else if (remaining > 1) {
    --st.afix_group_remaining;
  }

  for (int k = 1; k <= kAtomParamCount; ++k) atom.code(k) = numbers[static_cast<std::size_t>(k + 1)];

  // A fitted fragment gives each of its atoms the Cartesian coordinates of the FRAG entry.
  if (rs.frag_coord_next != 0) {
    for (int i = 0; i < kFragCoordinateWords; ++i) atom.value(1 + i) = ctx.B.real(rs.frag_coord_next + i);
    rs.frag_coord_next += kFragCoordinateWords;
    if (rs.frag_coord_next >= rs.frag_coord_end) {
      rs.frag_coord_next = 0;
      close_group_code(A);
    }
  }

  atom.word(kAtomAfixWord) = A.real(kAfixCode);
  A.real(kAfixCode) = A.real(kAfixNextCode);

  // ANIS n marks the next n isotropic atoms that are not X-ray hydrogens.
  if (!anisotropic && !is_xray_hydrogen_type(sfac.base(), rs) && st.anis_pending > 0) {
    atom.word(kAtomAfixWord) = -std::fabs(atom.word(kAtomAfixWord));
    --st.anis_pending;
  }

  generate_riding_hydrogens(ctx, q);
}

void read_atom_state_instruction(ReaderContext& ctx, const InstructionLine& line) {
  RunState& rs = run_state;
  WorkArray& A = ctx.A;
  const int n = line.number_count;
  const auto x = [&](int k) { return line_number(ctx, line, k); };
  switch (line.code) {
    case kw::kAfix:
      read_afix(ctx, line);
      break;
    case kw::kPart:
      A.real(kPartNumber) = field_number(ctx, line, 1, NumberField::kPart);
      A.real(kPartSof) = n == 2 ? field_number(ctx, line, 2, NumberField::kParameterCode) : kNotGiven;
      break;
    case kw::kResi:
      read_resi(ctx, line);
      break;
    case kw::kSpec:
      A.real(kSpecD) = n >= 1 ? x(1) : kSpecDefault;
      break;
    case kw::kMove: {
      const float sign = n >= 4 ? x(4) : 1.0f;
      if (std::fabs(std::fabs(sign) - 1.0f) > kMoveTolerance) out_of_range();
      // The shifts are added to coordinate codes.
      for (int k = 1; k <= 3; ++k) {
        A.real(kMoveParams + k - 1) = field_number(ctx, line, k, NumberField::kParameterCode);
      }
      A.real(kMoveSign) = sign;
      break;
    }
    case kw::kFrag:
      read_frag(ctx, line);
      break;
    case kw::kFend:
      rs.frag_entry_open = 0;
      break;
    case kw::kAnis:
      if (n >= 1) {
        const float count = field_number(ctx, line, 1, NumberField::kWhole);
        ctx.state.anis_pending = trunc_toward_zero(std::fabs(count) + kIntegerFraction);
      } else if (line.name_count() == 0) {
        ctx.state.anis_pending = kAnisAllAtoms;
      }
      if (line.name_count() > 0) add_instruction_entry(ctx, line);
      break;
    case kw::kHfix: {
      const Word entry = rs.instr_list_end;
      add_instruction_entry(ctx, line);
      remember_hfix_entry(ctx, entry);
      break;
    }
    default:
      break;
  }
}

void set_default_uiso_for_temperature(ReaderContext& ctx, float temperature_celsius) {
  if (temperature_celsius < kVeryColdTemperature) {
    ctx.state.default_uiso = kVeryColdUiso;
  } else if (temperature_celsius < kColdTemperature) {
    ctx.state.default_uiso = kColdUiso;
  }
}

void close_model_at_hklf(ReaderContext& ctx) {
  if (ctx.state.afix_group_remaining != 0) fatal_error(kMsgIncompleteAfixGroup);
}

}  // namespace kramol
