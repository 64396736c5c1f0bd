// The keyword table: 82 instruction keywords after the blank entry, and "DANG".
#include "instructions/keyword_table.hpp"

#include <array>

#include "core/run_state.hpp"

namespace kramol {

namespace {

// Short names for the columns of the table.
constexpr bool kCopy = true, kNoCopy = false;
// The include column holds refused_in_include, so here true means refused and kInclOk is the false
// value; check_order in the reader stops with NOT ALLOWED IN INCLUDE FILE when the flag is set and
// an include file is open, which atom lines, MOVE, SWAT, BASF, EXTI, FVAR, WGHT, AFIX, RESI, PART,
// ANIS and HFIX carry.
constexpr bool kInclOk = false, kInclRefused = true;
// The column is allowed_before_unit: for a kNeedsUnit entry, atom lines included, check_order
// stops with UNIT MISSING until a UNIT line has been read, so CELL, ZERR, SFAC, DISP and UNIT
// itself carry kBeforeUnit.
constexpr bool kNeedsUnit = false, kBeforeUnit = true;
// Every kNoCont entry here (REM, SYMM, MOLE, RESI, EQIV, TITL) also has a form other than kTok;
// the reader follows continuation lines only for kTok lines, and an "=" in an operator or residue
// line stops it with CONTINUATION LINE NOT ALLOWED.
constexpr bool kCont = true, kNoCont = false;
// kTok lines go through scan in the reader, which reads their numbers and names and checks the
// count rule; kIgnored, kTitle, kOperator and kResidue lines skip that scan.
constexpr LineForm kTok = LineForm::kTokens;
// dispatch in the reader calls one reader per handler; kRead calls none, since END, TITL, REM and
// MOLE are finished by the line reader before or instead of dispatch.
constexpr Handler kRead = Handler::kLineReader, kCtl = Handler::kControl, kXtl = Handler::kCrystal,
                  kAtm = Handler::kAtomLine, kSta = Handler::kAtomState, kLst = Handler::kInstructionList;

// Combinations of the name flags that travel with the entry to the line scanner; kNoNames marks
// keywords given numbers only, and SAME adds kBackRanges to kNRG.
constexpr unsigned kNR = kAtomNames | kResidueRefs;
constexpr unsigned kNRG = kAtomNames | kResidueRefs | kRanges;
constexpr unsigned kNREG = kAtomNames | kResidueRefs | kElementLists | kRanges;
constexpr unsigned kNE = kAtomNames | kElementLists;

// Count rules are checked by scan after the last continuation line, and a count the rule does not
// accept stops reading; rules combine with |, so FRAG's count(0) | count(1) | count(4) | count(7)
// accepts 0, 1, 4 or 7 numbers and refuses 2.
constexpr CountRule kAny = any_count();
// kNone serves EXYZ, EADP, FREE and RTAB, where a single number on the line makes it fatal.
constexpr CountRule kNone = count(0);

// Entry 1 serves atom lines: copied (outside FRAG), refused in include files, needing UNIT; the
// atom reader checks its number count itself. Blank-keyword lines never reach the table's rules.
constexpr std::array<KeywordEntry, kKeywordCount> kTable = {{
    {kw::kAtom, "", kCopy, kInclRefused, kNeedsUnit, kCont, kAny, kNoNames, kTok, kAtm, 1},
    {kw::kEnd, "END", kNoCopy, kInclOk, kBeforeUnit, kCont, kAny, kNoNames, kTok, kRead, 1},
    {kw::kMove, "MOVE", kNoCopy, kInclRefused, kNeedsUnit, kCont, counts(0, 4), kNoNames, kTok, kSta, 1},
    {kw::kSwat, "SWAT", kNoCopy, kInclRefused, kNeedsUnit, kCont, kAny, kNoNames, kTok, kCtl, 1},
    {kw::kWpdb, "WPDB", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNoNames, kTok, kCtl, 1},
    {kw::kBasf, "BASF", kNoCopy, kInclRefused, kNeedsUnit, kCont, counts(1, kNoUpperCount), kNoNames, kTok, kLst, 1},
    {kw::kExti, "EXTI", kNoCopy, kInclRefused, kNeedsUnit, kCont, kAny, kNoNames, kTok, kCtl, 1},
    {kw::kFvar, "FVAR", kNoCopy, kInclRefused, kNeedsUnit, kCont, kAny, kNoNames, kTok, kLst, 1},
    {kw::kWght, "WGHT", kNoCopy, kInclRefused, kNeedsUnit, kCont, counts(0, 6), kNoNames, kTok, kCtl, 1},
    {kw::kFrag, "FRAG", kNoCopy, kInclOk, kNeedsUnit, kCont, count(0) | count(1) | count(4) | count(7), kNoNames, kTok, kSta, 1},
    {kw::kFend, "FEND", kNoCopy, kInclOk, kNeedsUnit, kCont, kAny, kNoNames, kTok, kSta, 1},
    {kw::kRem, "REM", kCopy, kInclOk, kBeforeUnit, kNoCont, kAny, kNoNames, LineForm::kIgnored, kRead, 1},
    {kw::kCell, "CELL", kCopy, kInclOk, kBeforeUnit, kCont, kAny, kNoNames, kTok, kXtl, 1},
    {kw::kZerr, "ZERR", kCopy, kInclOk, kBeforeUnit, kCont, counts(0, 7), kNoNames, kTok, kXtl, 1},
    {kw::kLatt, "LATT", kCopy, kInclOk, kBeforeUnit, kCont, kAny, kNoNames, kTok, kXtl, 1},
    {kw::kSymm, "SYMM", kCopy, kInclOk, kBeforeUnit, kNoCont, kAny, kNoNames, LineForm::kOperator, kXtl, 1},
    {kw::kSfac, "SFAC", kCopy, kInclOk, kBeforeUnit, kCont, count(0) | count(5) | count(14), kNE, kTok, kXtl, 1},
    {kw::kUnit, "UNIT", kCopy, kInclOk, kBeforeUnit, kCont, kAny, kNoNames, kTok, kXtl, 1},
    {kw::kGrid, "GRID", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 6), kNoNames, kTok, kCtl, 1},
    {kw::kMole, "MOLE", kCopy, kInclOk, kBeforeUnit, kNoCont, kAny, kNoNames, LineForm::kIgnored, kRead, 1},
    {kw::kFmap, "FMAP", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 3), kNoNames, kTok, kCtl, 1},
    {kw::kPlan, "PLAN", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 3), kNoNames, kTok, kCtl, 1},
    {kw::kAfix, "AFIX", kCopy, kInclRefused, kNeedsUnit, kCont, counts(0, 4), kNoNames, kTok, kSta, 1},
    {kw::kTwin, "TWIN", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNoNames, kTok, kCtl, 1},
    {kw::kSpec, "SPEC", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNoNames, kTok, kSta, 1},
    // OMIT: s [2theta], or h k l, or atoms; the control reader sorts the forms out.
    {kw::kOmit, "OMIT", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 3), kNREG, kTok, kCtl, 1},
    {kw::kMerg, "MERG", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNoNames, kTok, kCtl, 1},
    {kw::kSump, "SUMP", kCopy, kInclOk, kNeedsUnit, kCont, even_counts_from(4), kNoNames, kTok, kLst, 1},
    {kw::kResi, "RESI", kCopy, kInclRefused, kBeforeUnit, kNoCont, kAny, kNoNames, LineForm::kResidue, kSta, 1},
    {kw::kShel, "SHEL", kCopy, kInclOk, kNeedsUnit, kCont, count(2), kNoNames, kTok, kCtl, 1},
    {kw::kMore, "MORE", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNoNames, kTok, kCtl, 1},
    {kw::kPrig, "PRIG", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNoNames, kTok, kCtl, 1},
    {kw::kLs, "L.S.", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 3), kNoNames, kTok, kCtl, 1},
    {kw::kCgls, "CGLS", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 3), kNoNames, kTok, kCtl, 1},
    {kw::kActa, "ACTA", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNoNames, kTok, kCtl, 1},
    {kw::kDamp, "DAMP", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNoNames, kTok, kCtl, 1},
    {kw::kList, "LIST", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNoNames, kTok, kCtl, 1},
    {kw::kPart, "PART", kCopy, kInclRefused, kNeedsUnit, kCont, counts(0, 2), kNoNames, kTok, kSta, 1},
    {kw::kDisp, "DISP", kCopy, kInclOk, kBeforeUnit, kCont, counts(1, 3), kNE, kTok, kXtl, 1},
    {kw::kHklf, "HKLF", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2) | counts(10, 14), kNoNames, kTok, kCtl, 1},
    {kw::kTemp, "TEMP", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNoNames, kTok, kCtl, 1},
    {kw::kSize, "SIZE", kCopy, kInclOk, kNeedsUnit, kCont, count(3), kNoNames, kTok, kCtl, 1},
    {kw::kNcsy, "NCSY", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 3), kNRG, kTok, kLst, 1},
    {kw::kEqiv, "EQIV", kCopy, kInclOk, kBeforeUnit, kNoCont, kAny, kNoNames, LineForm::kOperator, kXtl, 1},
    {kw::kExyz, "EXYZ", kCopy, kInclOk, kNeedsUnit, kCont, kNone, kNRG, kTok, kLst, 1},
    {kw::kEadp, "EADP", kCopy, kInclOk, kNeedsUnit, kCont, kNone, kNRG, kTok, kLst, 1},
    // BOND without names or with "$H" sets a switch; with atoms it is an entry whose numbers are ignored.
    {kw::kBond, "BOND", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNREG, kTok, kCtl, 1},
    {kw::kFree, "FREE", kCopy, kInclOk, kNeedsUnit, kCont, kNone, kNR, kTok, kLst, 1},
    {kw::kBind, "BIND", kCopy, kInclOk, kNeedsUnit, kCont, count(0) | count(2), kNR, kTok, kLst, 1},
    {kw::kDfix, "DFIX", kCopy, kInclOk, kNeedsUnit, kCont, counts(1, 2), kNR, kTok, kLst, 1},
    {kw::kSame, "SAME", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNRG | kBackRanges, kTok, kLst, 1},
    {kw::kConf, "CONF", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNRG, kTok, kCtl, 1},
    {kw::kRtab, "RTAB", kCopy, kInclOk, kNeedsUnit, kCont, kNone, kNRG, kTok, kLst, 1},
    {kw::kMpla, "MPLA", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNRG, kTok, kLst, 1},
    {kw::kFlat, "FLAT", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNRG, kTok, kLst, 1},
    {kw::kChiv, "CHIV", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNRG, kTok, kLst, 1},
    {kw::kBloc, "BLOC", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNREG, kTok, kLst, 1},
    {kw::kDelu, "DELU", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNREG, kTok, kLst, 1},
    {kw::kSimu, "SIMU", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 3), kNREG, kTok, kLst, 1},
    {kw::kIsor, "ISOR", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNREG, kTok, kLst, 1},
    // SADI without names is a switch (any count); with atoms an entry with at most one number.
    {kw::kSadi, "SADI", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNR, kTok, kCtl, 1},
    {kw::kAnis, "ANIS", kNoCopy, kInclRefused, kNeedsUnit, kCont, counts(0, 1), kNREG, kTok, kSta, 1},
    {kw::kConn, "CONN", kCopy, kInclOk, kNeedsUnit, kCont, counts(1, 2), kNREG, kTok, kLst, 1},
    {kw::kHfix, "HFIX", kNoCopy, kInclRefused, kNeedsUnit, kCont, counts(1, 3), kNREG, kTok, kSta, 1},
    {kw::kLaue, "LAUE", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNE, kTok, kXtl, 1},
    {kw::kDire, "DIRE", kCopy, kInclOk, kNeedsUnit, kCont, counts(1, 2), kNR, kTok, kLst, 1},
    {kw::kRigu, "RIGU", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNREG, kTok, kLst, 1},
    {kw::kBede, "BEDE", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNR | kElementLists, kTok, kCtl, 1},
    {kw::kHtab, "HTAB", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNREG, kTok, kCtl, 1},
    {kw::kTitl, "TITL", kCopy, kInclOk, kBeforeUnit, kNoCont, kAny, kNoNames, LineForm::kTitle, kRead, 1},
    {kw::kAnsc, "ANSC", kCopy, kInclOk, kNeedsUnit, kCont, count(0) | count(6), kNoNames, kTok, kCtl, 1},
    {kw::kXnpd, "XNPD", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNoNames, kTok, kCtl, 1},
    {kw::kAnsr, "ANSR", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNoNames, kTok, kCtl, 1},
    {kw::kDefs, "DEFS", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 5), kNoNames, kTok, kCtl, 1},
    {kw::kTds, "TDS", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNoNames, kTok, kCtl, 1},
    {kw::kPair, "PAIR", kCopy, kInclOk, kNeedsUnit, kCont, count(1), kNoNames, kTok, kCtl, 1},
    {kw::kNeut, "NEUT", kCopy, kInclOk, kBeforeUnit, kCont, kAny, kNoNames, kTok, kXtl, 1},
    {kw::kTwst, "TWST", kCopy, kInclOk, kNeedsUnit, kCont, count(1), kNoNames, kTok, kCtl, 1},
    {kw::kAbin, "ABIN", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNoNames, kTok, kCtl, 1},
    {kw::kBump, "BUMP", kCopy, kInclOk, kNeedsUnit, kCont, counts(0, 1), kNoNames, kTok, kCtl, 1},
    {kw::kWigl, "WIGL", kNoCopy, kInclOk, kNeedsUnit, kCont, counts(0, 2), kNoNames, kTok, kCtl, 1},
    {kw::kStir, "STIR", kNoCopy, kInclOk, kNeedsUnit, kCont, counts(1, 2), kNoNames, kTok, kCtl, 1},
    {kw::kLone, "LONE", kCopy, kInclOk, kNeedsUnit, kCont, kAny, kNE, kTok, kCtl, 1},
}};

