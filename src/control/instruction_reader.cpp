// Instruction file reader (first layer): reads the job's instruction lines up to HKLF or END and
// takes the title, the number of least-squares cycles and the HKLF code.
#include <cctype>
#include <charconv>
#include <string>

#include "control/run_services.hpp"
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"
#include "include/units.hpp"

namespace kramol {

namespace {

std::string keyword_of(const std::string& line) {
  std::string key;
  for (char ch : line) {
    if (ch == ' ' || ch == '\t' || key.size() == 4) break;
    key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  return key;
}

// The first number after the keyword, or `fallback` when there is none.
float first_number(const std::string& line, float fallback) {
  const auto start = line.find_first_of(" \t");
  if (start == std::string::npos) return fallback;
  const auto begin = line.find_first_not_of(" \t", start);
  if (begin == std::string::npos) return fallback;
  float value = fallback;
  const char* first = line.data() + begin;
  const auto [ptr, ec] = std::from_chars(first, line.data() + line.size(), value);
  return ec == std::errc() ? value : fallback;
}

}  // namespace

void KMRDINS(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, IntColumn& /*refl_k*/,
             IntColumn& /*refl_l*/, RealColumn& /*refl_fo2*/, RealColumn& /*refl_sigma*/,
             RealColumn& /*refl_fc2*/, WorkArray& A, ColumnArray& /*B*/, ElementTable& /*element_table*/,
             float& /*wigl_value*/, AuxRecord& /*aux_param_record*/) {
  RunState& rs = run_state;
  std::string line;
  while (units().read_line(rs.input_unit, line)) {
    const std::string key = keyword_of(line);
    if (key == "TITL") {
      std::string title = line.size() > 5 ? line.substr(5) : std::string();
      title.resize(kTitleLength, ' ');
      rs.title_text = title;
    } else if (key == "L.S." || key == "CGLS") {
      const float cycles = first_number(line, 1.0f) + 0.1f;
      A.real(kLsCycles) = key == "CGLS" ? -cycles : cycles;
    } else if (key == "MORE") {
      A.real(kMoreLevel) = first_number(line, 1.0f);
    } else if (key == "HKLF") {
      A.real(kHklfCode) = first_number(line, 0.0f);
      break;
    } else if (key == "END") {
      break;
    }
  }
}

}  // namespace kramol
