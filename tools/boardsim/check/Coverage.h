// Coverage of the image's code: the blocks the emulated processor ran (by RVA, with their size
// and how often they ran), the code bytes they cover, and a summary per routine from the
// linker map. Optionally feeds edge counters (a fuzzer's coverage map) as blocks run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

class LinkerMap;
class SymbolFile;

class Coverage {
 public:
  explicit Coverage(uint64_t ImageSize);

  // A block of Size bytes at Rva ran once (called by the machine for every block in the image).
  void Block(uint32_t Rva, uint32_t Size) {
    if (Rva >= Hits_.size()) return;
    if (Hits_[Rva]++ == 0 || Sizes_[Rva] < Size) Mark(Rva, Size);
    if (Edges_) {
      Edges_[(Rva ^ Previous_) & EdgeMask_]++;
      Previous_ = Rva >> 1;
    }
  }
  // Counters of control-flow edges between blocks; Count must be a power of two. The previous
  // block is forgotten by StartRun, so that one run's edges do not depend on the last run.
  void SetEdgeCounters(uint8_t *Counters, size_t Count);
  void StartRun() { Previous_ = 0; }

  struct BlockRun {
    uint32_t Rva = 0, Size = 0;
    uint64_t Hits = 0;
  };
  std::vector<BlockRun> Blocks() const;
  bool Covered(uint64_t Rva) const { return Rva < Bytes_.size() && Bytes_[Rva]; }
  uint64_t ImageSize() const { return Hits_.size(); }

  // One line per block ("0x1189 23 1 ImageEntry"); with a map, the routine summary after it.
  std::string Render(const LinkerMap *Map) const;
  // The source lines that ran, as an lcov tracefile (TN, then per source file SF, DA lines, LF,
  // LH, end_of_record), from the symbol file's line table: every line with code, with the times
  // the most-run block over its code ran (0: never). Files are named as the symbol file names them.
  std::string RenderLcov(const SymbolFile &Symbols, const std::string &TestName) const;

 private:
  void Mark(uint32_t Rva, uint32_t Size);
  std::vector<uint64_t> Hits_;   // by the block's first RVA
  std::vector<uint32_t> Sizes_;  // largest size seen for a block starting there
  std::vector<uint8_t> Bytes_;   // 1 where a block that ran covers the byte
  uint8_t *Edges_ = nullptr;
  uint32_t EdgeMask_ = 0;
  uint32_t Previous_ = 0;
};

struct RoutineCoverage {
  std::string Name;  // identical routines folded to one address: "A = B"
  uint64_t Rva = 0, Size = 0;
  uint64_t CoveredBytes = 0;
  bool Entered = false;  // its first byte ran
};

struct CoverageSummary {
  std::vector<RoutineCoverage> Routines;  // by address
  uint64_t CodeBytes = 0, CoveredBytes = 0;
  size_t Entered = 0;
};

CoverageSummary SummariseCoverage(const Coverage &Runs, const LinkerMap &Map);

}  // namespace boardsim