// DANG sits outside kTable with DFIX's code and differs from the DFIX entry only in its keyword
// and last member, so keyword_entry never returns it, find_keyword reaches it only after the
// table, and the reader dispatches and orders a DANG line as DFIX while its keyword field on the
// scratch still reads DANG.
constexpr KeywordEntry kDang = {kw::kDfix, "DANG", kCopy, kInclOk, kNeedsUnit, kCont, counts(1, 2), kNR, kTok, kLst, -1};

// The table is in code order.
constexpr bool codes_in_order() {
  // keyword_entry indexes the table by code - 1, so entry i must carry code i + 1; the
  // static_assert stops the build when an entry is added or moved out of place, for example kEnd
  // must be 2 because the atom entry is 1.
  for (int i = 0; i < kKeywordCount; ++i) {
    if (kTable[static_cast<std::size_t>(i)].code != i + 1) return false;
  }
  return true;
}
static_assert(codes_in_order());

// Compares a keyword with the first four characters of a blank-padded field.
bool same_keyword(std::string_view keyword, std::string_view field) {
  // Exactly kKeywordLength characters are compared, with missing ones on either side counted as
  // blanks, so "END" matches the field "END   " but not "ENDS  ", and "TDS" needs a blank fourth
  // character.
  for (std::size_t i = 0; i < kKeywordLength; ++i) {
    const char k = i < keyword.size() ? keyword[i] : ' ';
    const char f = i < field.size() ? field[i] : ' ';
    if (k != f) return false;
  }
  return true;
}

}  // namespace

