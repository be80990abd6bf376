/*
 * Reads the text of a linker map into symbols, routines and section bounds, and answers lookups
 * between names and RVAs. Read goes through the lines once, collecting section pieces and symbols,
 * and derives the rest afterwards: it sorts the symbols, works out where each section lies and
 * cuts the .text pieces into routines. NamesAt and Describe search by bisection and so depend on
 * that sort. CheckBelongsTo holds the collected load address, sections, entry point and highest
 * symbol against the headers of a parsed PeImage. Malformed input and a map of another image both
 * end in an InputError.
 */
#include "LinkerMap.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <tuple>

#include "Hex.h"
#include "InputFile.h"
#include "PeImage.h"

namespace boardsim {

namespace {

using vp::Hex;

constexpr size_t kNameLimit = 512;  // characters of a symbol name

// Up to 16 hexadecimal digits and nothing else.
std::optional<uint64_t> ParseHex(const std::string &Text) {
  // Sixteen digits fill 64 bits exactly, so the shift below cannot push a digit out.
  if (Text.empty() || Text.size() > 16) return std::nullopt;
  uint64_t V = 0;
  for (char C : Text) {
    int Digit = C >= '0' && C <= '9'   ? C - '0'
                : C >= 'a' && C <= 'f' ? C - 'a' + 10
                : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                       : -1;
    if (Digit < 0) return std::nullopt;
    V = V << 4 | (uint64_t)Digit;
  }
  return V;
}

}  // namespace

LinkerMap LinkerMap::Read(const std::string &Path) {
  std::vector<uint8_t> Bytes = ReadInputFile(Path, "linker map", kMapFileLimit);
  std::istringstream In(std::string(Bytes.begin(), Bytes.end()));
  std::string MapName = "linker map " + Printable(Path);
  LinkerMap Map;
  std::optional<uint64_t> Preferred;
  struct Piece {
    unsigned Section;
    uint64_t Offset, Length;
    size_t Line = 0;
    std::string Name;
  };
  std::vector<Piece> Code;                                 // the .text pieces, by section and offset
  std::vector<Piece> Pieces;                               // every section's pieces
  std::vector<std::pair<unsigned, uint64_t>> SectionRvas;  // section to RVA, from its symbols
  std::string Line;
  for (size_t Number = 1; std::getline(In, Line); Number++) {
    const std::string Key = "Preferred load address is ";
    if (auto P = Line.find(Key); P != std::string::npos) {
      std::istringstream Rest(Line.substr(P + Key.size()));
      std::string Digits, Extra;
      Rest >> Digits;
      auto Value = ParseHex(Digits);
      // A missing number leaves Digits empty, which ParseHex refuses, and a second word on the
      // line is refused too.
      if (!Value || (Rest >> Extra))
        throw InputError(MapName + ", line " + std::to_string(Number) +
                         ": the preferred load address is not a hexadecimal number of at most 16 digits");
      // The same address given again is accepted; a different one would make the RVAs before and
      // after it disagree.
      if (Preferred && *Preferred != *Value)
        throw InputError(MapName + ", line " + std::to_string(Number) + ": a second, different preferred load address");
      Preferred = Value;
      continue;
    }
    // " entry point at         0001:00000189"
    const std::string EntryKey = "entry point at ";
    if (auto P = Line.find(EntryKey); P != std::string::npos) {
      std::istringstream Rest(Line.substr(P + EntryKey.size()));
      std::string Where, Extra;
      Rest >> Where;
      // Thirteen characters are four digits of section, a colon and eight of offset:
      // "0001:00000189" is section 1, offset 0x189.
      auto Section = Where.size() == 13 && Where[4] == ':' ? ParseHex(Where.substr(0, 4)) : std::nullopt;
      auto Offset = Section ? ParseHex(Where.substr(5)) : std::nullopt;
      if (!Offset || (Rest >> Extra))
        throw InputError(MapName + ", line " + std::to_string(Number) +
                         ": the entry point is not a section and offset (0001:00000189)");
      Map.Entry_ = {(unsigned)*Section, *Offset};
      continue;
    }
    // " 0001:00000050       ImageEntry                 0000000140001050     Entry_ImageEntry.cpp.obj"
    std::istringstream Fields(Line);
    std::string Where, Name, Address;
    // Headings, blank lines and other text do not have this shape and are passed over without an
    // error.
    if (!(Fields >> Where >> Name >> Address)) continue;
    if (Where.size() != 13 || Where[4] != ':') continue;
    auto Section = ParseHex(Where.substr(0, 4)), Offset = ParseHex(Where.substr(5));
    if (!Section || !Offset) continue;
    // " 0001:00000000 00001768H .text                   CODE": a piece of a section.
    if (Name.size() == 9 && Name.back() == 'H') {
      auto Length = ParseHex(Name.substr(0, 8));
      if (!Length) continue;
      // The pieces of every section lie apart, within what an image can hold.
      std::string At = Line.substr(Line.find(Where), 13);
      // Both numbers have at most eight digits, so their 64-bit sum cannot wrap.
      if (*Offset + *Length > PeImage::kImageSizeLimit)
        throw InputError(MapName + ", line " + std::to_string(Number) + ": the piece " + Printable(Address) + " at " +
                         Printable(At) + " of " + Hex(*Length) + " bytes reaches past the largest image (64 MiB)");
      Pieces.push_back({(unsigned)*Section, *Offset, *Length, Number, Printable(Address) + " at " + Printable(At)});
      if (Address == ".text") Code.push_back(Pieces.back());
      continue;
    }
    auto Value = Address.size() == 16 ? ParseHex(Address) : std::nullopt;
    // An RVA needs the preferred load address, so symbol lines ahead of it are skipped. A value
    // below that address has no RVA and is skipped as well.
    if (!Value || !Preferred || *Value < *Preferred) continue;
    if (Name.size() > kNameLimit)
      throw InputError(MapName + ", line " + std::to_string(Number) + ": a symbol name of " +
                       std::to_string(Name.size()) + " characters, more than " + std::to_string(kNameLimit));
    Map.Symbols_.push_back({*Value - *Preferred, Printable(Name)});
    // Taking the symbol's offset from its RVA gives the start of its section. With a preferred
    // address of 0x140000000, ImageEntry above has RVA 0x1050 and offset 0x50, so section 1 starts
    // at 0x1000.
    SectionRvas.push_back({(unsigned)*Section, *Value - *Preferred - *Offset});
  }
  if (Map.Symbols_.empty()) throw InputError(MapName + " names no symbols");
  // No piece of a section is listed twice or overlaps another (empty pieces take no room).
  std::sort(Pieces.begin(), Pieces.end(), [](const Piece &A, const Piece &B) {
    return std::tie(A.Section, A.Offset, A.Line) < std::tie(B.Section, B.Offset, B.Line);
  });
  for (size_t i = 1; i < Pieces.size(); i++) {
    const Piece &A = Pieces[i - 1], &B = Pieces[i];
    bool Twice = A.Section == B.Section && A.Offset == B.Offset && A.Length == B.Length && A.Name == B.Name;
    if (Twice || (A.Section == B.Section && A.Length && B.Length && B.Offset < A.Offset + A.Length)) {
      // Sorting has lost the order of the file, so the line numbers tell which piece came second
      // and is to be reported.
      const Piece &Later = A.Line > B.Line ? A : B;
      throw InputError(MapName + ", line " + std::to_string(Later.Line) + ": the piece " + Later.Name +
                       (Twice ? " is listed a second time" : " overlaps another piece of its section"));
    }
  }
  // The stable sort keeps names that share an address in the order of the map, which is the order
  // NamesAt prints them in.
  std::stable_sort(Map.Symbols_.begin(), Map.Symbols_.end(),
                   [](const Symbol &A, const Symbol &B) { return A.Rva < B.Rva; });
  Map.Path_ = Path;
  // A symbol is kept only once Preferred is known, and a map without symbols has been refused
  // above, so the 0 is not reached.
  Map.Preferred_ = Preferred.value_or(0);
  // Finds the entry of a section or adds one. The reference holds only until another section is
  // added, which may move the vector.
  auto SectionOf = [&Map](unsigned Number) -> Section & {
    for (Section &S : Map.Sections_)
      if (S.Number == Number) return S;
    return Map.Sections_.emplace_back(Section{Number, std::nullopt, 0});
  };
  for (const Piece &P : Pieces) SectionOf(P.Section).End = std::max(SectionOf(P.Section).End, P.Offset + P.Length);
  for (auto [Number, Rva] : SectionRvas) {
    Section &S = SectionOf(Number);
    // The first symbol of a section decides its RVA; the search for the .text pieces below also
    // takes the first.
    if (!S.Rva) S.Rva = Rva;
  }
  for (const Piece &P : Code) {
    auto Rva = std::find_if(SectionRvas.begin(), SectionRvas.end(), [&](auto &S) { return S.first == P.Section; });
    // Without a symbol in the section its RVA is unknown, and the piece cannot be placed.
    if (Rva == SectionRvas.end()) continue;
    uint64_t Start = Rva->second + P.Offset, End = Start + P.Length;
    auto First = std::lower_bound(Map.Symbols_.begin(), Map.Symbols_.end(), Start,
                                  [](const Symbol &S, uint64_t R) { return S.Rva < R; });
    for (auto It = First; It != Map.Symbols_.end() && It->Rva < End; ++It) {
      const Symbol &S = *It;
      // A further name at the same address belongs to the routine just added, whose Name already
      // lists it through NamesAt.
      if (!Map.Routines_.empty() && Map.Routines_.back().Rva == S.Rva) continue;
      // Each routine first reaches to the end of its piece and is cut when the next one turns up.
      // In a piece from 0x1000 to 0x1100 with symbols at 0x1000 and 0x1050, the first shrinks from
      // 0x100 to 0x50 bytes and the second gets 0xB0. The test against Start leaves routines of
      // lower pieces as they are.
      if (!Map.Routines_.empty() && Map.Routines_.back().Rva >= Start)
        Map.Routines_.back().Size = S.Rva - Map.Routines_.back().Rva;
      Map.Routines_.push_back({Map.NamesAt(S.Rva), S.Rva, End - S.Rva});
    }
  }
  return Map;
}

void LinkerMap::CheckBelongsTo(const PeImage &Image) const {
  // Refuse throws, so the code after a call to it can rely on the condition it tested.
  auto Refuse = [&](const std::string &Why) {
    throw InputError("linker map " + Printable(Path_) + " is not of the image " + Printable(Image.Path) + " (" + Why +
                     ")");
  };
  if (Preferred_ != Image.PreferredBase)
    Refuse("its preferred load address is " + Hex(Preferred_) + ", the image's " + Hex(Image.PreferredBase));
  // Map sections count from 1 and the vector from 0; a number outside the image gives null.
  auto ImageSection = [&](unsigned Number) -> const boardsim::ImageSection * {
    return Number >= 1 && Number <= Image.Sections.size() ? &Image.Sections[Number - 1] : nullptr;
  };
  for (const Section &S : Sections_) {
    const boardsim::ImageSection *Own = ImageSection(S.Number);
    std::string Which = "section " + std::to_string(S.Number);
    if (!Own) Refuse("it lists " + Which + ", the image has " + std::to_string(Image.Sections.size()) + " sections");
    // A section known only from its pieces has no RVA to compare, and just its size is checked.
    if (S.Rva && *S.Rva != Own->Rva)
      Refuse("its " + Which + " lies at RVA " + Hex(*S.Rva) + ", the image's " + Own->Name + " at " + Hex(Own->Rva));
    if (S.End > Own->DataSize)
      Refuse("its " + Which + " holds " + Hex(S.End) + " bytes, the image's " + Own->Name + " " + Hex(Own->DataSize));
  }
  if (Entry_) {
    const boardsim::ImageSection *Own = ImageSection(Entry_->first);
    if (!Own || Own->Rva + Entry_->second != Image.EntryRva)
      Refuse("its entry point is " + (Own ? "RVA " + Hex(Own->Rva + Entry_->second) : std::string("in no section")) +
             ", the image's " + Hex(Image.EntryRva));
  }
  // The symbols are sorted, so the last one has the highest RVA and stands for the rest.
  if (!Symbols_.empty() && Symbols_.back().Rva >= Image.SizeOfImage)
    Refuse("its symbol " + Symbols_.back().Name + " lies at RVA " + Hex(Symbols_.back().Rva) + ", beyond the image");
}

// The names of a routine the linker folded with others, the first few of them: each one is
// printed wherever the routine is named.
std::string LinkerMap::NamesAt(uint64_t Rva) const {
  constexpr size_t kNamesShown = 4, kNamesShownLength = 256;
  std::string Out;
  auto First =
      std::lower_bound(Symbols_.begin(), Symbols_.end(), Rva, [](const Symbol &S, uint64_t R) { return S.Rva < R; });
  size_t N = 0;
  auto It = First;
  // The length is tested before a name is added, so the last name shown may run past the limit.
  // Six names at one address read "A = B = C = D (and 2 more names)".
  for (; It != Symbols_.end() && It->Rva == Rva && N < kNamesShown && Out.size() < kNamesShownLength; ++It, ++N)
    Out += (Out.empty() ? "" : " = ") + It->Name;
  size_t More = 0;
  for (; It != Symbols_.end() && It->Rva == Rva; ++It) More++;
  if (More) Out += " (and " + std::to_string(More) + " more names)";
  return Out;
}

std::string LinkerMap::Describe(uint64_t Rva) const {
  // upper_bound finds the first symbol above Rva, and the one before it is the nearest at or
  // below. With symbols at 0x1000 and 0x1050, 0x1062 is described as the second plus 0x12. Symbol
  // sizes are not considered, so an address far past the last symbol is still named after it.
  auto It =
      std::upper_bound(Symbols_.begin(), Symbols_.end(), Rva, [](uint64_t R, const Symbol &S) { return R < S.Rva; });
  if (It == Symbols_.begin()) return "";
  --It;
  if (It->Rva == Rva) return NamesAt(Rva);
  char Offset[24];
  std::snprintf(Offset, sizeof Offset, "+0x%llX", (unsigned long long)(Rva - It->Rva));
  return It->Name + Offset;
}

uint64_t LinkerMap::Find(const std::string &Name) const {
  // The list is ordered by RVA, not by name, hence the linear search; of several symbols with one
  // name the lowest is returned.
  for (const Symbol &S : Symbols_)
    if (S.Name == Name) return S.Rva;
  return ~0ull;
}

}  // namespace boardsim
