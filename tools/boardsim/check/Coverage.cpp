/*
 * Keeps which code blocks of an image ran, and reports them as a plain list or as lcov records.
 * Three arrays indexed by RVA hold the state: run counts and sizes at each block's first byte, and
 * a mark on each byte covered. Blocks turns the first two into a list that both reports start
 * from, while SummariseCoverage works from the byte marks, routine by routine. Render needs a
 * linker map for its routine part; RenderLcov needs a symbol file for lines and names.
 */
#include "Coverage.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <map>

#include "LinkerMap.h"
#include "SymbolFile.h"

namespace boardsim {

Coverage::Coverage(uint64_t ImageSize) : Hits_(ImageSize, 0), Sizes_(ImageSize, 0), Bytes_(ImageSize, 0) {}

// Rva must lie inside the image. The end is computed in 64 bits so that it cannot wrap, then
// clipped: in a 0x1000-byte image, 16 bytes at 0xFF8 mark only 8, though the recorded size stays
// 16. Hits_ is not touched here.
void Coverage::Mark(uint32_t Rva, uint32_t Size) {
  Sizes_[Rva] = std::max(Sizes_[Rva], Size);
  uint64_t End = std::min<uint64_t>(Bytes_.size(), (uint64_t)Rva + Size);
  std::fill(Bytes_.begin() + Rva, Bytes_.begin() + (std::ptrdiff_t)End, 1);
}

// The array stays the caller's and must outlive its use here. Count should be a power of two, as
// only then is Count - 1 a mask of all low bits: 65536 gives 0xFFFF.
void Coverage::SetEdgeCounters(uint8_t *Counters, size_t Count) {
  Edges_ = Counters;
  EdgeMask_ = Count ? (uint32_t)(Count - 1) : 0;
  if (!Count) Edges_ = nullptr;
}

std::vector<Coverage::BlockRun> Coverage::Blocks() const {
  std::vector<BlockRun> Out;
  for (size_t i = 0; i < Hits_.size(); i++)
    if (Hits_[i]) Out.push_back({(uint32_t)i, Sizes_[i], Hits_[i]});
  return Out;
}

std::string Coverage::Render(const LinkerMap *Map) const {
  std::string Out = "# blocks run: RVA, bytes, times run, routine\n";
  char Line[256];
  for (const BlockRun &B : Blocks()) {
    std::string Where = Map ? Map->Describe(B.Rva) : "";
    std::snprintf(Line, sizeof Line, "0x%X %u %llu%s%s\n", B.Rva, B.Size, (unsigned long long)B.Hits,
                  Where.empty() ? "" : " ", Where.c_str());
    Out += Line;
  }
  if (!Map) return Out;
  CoverageSummary S = SummariseCoverage(*this, *Map);
  std::snprintf(Line, sizeof Line, "# routines: %zu of %zu entered, %llu of %llu code bytes covered\n", S.Entered,
                S.Routines.size(), (unsigned long long)S.CoveredBytes, (unsigned long long)S.CodeBytes);
  Out += Line;
  Out += "# routine: RVA, bytes, bytes covered, entered\n";
  for (const RoutineCoverage &R : S.Routines) {
    std::snprintf(Line, sizeof Line, "routine 0x%llX %llu %llu %s ", (unsigned long long)R.Rva,
                  (unsigned long long)R.Size, (unsigned long long)R.CoveredBytes, R.Entered ? "entered" : "never");
    // The name is added outside Line, so its length is not bound by the buffer.
    Out += Line + R.Name + "\n";
  }
  return Out;
}

std::string Coverage::RenderLcov(const SymbolFile &Symbols, const std::string &TestName) const {
  // Times each code byte ran: the runs of the blocks that cover it.
  std::vector<uint64_t> Runs(Hits_.size(), 0);
  // Overlapping blocks add up: 8 bytes at 0x10 run 3 times and 4 bytes at 0x14 run twice give 3
  // for 0x10 to 0x13 and 5 for 0x14 to 0x17.
  for (const BlockRun &B : Blocks())
    for (uint64_t i = B.Rva; i < (uint64_t)B.Rva + B.Size && i < Runs.size(); i++) Runs[i] += B.Hits;
  // File, then line, to the times run.
  std::vector<std::map<uint32_t, uint64_t>> Lines(Symbols.Files().size());
  for (const SymbolFile::LineRange &L : Symbols.Lines()) {
    uint64_t Times = 0;
    for (uint64_t i = L.Rva; i < L.Rva + L.Size && i < Runs.size(); i++) Times = std::max(Times, Runs[i]);
    // The lookup creates the line with 0, so lines that never ran are reported too. A line split
    // over several ranges takes the largest count, not the sum.
    uint64_t &Line = Lines[L.File][L.Line];
    Line = std::max(Line, Times);
  }
  // Indices are sorted, not the files, because Lines and Functions are indexed by the symbol
  // file's own numbering.
  std::vector<size_t> Order(Lines.size());
  for (size_t i = 0; i < Order.size(); i++) Order[i] = i;
  std::sort(Order.begin(), Order.end(), [&](size_t A, size_t B) { return Symbols.Files()[A] < Symbols.Files()[B]; });
  // lcov takes test names of letters, digits and underscores.
  std::string Name = TestName;
  for (char &C : Name)
    if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
  // Each routine of the symbol table at the line of its first instruction, with the times it
  // was entered (the runs of the blocks that start there).
  struct Function {
    uint32_t Line;
    std::string Name;
    uint64_t Entered;
  };
  std::vector<std::vector<Function>> Functions(Symbols.Files().size());
  const std::vector<SymbolFile::LineRange> &Ranges = Symbols.Lines();
  for (const SymbolFile::Routine &R : Symbols.Routines()) {
    // Finds the last range that starts at or before the routine, which needs Ranges sorted by RVA.
    // With ranges at 0x100 (16 bytes) and 0x120, a routine at 0x108 falls in the first; one at
    // 0x114 falls in the gap and is skipped.
    auto It = std::upper_bound(Ranges.begin(), Ranges.end(), R.Rva,
                               [](uint64_t Rva, const SymbolFile::LineRange &L) { return Rva < L.Rva; });
    if (It == Ranges.begin() || R.Rva >= std::prev(It)->Rva + std::prev(It)->Size) continue;
    const SymbolFile::LineRange &L = *std::prev(It);
    uint64_t Entered = 0;
    for (const BlockRun &B : Blocks())
      if (B.Rva == R.Rva) Entered += B.Hits;
    // Only the first of several names joined by " = " is kept; a single name is kept whole.
    Functions[L.File].push_back({L.Line, R.Names.substr(0, R.Names.find(" = ")), Entered});
  }
  std::string Out = "TN:" + Name + "\n";
  for (size_t File : Order) {
    if (Lines[File].empty()) continue;
    Out += "SF:" + Symbols.Files()[File] + "\n";
    size_t Entered = 0;
    for (const Function &F : Functions[File]) Out += "FN:" + std::to_string(F.Line) + "," + F.Name + "\n";
    for (const Function &F : Functions[File]) {
      Out += "FNDA:" + std::to_string(F.Entered) + "," + F.Name + "\n";
      Entered += F.Entered != 0;
    }
    Out += "FNF:" + std::to_string(Functions[File].size()) + "\nFNH:" + std::to_string(Entered) + "\n";
    size_t Hit = 0;
    for (auto [Line, Times] : Lines[File]) {
      Out += "DA:" + std::to_string(Line) + "," + std::to_string(Times) + "\n";
      Hit += Times != 0;
    }
    Out += "LF:" + std::to_string(Lines[File].size()) + "\nLH:" + std::to_string(Hit) + "\nend_of_record\n";
  }
  return Out;
}

CoverageSummary SummariseCoverage(const Coverage &Runs, const LinkerMap &Map) {
  CoverageSummary S;
  for (const LinkerMap::Routine &R : Map.Routines()) {
    RoutineCoverage C;
    C.Name = R.Name;
    C.Rva = R.Rva;
    C.Size = R.Size;
    for (uint64_t i = R.Rva; i < R.Rva + R.Size; i++) C.CoveredBytes += Runs.Covered(i);
    // Entered means that the first byte is covered. For a 32-byte routine at 0x200, a block of 8
    // bytes at 0x200 gives 8 covered and entered; the same block at 0x210 gives 8 covered but not
    // entered.
    C.Entered = Runs.Covered(R.Rva);
    S.CodeBytes += C.Size;
    S.CoveredBytes += C.CoveredBytes;
    S.Entered += C.Entered;
    S.Routines.push_back(std::move(C));
  }
  return S;
}

}  // namespace boardsim
