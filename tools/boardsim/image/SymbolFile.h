// An image's symbol file (DWARF in a PE/COFF file, the .debug beside the .efi), read with LLVM's
// DWARF library: the source line of an instruction, the routines' addresses, the line table.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace boardsim {

class PeImage;

class SymbolFile {
 public:
  // Reads and checks the file (bounded as an image is) against Image before its tables are
  // expanded; throws InputError when it cannot be read, is not a PE/COFF file, is not of Image
  // (CheckBelongsTo), holds more debug data than a symbol file of Image's code can, is corrupt
  // (the DWARF library's first complaint) or holds no line table. (A unique pointer: a shared
  // one's control block made here, without RTTI, would fail the sanitizers' checks of dynamic
  // types elsewhere.)
  static std::unique_ptr<const SymbolFile> Read(const std::string &Path, const PeImage &Image);
  // The symbol file beside an image: its path with the extension .debug ("" when there is none).
  static std::string BesideImage(const std::string &ImagePath);
  ~SymbolFile();

  const std::string &Path() const { return Path_; }
  // Throws InputError when the symbol file is not of this image: its base, entry or sections
  // differ, or the bytes of a section do (all but the debug directory, which names the link).
  void CheckBelongsTo(const PeImage &Image) const;
  // A debug section of the symbol file may hold this many bytes per byte of the image's code,
  // and this many more: a line table row takes at least a byte, and what the library expands
  // each byte to stays within the host's means.
  static constexpr uint64_t kDebugBytesPerCodeByte = 32, kDebugBytesSlack = 256u << 10;
  // "Entry/ImageEntry.cpp:34": the source line of the instruction at Rva; "" when there is none.
  std::string LineAt(uint64_t Rva) const;
  // The RVA of a routine by its symbol's name; ~0 when there is none.
  uint64_t RoutineRva(const std::string &Name) const;
  // The routine of the symbol table an RVA lies in, as the linker map names it: "Name" at its
  // start (with every name folded onto it, " = " between), else "Name+0x2A"; "" outside every
  // routine. A routine reaches to the next one or the end of its section.
  std::string Describe(uint64_t Rva) const;

  // The routines by RVA: each with its names and where it ends.
  struct Routine {
    uint64_t Rva = 0, End = 0;
    std::string Names;
  };
  const std::vector<Routine> &Routines() const { return Routines_; }

  // The line table: every range of code with its source file (an index into Files) and line.
  struct LineRange {
    uint64_t Rva = 0, Size = 0;
    uint32_t File = 0, Line = 0;
  };
  const std::vector<std::string> &Files() const { return Files_; }
  const std::vector<LineRange> &Lines() const { return Lines_; }

 private:
  SymbolFile() = default;
  void ReadRoutines();
  struct Dwarf;
  std::unique_ptr<Dwarf> Dwarf_;
  std::string Path_;
  uint64_t ImageBase_ = 0;
  std::vector<std::string> Files_;
  std::vector<LineRange> Lines_;  // by RVA
  std::vector<Routine> Routines_;
};

}  // namespace boardsim
