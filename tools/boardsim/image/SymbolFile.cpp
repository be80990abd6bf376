// The symbol file through LLVM's object and DWARF libraries (libLLVM, built without RTTI, so this
// file is too). Addresses in the file are virtual addresses at its preferred base; boardsim works
// in RVAs.
#include "SymbolFile.h"

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/Support/Path.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>

#include "InputFile.h"
#include "PeImage.h"

namespace boardsim {

// Members are destroyed in reverse order, and that order matters: Context reads from Object, and
// Object reads from Bytes without a copy. Bytes must not be resized once Object exists. Coff is
// Object seen as its COFF type and owns nothing.
struct SymbolFile::Dwarf {
  std::vector<uint8_t> Bytes;
  std::unique_ptr<llvm::object::ObjectFile> Object;
  std::unique_ptr<llvm::DWARFContext> Context;
  const llvm::object::COFFObjectFile *Coff = nullptr;
  // What the DWARF library found wrong (it would print it on stderr): the first complaint and
  // how many. While the file is read they refuse it; later (an address's inlined calls, parsed
  // when first asked) they are dropped, the line given as far as the library can.
  std::string FirstProblem;
  size_t Problems = 0;
  void Complain(llvm::Error E) {
    std::string Text = llvm::toString(std::move(E));
    // Later complaints only raise the count; the first text is kept for the message in Read.
    if (Problems++ == 0) FirstProblem = Printable(Text);
  }
};

namespace {

// An llvm::Error has to be consumed, and toString does that while it yields the text.
std::string Message(llvm::Error E) {
  std::string Text = llvm::toString(std::move(E));
  return Printable(Text);
}

// "Entry/../Firmware/Uefi.h" read as "Firmware/Uefi.h".
std::string Tidy(const std::string &Name) {
  llvm::SmallString<128> P(Name);
  // Dots are folded in the text alone, without asking the file system. Read and LineAt both pass
  // names through here, so that one source file is spelled alike in Files() and in LineAt's
  // answer.
  llvm::sys::path::remove_dots(P, true);
  return std::string(P.str());
}

const llvm::DILineInfoSpecifier kLines(llvm::DILineInfoSpecifier::FileLineInfoKind::RelativeFilePath,
                                       llvm::DILineInfoSpecifier::FunctionNameKind::None);

}  // namespace

// Defined here because the unique pointer's deleter needs the complete Dwarf, which the header
// only declares.
SymbolFile::~SymbolFile() = default;

std::string SymbolFile::BesideImage(const std::string &ImagePath) {
  size_t Slash = ImagePath.rfind('/');
  size_t Dot = ImagePath.rfind('.');
  // A dot counts as an extension only after the last slash: "out/App.efi" gives "out/App.debug",
  // while "out.d/App" keeps its whole path and gives "out.d/App.debug".
  std::string Stem =
      Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash) ? ImagePath.substr(0, Dot) : ImagePath;
  std::string Path = Stem + ".debug";
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) ? Path : "";
}

