// Grouping of the pair records of a DELU, RIGU or SIMU pass by first atom, in the order the
// exchange scan of the tidying step gives.
#include "restraints/pair_grouping.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>

namespace kramol {

// One scan for the atom k over the ungrouped records reads a record at the front; a record of k
// stays (it joins the group) and the next read is at the front again; any other record goes to
// the back end of the list, which fills from the right, and the next read is the last ungrouped
// record. So the front reads run over records of k up to one record of another atom ("moved"),
// and the back reads run over records of other atoms down to one record of k ("taken"). What
// stays ungrouped is the stretch the back reads covered, kept in place, with the place of the
// j-th taken record now holding the (j+1)-th moved record and the first moved record appended at
// the end; when the last taken record has no successor its place (the first of the stretch) is
// dropped. The stretch is kept as a window of `record_at`, so each scan costs only its reads at
// the front and its jumps from one record of k to the next, found in `places_of`.
std::vector<Word> exchange_grouping_order(std::span<const Word> first_atoms) {
  const auto n = static_cast<Word>(first_atoms.size());
  std::vector<Word> order;
  order.reserve(first_atoms.size());
  // Each scan appends at most one place, and there is at most one scan per record.
  std::vector<Word> record_at(2 * first_atoms.size() + 1);
  std::iota(record_at.begin(), record_at.begin() + n, Word{0});
  // First atom -> places of its ungrouped records, ascending. A group holds the pairs of one atom,
  // so keeping these short lists sorted costs little.
  std::map<Word, std::vector<Word>> places_of;
  for (Word r = 0; r < n; ++r) places_of[first_atoms[r]].push_back(r);
  Word lo = 0, hi = n;  // the ungrouped records are record_at[lo .. hi)

  std::vector<Word> moved, taken;  // places, in the order read
  while (!places_of.empty()) {
    const auto group = places_of.begin();  // the smallest first atom left
    const Word k = group->first;
    const std::vector<Word>& places = group->second;
    moved.clear();
    taken.clear();
    Word front = lo, back = hi;  // unread: [front, back)
    bool read_front = true;
    while (front < back) {
      if (read_front) {
        const Word p = front++;
        if (first_atoms[record_at[p]] == k) {
          order.push_back(record_at[p]);
        } else {
          moved.push_back(p);
          read_front = false;
        }
        continue;
      }
      const auto above = std::lower_bound(places.begin(), places.end(), back);
      if (above == places.begin() || *std::prev(above) < front) {
        back = front;  // no record of k left unread: the back reads take the rest
        break;
      }
      const Word p = *std::prev(above);
      order.push_back(record_at[p]);
      taken.push_back(p);
      back = p;
      read_front = true;
    }

    // `back` is now the first place of the stretch the back reads covered.
    auto move = [&](Word from, Word to) {
      const Word r = record_at[from];
      std::vector<Word>& at = places_of[first_atoms[r]];
      at.erase(std::lower_bound(at.begin(), at.end(), from));
      at.insert(std::lower_bound(at.begin(), at.end(), to), to);
      record_at[to] = r;
    };
    for (std::size_t j = 0; j + 1 < moved.size(); ++j) move(moved[j + 1], taken[j]);
    if (!moved.empty()) {
      if (taken.size() == moved.size()) ++back;
      move(moved.front(), hi);
      ++hi;
    }
    lo = back;
    places_of.erase(group);
  }
  return order;
}

}  // namespace kramol
