// Turns every restraint instruction and geometry-table request of the instruction list into
// the records of the restraint list in A, after the connectivity set-up and before the reflections
// are read. This file holds the order of work; each restraint family has its own step below.
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/layout/keyword_codes.hpp"
#include "core/text_utilities.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "instructions/instruction_line.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "restraints/distance_restraint_setup.hpp"
#include "restraints/restraint_list.hpp"
#include "restraints/restraint_setup.hpp"

namespace kramol {

namespace {

// The record passes, in the order the records lie in the list.
inline constexpr int kPassCodes[] = {kw::kNcsy, kw::kExyz, kw::kEadp, kw::kBind, kw::kDfix, kw::kSame,
                                     kw::kConf, kw::kRtab, kw::kMpla, kw::kFlat, kw::kChiv, kw::kBloc,
                                     kw::kDelu, kw::kSimu, kw::kIsor, kw::kRigu};

// A BIND entry is retired with this code so that the pass for code 49 sees SUMP alone.
inline constexpr float kRetiredBindCode = 99.0f;
inline constexpr float kBumpActive = -998.0f;  // kBumpS at or above: BUMP given
inline constexpr float kConfAllOn = 1.0f;      // kConfAllFlag at or above: CONF without atoms

// Neighbour array (C): 2N words, at least 100,000.
inline constexpr Word kNeighbourMinimum = 100000;
inline constexpr Word kNeighbourSmallLimit = 99900;
inline constexpr Word kNeighbourMargin = 100;

inline constexpr std::string_view kBadChivWarning = "(' ** Warning:',I5,' bad CHIV instructions ignored **')";
inline constexpr std::string_view kRtabLabelClash = " - ATOM NAME MAY NOT BE USED AS RTAB LABEL";
inline constexpr Word kRtabEntryLabel = 4;  // RTAB entry word 4: the label reference

TimePhase pass_phase(int code) {
  switch (code) {
    case kw::kDfix: return TimePhase::kDistanceRestraints;
    case kw::kNcsy:
    case kw::kSame: return TimePhase::kSimilarityRestraints;
    case kw::kDelu:
    case kw::kRigu: return TimePhase::kDeluRiguRestraints;
    case kw::kChiv: return TimePhase::kChivRestraints;
    case kw::kSimu: return TimePhase::kSimuRestraints;
    case kw::kIsor: return TimePhase::kIsorRestraints;
    default: return TimePhase::kOtherRestraints;
  }
}

// One entry of a generated type, handed to its family.
void handle_family_entry(RestraintSetup& s, int code, EntryView& entry) {
  switch (code) {
    case kw::kNcsy:
    case kw::kSame:
      handle_similarity_entry(s, code, entry);
      break;
    case kw::kConf:
    case kw::kRtab:
    case kw::kMpla:
      handle_table_entry(s, code, entry);
      break;
    default:
      handle_generated_entry(s, code, entry);
      break;
  }
}

// Listing of a plainly copied record: SUMP with the tables, FLAT with the generated restraints;
// EXYZ, EADP and BLOC records are never listed.
void list_copied_record(RestraintSetup& s, int code, EntryView& entry) {
  if (code == kw::kFlat) {
    list_flat_record(s, entry);
  } else if (code == kw::kBind) {  // SUMP records travel under the BIND code
    list_sump_record(s, entry);
  }
}

// --- The frame. ---

void allocate_neighbour_array(RestraintSetup& s) {
  const Word twice_n = 2 * atom_records(s.A, run_state).size();
  const Word size = twice_n < kNeighbourSmallLimit ? kNeighbourMinimum : twice_n + kNeighbourMargin;
  try {
    s.neighbours.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    fatal_error(kMsgCannotAllocateC);
  }
}

void clear_exyz_marks(RestraintSetup& s) {
  for (AtomView atom : atom_records(s.A, run_state)) atom.word(kAtomExyzMark) = 0.0f;
}

// An RTAB label may not be an atom name: the table would be ambiguous.
void check_rtab_label(RestraintSetup& s, EntryView& entry) {
  const float label = entry.word(kRtabEntryLabel);
  for (ConstAtomView atom : atom_records(std::as_const(s.A), run_state)) {
    if (atom.name_ref() == label) {
      fatal_error("RTAB " + trim_right(reference_text(label)) + std::string(kRtabLabelClash));
    }
  }
}

// Entries already in record form. The equal-distance classes (code 51) are copied and listed by
// the similarity step, which owns their listing.
bool plainly_copied(int code) {
  return code == kw::kExyz || code == kw::kEadp || code == kw::kBind || code == kw::kFlat || code == kw::kBloc;
}

void run_pass(RestraintSetup& s, int pass) {
  switch_phase(TimePhase::kOtherRestraints);
  if (pass_phase(pass) != TimePhase::kOtherRestraints) switch_phase(pass_phase(pass));
  s.listing.begin_pass(pass);
  for_each_entry(s.B, run_state.instr_list_top, [&](EntryView& e) {
    int code = e.code();
    if (code == kw::kRtab) check_rtab_label(s, e);
    if (code == kw::kBind) {
      e.word(kEntryCode) = kRetiredBindCode;
      return;
    }
    if (code == kw::kSump) code = kw::kBind;  // SUMP records carry the type 49.1
    if (code != pass) return;
    if (code == kw::kDfix) {
      write_distance_restraint(e, s.writer, s.listing, s.A);
    } else if (plainly_copied(code)) {
      s.writer.copy_entry(restraint_type_word(code), e);
      if (s.listing.listed(code)) list_copied_record(s, code, e);
    } else {
      handle_family_entry(s, code, e);
    }
  });
  finish_generated_pass(s, pass);
}

}  // namespace

void set_up_restraints(Workspace& ws) {
  WorkArray& A = ws.A;
  RestraintSetup s(ws);
  allocate_neighbour_array(s);
  switch_phase(TimePhase::kDistanceRestraints);
  merge_distance_restraints(ws.b_length, ws.B);

  switch_phase(TimePhase::kSimilarityRestraints);
  derive_equal_distance_entries(s);

  if (A.real(kBumpS) >= kBumpActive) {
    switch_phase(TimePhase::kResidueBondCheck);
    check_residue_distances(s);
  }

  clear_exyz_marks(s);
  mark_exyz_atoms(s);
  switch_phase(TimePhase::kOtherRestraints);
  s.writer.open();

  write_table_records(s, A.real(kConfAllFlag) >= kConfAllOn);
  for (int pass : kPassCodes) run_pass(s, pass);

  if (s.bad_chiv_count > 0) {
    units().write(kUnitConsole, kBadChivWarning, s.bad_chiv_count);
    units().write(kUnitLst, kBadChivWarning, s.bad_chiv_count);
  }
  switch_phase(TimePhase::kOtherRestraints);
  flush_console();
  s.neighbours = {};
}

}  // namespace kramol
