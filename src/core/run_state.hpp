// Global state of a run: the list pointers into A, the run-control values, the job name and
// title, the hand-over words between phases and the small shared tables. One instance,
// `run_state`, set by the main program and the routines that build the lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr int kTitleLength = 76;
inline constexpr std::int64_t kMaxStringReferences = 640000;
inline constexpr int kStringReferenceBuckets = 128;
inline constexpr int kMaxBindPairs = 9999;
// The CIF lines kept from the end of the reflection file: at most this many, each cut to and
// padded to this width.
inline constexpr int kMaxSuppliedCifLines = 999;
inline constexpr std::size_t kSuppliedCifLineLength = 128;

// The interned six-character names; entries 1 and 2 (six blanks, "0") exist from start-up.
struct StringReferenceTable {
  std::vector<std::string> entries;  // entries[0] is entry 1
  std::int64_t count = 0;
  std::array<std::int64_t, kStringReferenceBuckets> bucket_lo{};
  std::array<std::int64_t, kStringReferenceBuckets> bucket_hi{};
  void reset();  // the two start-up entries and the empty buckets
};

// Exact form of the packed atom words of a pass: the integer parts (atom pointers, parameter
// numbers) and the fractions (refine bits, link kind, group count) held apart, because a real word
// loses its fraction beyond about 16,000 atoms. One entry per atom record, in list order.
struct PassAtomWords {
  Word exyz_master = 0;        // atom_refine_word: EXYZ master pointer, 0 = none
  std::int32_t refine_bits = 0;  // atom_refine_word: 1 coordinates, 2 occupancy and displacements
  Word link_atom = 0;          // atom_link_word: pointer of the atom linked to, 0 = no link
  std::int32_t link_kind = 0;  // atom_link_word: 10 x fraction
  Word param_base = 0;         // atom_param_base_word: H
  std::int32_t group_count = 0;  // atom_param_base_word: G
  // The real words as written with these values; an entry is used only while A still holds
  // them, so a word rewritten elsewhere (or the CONN value before the first pass) is read from A.
  float refine_real = std::numeric_limits<float>::quiet_NaN();
  float link_real = std::numeric_limits<float>::quiet_NaN();
  float base_real = std::numeric_limits<float>::quiet_NaN();
};

// Labels of an atom kept when the atom list becomes the 9-word entries of the peak analysis,
// which no longer hold the words a label is made from.
struct AtomEntryLabel {
  std::string label;        // with the PART letter
  std::string short_label;  // name and residue only
};

struct RunState {
  // Run control and command-line values.
  int base_input_unit = 15;  // unit of the main instruction file while reading
  int cycle_counter = 0;     // 0 after set-up; +1 at the start of every pass; 0 after the last
  int input_unit = 15;
  int unit_lst = 0;          // 0 until the listing is open
  int thread_count = 1;
  std::int64_t refl_block_count = 0;
  std::int64_t block_fill = 0;
  int refl_group_count = 0;    // -g
  int refl_group_current = 0;  // -m
  int option_s_flag = 0;       // -s, no effect
  std::string job_name;        // no length limit; empty = no job name
  std::string file_name;       // the file being opened, later job.res for the result header
  std::string title_text = std::string(kTitleLength, ' ');
  std::string line_buffer;
  float plot_aspect_x = 16.6667f;
  float plot_aspect_y = 10.0f;
  int acta_nohkl = 0;
  int acta_tabs = -1;
  // The resolution limit d of SWAT as read (with its floor); 0 when no SWAT gave it. Its word
  // kSwatDmin is reused after the set-up, and job.res writes d back from here.
  float swat_dmin_given = 0.0f;
  // WGHT c as written, for the message that refuses it when it leaves a weight unformed; empty
  // when no WGHT gave c.
  std::string wght_c_written;
  // The smallest and largest |s²| = (sin θ/λ)² of the observations that the reflection input
  // keeps (0 when none): the range over which every weight is formed.
  float data_s2_min = 0.0f;
  float data_s2_max = 0.0f;
  // Set once the post-read set-up has filed OMIT with atom names under the LAUE code: the keyword
  // name of that code is then "OMIT".
  bool laue_code_reads_omit = false;