std::unique_ptr<const SymbolFile> SymbolFile::Read(const std::string &Path, const PeImage &Image) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<SymbolFile> S(new SymbolFile);
  S->Path_ = Path;
  S->Dwarf_ = std::make_unique<Dwarf>();
  Dwarf &D = *S->Dwarf_;
  D.Bytes = ReadInputFile(Path, "symbol file", kImageFileLimit);
  llvm::StringRef Data(reinterpret_cast<const char *>(D.Bytes.data()), D.Bytes.size());
  auto Object = llvm::object::ObjectFile::createObjectFile(llvm::MemoryBufferRef(Data, Path));
  if (!Object) throw InputError("symbol file " + Printable(Path) + ": " + Message(Object.takeError()));
  D.Object = std::move(*Object);
  // dyn_cast goes by LLVM's own type tags, so it works without RTTI, and gives null for another
  // object format. The PE32+ header must be there too, since CheckBelongsTo dereferences it.
  D.Coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(D.Object.get());
  if (!D.Coff || !D.Coff->getPE32PlusHeader())
    throw InputError("symbol file " + Printable(Path) + " is not a PE32+ file");
  S->ImageBase_ = D.Coff->getImageBase();
  // Of this image, and no more debug data than its code can have, before anything is expanded.
  S->CheckBelongsTo(Image);
  uint64_t Code = 0;
  for (const ImageSection &Section : Image.Sections)
    if (Section.Execute) Code += Section.DataSize;
  // The limit holds for each debug section by itself, not for their sum. With 16384 bytes of code
  // it is 16384 * 32 + 262144 = 786432 bytes.
  const uint64_t Limit = Code * kDebugBytesPerCodeByte + kDebugBytesSlack;
  for (const llvm::object::SectionRef &Ref : D.Coff->sections()) {
    auto Name = Ref.getName();
    if (!Name) {
      llvm::consumeError(Name.takeError());
      continue;
    }
    if (Name->startswith(".debug") && Ref.getSize() > Limit)
      throw InputError("symbol file " + Printable(Path) + ": its " + Printable(Name->str()) + " of " +
                       std::to_string(Ref.getSize()) + " bytes is more than a symbol file of the image's " +
                       std::to_string(Code) + " bytes of code holds (" + std::to_string(Limit) + ")");
  }
  // Both handlers, for errors and for warnings, feed the same count, so a mere warning refuses the
  // file as well. They keep a reference to D beyond this call; it stays valid because Dwarf lives
  // on the heap and does not move when S is returned.
  D.Context = llvm::DWARFContext::create(
      *D.Object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "",
      [&D](llvm::Error E) { D.Complain(std::move(E)); }, [&D](llvm::Error E) { D.Complain(std::move(E)); });
  auto RefuseIfCorrupt = [&] {
    if (D.Problems)
      throw InputError("symbol file " + Printable(Path) + " is corrupt: " + D.FirstProblem +
                       (D.Problems > 1 ? " (and " + std::to_string(D.Problems - 1) +
                                               (D.Problems == 2 ? " more problem)" : " more problems)")
                                         : ""));
  };

  // Only ranges of the image's code are kept: no more than it has bytes.
  auto InCode = [&Image](uint64_t Rva, uint64_t Size) {
    // Size is compared first so that DataSize - Size cannot wrap. For a section at 0x1000 with
    // 0x200 bytes, a range at 0x11F0 of 0x10 bytes just fits (0x1F0 <= 0x1F0), and one of 0x11
    // does not.
    for (const ImageSection &Section : Image.Sections)
      if (Section.Execute && Rva >= Section.Rva && Size <= Section.DataSize &&
          Rva - Section.Rva <= Section.DataSize - Size)
        return true;
    return false;
  };
  // Shared by all units, so a header that several of them include gets one entry in Files_.
  std::map<std::string, uint32_t> FileIndex;
  for (const auto &Unit : D.Context->compile_units()) {
    // Every unit's entries parsed now, so that their complaints come while the file is read.
    if (llvm::Error E = Unit->tryExtractDIEsIfNeeded(false)) D.Complain(std::move(E));
    const llvm::DWARFDebugLine::LineTable *Table = D.Context->getLineTableForUnit(Unit.get());
    if (!Table) continue;
    const char *CompDir = Unit->getCompilationDir();
    for (const llvm::DWARFDebugLine::Sequence &Seq : Table->Sequences) {
      // A row reaches to the address of the next one, so rows are taken in pairs. LastRowIndex is
      // one past the sequence's last row, which only marks the end: rows 0 to 4 give four ranges.
      // The second bound keeps i + 1 inside Rows.
      for (size_t i = Seq.FirstRowIndex; i + 1 < Seq.LastRowIndex && i + 1 < Table->Rows.size(); i++) {
        const llvm::DWARFDebugLine::Row &Row = Table->Rows[i];
        uint64_t From = Row.Address.Address, To = Table->Rows[i + 1].Address.Address;
        // Of several rows at one address only the last can have a size; the others are dropped
        // here. From is checked against the base before the subtraction, which would otherwise
        // wrap.
        if (Row.Line == 0 || To <= From || From < S->ImageBase_ || !InCode(From - S->ImageBase_, To - From)) continue;
        std::string Name;
        if (!Table->getFileNameByIndex(Row.File, CompDir ? CompDir : "",
                                       llvm::DILineInfoSpecifier::FileLineInfoKind::RelativeFilePath, Name))
          continue;
        // The index offered is the position the next push_back fills. For a known name emplace
        // changes nothing and It->second is the earlier index.
        auto [It, New] = FileIndex.emplace(Tidy(Name), (uint32_t)S->Files_.size());
        if (New) S->Files_.push_back(It->first);
        S->Lines_.push_back({From - S->ImageBase_, To - From, It->second, Row.Line});
      }
    }
  }
  // Placed after the loop, which is what makes the library parse and complain, and before the test
  // for an empty table, so that a corrupt file is reported as corrupt.
  RefuseIfCorrupt();
  if (S->Lines_.empty()) throw InputError("symbol file " + Printable(Path) + " holds no line table");
  // Units and sequences need not come in address order. Ranges that start at the same RVA keep the
  // order they were read in.
  std::stable_sort(S->Lines_.begin(), S->Lines_.end(),
                   [](const LineRange &A, const LineRange &B) { return A.Rva < B.Rva; });
  S->ReadRoutines();
  return S;
}

