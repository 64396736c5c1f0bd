// Symmetry-equivalent atoms that bond to the asymmetric unit: bond geometry of the atoms, the image
// search over operators, lattice translations and cell translations, and the $n code of each image.
#include "connectivity/symmetry_equivalents.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "connectivity/connectivity_list.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"

namespace kramol {

bool parts_exclude_bond(int part1, int part2, int symmetry) {
  const std::vector<std::int32_t>& pairs = run_state.bind_pair_table;
  // A numerical BIND joins two PARTs, but only within the asymmetric unit.
  if (symmetry == 0 && pairs.size() >= 2) {
    for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) {
      const int m = pairs[k], n = pairs[k + 1];
      if ((part1 == m && part2 == n) || (part1 == n && part2 == m)) {
        return false;
      }
    }
  }
  if (part1 < 0 && part2 * symmetry != 0) return true;
  return part1 != part2 && part1 * part2 != 0;
}

float atom_distance(Word i, Word j, const WorkArray& A) {
  // A symmetry_equivalent_record keeps its position in the words of an atom's (kSymequivX = kAtomX).
  static_assert(kSymequivX == kAtomX);
  const ConstAtomView a(A, i), b(A, j);
  const float dx = a.x() - b.x();
  const float dy = a.y() - b.y();
  const float dz = a.z() - b.z();
  return std::sqrt(std::max(metric_distance_sq(A, dx, dy, dz), 0.0f));
}

void SearchBox::include(const std::array<float, 3>& cart, const std::array<float, 3>& frac, float r) {
  for (std::size_t k = 0; k < 3; ++k) {
    if (empty) {
      cart_min[k] = cart[k] - r;
      cart_max[k] = cart[k] + r;
    } else {
      cart_min[k] = std::min(cart_min[k], cart[k] - r);
      cart_max[k] = std::max(cart_max[k], cart[k] + r);
    }
    frac_min[k] = std::min(frac_min[k], frac[k]);
    frac_max[k] = std::max(frac_max[k], frac[k]);
  }
  empty = false;
}

SearchBox write_bond_geometry(WorkArray& A) {
  const RunState& rs = run_state;
  const AtomClasses classes(rs);
  SearchBox box;
  for (AtomView atom : atom_records(A, rs)) {
    const float x = atom.x(), y = atom.y(), z = atom.z();
    const CartesianF c = to_cartesian(A, x, y, z);
    set_atom_cartesian(atom, c);
    if (classes.hydrogen_type(atom.sfac_record())) continue;
    // kAtomConnWord is bmax + 0.01 x radius: its fraction carries the radius.
    const float conn = atom.word(kAtomConnWord);
    const float r = 100.0f * (conn - std::trunc(conn)) + kBondRadiusMargin;
    atom.word(kAtomBondRadius) = r;
    box.include({c[0], c[1], c[2]}, {x, y, z}, r);
  }
  return box;
}

namespace {

// The operation of the record equals the slot's operator within 0.1 in every word.
bool same_operation(const SymequivView& record, const EqivSlotView& slot) {
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) {
      if (!(std::abs(record.rotation(i, j) - slot.rotation(i, j)) <= 0.1f)) return false;
    }
  }
  for (int i = 1; i <= 3; ++i) {
    if (!(std::abs(record.translation(i) - slot.translation(i)) <= 0.1f)) return false;
  }
  return true;
}

}  // namespace

void assign_search_code(SymequivView record, AuxRecord& aux) {
  for (Word n = 1; n <= kSearchCodeSlots; ++n) {
    const EqivSlotView slot(aux, n);
    const float code = slot.code_ref();
    if (nint(code) == 0 || !same_operation(record, slot)) continue;
    const float reference = std::abs(code);
    record.code_ref() = reference;
    const std::string text = reference_text(reference);
    const std::size_t dollar = text.find('$');
    record.code_number() =
        dollar == std::string::npos ? 0.0f : static_cast<float>(std::atoi(text.c_str() + dollar + 1));
    return;
  }
  for (Word n = 1; n <= kSearchCodeSlots; ++n) {
    const EqivSlotView slot(aux, n);
    if (nint(slot.code_ref()) != 0) continue;
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) slot.rotation(i, j) = record.rotation(i, j);
      slot.translation(i) = record.translation(i);
    }
    const float reference = intern_name("$" + std::to_string(n));
    // A negative reference marks a code made by the search; EQIV codes are positive.
    slot.code_ref() = -reference;
    record.code_ref() = reference;
    record.code_number() = static_cast<float>(n);
    return;
  }
  fatal_error(kMsgTooManySearchCodes);
}