// A code outside 1..kKeywordCount, such as the scratch codes 0 for a continuation and -1 for an
// include line, yields the atom-line entry instead of reading out of range.
const KeywordEntry& keyword_entry(int code) {
  return kTable[static_cast<std::size_t>(code < 1 || code > kKeywordCount ? 0 : code - 1)];
}

const KeywordEntry& dang_entry() { return kDang; }

// Entries are tried in code order and the first match wins, DANG last; nullptr means the field
// names no keyword, and read_keyword_line then treats the line as an atom line under entry 1.
const KeywordEntry* find_keyword(std::string_view field) {
  for (const KeywordEntry& entry : kTable) {
    if (same_keyword(entry.keyword, field)) return &entry;
  }
  if (same_keyword(kDang.keyword, field)) return &kDang;
  return nullptr;
}

}  // namespace kramol

namespace kramol {

// Once name_laue_code_omit has set the flag in run_state, code kw::kOmitWithAtoms is named OMIT
// instead of its table keyword until reset_keyword_names clears it; every other code gets the
// keyword of keyword_entry, so an out-of-range code gets the atom entry's keyword.
std::string_view keyword_name(int code) {
  if (code == kw::kOmitWithAtoms && run_state.laue_code_reads_omit) return "OMIT";
  return keyword_entry(code).keyword;
}

// The flag lives in run_state, so it persists across calls and is seen by every caller of
// keyword_name until it is reset.
void name_laue_code_omit() { run_state.laue_code_reads_omit = true; }
void reset_keyword_names() { run_state.laue_code_reads_omit = false; }

}  // namespace kramol