void SymbolFile::CheckBelongsTo(const PeImage &Image) const {
  const llvm::object::COFFObjectFile &Coff = *Dwarf_->Coff;
  bool Same =
      Coff.getImageBase() == Image.PreferredBase && Coff.getPE32PlusHeader()->AddressOfEntryPoint == Image.EntryRva;
  // Only the image's sections are looked up, by name and RVA together; further ones in the symbol
  // file, such as its debug sections, do not matter.
  for (const ImageSection &Section : Image.Sections) {
    bool Found = false;
    for (const llvm::object::SectionRef &Ref : Coff.sections()) {
      auto Name = Ref.getName();
      if (!Name) {
        llvm::consumeError(Name.takeError());
        continue;
      }
      if (*Name == Section.Name && Ref.getAddress() - Coff.getImageBase() == Section.Rva) Found = true;
    }
    Same = Same && Found;
  }
  if (!Same)
    throw InputError("symbol file " + Printable(Path_) + " is not of the image " + Printable(Image.Path) +
                     " (its base, entry or sections differ)");
  // The same code, constants and data: each section's bytes as the image has them, but for the
  // debug directory.
  const uint64_t DirectoryFrom = Image.DebugDirectoryRva, DirectoryTo = DirectoryFrom + Image.DebugDirectorySize;
  for (size_t i = 0; i < Image.Sections.size(); i++) {
    const ImageSection &Section = Image.Sections[i];
    std::string_view Bytes = Image.SectionBytes(i);
    if (Bytes.empty()) continue;
    // Stays empty when the contents cannot be read, and the first byte compared then counts as a
    // difference.
    llvm::StringRef Theirs;
    for (const llvm::object::SectionRef &Ref : Coff.sections()) {
      auto Name = Ref.getName();
      if (!Name) {
        llvm::consumeError(Name.takeError());
        continue;
      }
      if (*Name != Section.Name || Ref.getAddress() - Coff.getImageBase() != Section.Rva) continue;
      auto Contents = Ref.getContents();
      if (!Contents) {
        llvm::consumeError(Contents.takeError());
        continue;
      }
      Theirs = *Contents;
    }
    for (size_t At = 0; At < Bytes.size(); At++) {
      uint64_t Rva = Section.Rva + At;
      // Without a debug directory both bounds are 0 and nothing is skipped.
      if (Rva >= DirectoryFrom && Rva < DirectoryTo) continue;
      // A symbol file's section that ends early differs at its end; bytes it has beyond the
      // image's are not looked at.
      if (At >= Theirs.size() || Theirs[At] != Bytes[At])
        throw InputError("symbol file " + Printable(Path_) + " is not of the image " + Printable(Image.Path) +
                         " (the bytes of its section " + Section.Name + " differ from RVA 0x" + llvm::utohexstr(Rva) + ")");
    }
  }
}

