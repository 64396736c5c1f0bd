// Word numbers of the parameter block, A(1..212): one word per control value, state or result.
// Many words change meaning with the phase of the run (R reading, P set-up and data input,
// C refinement passes, F after the last pass); every meaning has its own name here.
#pragma once

#include "core/work_arrays.hpp"

namespace kramol {

// Words 1..200 are the parameter block proper; 201..212 hold the identity operator.
inline constexpr Word kParamBlockLength = 200;
inline constexpr Word kParamBlockWithIdentity = 212;

inline constexpr Word kWavelength = 1;             // lambda in A (CELL number 1)
inline constexpr Word kCellParams = 2;             // 2..7: a, b, c, alpha, beta, gamma
inline constexpr Word kCellAngles = 5;             // 5..7: alpha, beta, gamma in degrees
inline constexpr Word kCellMetric = 8;             // 8..13: a², b², c², 2bc cos(alpha), 2ac cos(beta), 2ab cos(gamma)
inline constexpr Word kRecipMetric = 14;           // 14..19: coefficients of h², k², l², kl, hl, hk
inline constexpr Word kCellVolume = 20;            // A³
inline constexpr Word kCellMass = 21;              // sum of UNIT x atomic mass
inline constexpr Word kF000 = 22;
inline constexpr Word kNoncentroFlag = 23;         // 1 when LATT is negative; tested > 0.5
inline constexpr Word kLattMultiplicity = 24;      // number of lattice translations
inline constexpr Word kAbsorptionMu = 25;          // mm^-1
inline constexpr Word kFormulaUnitsZ = 26;         // ZERR number 1
inline constexpr Word kCellSu = 27;                // 27..32: s.u.s of the cell
inline constexpr Word kGridLimits = 33;            // 33..38: GRID limits
// The map grid as the Fourier part reads GRID, all in 1/100 of the cell edges: start of the
// sections, start of the first and second in-plane axes, section step, in-plane steps.
inline constexpr Word kGridSectionStart = 33;
inline constexpr Word kGridFirstAxisStart = 34;
inline constexpr Word kGridSecondAxisStart = 35;
inline constexpr Word kGridSectionStep = 36;
inline constexpr Word kGridFirstAxisStep = 37;
inline constexpr Word kGridSecondAxisStep = 38;
inline constexpr Word kExtiSwatG = 39;             // EXTI x or SWAT g; -9e9 = not given
inline constexpr Word kExtiSwatGSu = 40;           // C, F
inline constexpr Word kPrevWr2 = 41;               // C: wR2 of the previous pass (stability test)
inline constexpr Word kPartNumber = 42;            // R: current PART
inline constexpr Word kFlatDevSumsq = 42;          // F
inline constexpr Word kResiClassRef = 43;          // R
inline constexpr Word kResiNumberRef = 44;         // R
inline constexpr Word kBumpLabelRefs = 43;         // C: 43..44
inline constexpr Word kDensityCalc = 45;           // Mg/m³
inline constexpr Word kMergCode = 46;
inline constexpr Word kReflCountRead = 47;         // P, C, F
inline constexpr Word kRInt = 48;                  // P, C, F
inline constexpr Word kShelSin2Upper = 49;         // R, P
inline constexpr Word kShelSin2Lower = 50;         // R, P
inline constexpr Word kMoreLevel = 51;             // MORE; negative requests the matrix file
inline constexpr Word kOmitSHalf = 52;             // OMIT s / 2; -1 = no outlier rejection
inline constexpr Word kOmitSin2Limit = 53;         // R, P
inline constexpr Word kFmapParams = 54;            // 54..56: FMAP code, axis, sections
inline constexpr Word kFmapCode = 54;
inline constexpr Word kFmapAxis = 55;              // section axis 1..3; its sign orders the in-plane axes
inline constexpr Word kFmapSections = 56;
inline constexpr Word kPlanParams = 57;            // 57..59: PLAN peaks, d1, d2
inline constexpr Word kPlanPeaks = 57;
inline constexpr Word kPlanD1 = 58;
inline constexpr Word kPlanD2 = 59;
inline constexpr Word kMoveParams = 60;            // R: 60..63: MOVE dx, dy, dz, sign
inline constexpr Word kMoveSign = 63;              // R: MOVE sign (+1 or -1)
inline constexpr Word kMeanWdelta2 = 62;           // C
inline constexpr Word kPrevOverallScale = 63;      // C
inline constexpr Word kWghtParams = 64;            // 64..69: WGHT a, b, c, d, e, f
inline constexpr Word kWghtQTerms = 70;            // 70..71
inline constexpr Word kWghtQConstant = 70;         // q = A(70) + A(71) exp(c (sin theta/lambda)²)
inline constexpr Word kWghtQExponential = 71;
inline constexpr Word kWghtF = 69;                 // WGHT f
inline constexpr Word kDampFactor = 72;
inline constexpr Word kListCode = 73;
inline constexpr Word kActa2Theta = 74;            // >= 0.5: a CIF is written
inline constexpr Word kOverallScale = 75;          // P, C, F: k = FV(1)²
inline constexpr Word kFragCellMatrix = 76;        // R inside FRAG: 76..81
inline constexpr Word kStirDmin = 76;              // C
inline constexpr Word kStirStepWork = 77;          // C
inline constexpr Word kDefsParam5Work = 78;        // C
inline constexpr Word kWpdbLevel = 79;             // P, C
inline constexpr Word kHtabLevel = 80;             // P, C, F
inline constexpr Word kFlatAtomCount = 81;         // F
inline constexpr Word kHklLimitsInput = 82;        // 82..87
inline constexpr Word kSin2MaxData = 88;
inline constexpr Word kSin2MinData = 89;
inline constexpr Word kRSigma = 90;
inline constexpr Word kNLsParams = 91;             // C, F
inline constexpr Word kShiftSuMean = 92;           // C, F
inline constexpr Word kShiftSuMax = 93;            // C, F
inline constexpr Word kOrthMatrix = 94;            // 94..99
inline constexpr Word kCrystalSize = 100;          // 100..102
inline constexpr Word kBlocMax = 103;
inline constexpr Word kTempCelsius = 104;
inline constexpr Word kXhDistanceTable = 105;      // C, F: 105..114
inline constexpr Word kXhDistanceEntries = 10;
inline constexpr Word kRecipCrossFactors = 115;    // 115..120
inline constexpr Word kRecipCosines = 118;         // P, C, F: 118..120: cos alpha*, cos beta*, cos gamma*
inline constexpr Word kAfixState = 121;            // R: 121..124
inline constexpr Word kAfixCode = 121;             // R: current AFIX mn + 0.1 d
inline constexpr Word kAfixNextCode = 122;         // R
inline constexpr Word kAfixOccupancy = 123;        // R: 9e9 = not given
inline constexpr Word kAfixU = 124;                // R: 9e9 = not given
inline constexpr Word kWiglDWork = 121;            // P
inline constexpr Word kPrigPWork = 122;            // P, C
inline constexpr Word kXnpdWork = 123;             // P, C, F
inline constexpr Word kNFreeAll = 124;             // C, F
inline constexpr Word kSpecD = 125;                // R
inline constexpr Word kNData = 125;                // C, F
inline constexpr Word kConnBmaxDefault = 126;      // R
// C: the structure-factor pass adds its agreement sums into words 126..128; the restraint pass
// turns them into wR2, S and Σ w(Fo² - Fc²)², the names that hold from then on.
inline constexpr Word kSumWFo4 = 126;              // C, during the pass: Σ w Fo⁴
inline constexpr Word kSumWFo2Fc2 = 127;           // C, during the pass: Σ w Fo² Fc²
inline constexpr Word kSumWFc4 = 128;              // C, during the pass: Σ w Fc⁴
inline constexpr Word kWr2 = 126;                  // C, F: wR2 (8e9 before the first pass)
inline constexpr Word kGoof = 127;                 // C, F: goodness of fit S
inline constexpr Word kConfAllFlag = 128;          // R, P
inline constexpr Word kWdelta2Sum = 128;           // C: Σ w(Fo² - Fc²)²
inline constexpr Word kNObsGt = 129;               // F
inline constexpr Word kPartSof = 130;              // R: 9e9 = none
inline constexpr Word kHklfCode = 131;             // R, P: reflection file opened when >= 0.5
inline constexpr Word kEsdScale = 131;             // C, F
inline constexpr Word kDefsParams = 132;           // R: 132..135: DEFS sd, sf, su, ss
inline constexpr Word kHklfScale = 132;            // P
inline constexpr Word kHklfMatrix = 133;           // P: 133..141
inline constexpr Word kHklfSigmaMult = 142;        // P
inline constexpr Word kHklfM = 143;                // P
inline constexpr Word kRestraintCount = 132;       // C, F
inline constexpr Word kRestraintChi2 = 133;        // C, F
inline constexpr Word kFc2Max = 134;               // F
inline constexpr Word kS2Max = 135;                // F: largest s² of the final pass
inline constexpr Word kUeqFactors = 136;           // C, F: 136..141
inline constexpr Word kHklLimitsFourier = 136;     // F: 136..141
inline constexpr Word kBlocTypeSwitch = 142;       // C
inline constexpr Word kDataDofRatio = 143;         // F
inline constexpr Word kOverallScaleCopy = 144;     // C
inline constexpr Word kShellBinFactor = 144;       // F
inline constexpr Word kFloatOriginProj = 145;      // P, C: 145..153 projector, 154 its trace
inline constexpr Word kFloatOriginTrace = 154;
inline constexpr Word kListFscale = 155;
inline constexpr Word kFlackX = 156;               // F
inline constexpr Word kFlackSu = 157;              // F
inline constexpr Word kBondSwitch = 158;
inline constexpr Word kTwinN = 160;
inline constexpr Word kTwinMatrix = 161;           // R, P: 161..169
inline constexpr Word kFreeRSums = 161;            // C, F: 161..165
inline constexpr Word kFreeRFoGt = 161;            // F: free-R sum Fo, Fo² > 2σ
inline constexpr Word kFreeRDeltaGt = 162;         // F: free-R sum |Fo - Fc|, Fo² > 2σ
inline constexpr Word kFreeRFoAll = 163;           // F: free-R sum Fo, all
inline constexpr Word kFreeRDeltaAll = 164;        // F: free-R sum |Fo - Fc|, all
inline constexpr Word kFreeRCountGt = 165;         // F: free-R count, Fo² > 2σ
inline constexpr Word kAntibumpS = 166;            // C
inline constexpr Word kSwatS2Floor = 167;          // C, F
inline constexpr Word kTwinFrac1 = 168;            // P, C, F
inline constexpr Word kSumWFc2 = 169;              // C, during a pass: Σ w Fc²
// C, after the restraint pass of a refining cycle: Σ w Fc² S², the scale of the diagonal floor of
// the solution.
inline constexpr Word kWfc2SumTimesS2 = 169;
inline constexpr Word kDampLimse = 170;
inline constexpr Word kInvOrthMatrix = 171;        // P, C: 171..176
inline constexpr Word kGtSums = 171;               // F: 171..175
inline constexpr Word kGtWFo4 = 171;               // F: sum w Fo^4, Fo² > 2σ
inline constexpr Word kGtWFo2Fc2 = 172;            // F: sum w Fo² Fc², Fo² > 2σ
inline constexpr Word kGtWFc4 = 173;               // F: sum w Fc^4, Fo² > 2σ
inline constexpr Word kGtFoSum = 174;              // F: sum Fo over the data of A(125)
inline constexpr Word kGtDeltaSum = 175;           // F: sum |Fo - Fc| over the same
// F, after the final statistics: the same words hold the results.
inline constexpr Word kGtWFo4Scaled = 171;         // sum w (Fo²/k)², Fo > 4σ(Fo)
inline constexpr Word kGtRestrainedGoof = 172;     // restrained S, Fo > 4σ(Fo)
inline constexpr Word kGtGoof = 173;               // S, Fo > 4σ(Fo)
inline constexpr Word kR1All = 174;                // R1 over all data
inline constexpr Word kWr2Gt = 175;                // wR2, Fo > 4σ(Fo)
inline constexpr Word kLsCycles = 177;             // cycles + 0.1, negative for CGLS
inline constexpr Word kLsNrf = 178;
inline constexpr Word kLsNextra = 179;             // R, P, C
inline constexpr Word kFourierMapValue = 179;      // F
inline constexpr Word kBumpS = 180;                // R, P: -999 = no antibumping
inline constexpr Word kSwatDmin = 181;             // R, P
inline constexpr Word kRestraintClassSums = 180;   // C: 180..199: Σσ² (180..189), Σ error² (190..199)
// C, after the summary table of the restraint pass: rms σ (180..189) and rms error (190..199).
inline constexpr Word kRestraintClassRms = 180;
inline constexpr Word kRestrainedGoof = 181;       // C, F
inline constexpr Word kHklLimitsMerged = 182;      // P: 182..187
inline constexpr Word kPeakHoleSummary = 188;      // F: 188..199
inline constexpr Word kHighestPeak = 188;          // F: height; 189..191 x y z, 192 distance (A), 193 nearest atom entry
inline constexpr Word kHighestPeakXyz = 189;
inline constexpr Word kHighestPeakDistance = 192;
inline constexpr Word kHighestPeakAtom = 193;
inline constexpr Word kDeepestHole = 194;          // F: value; 195..197 x y z, 198 distance (A), 199 nearest atom entry
inline constexpr Word kDeepestHoleXyz = 195;
inline constexpr Word kDeepestHoleDistance = 198;
inline constexpr Word kDeepestHoleAtom = 199;
inline constexpr Word kWiglD = 191;                // R
inline constexpr Word kPrigP = 192;                // R
inline constexpr Word kHtabParam = 194;            // R: -999 = no HTAB
inline constexpr Word kXnpdParam = 195;            // R
inline constexpr Word kDefsParam5 = 196;           // R
inline constexpr Word kStirParams = 197;           // R: 197..198: sres, step
inline constexpr Word kStirStep = 198;             // R
inline constexpr Word kWpdbParam = 199;            // R
inline constexpr Word kSwatU = 200;                // -999 = no SWAT (tested > -998)

// The first symmetry operator, the identity, at A(201..212).
inline constexpr Word kFirstSymop = 201;

// Sentinels of "not given" words.
inline constexpr float kNotGiven = 9.0e9f;          // AFIX occupancy/U, PART occupancy
inline constexpr float kExtiNotGiven = -9.0e9f;     // EXTI/SWAT g; tested < -8e9
inline constexpr float kNotGivenNegative = -999.0f; // BUMP, HTAB, SWAT U

// The one test of each "given" predicate of the extinction and solvent words (strictly above).
inline constexpr float kExtiGivenAbove = -8.0e9f;
inline constexpr float kSwatGivenAbove = -998.0f;
// EXTI x or SWAT g is present (and refined) when A(39) is above -8e9.
inline bool exti_given(const WorkArray& A) { return A.real(kExtiSwatG) > kExtiGivenAbove; }
// The SWAT U term is present when A(200) is above -998.
inline bool swat_given(const WorkArray& A) { return A.real(kSwatU) > kSwatGivenAbove; }

// The one writer of the overall scale k (kOverallScale). Its callers, in run order: set_up_model
// sets k = FV(1)² from FVAR 1; place_density_hydrogens estimates k when FVAR gave 1;
// pass_agreement_statistics (from the restraint pass) estimates k again at the end of every pass;
// apply_overall_shifts applies each cycle's relative shift to it.
inline void set_overall_scale(WorkArray& A, float k) { A.real(kOverallScale) = k; }

}  // namespace kramol