namespace {

// The atoms that may bond to an image, as columns in list order.
struct PartnerColumns {
  std::vector<float> x, y, z, radius;
  std::vector<int> part;
  void clear() {
    x.clear(), y.clear(), z.clear(), radius.clear(), part.clear();
  }
};

// Fractional position of each existing record, in list order.
struct RecordColumns {
  std::vector<float> x, y, z;
};

float frac_part(float v) { return v - std::trunc(v); }

}  // namespace

// Cost: centres x operators x lattice entries x (cells of the model box) images, each tested
// against the records and the partners near it (grid) or against all of them (full scan).
void generate_symmetry_equivalents(WorkArray& A, AuxRecord& aux, Word resolve_capacity,
                                   NeighbourSearch search) {
  switch_phase(TimePhase::kConnectivity);
  RunState& rs = run_state;
  const AtomClasses classes(rs);
  const SearchBox box = write_bond_geometry(A);

  const Word existing = symequiv_records(A, rs).size();
  // The count of records, not a pointer, is what the later phases index by.
  if (existing >= resolve_capacity) fatal_error(kMsgImpossibleOverflow);
  Word record_count = existing;
  // The group area after the records must fit as well: a model too large for A stops here, not
  // after the search (which then costs the time of a search per atom).
  const Word n_atoms = atom_count(rs);
  if (residue_group_area_floor(rs.symequiv_last, n_atoms) > A.length()) fatal_error(kMsgArrayATooSmall);

  if (box.empty) {
    switch_phase(TimePhase::kInterpretRestraints);
    return;
  }

  PartnerColumns partners;
  float partner_radius_max = 0.0f;
  for (const AtomView atom : atom_records(A, rs)) {
    if (classes.first_hydrogen_type(atom.sfac_record()) || occupancy_fixed_zero(atom) ||
        atom_bmax(atom) == 0 || unplaced_riding(atom)) {
      continue;
    }
    const CartesianF c = atom_cartesian(atom);
    partners.x.push_back(c[0]);
    partners.y.push_back(c[1]);
    partners.z.push_back(c[2]);
    partners.radius.push_back(atom_bond_radius(atom));
    partners.part.push_back(atom.part());
    partner_radius_max = std::max(partner_radius_max, partners.radius.back());
  }
  const std::size_t n_partners = partners.x.size();

  RecordColumns records;
  const bool use_grid = search == NeighbourSearch::kGrid;
  const std::array<double, 3> lo{box.cart_min[0], box.cart_min[1], box.cart_min[2]};
  const std::array<double, 3> hi{box.cart_max[0], box.cart_max[1], box.cart_max[2]};
  const double cell = 2.0 * std::max(partner_radius_max, kBondRadiusMargin);
  NeighbourGrid partner_grid, record_grid;
  if (use_grid) {
    partner_grid.reset(lo, hi, cell, n_partners);
    for (std::size_t p = 0; p < n_partners; ++p) {
      partner_grid.insert(static_cast<std::int32_t>(p), partners.x[p], partners.y[p], partners.z[p]);
    }
    record_grid.reset(lo, hi, cell, static_cast<std::size_t>(existing) + 1024);
  }
  auto add_record_position = [&](float x, float y, float z) {
    records.x.push_back(x);
    records.y.push_back(y);
    records.z.push_back(z);
    if (use_grid) {
      const CartesianF c = to_cartesian(A, x, y, z);
      record_grid.insert(static_cast<std::int32_t>(records.x.size() - 1), c[0], c[1], c[2]);
    }
  };
  for (const SymequivView record : symequiv_records(A, rs)) {
    add_record_position(record.x(), record.y(), record.z());
  }

  // An image closer than 0.1 A to an existing record is that record.
  constexpr double kGridSlack_A = 1e-3;  // covers rounding between the grid and the float tests
  auto near_existing_record = [&](float x, float y, float z, const CartesianF& c) {
    auto close = [&](std::size_t k) {
      return metric_distance_sq(A, x - records.x[k], y - records.y[k], z - records.z[k]) <= kSameSiteSq;
    };
    if (use_grid) {
      return record_grid.visit_near(c[0], c[1], c[2], 0.1 + kGridSlack_A,
                                    [&](std::int32_t k) { return close(static_cast<std::size_t>(k)); });
    }
    for (std::size_t k = 0; k < records.x.size(); ++k)
      if (close(k)) return true;
    return false;
  };

  const bool hydrogen_centres = nint(A.real(kBondSwitch)) == -1;
  // The image loops below form X, Y, Z term by term as they run over z, y and x.
  const std::array<float, 6> orth = orthogonalisation<float>(A).u;
  const float blank = intern_name("      ");

  for (const AtomView centre : atom_records(A, rs)) {
    const std::int64_t type = centre.sfac_record();
    if (classes.hydrogen_type(type) && !hydrogen_centres) continue;
    if (centre.part_word() < 0.0f || occupancy_fixed_zero(centre) || atom_bmax(centre) == 0) continue;
    if (classes.first_hydrogen_type(type)) {
      const std::int64_t m = centre.afix_m();
      if (m != 0 && m != 6 && m < 17 && atom_coordinates_unset(centre)) continue;
    }
    const float rw = atom_bond_radius(centre);
    const int centre_part = part_magnitude(centre);
    std::array<float, 3> lim_lo{}, lim_hi{};
    for (std::size_t k = 0; k < 3; ++k) {
      lim_lo[k] = box.cart_min[k] - rw;
      lim_hi[k] = box.cart_max[k] + rw;
    }
    const float x = centre.x(), y = centre.y(), z = centre.z();
    const CartesianF centre_cart = atom_cartesian(centre);
    const float cx = centre_cart[0], cy = centre_cart[1], cz = centre_cart[2];

    auto bonded_partner = [&](const CartesianF& img) {
      auto bonds = [&](std::size_t p) {
        return !parts_exclude_bond(centre_part, partners.part[p], 0) &&
               within_bond(rw, partners.radius[p], partners.x[p] - img[0], partners.y[p] - img[1], partners.z[p] - img[2]);
      };
      if (use_grid) {
        return partner_grid.visit_near(img[0], img[1], img[2], static_cast<double>(rw + partner_radius_max) + kGridSlack_A,
                                       [&](std::int32_t p) { return bonds(static_cast<std::size_t>(p)); });
      }
      for (std::size_t p = 0; p < n_partners; ++p)
        if (bonds(p)) return true;
      return false;
    };

    for (const SymopView op : symop_records(A, rs)) {
      std::array<float, 3> u{};
      for (int i = 1; i <= 3; ++i) {
        u[static_cast<std::size_t>(i - 1)] =
            op.rotation(i, 1) * x + op.rotation(i, 2) * y + op.rotation(i, 3) * z + op.translation(i);
      }
      for (const LattView latt : lattice_entries(A, rs)) {
        const float sign = latt.sign();
        std::array<float, 3> start{};
        for (std::size_t k = 0; k < 3; ++k) {
          const float c = sign * u[k];
          start[k] = frac_part(c - box.frac_min[k] + latt.stored(static_cast<int>(k) + 1)) + box.frac_min[k] - 2.5f;
        }
        for (int kz = 1;; ++kz) {
          const float zc = start[2] + static_cast<float>(kz);
          if (zc > box.frac_max[2] + 1.0f) break;
          const float Z = zc * orth[5];
          if (Z < lim_lo[2]) continue;
          if (Z > lim_hi[2]) break;
          for (int ky = 1;; ++ky) {
            const float yc = start[1] + static_cast<float>(ky);
            if (yc > box.frac_max[1] + 1.0f) break;
            const float Y = zc * orth[4] + yc * orth[3];
            if (Y < lim_lo[1]) continue;
            if (Y > lim_hi[1]) break;
            for (int kx = 1;; ++kx) {
              const float xc = start[0] + static_cast<float>(kx);
              if (xc > box.frac_max[0] + 1.0f) break;
              const float X = zc * orth[2] + yc * orth[1] + xc * orth[0];
              if (X < lim_lo[0]) continue;
              if (X > lim_hi[0]) break;

              const float dx = X - cx, dy = Y - cy, dz = Z - cz;
              if (dx * dx + dy * dy + dz * dz < kSameSiteSq) continue;  // the centre itself
              const CartesianF img{X, Y, Z};
              if (near_existing_record(xc, yc, zc, img)) continue;
              if (!bonded_partner(img)) continue;

              if (record_count + 1 >= resolve_capacity) fatal_error(kMsgTooManySymequiv);
              const Word r = rs.symequiv_last + kSymequivWords;
              // Beyond the record's own words (r + kSymequivWords - 1), the group area that follows.
              if (residue_group_area_floor(r, n_atoms) > A.length()) fatal_error(kMsgArrayATooSmall);
              const SymequivView record(A, r);
              record.name_ref() = centre.name_ref();
              record.word(kSymequivResiRef) = blank;
              record.source_atom_word() = encode_int(centre.base());
              const std::array<float, 3> image{xc, yc, zc};
              for (int i = 1; i <= 3; ++i) {
                for (int j = 1; j <= 3; ++j) record.rotation(i, j) = sign * op.rotation(i, j);
                const float rotated =
                    record.rotation(i, 1) * x + record.rotation(i, 2) * y + record.rotation(i, 3) * z;
                record.translation(i) = image[static_cast<std::size_t>(i - 1)] - rotated;
                record.coordinate(i) = image[static_cast<std::size_t>(i - 1)];
              }
              assign_search_code(record, aux);
              rs.symequiv_last = r;
              ++record_count;
              add_record_position(xc, yc, zc);
            }
          }
        }
      }
    }
  }
  switch_phase(TimePhase::kInterpretRestraints);
}

}  // namespace kramol