std::string SymbolFile::LineAt(uint64_t Rva) const {
  // Code that the compiler gives no line of its own (line 0) is named by the innermost inlined
  // call around it that has one.
  llvm::DIInliningInfo Frames = Dwarf_->Context->getInliningInfoForAddress(
      {ImageBase_ + Rva, llvm::object::SectionedAddress::UndefSection}, kLines);
  for (uint32_t i = 0; i < Frames.getNumberOfFrames(); i++) {
    const llvm::DILineInfo &Info = Frames.getFrame(i);
    if (Info.Line != 0 && Info.FileName != llvm::DILineInfo::BadString)
      return Tidy(Info.FileName) + ":" + std::to_string(Info.Line);
  }
  return "";
}

void SymbolFile::ReadRoutines() {
  // Function symbols with the end of their section; names at one address kept together.
  std::map<uint64_t, std::pair<uint64_t, std::vector<std::string>>> ByRva;
  for (const llvm::object::SymbolRef &Symbol : Dwarf_->Coff->symbols()) {
    auto Type = Symbol.getType();
    auto Name = Symbol.getName();
    auto Address = Symbol.getAddress();
    auto Section = Symbol.getSection();
    // Each result is tested before it is dereferenced, so the order of these conditions matters.
    bool Use = Type && Name && Address && Section && *Type == llvm::object::SymbolRef::ST_Function &&
               !Name->empty() && *Address >= ImageBase_ && *Section != Dwarf_->Coff->section_end();
    if (Use) {
      uint64_t End = (*Section)->getAddress() + (*Section)->getSize() - ImageBase_;
      auto &Entry = ByRva[*Address - ImageBase_];
      Entry.first = End;
      Entry.second.push_back(Name->str());
    }
    // The tests above stop at the first failure, so every result is looked at again here: an error
    // left unconsumed aborts in LLVM builds that check for it.
    if (!Type) llvm::consumeError(Type.takeError());
    if (!Name) llvm::consumeError(Name.takeError());
    if (!Address) llvm::consumeError(Address.takeError());
    if (!Section) llvm::consumeError(Section.takeError());
  }
  for (auto It = ByRva.begin(); It != ByRva.end(); ++It) {
    auto Next = std::next(It);
    Routine R;
    R.Rva = It->first;
    // With routines at 0x1000 and 0x1040 in a section ending at 0x1800, the first ends at 0x1040
    // and the second at 0x1800. The minimum matters when the next routine lies in a later section.
    R.End = Next != ByRva.end() ? std::min(It->second.first, Next->first) : It->second.first;
    for (const std::string &Name : It->second.second) R.Names += (R.Names.empty() ? "" : " = ") + Name;
    // The map yields ascending RVAs, and Describe's binary search relies on that order.
    Routines_.push_back(std::move(R));
  }
}

std::string SymbolFile::Describe(uint64_t Rva) const {
  // Finds the first routine that starts after Rva; the one before it is the candidate. With starts
  // at 0x1000 and 0x1040, RVA 0x102A steps back to 0x1000 and gives "+0x2A".
  auto It = std::upper_bound(Routines_.begin(), Routines_.end(), Rva,
                             [](uint64_t R, const Routine &Routine) { return R < Routine.Rva; });
  if (It == Routines_.begin()) return "";
  --It;
  // Past the candidate's end lies a gap, such as the space between two sections.
  if (Rva >= It->End) return "";
  if (Rva == It->Rva) return It->Names;
  char Offset[24];
  std::snprintf(Offset, sizeof Offset, "+0x%llX", (unsigned long long)(Rva - It->Rva));
  // Only the first of the folded names carries an offset; a single name has no separator and is
  // taken whole.
  return It->Names.substr(0, It->Names.find(" = ")) + Offset;
}

uint64_t SymbolFile::RoutineRva(const std::string &Name) const {
  // Searches the symbol table itself rather than Routines_, so a symbol of any type matches, and
  // the first match wins.
  for (const llvm::object::SymbolRef &Symbol : Dwarf_->Coff->symbols()) {
    auto SymbolName = Symbol.getName();
    auto Address = Symbol.getAddress();
    bool Match = SymbolName && Address && *SymbolName == Name && *Address >= ImageBase_;
    if (!SymbolName) llvm::consumeError(SymbolName.takeError());
    if (!Address) llvm::consumeError(Address.takeError());
    if (Match) return *Address - ImageBase_;
  }
  // Zero could not mean "none", as a symbol at the image base has RVA 0.
  return ~0ull;
}

}  // namespace boardsim
