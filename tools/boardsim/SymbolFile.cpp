// The symbol file through LLVM's object and DWARF libraries (libLLVM, built without RTTI, so this
// file is too). Addresses in the file are virtual addresses at its preferred base; boardsim works
// in RVAs.
#include "SymbolFile.h"

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/Path.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>

#include "InputFile.h"
#include "PeImage.h"

namespace boardsim {

// The members build on each other: Object reads from Bytes, Context from Object, and Coff is
// Object again under its COFF type, not owned. Members are destroyed in reverse order, so Context
// goes before Object and Object before Bytes; keep this order.
struct SymbolFile::Dwarf {
  std::vector<uint8_t> Bytes;
  std::unique_ptr<llvm::object::ObjectFile> Object;
  std::unique_ptr<llvm::DWARFContext> Context;
  const llvm::object::COFFObjectFile *Coff = nullptr;
};

namespace {

// Takes the error by value because toString consumes it, and LLVM requires every error to be
// consumed.
std::string Message(llvm::Error E) {
  std::string Text = llvm::toString(std::move(E));
  return Printable(Text);
}

// "Entry/../Firmware/Uefi.h" read as "Firmware/Uefi.h".
std::string Tidy(const std::string &Name) {
  llvm::SmallString<128> P(Name);
  llvm::sys::path::remove_dots(P, true);
  return std::string(P.str());
}

// Read asks the line table for the same relative kind of path, and both results pass through Tidy,
// so LineAt and Files() spell a file alike.
const llvm::DILineInfoSpecifier kLines(llvm::DILineInfoSpecifier::FileLineInfoKind::RelativeFilePath,
                                       llvm::DILineInfoSpecifier::FunctionNameKind::None);

}  // namespace

// Defined here because the unique pointer can destroy a Dwarf only where that type is complete.
SymbolFile::~SymbolFile() = default;

std::string SymbolFile::BesideImage(const std::string &ImagePath) {
  size_t Slash = ImagePath.rfind('/');
  size_t Dot = ImagePath.rfind('.');
  // A dot counts only after the last slash: "out.d/Image" stays whole and gives
  // "out.d/Image.debug", while "out.d/Image.efi" loses its extension first.
  std::string Stem =
      Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash) ? ImagePath.substr(0, Dot) : ImagePath;
  std::string Path = Stem + ".debug";
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) ? Path : "";
}

std::unique_ptr<const SymbolFile> SymbolFile::Read(const std::string &Path) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<SymbolFile> S(new SymbolFile);
  S->Path_ = Path;
  S->Dwarf_ = std::make_unique<Dwarf>();
  Dwarf &D = *S->Dwarf_;
  // The buffer reference made below does not copy, so the bytes must live in D as long as the
  // object does.
  D.Bytes = ReadInputFile(Path, "symbol file", kImageFileLimit);
  llvm::StringRef Data(reinterpret_cast<const char *>(D.Bytes.data()), D.Bytes.size());
  auto Object = llvm::object::ObjectFile::createObjectFile(llvm::MemoryBufferRef(Data, Path));
  if (!Object) throw InputError("symbol file " + Printable(Path) + ": " + Message(Object.takeError()));
  D.Object = std::move(*Object);
  D.Coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(D.Object.get());
  // CheckBelongsTo dereferences this header without a test and relies on the check here.
  if (!D.Coff || !D.Coff->getPE32PlusHeader())
    throw InputError("symbol file " + Printable(Path) + " is not a PE32+ file");
  S->ImageBase_ = D.Coff->getImageBase();
  D.Context = llvm::DWARFContext::create(*D.Object);

  std::map<std::string, uint32_t> FileIndex;
  for (const auto &Unit : D.Context->compile_units()) {
    const llvm::DWARFDebugLine::LineTable *Table = D.Context->getLineTableForUnit(Unit.get());
    if (!Table) continue;
    const char *CompDir = Unit->getCompilationDir();
    for (const llvm::DWARFDebugLine::Sequence &Seq : Table->Sequences) {
      // LastRowIndex is one past the sequence's last row, and that row only ends the range before
      // it: with rows 0 to 3 the loop takes 0, 1 and 2.
      for (size_t i = Seq.FirstRowIndex; i + 1 < Seq.LastRowIndex; i++) {
        const llvm::DWARFDebugLine::Row &Row = Table->Rows[i];
        uint64_t From = Row.Address.Address, To = Table->Rows[i + 1].Address.Address;
        // Drops rows without a source line, empty ranges, and addresses below the base, whose
        // subtraction would wrap.
        if (Row.Line == 0 || To <= From || From < S->ImageBase_) continue;
        std::string Name;
        if (!Table->getFileNameByIndex(Row.File, CompDir ? CompDir : "",
                                       llvm::DILineInfoSpecifier::FileLineInfoKind::RelativeFilePath, Name))
          continue;
        // A name seen before keeps its first index; a new one gets the current size of Files_,
        // which is where it is then appended.
        auto [It, New] = FileIndex.emplace(Tidy(Name), (uint32_t)S->Files_.size());
        if (New) S->Files_.push_back(It->first);
        // With base 0x140000000, rows at 0x140001000 and 0x140001008 give RVA 0x1000 and size 8.
        S->Lines_.push_back({From - S->ImageBase_, To - From, It->second, Row.Line});
      }
    }
  }
  if (S->Lines_.empty()) throw InputError("symbol file " + Printable(Path) + " holds no line table");
  // Sequences need not come in address order across units; ranges with equal RVAs keep the order
  // in which they were read.
  std::stable_sort(S->Lines_.begin(), S->Lines_.end(),
                   [](const LineRange &A, const LineRange &B) { return A.Rva < B.Rva; });
  return S;
}

void SymbolFile::CheckBelongsTo(const PeImage &Image) const {
  const llvm::object::COFFObjectFile &Coff = *Dwarf_->Coff;
  bool Same =
      Coff.getImageBase() == Image.PreferredBase && Coff.getPE32PlusHeader()->AddressOfEntryPoint == Image.EntryRva;
  // Each image section needs a namesake at the same RVA. Further sections in the symbol file, such
  // as those holding DWARF, do not count against it.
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

uint64_t SymbolFile::RoutineRva(const std::string &Name) const {
  for (const llvm::object::SymbolRef &Symbol : Dwarf_->Coff->symbols()) {
    auto SymbolName = Symbol.getName();
    auto Address = Symbol.getAddress();
    // Match is worked out before the errors are consumed; the base comparison keeps the
    // subtraction below from wrapping.
    bool Match = SymbolName && Address && *SymbolName == Name && *Address >= ImageBase_;
    if (!SymbolName) llvm::consumeError(SymbolName.takeError());
    if (!Address) llvm::consumeError(Address.takeError());
    if (Match) return *Address - ImageBase_;
  }
  return ~0ull;
}

}  // namespace boardsim