  // List pointers in A.
  Word symop_last = 201;
  Word latt_last = 1;  // holds latt_type until the first SFAC
  Word sfac_last = 0;
  Word atom_last = 0;
  Word fvar_base = 0;
  Word fvar_last = 0;
  Word symequiv_last = 0;
  Word restr_base = 0;
  Word restr_end = 0;  // peak_end after the cycles
  Word basf_last = 0;  // restr_heading_flag during the restraint set-up
  Word work_top = 0;   // restr_title_flag during the restraint set-up
  // The same two words under their names of the restraint set-up, before the reflection input
  // sets the BASF and OMIT lists: 0 while the section heading, or the page heading, is due.
  Word& restr_heading_flag() { return basf_last; }
  Word& restr_title_flag() { return work_top; }
  // The LATT type (1..7; the sign of LATT goes to the parameter block) in the place of latt_last,
  // until the first SFAC builds the lattice translation list.
  Word& latt_type() { return latt_last; }

  // Hand-over words, one variable per role.
  Word instr_list_end = 1;      // R, P
  Word frag_entry_open = 0;     // R
  Word frag_coord_next = 0;     // R
  Word frag_coord_end = 0;      // R
  Word instr_list_top = 0;      // P
  Word ls_b_free = 0;           // C
  Word deriv_chunk_length = 0;  // C, during a pass
  Word exti_param_number = 0;   // C, at the end of a pass
  Word ls_vector_base = 0;      // C
  Word ls_store_size = 0;       // C, during a pass
  Word ls_param_count = 0;      // C, at the end of a pass
  Word ls_param_total = 0;      // C, at the end of the driver
  Word cgls_row_next = 0;       // C, during the restraint pass
  Word previous_shift_count = 0;  // C: parameters of the pass whose shifts are kept above work_top
  Word fmap_code = 0;           // F
  Word resi_table_end = 0;      // F
  Word peak_area_top = 0;       // F
  Word resi_table_base = 0;     // F
  std::vector<AtomEntryLabel> atom_entry_labels;  // F: one per atom entry, in list order
  // C: the atoms whose occupancy the last job.res written gives as negative, for the warning at
  // the end of the run.
  std::vector<std::string> negative_occupancy_labels;

  // Special scattering types.
  int xray_h_sfac = 0;
  int xray_d_sfac = 0;
  int first_h_sfac = 0;
  int first_d_sfac = 0;
  int first_f_sfac = 0;

  StringReferenceTable string_references;

  // Exact copies of atom_refine_word, atom_link_word and atom_param_base_word (C).
  std::vector<PassAtomWords> pass_atom_words;

  // PART pairs of numerical BIND.
  std::vector<std::int32_t> bind_pair_table;
  // CIF lines kept from the end of the reflection file (128 characters each).
  std::vector<std::string> supplied_cif_lines;

  // Fractional from Cartesian coordinates (x = m[0]X + m[1]Y + m[2]Z, y = m[3]Y + m[4]Z, z = m[5]Z),
  // set at the end of the reflection input. The same six numbers stand in kInvOrthMatrix until the
  // final pass reuses those words for its sums; later readers take them from here.
  std::array<float, 6> inv_orth_matrix{};
};

extern RunState run_state;

// The scattering type whose record starts at `sfac` is the first hydrogen or the first deuterium
// type of SFAC.
inline bool is_hydrogen_type(Word sfac, const RunState& rs) {
  return (rs.first_h_sfac != 0 && sfac == rs.first_h_sfac) || (rs.first_d_sfac != 0 && sfac == rs.first_d_sfac);
}
// The same for the X-ray hydrogen and deuterium types (set only without NEUT), which ANIS n and
// HFIX ranges pass over.
inline bool is_xray_hydrogen_type(Word sfac, const RunState& rs) {
  return (rs.xray_h_sfac != 0 && sfac == rs.xray_h_sfac) || (rs.xray_d_sfac != 0 && sfac == rs.xray_d_sfac);
}

}  // namespace kramol
