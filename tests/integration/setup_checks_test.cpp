// Whole runs that stop (or warn) in the post-read set-up.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kramol {
namespace {

using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

// Builds a whole job around `body`: a fixed header, then `body`, then FVAR and two carbon atoms,
// so each case only adds what it tests; the caller appends the HKLF and END lines.
std::string job(const std::string& body) {
  return "TITL setup\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0 0 0 0 0 0\nLATT 1\nSFAC C H\nUNIT 10 10\n" + body +
         "FVAR 1\nC1 1 0.1 0.2 0.3 11 0.05\nC2 1 0.3 0.2 0.1 11 0.05\n";
}

TEST(SetupChecks, fatal_combinations_stop_with_their_message) {
  struct Case {
    const char* body;
    const char* args;
    const char* message;
  };
  // A case with a null message is a control that must end with status 0. The last case repeats the
  // EQIV $700 that stops a plain run, and expects it to pass when run with -c704.
  const Case cases[] = {
      {"ACTA\nL.S. 0\n", "j", " ** L.S. 0 incompatible with ACTA **"},
      {"ACTA\nCGLS 0\n", "j", " ** CGLS incompatible with ACTA **"},
      {"ACTA\nL.S. 4\nFMAP 3\n", "j", " ** FMAP  3 incompatible with ACTA **"},
      {"ACTA\nL.S. 4\nDAMP 0.7 2\n", "j", " ** Second DAMP parameter too small for ACTA **"},
      {"CGLS 4\nDAMP 1.5\n", "j", " ** DAMP out of range for CGLS (shift multiplier > 1) **"},
      {"EQIV $700 -x, -y, -z\n", "j", " ** SYMMETRY CODE $700   OUTSIDE ALLOWED RANGE OF $1 - $624    **"},
      {"", "j", nullptr},  // reference: the job itself is fine
      {"EQIV $700 -x, -y, -z\n", "-c704 j", nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets its own scratch directory, so no file from an earlier case is left in it.
    ScratchDir dir;
    write_file(dir / "j.ins", job(c.body) + "HKLF 0\nEND\n");
    const auto r = run_kramol(dir.path(), c.args);
    if (c.message == nullptr) {
      EXPECT_EQ(r.status, 0) << c.body << r.output;
    } else {
      EXPECT_EQ(r.status, 1) << c.body;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.body << r.output;
    }
  }
}

TEST(SetupChecks, hklf_matrix_determinant) {
  ScratchDir dir;
  // Negative HKLF with the reflections inline, ended by the zero record. The matrix diag(1, 1,
  // 0.01) has determinant 0.01, which is expected to be refused as singular.
  write_file(dir / "j.ins", job("") + "HKLF -4 1 1 0 0 0 1 0 0 0 0.01\n0 0 0 0 0\n");
  auto r = run_kramol(dir.path(), "j");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find(" ** HKLF MATRIX SINGULAR **"), std::string::npos) << r.output;

  // Determinant -0.01: only the hand warning is checked; the exit status is not.
  write_file(dir / "j.ins", job("") + "HKLF -4 1 1 0 0 0 1 0 0 0 -0.01\n0 0 0 0 0\n");
  r = run_kramol(dir.path(), "j");
  EXPECT_NE(r.output.find(" ** Warning: HKLF matrix changes hand of axes **"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kramol
