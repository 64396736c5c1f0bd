// A model read from instruction text and prepared as a least-squares pass sees it (set-up,
// connectivity, restraint list, cell quantities, parameter numbering), hand-made reflection
// blocks, and an independent double-precision structure-factor sum over the full set of
// symmetry operators, for the block worker and block loop tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "core/name_references.hpp"
#include "instructions/reader_harness.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "reflections/cell_quantities.hpp"
#include "structure_factors/block_worker.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "structure_factors/pass_block_store.hpp"

namespace kramol::testing {

// One operator of the full group: x' = R x + t.
struct FullOperator {
  std::array<double, 9> r;  // by rows
  std::array<double, 3> t;
};
using OperatorSet = std::vector<FullOperator>;

inline FullOperator op(std::array<double, 9> r, std::array<double, 3> t = {0, 0, 0}) { return {r, t}; }
inline const std::array<double, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
inline const std::array<double, 9> kInversion = {-1, 0, 0, 0, -1, 0, 0, 0, -1};

struct Hkl {
  int h, k, l;
  int batch = 1;
};

class BlockModel {
 public:
  static constexpr Word kBlockLength = 40;
  static constexpr Word kDerivRowsLength = 8000;

  bool load(const std::string& ins) {
    if (!read_cleanly(h_, ins)) return false;
    h_.setup();
    h_.run_connectivity();
    h_.run_restraint_setup();
    RunState& rs = run_state;
    rs.basf_last = rs.restr_end;  // an empty BASF list, as the reflection input leaves it
    derive_cell_quantities(A());
    // Unit weights: w = 1/(σ/k)² with σ = 1 and k = 1; no STIR, EXTI, SWAT, twinning or ABIN.
    for (Word k = kWghtParams; k <= kWghtF; ++k) A().real(k) = 0.0f;
    A().real(kWghtQConstant) = 1.0f;
    A().real(kWghtQExponential) = 0.0f;
    A().real(kOverallScale) = 1.0f;
    A().real(kStirDmin) = 0.0f;
    number();
    return true;
  }

  // Steps 4, 5 and 8 of the first pass: selection, links, decoding and numbering.
  PassNumbering number() {
    run_state.cycle_counter = 1;
    select_pass_parameters(A(), 1, false);
    link_exyz_eadp(A());
    numbering_ = number_pass_parameters(A(), aux(), 1, anisotropy_delay(A()));
    return numbering_;
  }
  Word n() const { return numbering_.n; }

  WorkArray& A() { return h_.work_array(); }
  AuxRecord& aux() { return h_.aux_record(); }

  Word atom(const std::string& name) {
    for (const ConstAtomView atom : atom_records(std::as_const(A()), run_state)) {
      std::string t = reference_text(atom.name_ref());
      while (!t.empty() && t.back() == ' ') t.pop_back();
      if (t == name) return atom.base();
    }
    ADD_FAILURE() << "no atom " << name;
    return 0;
  }
  float& fvar(Word m) { return A().real(free_variable_word(m, run_state)); }

  // Reciprocal metric from the cell (double), for s² = hᵀG*h/4 and the displacement factors.
  std::array<double, 9> reciprocal_metric() const {
    const WorkArray& a = h_a();
    const double pi = std::acos(-1.0);
    const double la = a.real(kCellParams), lb = a.real(kCellParams + 1), lc = a.real(kCellParams + 2);
    const double al = a.real(kCellAngles) * pi / 180, be = a.real(kCellAngles + 1) * pi / 180,
                 ga = a.real(kCellAngles + 2) * pi / 180;
    const double g[9] = {la * la,
                         la * lb * std::cos(ga),
                         la * lc * std::cos(be),
                         la * lb * std::cos(ga),
                         lb * lb,
                         lb * lc * std::cos(al),
                         la * lc * std::cos(be),
                         lb * lc * std::cos(al),
                         lc * lc};
    const double det = g[0] * (g[4] * g[8] - g[5] * g[7]) - g[1] * (g[3] * g[8] - g[5] * g[6]) +
                       g[2] * (g[3] * g[7] - g[4] * g[6]);
    return {(g[4] * g[8] - g[5] * g[7]) / det, (g[2] * g[7] - g[1] * g[8]) / det, (g[1] * g[5] - g[2] * g[4]) / det,
            (g[5] * g[6] - g[3] * g[8]) / det, (g[0] * g[8] - g[2] * g[6]) / det, (g[2] * g[3] - g[0] * g[5]) / det,
            (g[3] * g[7] - g[4] * g[6]) / det, (g[1] * g[6] - g[0] * g[7]) / det, (g[0] * g[4] - g[1] * g[3]) / det};
  }
  double s2(const Hkl& r) const {
    const auto gs = reciprocal_metric();
    const double v[3] = {double(r.h), double(r.k), double(r.l)};
    double q = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) q += v[i] * gs[3 * i + j] * v[j];
    return q / 4.0;
  }

