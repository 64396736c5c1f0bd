// Distance restraints of the restraint pass: DFIX, DANG and BUMP records (code 50) restrain every
// atom pair to one target, possibly a multiple of a free variable; SAME/SADI records (code 51)
// restrain the distances of their pairs to be equal. The antibumping contacts take the code-50
// path too. Cost: one distance, two coordinate-derivative lists and one sparse update per
// restraint; a SAME/SADI record of n pairs gives n(n-1)/2 restraints.
#include <algorithm>
#include <cmath>
#include <vector>

#include "connectivity/connectivity_list.hpp"
#include "core/free_variables.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/units.hpp"
#include "restraints/restraint_families.hpp"

namespace kramol {

namespace {

// d² is taken at least this (Å²), so that a coincident pair has d = 0.01 Å and a gradient.
constexpr double kMinDistanceSquared = 1.0e-4;

constexpr std::string_view kDfix = "DFIX";
constexpr std::string_view kDang = "DANG";
constexpr std::string_view kBump = "BUMP";
constexpr std::string_view kSameSadi = "SAME/SADI";

// Target of a code-50 record from |t|; a negative t only marks the BUMP kind.
RestraintTarget distance_target(const WorkArray& A, float t, std::string_view keyword) {
  // A target |t| = 10m + r with m >= 2 is r times free variable m.
  const float code = std::fabs(t);
  const TargetCode c = decode_target_code(code);
  if (c.m <= 1) return {code, 0, 0.0f};
  return {c.r * restraint_free_variable(A, c.m, keyword), static_cast<std::int32_t>(c.m), -c.r};
}

Vec3 negated(const Vec3& g) { return {-g[0], -g[1], -g[2]}; }

}  // namespace

void restrain_distance_pair(RestraintPass& pass, Word a, Word b, const RestraintTarget& target, float sigma,
                            Word class_word, std::string_view keyword, std::string_view suffix) {
  WorkArray& A = pass.A;
  const DistanceTerm term = distance_term(A, fractional_position(A, a), fractional_position(A, b), kMinDistanceSquared);
  const auto d = static_cast<float>(term.d);
  const bool bump = class_word == kClassAntibump;
  if (bump && d > target.value) return;  // a one-sided restraint: only contacts that are too short

  DerivativeList list(pass);
  if (!pass.final_pass) {
    if (target.parameter != 0) list.append(target.parameter, target.derivative);
    list.add_position(A, a, term.g);
    list.add_position(A, b, negated(term.g));
  } else if (bump) {
    const float deviation = std::fabs(d - target.value);
    record_residue_maximum(A, a, kResidueGroupBumpMax, deviation);
    record_residue_maximum(A, b, kResidueGroupBumpMax, deviation);
  }

  RestraintLabel label(keyword);
  if (listed_as_disagreeable(pass, d - target.value, sigma)) {
    label.add_atom(a, A);
    label.add_atom(b, A);
    label.add_text(suffix);
  }
  finish_restraint(pass, {.observed = d, .target = target.value, .sigma = sigma, .class_word = class_word,
      .code = kw::kDfix, .label = label.text(), .m = list.count()});
}

// [KMAPRS: code 50]
void apply_distance_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma) {
  const DistanceRestraintView rec(pass.A, record.base());
  Word class_word = kClassDfix;
  std::string_view keyword = kDfix;
  if (target <= 0.0f) {
    class_word = kClassAntibump;
    keyword = kBump;
  }
  // DANG sigmas are stored negative; a DANG sigma of 0 keeps its sign bit and a DFIX one does not.
  if (std::signbit(sigma)) {
    class_word = kClassDang;
    keyword = kDang;
  }
  // A sigma of 0 (accepted by the reader) would give an infinite weight.
  const float s = std::max(std::fabs(sigma), kMinRestraintSigma);
  const RestraintTarget t = distance_target(pass.A, target, keyword);
  for (Word i = 1; i <= rec.pair_count(); ++i) {
    const Word pair[] = {rec.pair_first(i), rec.pair_second(i)};
    if (!positions_resolved(pair, keyword)) continue;
    restrain_distance_pair(pass, pair[0], pair[1], t, s, class_word, keyword);
  }
}

// [KMAPRS: code 51]
void apply_equal_distance_record(RestraintPass& pass, RestraintRecordView record, float, float sigma) {
  WorkArray& A = pass.A;
  const EqualDistanceRestraintView rec(A, record.base());
  const Word n = rec.pair_count();
  std::vector<Word> atoms;
  for (Word i = 1; i <= n; ++i) {
    atoms.push_back(rec.pair_first(i));
    atoms.push_back(rec.pair_second(i));
  }
  if (!positions_resolved(atoms, kSameSadi)) return;
  // Half the number of distances: a record of many pairs weighs as much as its distances.
  const float factor = static_cast<float>(2 * n) / 4.0f;

  // The same floor on d² as DFIX, so that a coincident pair cannot divide by zero.
  std::vector<DistanceTerm> terms;
  terms.reserve(static_cast<std::size_t>(n));
  for (Word i = 1; i <= n; ++i) {
    terms.push_back(distance_term(A, fractional_position(A, rec.pair_first(i)),
                                  fractional_position(A, rec.pair_second(i)), kMinDistanceSquared));
  }

  DerivativeList list(pass);
  LargestCandidate listed;
  Word largest_i = 0, largest_j = 0;
  for (Word i = 1; i < n; ++i) {
    const DistanceTerm& di = terms[static_cast<std::size_t>(i - 1)];
    if (!pass.final_pass) {
      list.clear();
      list.add_position(A, rec.pair_first(i), negated(di.g));
      list.add_position(A, rec.pair_second(i), di.g);
      list.save();
    }
    for (Word j = i + 1; j <= n; ++j) {
      const DistanceTerm& dj = terms[static_cast<std::size_t>(j - 1)];
      const auto e = static_cast<float>(dj.d) - static_cast<float>(di.d);
      if (!pass.final_pass) {
        list.restore();
        list.add_position(A, rec.pair_first(j), dj.g);
        list.add_position(A, rec.pair_second(j), negated(dj.g));
      }
      if (listed.offer(pass, e, sigma)) {
        largest_i = i;
        largest_j = j;
      }
      finish_restraint(pass, {.observed = e, .sigma = sigma, .factor = factor, .class_word = kClassSameSadi,
          .code = kw::kSame, .m = pass.final_pass ? 0 : list.count(), .listed_by_family = true});
    }
  }
  if (!listed.found()) return;
  RestraintLabel label(kSameSadi);
  for (Word p : {rec.pair_first(largest_i), rec.pair_second(largest_i), rec.pair_first(largest_j),
                 rec.pair_second(largest_j)}) {
    label.add_atom(p, A);
  }
  listed.write(pass, label, sigma);
}

}  // namespace kramol
