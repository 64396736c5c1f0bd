// A small model for the geometry-table tests: the atoms and cell of the CIF fixture, a listing
// unit, symmetry-equivalent positions and the table records (BOND, CONF, RTAB, MPLA) with the
// values and s.u.s that the derived geometry would have stored.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/name_references.hpp"
#include "core/layout/keyword_codes.hpp"
#include "output/cif_fixture.hpp"
#include "restraints/restraint_list.hpp"

namespace kramol::testing {

// A value and its s.u. as stored in a table record (s.u. -1: none).
struct Measure {
  float value = 0.0f;
  float su = -1.0f;
};

// Neighbour k of a BOND record: the position, the distance, and the angles with neighbours
// 1..k-1 in order.
struct BondNeighbour {
  Word position = 0;
  Measure distance;
  std::vector<Measure> angles;
};

class GeometryTableFixture : public CifFixture {
 protected:
  static constexpr Word kRestraintBase = 6900;

  void SetUp() override {
    CifFixture::SetUp();
    units().create(kUnitLst, (dir_ / "job.lst").string());
    run_state.unit_lst = kUnitLst;
    units().set_console([this](std::string_view s) { console_.append(s); });
  }
  void TearDown() override {
    units().reset_console();
    CifFixture::TearDown();
  }

  // After build(): the restraint list starts empty; ACTA on or off.
  void open_restraints(bool acta = true) {
    run_state.restr_base = kRestraintBase;
    RestraintListWriter(A).open();
    A.real(kActa2Theta) = acta ? 1.0f : 0.0f;
  }

  // A symmetry-equivalent position of `atom` (1-based) made by the operator (rotation by rows,
  // translation), with the code name `code`.
  Word add_image(int atom, const std::string& code, const std::array<float, 9>& r, const std::array<float, 3>& t) {
    RunState& rs = run_state;
    const Word base = rs.symequiv_last <= rs.fvar_last ? rs.fvar_last + 1 : rs.symequiv_last + kSymequivWords;
    SymequivView e(A, base);
    const ConstAtomView source(A, pointer(atom));
    e.name_ref() = source.name_ref();
    e.word(kSymequivResiRef) = intern_name("");
    e.code_ref() = intern_name(code);
    e.source_atom_word() = static_cast<float>(pointer(atom)) + kIntegerFraction;
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) e.rotation(i, j) = r[static_cast<std::size_t>(3 * (i - 1) + j - 1)];
      e.translation(i) = t[static_cast<std::size_t>(i - 1)];
      float x = t[static_cast<std::size_t>(i - 1)];
      for (int j = 1; j <= 3; ++j) x += r[static_cast<std::size_t>(3 * (i - 1) + j - 1)] * source.coordinate(j);
      e.coordinate(i) = x;
    }
    rs.symequiv_last = base;
    return base;
  }

  void bond_record(Word centre, const std::vector<BondNeighbour>& neighbours) {
    std::vector<float> body{static_cast<float>(centre)};
    for (const BondNeighbour& n : neighbours) {
      body.push_back(static_cast<float>(n.position));
      body.push_back(n.distance.value);
      body.push_back(n.distance.su);
      for (const Measure& a : n.angles) {
        body.push_back(a.value);
        body.push_back(a.su);
      }
    }
    append(kw::kBond, body);
  }
  // A CONF chain with its limits and the torsion after each further atom.
  void conf_record(float max_bond, float max_angle, const std::vector<Word>& chain, const std::vector<Measure>& torsions) {
    std::vector<float> body{max_bond, max_angle};
    for (std::size_t i = 0; i < chain.size(); ++i) {
      body.push_back(static_cast<float>(chain[i]) + kIntegerFraction);
      if (i >= 3) {
        body.push_back(torsions[i - 3].value);
        body.push_back(torsions[i - 3].su);
      }
    }
    append(kw::kConf, body);
  }
  void rtab_record(const std::string& name, Measure m, const std::vector<Word>& atoms) {
    std::vector<float> body{intern_name(""), m.value, m.su, intern_name(name)};
    for (Word p : atoms) body.push_back(static_cast<float>(p) + kIntegerFraction);
    append(kw::kRtab, body);
  }
  // A plane: the defining count, a, b, c, d with s.u.s, and per atom its deviation and s.u.
  void mpla_record(float defining, const std::array<Measure, 4>& coefficients,
                   const std::vector<std::pair<Word, Measure>>& atoms) {
    std::vector<float> body{defining};
    for (const Measure& c : coefficients) {
      body.push_back(c.value);
      body.push_back(c.su);
    }
    for (const auto& [p, dev] : atoms) {
      body.push_back(static_cast<float>(p) + kIntegerFraction);
      body.push_back(dev.value);
      body.push_back(dev.su);
    }
    append(kw::kMpla, body);
  }

  // The listing lines written so far.
  std::vector<std::string> listing() { return unit_lines(kUnitLst, "job.lst"); }
  // The listing lines from the first that equals `first`, `count` of them.
  std::vector<std::string> listing_from(const std::string& first, std::size_t count) {
    const std::vector<std::string> all = listing();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == first) return {all.begin() + static_cast<std::ptrdiff_t>(i),
                                   all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + count))};
    return {};
  }
  float record_type(Word base) const { return A.real(base); }
  Word record_base(int index) const {
    Word p = kRestraintBase + 1;
    for (int i = 1; i < index; ++i) p += static_cast<Word>(A.real(p + 1));
    return p;
  }

  std::string console_;

 private:
  void append(int code, const std::vector<float>& body) {
    RestraintListWriter(A).append(restraint_type_word(code), static_cast<float>(body.size() + 2) + kIntegerFraction, body);
  }
};

// `text` padded with blanks to `width` characters.
inline std::string pad(const std::string& text, std::size_t width) {
  std::string s = text;
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

}  // namespace kramol::testing
