// Distance restraints DFIX and DANG (DANG: the same code with a negative sigma): sorting, merging
// into one entry per target and |sigma|, the 50.1 records and their listing.
#include "restraints/distance_restraint_setup.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/atom_labels.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

// Words one work record takes in column 1 of B, and the margin kept below b_length.
inline constexpr Word kWorkRecordWords = 6;
inline constexpr Word kBMargin = 1000;

inline constexpr std::size_t kItemLimit = 120;
inline constexpr std::size_t kItemsFrom = 18;  // after (F10.4,F8.4)

struct DistancePair {
  float target;
  float sigma;  // negative for DANG
  float first;  // atom words as the reference resolution left them
  float second;
};

bool same_value(float a, float b) { return std::fabs(a - b) <= kDistanceTolerance; }

// The place of a new group (target, sigma): after every record of smaller target and after every
// record of the same target whose |sigma| is not larger, so equal keys keep instruction order.
std::size_t insertion_point(const std::vector<DistancePair>& list, float target, float sigma) {
  std::size_t k = 0;
  while (k < list.size()) {
    const DistancePair& r = list[k];
    const bool before = same_value(r.target, target) ? std::fabs(r.sigma) <= std::fabs(sigma) : r.target < target;
    if (!before) break;
    ++k;
  }
  return k;
}

}  // namespace

void merge_distance_restraints(Word b_length, ColumnArray& B) {
  RunState& rs = run_state;
  // The work records are kept apart from B; B is still checked for the room they would need there.
  std::vector<DistancePair> work;
  for_each_entry(B, rs.instr_list_top, [&](EntryView& e) {
    if (e.code() != kw::kDfix) return;
    e.word(kEntryCode) = 0.0f;
    const float target = e.word(kDistanceTarget);
    const float sigma = e.word(kDistanceSigma);
    const Word pairs = (e.length() - kDistancePairs + 1) / 2;
    const Word new_top = rs.instr_list_top + kWorkRecordWords * (static_cast<Word>(work.size()) + pairs);
    if (b_length < new_top + kBMargin) fatal_error(kMsgArrayBTooSmall);
    std::vector<DistancePair> group;
    for (Word k = 0; k < pairs; ++k) {
      group.push_back({target, sigma, e.word(kDistancePairs + 2 * k), e.word(kDistancePairs + 2 * k + 1)});
    }
    const std::size_t at = insertion_point(work, target, sigma);
    work.insert(work.begin() + static_cast<std::ptrdiff_t>(at), group.begin(), group.end());
  });

  for (std::size_t first = 0; first < work.size();) {
    const DistancePair& lead = work[first];
    std::size_t end = first + 1;
    while (end < work.size() && same_value(work[end].target, lead.target) &&
           same_value(std::fabs(work[end].sigma), std::fabs(lead.sigma))) {
      ++end;
    }
    EntryView out(B, rs.instr_list_top);
    const Word length = kDistancePairs - 1 + 2 * static_cast<Word>(end - first);
    out.word(kEntryCode) = restraint_type_word(kw::kDfix);
    out.word(kEntryLength) = encode_int(length);
    out.word(kDistanceTarget) = lead.target;
    out.word(kDistanceSigma) = lead.sigma;
    Word w = kDistancePairs;
    for (std::size_t k = first; k < end; ++k) {
      out.word(w++) = work[k].first;
      out.word(w++) = work[k].second;
    }
    rs.instr_list_top += length;
    B.real(rs.instr_list_top) = 0.0f;
    first = end;
  }
}

void write_distance_restraint(EntryView& entry, RestraintListWriter& writer, RestraintListing& listing,
                              WorkArray& A) {
  writer.copy_entry(restraint_type_word(kw::kDfix), entry);
  if (!listing.listed(kw::kDfix)) return;
  const std::string lead =
      format_line("(F10.4,F8.4)", entry.word(kDistanceTarget), std::fabs(entry.word(kDistanceSigma)));
  ItemLine line(listing, kDistanceHeading, lead, kItemsFrom, kItemLimit);
  for (Word k = kDistancePairs; k + 1 <= entry.length(); k += 2) {
    const Word first = trunc_toward_zero(entry.word(k));
    const Word second = trunc_toward_zero(entry.word(k + 1));
    line.add("   " + atom_label(first, A) + " - " + atom_label(second, A));
  }
  line.finish();
}

}  // namespace kramol