  // F(h) summed in double over every atom and every operator of the full group, from the atoms'
  // value words and their scattering-type records.
  std::complex<double> structure_factor(const Hkl& r, const OperatorSet& ops) {
    const double pi = std::acos(-1.0);
    const auto gs = reciprocal_metric();
    const double astar[3] = {std::sqrt(gs[0]), std::sqrt(gs[4]), std::sqrt(gs[8])};
    const double s2v = s2(r);
    const WorkArray& a = A();
    std::complex<double> f_total = 0;
    for (const ConstAtomView atom : atom_records(a, run_state)) {
      if (atom.word(kAtomEadpWord) < 0.0f) continue;
      const ConstSfacView type(a, atom.sfac_record());
      double f0 = type.constant();
      for (int j = 1; j <= 4; ++j) {
        const double aj = type.gaussian_a(j), bj = type.gaussian_b(j);
        f0 += aj * std::exp(-bj * s2v);
      }
      const std::complex<double> f(f0, type.fdp());
      const double x[3] = {atom.x(), atom.y(), atom.z()};
      const double sof = atom.sof();
      // U* in the a* frame: U_ij a*_i a*_j.
      double u[3][3] = {};
      if (atom.anisotropic()) {
        const double uij[6] = {atom.u(1), atom.u(2), atom.u(3), atom.u(4), atom.u(5), atom.u(6)};
        const int ii[6] = {0, 1, 2, 1, 0, 0}, jj[6] = {0, 1, 2, 2, 2, 1};
        for (int e = 0; e < 6; ++e) {
          u[ii[e]][jj[e]] = u[jj[e]][ii[e]] = uij[e] * astar[ii[e]] * astar[jj[e]];
        }
      }
      for (const FullOperator& o : ops) {
        double hp[3];  // Rᵀh
        for (int j = 0; j < 3; ++j) hp[j] = o.r[j] * r.h + o.r[3 + j] * r.k + o.r[6 + j] * r.l;
        const double phase = 2 * pi * (hp[0] * x[0] + hp[1] * x[1] + hp[2] * x[2] + r.h * o.t[0] + r.k * o.t[1] +
                                       r.l * o.t[2]);
        double t;
        if (atom.anisotropic()) {
          double e = 0;
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) e += hp[i] * u[i][j] * hp[j];
          t = std::exp(-2 * pi * pi * e);
        } else {
          t = std::exp(-8 * pi * pi * static_cast<double>(atom.u(1)) * s2v);
        }
        f_total += sof * t * f * std::polar(1.0, phase);
      }
    }
    return f_total;
  }
  double fc2(const Hkl& r, const OperatorSet& ops) { return std::norm(structure_factor(r, ops)); }

  // A block of the store from a reflection list: all refined, Fo² = 100, σ = 1.
  void fill_block(const BlockColumns& b, const std::vector<Hkl>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      b.batch[i] = list[i].batch;
      b.h[i] = list[i].h;
      b.k[i] = list[i].k;
      b.l[i] = list[i].l;
      b.fo2[i] = 100.0f;
      b.sigma[i] = 1.0f;
      b.s2[i] = static_cast<float>(s2(list[i]));
      b.lambda[i] = A().real(kWavelength);
    }
    const auto n = static_cast<std::int32_t>(list.size());
    b.count() = n;
    b.refined_count() = n;
    b.kept_count() = n;
    b.continuation() = 0;
  }

  LsStorage storage(bool final_pass, Word b_length) {
    const Word n = final_pass ? 0 : numbering_.n;
    return plan_ls_storage(n, A().real(kLsCycles) < 0.0f, final_pass, b_length, kBlockLength, kDerivRowsLength,
                           run_state.sfac_last, run_state.latt_last);
  }
  BlockPass pass(bool final_pass, Word b_length) {
    return make_block_pass(A(), aux(), storage(final_pass, b_length), numbering_.n, numbering_.exti_param_number,
                           final_pass);
  }

 private:
  const WorkArray& h_a() const { return const_cast<ReaderHarness&>(h_).work_array(); }
  ReaderHarness h_;
  PassNumbering numbering_;
};

// A thread's workspace over a column of `length` words.
struct SingleThread {
  explicit SingleThread(Word length, Word n) : column(static_cast<std::size_t>(length), 0.0f) {
    work.thread = 2;  // not thread 1: the time profile stays as it is
    work.column = column.data();
    work.scratch = work.column;
    work.column_length = length;
    work.rhs.assign(static_cast<std::size_t>(n), 0.0);
    work.calc.assign(static_cast<std::size_t>(n), 0.0);
  }
  std::vector<float> column;
  BlockWorkspace work;
};

}  // namespace kramol::testing
