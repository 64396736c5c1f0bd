// Standalone driver of the fuzz target for compilers without libFuzzer: runs every file named on
// the command line, then (or without files) a number of random mutations of the built-in seeds.
//   instruction_reader_fuzz [files...] [-runs=N] [-seed=S]
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::vector<std::string> kSeeds = {
    "TITL t\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0 0 0 0 0 0\nSFAC C H O\nUNIT 8 8 4\nL.S. 4\n"
    "WGHT 0.1 =\n 0.2\nDFIX_ALA 1.5 C1^a C2_1\nSIMU C1 > C5\n+a\nHKLF 4\n#FILE\nFMAP 2\n++b\n#FILE\nMORE 2\n",
    "CELL 1 2 3 4 5 6 7\nZERR 1\nLATT -2\nSYMM X,Y,Z\nSFAC C\nUNIT 1\nTWIN 0 1 0 1 0 0 0 0 -1 2\nEND\n",
};
const std::string kAlphabet = " \n=!_^<>$+-.,/:0123456789ACDEFHKLMNOPSTUWXYZacdeflmnopstu#";

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  long runs = 100000;
  unsigned seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A prefix test: only arguments beginning with "-runs=" or "-seed=" are settings, and each may
    // appear anywhere among the file names.
    if (arg.rfind("-runs=", 0) == 0) {
      runs = std::stol(arg.substr(6));
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = static_cast<unsigned>(std::stoul(arg.substr(6)));
    } else {
      // Any other argument is a file run at once, in command-line order; a file that cannot be
      // opened yields an empty string and is run as an empty input.
      std::ifstream in(arg, std::ios::binary);
      run(std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  // The random inputs depend only on the seed, so a finding from a given -seed and -runs can be
  // reproduced by running the same settings again.
  std::mt19937 rng(seed);
  for (long n = 0; n < runs; ++n) {
    std::string input = kSeeds[rng() % kSeeds.size()];
    // Each input gets between 1 and 8 edits of a randomly chosen seed.
    const int edits = 1 + static_cast<int>(rng() % 8);
    // The emptiness check matters because erasing can shrink the input to nothing, and then rng()
    // % input.size() would divide by zero.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      // Each edit replaces, inserts or deletes one character at position `at`, and the three kinds
      // are equally likely.
      switch (rng() % 3) {
        case 0: input[at] = kAlphabet[rng() % kAlphabet.size()]; break;
        case 1: input.insert(at, 1, kAlphabet[rng() % kAlphabet.size()]); break;
        default: input.erase(at, 1); break;
      }
    }
    run(input);
  }
  // The count covers only the mutated inputs, not the files named on the command line.
  std::printf("%ld random inputs read\n", runs);
  return 0;
}
