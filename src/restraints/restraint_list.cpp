// The restraint list in A: record writer, and the listing rules shared by the restraint sections.
#include "restraints/restraint_list.hpp"

#include <cmath>
#include <utility>

#include "core/layout/keyword_codes.hpp"
#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {
inline constexpr float kListingMore = 1.5f;
inline constexpr std::size_t kLineBuffer = 128;
}  // namespace

// Starts an empty list: restr_end goes one word past restr_base, and the 0 written there ends the
// list, so a reader of the list stops at once.
void RestraintListWriter::open() {
  RunState& rs = run_state;
  rs.restr_end = rs.restr_base + 1;
  if (rs.restr_end > A_.length()) fatal_error(kMsgArrayATooSmall);
  A_.real(rs.restr_end) = 0.0f;
}

// The stored length word is the caller's `length_word`, while restr_end advances by the header
// words plus the body size. Each record is followed by a 0 word, which the next append overwrites.
void RestraintListWriter::append(float type, float length_word, std::span<const float> body) {
  RunState& rs = run_state;
  const Word start = rs.restr_end;
  const Word length = kRestrHeaderWords + static_cast<Word>(body.size());
  // The 0 word after the record must stay inside A as well.
  if (start + length > A_.length()) fatal_error(kMsgArrayATooSmall);
  RestraintRecordView r(A_, start);
  r.type_word() = type;
  r.length_word() = length_word;
  Word k = kRestrBody;
  for (float v : body) r.word(k++) = v;
  rs.restr_end = start + length;
  A_.real(rs.restr_end) = 0.0f;
}

// Copies words kRestrBody to entry.length() from the entry and keeps the entry's own length word.
// The two checks give different messages: one for a record that passes the end of A, one for a
// record whose last word is A's last word, which leaves no room for the closing 0.
void RestraintListWriter::copy_entry(float type, EntryView& entry) {
  RunState& rs = run_state;
  const Word start = rs.restr_end;
  const Word length = entry.length();
  const Word last = start + length - 1;
  if (last > A_.length()) fatal_error(kMsgArrayATooSmall);
  if (last == A_.length()) fatal_error(kMsgArrayATooSmallCopy);  // no room for the 0 word
  RestraintRecordView r(A_, start);
  r.type_word() = type;
  r.length_word() = entry.word(kEntryLength);
  for (Word k = kRestrBody; k <= length; ++k) r.word(k) = entry.word(k);
  rs.restr_end = start + length;
  A_.real(rs.restr_end) = 0.0f;
}

// A title flag of 0 means the page heading is still due. A heading flag of 1 suppresses the
// section heading until begin_pass opens a listed section.
RestraintListing::RestraintListing(const WorkArray& A)
    : more_listing_(std::fabs(A.real(kMoreLevel)) >= kListingMore) {
  run_state.restr_title_flag() = 0;  // the page heading is still due
  run_state.restr_heading_flag() = 1;
}

// CONF, RTAB, MPLA and BLOC sections are never listed, whatever the listing level.
bool RestraintListing::listed(int code) const {
  return more_listing_ && code != kw::kConf && code != kw::kRtab && code != kw::kMpla && code != kw::kBloc;
}

void RestraintListing::begin_pass(int code) {
  pass_listed_ = listed(code);
  run_state.restr_heading_flag() = pass_listed_ ? 0 : 1;
}

bool RestraintListing::on() const { return more_listing_; }

// The page heading is written at most once per listing, and the section heading once per pass,
// before its first line.
void RestraintListing::headings(std::string_view heading_layout) {
  RunState& rs = run_state;
  if (rs.restr_heading_flag() != 0) return;
  if (rs.restr_title_flag() == 0) {
    units().write(kUnitLst, kRestraintPageHeading, rs.title_text);
    rs.restr_title_flag() = 1;
  }
  units().write(kUnitLst, heading_layout);
  rs.restr_heading_flag() = 1;
}

void RestraintListing::line(std::string_view heading_layout, const std::string& text) {
  if (!pass_listed_) return;
  headings(heading_layout);
  // Text past 128 characters is cut off.
  units().write(kUnitLst, "(1X,A)", text.substr(0, kLineBuffer));
}

ItemLine::ItemLine(RestraintListing& listing, std::string_view heading_layout, std::string lead,
                   std::size_t items_from, std::size_t limit, bool repeat_lead)
    : listing_(listing), heading_(heading_layout), lead_(std::move(lead)), limit_(limit), repeat_lead_(repeat_lead) {
  // resize pads the lead with blanks, or cuts it, to exactly items_from characters, so items
  // always start in that column.
  lead_.resize(items_from, ' ');
  line_ = lead_;
}

void ItemLine::add(const std::string& item) {
  // Wraps when the line would reach the limit. With limit 80, a 70-character line and a
  // 10-character item, 80 >= 80 wraps. The new line gets the lead or the same width of blanks.
  if (item.size() + line_.size() >= limit_) {
    listing_.line(heading_, line_);
    line_ = repeat_lead_ ? lead_ : std::string(lead_.size(), ' ');
    has_item_ = false;
  }
  line_ += item;
  has_item_ = true;
}

void ItemLine::finish(bool even_empty) {
  // A line holding only its lead is written only when even_empty is set.
  if (has_item_ || even_empty) listing_.line(heading_, line_);
}

}  // namespace kramol
