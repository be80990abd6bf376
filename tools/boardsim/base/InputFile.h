// Reading the files a user names (image, board file, linker map, Setup file): regular files
// only, of a bounded size, read with a bounded read; the files boardsim writes, new or regular;
// and escaping of input text for messages.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardsim {

// A one-line reason why an input (image, map, board file) cannot be used.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest file boardsim reads for each input.
constexpr uint64_t kImageFileLimit = 16ull << 20;
constexpr uint64_t kBoardFileLimit = 4ull << 20;
constexpr uint64_t kMapFileLimit = 16ull << 20;
constexpr uint64_t kSetupFileLimit = 0x10000 + 4;  // the largest Setup, with an efivarfs prefix

// The whole file; throws InputError ("cannot open board file X: ...", "board file X is not a
// regular file", "... is larger than ...") naming What and the path.
std::vector<uint8_t> ReadInputFile(const std::string &Path, const std::string &What, uint64_t Limit);

// A file boardsim is to write (What: "coverage file"), checked before the run: a new file or a
// regular one that can be written (never a FIFO, a device or a directory, which could block or
// take the output elsewhere), and none of the run's inputs (each a path and what it is, "" for
// none given), under any name or link; throws InputError naming What and the path. Creates the
// file.
struct NamedInput {
  std::string Path, What;
};
void CheckOutputFile(const std::string &Path, const std::string &What, const std::vector<NamedInput> &Inputs = {});

// Text with control characters and bytes outside printable ASCII written as \n, \r, \t or
// \xNN and backslashes doubled, so that input text can never split or garble a line.
std::string Printable(const std::string &Text);

}  // namespace boardsim
