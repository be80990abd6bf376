// Fuzzing target for the image loader: headers, sections and base relocations checked, then
// the image mapped at the load address, copied and relocated. An image the checks accept
// must load or be refused with the loader's one-line error; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "InputFile.h"
#include "PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > boardsim::kImageFileLimit) return 0;
  try {
    boardsim::PeImage Image = boardsim::PeImage::Parse(std::vector<uint8_t>(Data, Data + Size), "fuzz.efi");
    Image.Load(boardsim::PeImage::kLoadBase);
    // Every section lies in the mapping, and the entry point too.
    for (const boardsim::ImageSection &S : Image.Sections)
      if (S.Rva + S.Size > Image.SizeOfImage) __builtin_trap();
    if (!Image.Contains(Image.Entry())) __builtin_trap();
  } catch (const boardsim::InputError &) {}
  return 0;
}
