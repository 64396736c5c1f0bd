// The restraint list in A as the restraint set-up writes it: the writer that appends records after
// restr_base and keeps the 0 word that ends the list, and the listing rules shared by every
// restraint section. The record layout is core/layout/restraint_records.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/layout/instruction_entry.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/layout/restraint_records.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kMsgArrayATooSmallCopy = "ARRAY A TOO SMALL - USE -a TO INCREASE SIZE";
inline constexpr std::string_view kMsgCannotAllocateC = "CANNOT ALLOCATE TEMPORARY ARRAY C";
inline constexpr std::string_view kRestraintPageHeading = "(//' Summary of restraints for ',A)";
inline constexpr std::string_view kMsgCannotAllocateIp = "CANNOT ALLOCATE TEMPORARY ARRAY IP";

// Appends records at restr_end and stores the 0 word after each.
class RestraintListWriter {
 public:
  explicit RestraintListWriter(WorkArray& A) : A_(A) {}
  // restr_end = restr_base + 1 and A(restr_end) = 0: an empty list.
  void open();
  // A record of `type` with length word `length_word` whose words 3 .. L are `body`.
  // A generated record must leave room for the 0 word that follows it.
  void append(float type, float length_word, std::span<const float> body);
  // The entry's words 3 .. L behind the type word `type`, its length word kept.
  void copy_entry(float type, EntryView& entry);

 private:
  WorkArray& A_;
};

// The listing rules common to every restraint section: listed only with |MORE| >= 1.5 and never
// for CONF, RTAB, MPLA and BLOC; the page heading once per run, each section heading once.
// restr_heading_flag and restr_title_flag are the run_state words basf_last and work_top.
class RestraintListing {
 public:
  explicit RestraintListing(const WorkArray& A);
  bool listed(int code) const;
  // Start of the pass for `code`: the section heading is due when that code is listed.
  void begin_pass(int code);
  bool on() const;
  // Writes the page heading and `heading_layout` when they are still due.
  void headings(std::string_view heading_layout);
  // One line of a section: the headings when due, then `line` with (1X,A); nothing in a pass
  // that is not listed.
  void line(std::string_view heading_layout, const std::string& line);

 private:
  bool more_listing_;
  bool pass_listed_ = false;
};

// A 128-character line of items after a fixed lead: an item that would bring the line to `limit`
// characters or more starts a new line whose lead is blank (`repeat_lead` keeps the lead).
class ItemLine {
 public:
  ItemLine(RestraintListing& listing, std::string_view heading_layout, std::string lead, std::size_t items_from,
           std::size_t limit, bool repeat_lead = false);
  void add(const std::string& item);
  // Writes the last line (when it holds an item, or always with `even_empty`).
  void finish(bool even_empty = true);

 private:
  RestraintListing& listing_;
  std::string heading_;
  std::string lead_;
  std::string line_;
  std::size_t limit_;
  bool repeat_lead_;
  bool has_item_ = false;
};

}  // namespace kramol
