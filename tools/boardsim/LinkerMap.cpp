/*
 * Turns an lld-link map into symbols sorted by RVA and routines with sizes, and answers lookups by
 * name or address. Read first collects symbols, .text pieces and section RVAs line by line;
 * routines are built only after the sort, because a routine's size depends on the symbol after it.
 * Describe's binary search needs the same sort.
 */
#include "LinkerMap.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "PeImage.h"

namespace boardsim {

LinkerMap LinkerMap::Read(const std::string &Path) {
  std::ifstream In(Path);
  if (!In) throw InputError("cannot open linker map " + Path);
  LinkerMap Map;
  uint64_t Preferred = 0;
  bool HavePreferred = false;
  struct Piece {
    unsigned Section;
    uint64_t Offset, Length;
  };
  std::vector<Piece> Code;                                 // the .text pieces, by section and offset
  std::vector<std::pair<unsigned, uint64_t>> SectionRvas;  // section to RVA, from its symbols
  std::string Line;
  while (std::getline(In, Line)) {
    const std::string Key = "Preferred load address is ";
    if (auto P = Line.find(Key); P != std::string::npos) {
      Preferred = std::stoull(Line.substr(P + Key.size()), nullptr, 16);
      HavePreferred = true;
      continue;
    }
    // " 0001:00000050       ImageEntry                 0000000140001050     Entry_ImageEntry.cpp.obj"
    std::istringstream Fields(Line);
    std::string Where, Name, Address;
    if (!(Fields >> Where >> Name >> Address)) continue;
    // Thirteen characters are four section digits, the colon and eight offset digits.
    if (Where.size() != 13 || Where[4] != ':') continue;
    if (Where.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos) continue;
    unsigned Section = (unsigned)std::stoul(Where.substr(0, 4), nullptr, 16);
    uint64_t Offset = std::stoull(Where.substr(5), nullptr, 16);
    // " 0001:00000000 00001768H .text                   CODE": a piece of a section.
    if (Name.size() == 9 && Name.back() == 'H' &&
        Name.find_first_not_of("0123456789abcdefABCDEF", 0) == Name.size() - 1) {
      if (Address == ".text") Code.push_back({Section, Offset, std::stoull(Name.substr(0, 8), nullptr, 16)});
      continue;
    }
    if (Address.size() != 16) continue;
    if (Address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    uint64_t Value = std::stoull(Address, nullptr, 16);
    // A symbol has no RVA until the preferred address is known, and one below that address would
    // wrap round.
    if (!HavePreferred || Value < Preferred) continue;
    Map.Symbols_.push_back({Value - Preferred, Name});
    // For ImageEntry above, 0x140001050 less 0x140000000 is RVA 0x1050; less its offset 0x50,
    // section 1 starts at 0x1000.
    SectionRvas.push_back({Section, Value - Preferred - Offset});
  }
  if (Map.Symbols_.empty()) throw InputError("linker map " + Path + " names no symbols");
  // A stable sort keeps names that share an address in map order, the order in which NamesAt joins
  // them.
  std::stable_sort(Map.Symbols_.begin(), Map.Symbols_.end(),
                   [](const Symbol &A, const Symbol &B) { return A.Rva < B.Rva; });
  for (const Piece &P : Code) {
    auto Rva = std::find_if(SectionRvas.begin(), SectionRvas.end(), [&](auto &S) { return S.first == P.Section; });
    if (Rva == SectionRvas.end()) continue;
    uint64_t Start = Rva->second + P.Offset, End = Start + P.Length;
    for (const Symbol &S : Map.Symbols_) {
      if (S.Rva < Start || S.Rva >= End) continue;
      if (!Map.Routines_.empty() && Map.Routines_.back().Rva == S.Rva) continue;
      // A routine first reaches to the end of its piece and is cut when the next symbol turns up.
      // With a piece from 0x1000 to 0x1100 and symbols at 0x1000 and 0x1050, the sizes become 0x50
      // and 0xB0.
      if (!Map.Routines_.empty() && Map.Routines_.back().Rva >= Start)
        Map.Routines_.back().Size = S.Rva - Map.Routines_.back().Rva;
      Map.Routines_.push_back({Map.NamesAt(S.Rva), S.Rva, End - S.Rva});
    }
  }
  return Map;
}

std::string LinkerMap::NamesAt(uint64_t Rva) const {
  std::string Out;
  for (const Symbol &S : Symbols_)
    if (S.Rva == Rva) Out += (Out.empty() ? "" : " = ") + S.Name;
  return Out;
}

std::string LinkerMap::Describe(uint64_t Rva) const {
  auto It =
      std::upper_bound(Symbols_.begin(), Symbols_.end(), Rva, [](uint64_t R, const Symbol &S) { return R < S.Rva; });
  if (It == Symbols_.begin()) return "";
  // The search found the first symbol above Rva, so the one before it is the nearest at or below.
  --It;
  if (It->Rva == Rva) return NamesAt(Rva);
  char Offset[24];
  std::snprintf(Offset, sizeof Offset, "+0x%llX", (unsigned long long)(Rva - It->Rva));
  return It->Name + Offset;
}

uint64_t LinkerMap::Find(const std::string &Name) const {
  for (const Symbol &S : Symbols_)
    if (S.Name == Name) return S.Rva;
  return ~0ull;
}

}  // namespace boardsim
