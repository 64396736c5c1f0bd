// A reflection store over small arrays for the block, merge and statistics tests: an identity-only
// primitive cell, scratch units 2 and 8, a listing file and a captured console; and a reader of
// the reflection scratch records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/workspace.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/layout/reflection_records.hpp"
#include "reflections/reflection_store.hpp"

namespace kramol::testing {

struct Reflection {
  int h = 0, k = 0, l = 0, batch = 1;
  float fo2 = 0.0f, sigma = 0.0f, s2 = 0.0f, lambda = 0.0f;
};

// One reflection_block_record as read back.
struct BlockRecord {
  int more = 0;  // control word of refl_batch
  int n = 0, n_ref = 0, n_test = 0;
  std::vector<Reflection> reflections;  // 1..n
};

class StoreFixture {
 public:
  static constexpr Word kALength = 2000;
  static constexpr Word kBasfLast = 1000;  // restr_end = basf_last: no BASF list; OMIT hkl after it

  explicit StoreFixture(Word block_length = 624, Word b_length = 100000) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kramol_refl_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    units().close_all();
    run_state = RunState{};
    RunState& rs = run_state;
    units().set_console([this](std::string_view s) {
      if (console_to_stderr) std::cerr << s;
      console_.append(s);
    });
    units().create(kUnitLst, (dir_ / "job.lst").string());
    rs.unit_lst = kUnitLst;
    units().open_scratch(kUnitScratch2);
    units().open_scratch(kUnitScratch8);

    A.allocate(kALength);
    B.allocate(b_length, 1);
    for (IntColumn* c : {&buffers.refl_h, &buffers.refl_k, &buffers.refl_l, &buffers.refl_batch})
      c->allocate(block_length);
    for (RealColumn* c : {&buffers.refl_fo2, &buffers.refl_sigma, &buffers.refl_fc2, &buffers.refl_s2,
                          &buffers.refl_lambda})
      c->allocate(block_length);

    // Identity operator, one primitive lattice entry, no BASF values, no OMIT h k l.
    SymopView identity(A, kFirstSymop);
    for (int i = 1; i <= 3; ++i) identity.rotation(i, i) = 1.0f;
    rs.symop_last = kFirstSymop;
    set_lattice_entry(first_lattice_entry(rs), {0.0f, 0.0f, 0.0f});
    rs.restr_end = kBasfLast;
    rs.basf_last = kBasfLast;
    rs.work_top = first_omit_hkl_entry(rs) - kOmitHklWords;  // no OMIT h k l
    rs.instr_list_top = 1;

    A.real(kWavelength) = 0.71073f;
    A.real(kMergCode) = 2.0f;
    A.real(kOmitSHalf) = -1.0f;
    A.real(kMoreLevel) = 1.0f;
    for (int i = 0; i < 3; ++i) {
      A.real(kHklLimitsMerged + 2 * i) = 999.0f;
      A.real(kHklLimitsMerged + 2 * i + 1) = -999.0f;
    }

    store.bind(b_length, block_length, buffers, A, B, aux);
  }
  ~StoreFixture() {
    units().close_all();
    units().reset_console();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  // Adds a symmetry operator: rotation by rows and translation.
  void add_operator(const std::array<float, 9>& rotation, const std::array<float, 3>& translation = {}) {
    RunState& rs = run_state;
    rs.symop_last += kSymopWords;
    SymopView op(A, rs.symop_last);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) op.rotation(i, j) = rotation[static_cast<std::size_t>(3 * (i - 1) + j - 1)];
    for (int i = 1; i <= 3; ++i) op.translation(i) = translation[static_cast<std::size_t>(i - 1)];
    // The lattice list follows the operators: rebuild it with the primitive entry.
    set_lattice_entry(first_lattice_entry(rs), {0.0f, 0.0f, 0.0f});
  }
  // Adds a centring translation (after the operators are complete).
  void add_centring(const std::array<float, 3>& t) { set_lattice_entry(run_state.latt_last + kLattWords, t); }
  void add_omit_hkl(int h, int k, int l) {
    RunState& rs = run_state;
    rs.work_top += kOmitHklWords;
    OmitHklView entry(A, rs.work_top);
    entry.index(1) = static_cast<float>(h);
    entry.index(2) = static_cast<float>(k);
    entry.index(3) = static_cast<float>(l);
  }
  // The reduced-index limits that the reading keeps for the merge table.
  void widen_merged_limits(int h, int k, int l) {
    const int v[3] = {h, k, l};
    for (int i = 0; i < 3; ++i) {
      float& lo = A.real(kHklLimitsMerged + 2 * i);
      float& hi = A.real(kHklLimitsMerged + 2 * i + 1);
      lo = std::min(lo, static_cast<float>(v[i]));
      hi = std::max(hi, static_cast<float>(v[i]));
    }
  }
  void merge_observation(int h, int k, int l, float fo2, float sigma, float s2 = 0.1f) {
    widen_merged_limits(h, k, l);
    merge_add(store, h, k, l, fo2, sigma, s2);
  }
  void put(const Reflection& r) { store_reflection(store, r.h, r.k, r.l, r.batch, r.fo2, r.sigma, r.s2, r.lambda); }

  // Every record of the reflection scratch unit, from its start.
  std::vector<BlockRecord> blocks() {
    const Word N = store.block_length;
    ReflectionBuffers r;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(N);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_s2, &r.refl_lambda}) c->allocate(N);
    const BlockControlView control(r, N);
    std::vector<BlockRecord> out;
    units().rewind(kUnitScratch8);
    const auto in = [N](auto& c) { return record_field_out(c.data(), static_cast<std::size_t>(N)); };
    while (units().read_record(kUnitScratch8, {in(r.refl_batch), in(r.refl_h), in(r.refl_k), in(r.refl_l),
                                               in(r.refl_fo2), in(r.refl_sigma), in(r.refl_s2), in(r.refl_lambda)})) {
      BlockRecord b;
      b.more = control.more_records();
      b.n = control.reflection_count();
      b.n_ref = control.refined_count();
      b.n_test = control.test_set_end();
      for (Word j = 1; j <= b.n; ++j) {
        b.reflections.push_back({r.refl_h(j), r.refl_k(j), r.refl_l(j), r.refl_batch(j), r.refl_fo2(j), r.refl_sigma(j),
                                 r.refl_s2(j), r.refl_lambda(j)});
      }
      out.push_back(std::move(b));
    }
    units().rewind(kUnitScratch8);
    return out;
  }
  // All reflections of all records in file order.
  std::vector<Reflection> all_reflections() {
    std::vector<Reflection> out;
    for (const BlockRecord& b : blocks()) out.insert(out.end(), b.reflections.begin(), b.reflections.end());
    return out;
  }

  std::string listing() {
    units().flush(kUnitLst);
    std::ifstream in(dir_ / "job.lst");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string& console() const { return console_; }

  WorkArray A;
  ColumnArray B;
  AuxRecord aux;
  ReflectionBuffers buffers;
  ReflectionStore store;
  // For death tests: the console goes to stderr as well, where EXPECT_EXIT sees it.
  bool console_to_stderr = false;

 private:
  // A lattice entry of sign +1 and translation t at `first`, the last of the list.
  void set_lattice_entry(Word first, const std::array<float, 3>& t) {
    run_state.latt_last = first;
    MutableLattView entry(A, first);
    entry.sign() = 1.0f;
    for (int i = 1; i <= 3; ++i) entry.stored(i) = t[static_cast<std::size_t>(i - 1)] + kLattTranslationOffset;
  }

  std::filesystem::path dir_;
  std::string console_;
};

}  // namespace kramol::testing
