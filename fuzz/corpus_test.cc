// Replays every file of a fuzz target's seed corpus through its LLVMFuzzerTestOneInput,
// so that an input that once crashed a target keeps passing in every build, sanitized
// or not, without libFuzzer. Each target is linked with this file into its own test;
// BUGDROP_CORPUS_DIR names its corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

TEST(corpus, EveryFileRunsThroughTheTarget) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(BUGDROP_CORPUS_DIR)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no seeds in " << BUGDROP_CORPUS_DIR;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A target aborts on a broken property; the last name printed is the culprit.
    std::fprintf(stderr, "%s\n", file.filename().c_str());
    // libFuzzer hands over a buffer of exactly the input's size, never one byte more.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0) << file;
  }
}

}  // namespace
