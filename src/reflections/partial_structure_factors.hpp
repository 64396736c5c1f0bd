// Partial structure factors: a fixed contribution A + iB per reflection, read from job.fab and
// stored over all symmetry-equivalent indices in direct-address tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kMsgCannotAllocatePartials = "CANNOT ALLOCATE MEMORY FOR PARTIAL STRUCTURE FACTORS";
// Largest table (cells of each of the A and B tables) the index box of the file may ask for.
inline constexpr double kMaxPartialTableCells = 2147483648.0;

struct PartialRecord {
  int h, k, l;
  float a, b;
};

inline constexpr std::string_view kMsgUnreadablePartials = "UNREADABLE RECORD IN PARTIAL STRUCTURE FACTOR FILE";

// What stopped the reading of the records: a token that is no number, NaN, or a number out of
// range (an index beyond the integers, A or B beyond kLargestDataValue), with its line (from 1).
struct PartialRecordError {
  enum class Kind { kNone, kUnreadable, kNotANumber, kOutOfRange } kind = Kind::kNone;
  std::size_t line = 0;
  std::string token;
};

// Free-format records h k l A B (blank or comma separated, continued across lines) up to the end
// or a 0 0 0 record. Returns false when a record cannot be read as five numbers in range; `error`
// then says why.
bool parse_partial_records(const std::vector<std::string>& lines, std::vector<PartialRecord>& records,
                           PartialRecordError* error = nullptr);

// Builds the tables of `ws` from the records and the symmetry operators of ws.A.
void build_partial_tables(const std::vector<PartialRecord>& records, bool negative_abin_noncentro, Workspace& ws);

inline constexpr float kNoPartialValue = 9.0e9f;  // tested as > 8e9

// Partial structure factors from job.fab, expanded over the symmetry operators into the two
// direct-address tables of the workspace.
void read_partial_structure_factors(Workspace& ws);

}  // namespace kramol
