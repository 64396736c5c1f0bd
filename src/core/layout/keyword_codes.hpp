// The keyword codes: the number of each instruction keyword, as the instruction list, the
// instruction scratch records and the type words of the restraint list store it.
#pragma once

namespace kramol {

// Keyword codes: the 1-based position in the table. Code 1 is the blank entry, which stands for
// atom lines (and for lines whose keyword field is blank).
namespace kw {
inline constexpr int kAtom = 1;
inline constexpr int kEnd = 2;
inline constexpr int kMove = 3;
inline constexpr int kSwat = 4;
inline constexpr int kWpdb = 5;
inline constexpr int kBasf = 6;
inline constexpr int kExti = 7;
inline constexpr int kFvar = 8;
inline constexpr int kWght = 9;
inline constexpr int kFrag = 10;
inline constexpr int kFend = 11;
inline constexpr int kRem = 12;
inline constexpr int kCell = 13;
inline constexpr int kZerr = 14;
inline constexpr int kLatt = 15;
inline constexpr int kSymm = 16;
inline constexpr int kSfac = 17;
inline constexpr int kUnit = 18;
inline constexpr int kGrid = 19;
inline constexpr int kMole = 20;
inline constexpr int kFmap = 21;
inline constexpr int kPlan = 22;
inline constexpr int kAfix = 23;
inline constexpr int kTwin = 24;
inline constexpr int kSpec = 25;
inline constexpr int kOmit = 26;
inline constexpr int kMerg = 27;
inline constexpr int kSump = 28;
inline constexpr int kResi = 29;
inline constexpr int kShel = 30;
inline constexpr int kMore = 31;
inline constexpr int kPrig = 32;
inline constexpr int kLs = 33;
inline constexpr int kCgls = 34;
inline constexpr int kActa = 35;
inline constexpr int kDamp = 36;
inline constexpr int kList = 37;
inline constexpr int kPart = 38;
inline constexpr int kDisp = 39;
inline constexpr int kHklf = 40;
inline constexpr int kTemp = 41;
inline constexpr int kSize = 42;
inline constexpr int kNcsy = 43;
inline constexpr int kEqiv = 44;
inline constexpr int kExyz = 45;
inline constexpr int kEadp = 46;
inline constexpr int kBond = 47;
inline constexpr int kFree = 48;
inline constexpr int kBind = 49;
inline constexpr int kDfix = 50;  // "DANG" shares the code
inline constexpr int kSame = 51;
inline constexpr int kConf = 52;
inline constexpr int kRtab = 53;
inline constexpr int kMpla = 54;
inline constexpr int kFlat = 55;
inline constexpr int kChiv = 56;
inline constexpr int kBloc = 57;
inline constexpr int kDelu = 58;
inline constexpr int kSimu = 59;
inline constexpr int kIsor = 60;
inline constexpr int kSadi = 61;
inline constexpr int kAnis = 62;
inline constexpr int kConn = 63;
inline constexpr int kHfix = 64;
inline constexpr int kLaue = 65;
// OMIT with atom names is stored under the LAUE code once the set-up has applied the atom lists.
inline constexpr int kOmitWithAtoms = kLaue;
inline constexpr int kDire = 66;
inline constexpr int kRigu = 67;
inline constexpr int kBede = 68;
inline constexpr int kHtab = 69;
inline constexpr int kTitl = 70;
inline constexpr int kAnsc = 71;
inline constexpr int kXnpd = 72;
inline constexpr int kAnsr = 73;
inline constexpr int kDefs = 74;
inline constexpr int kTds = 75;
inline constexpr int kPair = 76;
inline constexpr int kNeut = 77;
inline constexpr int kTwst = 78;
inline constexpr int kAbin = 79;
inline constexpr int kBump = 80;
inline constexpr int kWigl = 81;
inline constexpr int kStir = 82;
inline constexpr int kLone = 83;
}  // namespace kw

}  // namespace kramol
