#include "BoardFile.h"

#include <nlohmann/json.hpp>

#include <set>

#include "BoardFormat.h"
#include "InputFile.h"
#include "ChipsetRegisters.h"
#include "Devices.h"
#include "Names.h"
#include "ProcessorModel.h"
#include "S3SaveTable.h"

namespace boardsim {
namespace {

using nlohmann::json;

// The largest value of a number field, as the board format describes it.
uint64_t Max(const char *Format) { return BoardFieldAt(Format).Max; }

// The deepest nesting of arrays and objects a board file may have: far beyond any board's, and
// shallow enough that no parse of a deeper nest runs out of stack.
constexpr int kNestingLimit = 64;

class Checker {
 public:
  explicit Checker(std::string File) : File_(Printable(File)) {}

  [[noreturn]] void Fail(const std::string &Path, const std::string &What) const {
    throw InputError("board file " + File_ + ": field '" + Printable(Path) + "' " + What);
  }
  // The object at Path holds only the fields the board format describes at Format (the
  // format's path: "heap_buffers[]" for any element), for a sequence step those of its action.
  void Fields(const json &Object, const std::string &Path, const std::string &Format,
              const std::string &Action = "") const {
    if (!Object.is_object()) Fail(Path.empty() ? "(top)" : Path, "must be an object");
    std::vector<std::string> Allowed = BoardFieldNames(Format, Action);
    for (auto It = Object.begin(); It != Object.end(); ++It) {
      bool Known = false;
      for (const std::string &A : Allowed) Known |= It.key() == A;
      if (!Known)
        throw InputError("board file " + File_ + ": unknown field '" + Printable(Join(Path, It.key())) + "'" +
                         DidYouMean(It.key(), Allowed));
    }
  }
  static std::string Join(const std::string &Path, const std::string &Key) {
    return Path.empty() ? Key : Path + "." + Key;
  }

  // An unsigned number: a JSON integer, or a string in decimal or 0x hex.
  uint64_t Number(const json &V, const std::string &Path, uint64_t Max = ~0ull) const {
    uint64_t Value = 0;
    if (V.is_number_unsigned()) {
      Value = V.get<uint64_t>();
    } else if (V.is_number_integer()) {
      Fail(Path, "must not be negative");
    } else if (V.is_number_float()) {
      Fail(Path, "must be an integer from 0 to " + Hex(Max));
    } else if (V.is_string()) {
      auto Parsed = ParseNumber(V.get<std::string>());
      if (!Parsed) Fail(Path, "must be a number (an integer or a \"0x...\" string of at most 64 bits)");
      Value = *Parsed;
    } else {
      Fail(Path, "must be a number (an integer or a \"0x...\" string)");
    }
    if (Value > Max) Fail(Path, "must be at most " + Hex(Max));
    return Value;
  }
  bool Bool(const json &V, const std::string &Path) const {
    if (!V.is_boolean()) Fail(Path, "must be true or false");
    return V.get<bool>();
  }
  std::string String(const json &V, const std::string &Path) const {
    if (!V.is_string()) Fail(Path, "must be a string");
    return V.get<std::string>();
  }
  const json &Array(const json &V, const std::string &Path, size_t Limit) const {
    if (!V.is_array()) Fail(Path, "must be an array");
    if (V.size() > Limit)
      Fail(Path, "has " + std::to_string(V.size()) + " entries, more than " + std::to_string(Limit));
    return V;
  }
  // Decimal digits, or 0x and hexadecimal digits; nothing else (no sign, no white space) and
  // nothing that does not fit 64 bits.
  static std::optional<uint64_t> ParseNumber(const std::string &S) {
    bool HexForm = S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X');
    size_t First = HexForm ? 2 : 0;
    if (S.size() == First) return std::nullopt;
    unsigned Base = HexForm ? 16 : 10;
    uint64_t V = 0;
    for (size_t i = First; i < S.size(); i++) {
      char C = S[i];
      unsigned Digit;
      if (C >= '0' && C <= '9')
        Digit = C - '0';
      else if (HexForm && C >= 'a' && C <= 'f')
        Digit = C - 'a' + 10;
      else if (HexForm && C >= 'A' && C <= 'F')
        Digit = C - 'A' + 10;
      else
        return std::nullopt;
      if (V > (~0ull - Digit) / Base) return std::nullopt;
      V = V * Base + Digit;
    }
    return V;
  }
  // A key of an object of numbers (offset, token, register): each value once, whatever its notation.
  template <class Map>
  uint64_t Key(const std::string &Path, const std::string &Key, uint64_t Max, const Map &Seen, const char *What) const {
    auto V = ParseNumber(Key);
    if (!V || *V > Max) Fail(Join(Path, Key), std::string("is not ") + What + " (0 to " + Hex(Max) + ")");
    if (Seen.count((typename Map::key_type) * V)) Fail(Join(Path, Key), "names " + Hex(*V) + " a second time");
    return *V;
  }
  // Offsets to bytes: {"260": 90, "0x10": [1, 2, 3]}; writes into Bytes, which must be large
  // enough. No byte may be given twice.
  void Bytes(const json &V, const std::string &Path, std::vector<uint8_t> &Bytes) const {
    if (!V.is_object()) Fail(Path, "must be an object of offsets to byte values");
    std::vector<bool> Given(Bytes.size(), false);
    for (auto It = V.begin(); It != V.end(); ++It) {
      std::string Here = Join(Path, It.key());
      auto Offset = ParseNumber(It.key());
      if (!Offset) Fail(Here, "is not an offset (decimal or 0x hex)");
      std::vector<uint8_t> Values;
      if (It->is_array()) {
        if (It->size() > Bytes.size())
          Fail(Here, "lies beyond the " + std::to_string(Bytes.size()) + " bytes of the data");
        for (size_t i = 0; i < It->size(); i++)
          Values.push_back((uint8_t)Number((*It)[i], Here + "[" + std::to_string(i) + "]", 0xFF));
      } else {
        Values.push_back((uint8_t)Number(*It, Here, 0xFF));
      }
      if (*Offset > Bytes.size() || Values.size() > Bytes.size() - *Offset)
        Fail(Here, "lies beyond the " + std::to_string(Bytes.size()) + " bytes of the data");
      for (size_t i = 0; i < Values.size(); i++) {
        if (Given[*Offset + i]) Fail(Here, "sets byte " + std::to_string(*Offset + i) + ", which is given already");
        Given[*Offset + i] = true;
        Bytes[*Offset + i] = Values[i];
      }
    }
  }
  // "HEAP" (four characters) or a number.
  uint32_t Signature(const json &V, const std::string &Path) const {
    if (V.is_string() && V.get<std::string>().size() == 4 && !ParseNumber(V.get<std::string>())) {
      std::string Sig = V.get<std::string>();
      return (uint8_t)Sig[0] | (uint8_t)Sig[1] << 8 | (uint8_t)Sig[2] << 16 | (uint32_t)(uint8_t)Sig[3] << 24;
    }
    return (uint32_t)Number(V, Path, 0xFFFFFFFF);
  }
  const std::string &File() const { return File_; }

 private:
  std::string File_;
};

// Walks parsed JSON text once more as events (no tree), for what the tree no longer shows: a key
// given twice in one object (the tree keeps the last) and nesting deeper than any board needs.
class KeyChecker : public nlohmann::json_sax<json> {
 public:
  std::string Duplicate;  // the path of the first key given twice
  bool TooDeep = false;

  bool null() override { return Done(); }
  bool boolean(bool) override { return Done(); }
  bool number_integer(number_integer_t) override { return Done(); }
  bool number_unsigned(number_unsigned_t) override { return Done(); }
  bool number_float(number_float_t, const string_t &) override { return Done(); }
  bool string(string_t &) override { return Done(); }
  bool binary(binary_t &) override { return Done(); }
  bool start_object(std::size_t) override { return Open(false); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t &Key) override {
    Level &L = Levels_.back();
    L.Key = Key;
    if (!L.Keys.insert(Key).second && Duplicate.empty()) Duplicate = Where();
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

 private:
  struct Level {
    bool Array;
    size_t Index = 0;
    std::string Key;
    std::set<std::string> Keys;
  };
  std::vector<Level> Levels_;

  bool Open(bool Array) {
    Levels_.push_back({Array, 0, {}, {}});
    TooDeep |= Levels_.size() > kNestingLimit;
    return !TooDeep;
  }
  bool Close() {
    Levels_.pop_back();
    return Done();
  }
  bool Done() {  // a value has ended: the next element of an enclosing array follows
    if (!Levels_.empty() && Levels_.back().Array) Levels_.back().Index++;
    return true;
  }
  std::string Where() const {  // the path of the key being read
    std::string Path;
    for (const Level &L : Levels_)
      Path = L.Array ? Path + "[" + std::to_string(L.Index) + "]" : Checker::Join(Path, L.Key);
    return Path;
  }
};

// Parses JSON text, refusing an object that names a key twice (the parser would keep the
// last) and nesting deeper than any board needs.
json ParseStrict(const std::string &Text, const Checker &C) {
  // The events first: a deep nest is refused before any tree is built for it.
  KeyChecker Keys;
  json::sax_parse(Text, &Keys);
  if (Keys.TooDeep)
    throw InputError("board file " + C.File() + ": nested deeper than " + std::to_string(kNestingLimit) + " levels");
  json J;
  try {
    J = json::parse(Text);
  } catch (const json::out_of_range &E) {
    std::string What = E.what();
    throw InputError("board file " + C.File() + ": a number out of range (" +
                     Printable(What.substr(What.find(' ') + 1)) + ")");
  } catch (const json::exception &E) {
    std::string What = E.what();
    throw InputError("board file " + C.File() + ": not valid JSON (" + Printable(What.substr(What.find(' ') + 1)) +
                     ")");
  }
  if (!Keys.Duplicate.empty()) C.Fail(Keys.Duplicate, "is given twice");
  return J;
}

void ParseSetup(const Checker &C, const json &V, const std::string &Directory, BoardDescription &B) {
  if (V.is_null()) return;
  C.Fields(V, "setup", "setup");
  if (V.contains("attributes")) B.SetupAttributes = (uint32_t)C.Number(V["attributes"], "setup.attributes", Max("setup.attributes"));
  if (V.contains("file")) {
    for (const char *Other : {"size", "fill", "bytes"})
      if (V.contains(Other)) C.Fail(std::string("setup.") + Other, "cannot be given with setup.file");
    std::string Format = V.contains("format") ? C.String(V["format"], "setup.format") : "raw";
    if (Format != "raw" && Format != "efivarfs") C.Fail("setup.format", "must be \"raw\" or \"efivarfs\"");
    if (Format == "efivarfs" && V.contains("attributes"))
      C.Fail("setup.attributes", "cannot be given with an efivarfs file, which holds them");
    std::string Path = C.String(V["file"], "setup.file");
    if (!Path.empty() && Path[0] != '/' && !Directory.empty()) Path = Directory + "/" + Path;
    std::vector<uint8_t> Data;
    try {
      Data = ReadInputFile(Path, "Setup file", kSetupFileLimit);
    } catch (const InputError &E) {
      C.Fail("setup.file", std::string("names a file that cannot be read: ") + E.what());
    }
    size_t Prefix = Format == "efivarfs" ? 4 : 0;
    // A variable holds at least one byte: firmware deletes a variable written with none.
    if (Data.size() <= Prefix)
      C.Fail("setup.file", Format == "efivarfs" ? "holds no data after the efivarfs attribute prefix (4 bytes)"
                                                : "names an empty file");
    if (Data.size() - Prefix > 0x10000) C.Fail("setup.file", "holds more than 0x10000 bytes of Setup");
    if (Format == "efivarfs") {
      B.SetupAttributes = Data[0] | Data[1] << 8 | Data[2] << 16 | (uint32_t)Data[3] << 24;
      Data.erase(Data.begin(), Data.begin() + 4);
    }
    B.Setup = std::move(Data);
    return;
  }
  if (V.contains("format")) C.Fail("setup.format", "needs setup.file");
  size_t Size = V.contains("size") ? C.Number(V["size"], "setup.size", Max("setup.size")) : 681;
  // As for a file: firmware deletes a variable written with no data.
  if (Size == 0) C.Fail("setup.size", "must be at least 1: a variable holds at least one byte");
  uint8_t Fill = V.contains("fill") ? (uint8_t)C.Number(V["fill"], "setup.fill", Max("setup.fill")) : 0;
  std::vector<uint8_t> Data(Size, Fill);
  if (V.contains("bytes")) C.Bytes(V["bytes"], "setup.bytes", Data);
  B.Setup = std::move(Data);
}

void ParseHeapBuffers(const Checker &C, const json &V, BoardDescription &B) {
  C.Array(V, "heap_buffers", Max("heap_buffers"));
  uint64_t Total = 0;
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = "heap_buffers[" + std::to_string(i) + "]";
    const json &E = V[i];
    C.Fields(E, P, "heap_buffers[]");
    HeapBufferSpec S;
    std::optional<vp::DebugBufferLayout> Layout;  // written into the data's first bytes
    if (!E.contains("handle")) C.Fail(P + ".handle", "is required");
    S.Buffer.Handle = (uint32_t)C.Number(E["handle"], P + ".handle", Max("heap_buffers[].handle"));
    if (E.contains("signature")) S.Buffer.Signature = C.Signature(E["signature"], P + ".signature");
    if (E.contains("pool_selector"))
      S.Buffer.PoolSelector = (uint8_t)C.Number(E["pool_selector"], P + ".pool_selector", Max("heap_buffers[].pool_selector"));
    if (E.contains("header_size"))
      S.Buffer.HeaderSize = (uint32_t)C.Number(E["header_size"], P + ".header_size", Max("heap_buffers[].header_size"));
    if (E.contains("migrate")) S.Buffer.Migrate = (uint8_t)C.Number(E["migrate"], P + ".migrate", Max("heap_buffers[].migrate"));
    if (E.contains("debug_buffer")) {
      const json &D = E["debug_buffer"];
      std::string DP = P + ".debug_buffer";
      C.Fields(D, DP, "heap_buffers[].debug_buffer");
      vp::DebugBufferLayout Debug;
      if (D.contains("signature")) Debug.Signature = (uint32_t)C.Number(D["signature"], DP + ".signature", Max("heap_buffers[].debug_buffer.signature"));
      if (D.contains("capacity")) Debug.Capacity = (uint16_t)C.Number(D["capacity"], DP + ".capacity", Max("heap_buffers[].debug_buffer.capacity"));
      if (D.contains("count")) Debug.Count = (uint16_t)C.Number(D["count"], DP + ".count", Max("heap_buffers[].debug_buffer.count"));
      if (D.contains("enabled")) Debug.Enabled = (uint8_t)C.Number(D["enabled"], DP + ".enabled", Max("heap_buffers[].debug_buffer.enabled"));
      if (D.contains("buffered")) Debug.Buffered = (uint8_t)C.Number(D["buffered"], DP + ".buffered", Max("heap_buffers[].debug_buffer.buffered"));
      if (D.contains("filter")) Debug.Filter = C.Number(D["filter"], DP + ".filter", Max("heap_buffers[].debug_buffer.filter"));
      if (!E.contains("size") && vp::kDebugBufferDataOffset + Debug.Capacity > kHeapBufferDataLimit)
        C.Fail(DP + ".capacity", "makes a buffer of " + Hex(vp::kDebugBufferDataOffset + Debug.Capacity) +
                                     " bytes, more than a heap-buffer HOB holds (" + Hex(kHeapBufferDataLimit) + ")");
      Layout = Debug;
    }
    size_t Size = Layout ? vp::kDebugBufferDataOffset + Layout->Capacity : 0;
    if (E.contains("size")) Size = C.Number(E["size"], P + ".size", Max("heap_buffers[].size"));
    Total += Size;
    if (Total > kHeapBufferBytesLimit)
      C.Fail(P + ".size", "brings the heap buffers to more than " + std::to_string(kHeapBufferBytesLimit) + " bytes");
    S.Buffer.Data.assign(Size, 0);
    if (Layout) vp::WriteDebugBufferHeader(S.Buffer.Data, *Layout);
    if (E.contains("bytes")) C.Bytes(E["bytes"], P + ".bytes", S.Buffer.Data);
    if (E.contains("hob_length")) S.HobLength = (uint16_t)C.Number(E["hob_length"], P + ".hob_length", Max("heap_buffers[].hob_length"));
    B.HeapBuffers.push_back(std::move(S));
  }
}

void ParseFaults(const Checker &C, const json &V, BoardDescription &B) {
  C.Array(V, "faults", Max("faults"));
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = "faults[" + std::to_string(i) + "]";
    const json &E = V[i];
    C.Fields(E, P, "faults[]");
    vp::FaultRule R;
    if (!E.contains("service")) C.Fail(P + ".service", "is required");
    std::string Name = C.String(E["service"], P + ".service");
    const FaultService *Service = nullptr;
    for (const FaultService &S : KnownFaultServices())
      if (Name == S.Name) Service = &S;
    if (!Service) {
      std::vector<std::string> Names;
      for (const FaultService &S : KnownFaultServices()) Names.push_back(S.Name);
      C.Fail(P + ".service", "names no service that faults apply to: " + Printable(Name) + DidYouMean(Name, Names));
    }
    R.Service = Service->Id;
    if (E.contains("status")) {
      if (E["status"].is_string() && ParseStatus(E["status"].get<std::string>()))
        R.Status = *ParseStatus(E["status"].get<std::string>());
      else if (E["status"].is_string() && !Checker::ParseNumber(E["status"].get<std::string>()))
        C.Fail(P + ".status", "is not a status name (EFI_OUT_OF_RESOURCES, ...) or a number" +
                                  DidYouMean(E["status"].get<std::string>(), StatusNames()));
      else
        R.Status = C.Number(E["status"], P + ".status", Max("faults[].status"));
    }
    if (E.contains("perform")) R.Perform = C.Bool(E["perform"], P + ".perform");
    // Success means the work is done: a service that hands something back (a buffer, an
    // event, an interface, data) must not answer success without it.
    if (Service->HandsBack && !R.Perform && (R.Status >> 63) == 0)
      C.Fail(P + ".status", "is not an error, so " + Name +
                                " would answer it without handing anything back; add \"perform\": true");
    if (E.contains("skip")) R.Skip = (int)C.Number(E["skip"], P + ".skip", Max("faults[].skip"));
    if (E.contains("times")) {
      if (E["times"].is_number_integer() && E["times"].get<int64_t>() == -1)
        R.Times = -1;
      else
        R.Times = (int)C.Number(E["times"], P + ".times", Max("faults[].times"));
    }
    if (E.contains("arg0")) R.Arg0 = C.Number(E["arg0"], P + ".arg0", Max("faults[].arg0"));
    if (E.contains("arg1")) R.Arg1 = C.Number(E["arg1"], P + ".arg1", Max("faults[].arg1"));
    if (E.contains("guid")) {
      auto G = ParseGuid(C.String(E["guid"], P + ".guid"));
      if (!G) C.Fail(P + ".guid", "must be a GUID of the form 01234567-89AB-CDEF-0123-456789ABCDEF");
      R.Guid = *G;
    }
    B.Faults.push_back(R);
  }
}

void ParseSequence(const Checker &C, const json &V, BoardDescription &B) {
  C.Array(V, "sequence", Max("sequence"));
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = "sequence[" + std::to_string(i) + "]";
    const json &E = V[i];
    if (!E.is_object()) C.Fail(P, "must be an object");
    if (!E.contains("action")) C.Fail(P + ".action", "is required");
    std::string Action = C.String(E["action"], P + ".action");
    const SequenceAction *Found = nullptr;
    for (const SequenceAction &A : kSequenceActions)
      if (Action == A.Name) Found = &A;
    if (Found == nullptr) {
      std::string Names;
      for (size_t k = 0; k < std::size(kSequenceActions); k++)
        Names += std::string(k == 0 ? "" : k + 1 < std::size(kSequenceActions) ? ", " : " or ") + "\"" +
                 kSequenceActions[k].Name + "\"";
      C.Fail(P + ".action", "must be " + Names);
    }
    C.Fields(E, P, "sequence[]", Action);
    SequenceStep S;
    S.Action = Found->Kind;
    if (S.Action == SequenceStep::CallSlot) {
      if (!E.contains("slot")) C.Fail(P + ".slot", "is required");
      S.Slot = (int)C.Number(E["slot"], P + ".slot", Max("sequence[].slot"));
      if (E.contains("fill")) S.Fill = (uint8_t)C.Number(E["fill"], P + ".fill", Max("sequence[].fill"));
    } else if (S.Action == SequenceStep::InstallProtocol) {
      if (!E.contains("protocol")) C.Fail(P + ".protocol", "is required");
      S.Protocol = C.String(E["protocol"], P + ".protocol");
      bool Known = false;
      for (const std::string &K : KnownProtocols()) Known |= K == S.Protocol;
      if (!Known)
        C.Fail(P + ".protocol", "names no protocol this board can install: " + Printable(S.Protocol) +
                                    DidYouMean(S.Protocol, KnownProtocols()));
    }
    B.Sequence.push_back(S);
  }
}

void ParsePciDevices(const Checker &C, const json &V, BoardDescription &B) {
  C.Array(V, "pci_devices", Max("pci_devices"));
  std::vector<PciDeviceSpec> Devices;
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = "pci_devices[" + std::to_string(i) + "]";
    const json &E = V[i];
    C.Fields(E, P, "pci_devices[]");
    PciDeviceSpec D;
    if (!E.contains("device")) C.Fail(P + ".device", "is required");
    if (E.contains("bus")) D.Bus = (uint8_t)C.Number(E["bus"], P + ".bus", Max("pci_devices[].bus"));
    D.Device = (uint8_t)C.Number(E["device"], P + ".device", Max("pci_devices[].device"));
    if (E.contains("function")) D.Function = (uint8_t)C.Number(E["function"], P + ".function", Max("pci_devices[].function"));
    for (const PciDeviceSpec &Other : Devices)
      if (Other.Bus == D.Bus && Other.Device == D.Device && Other.Function == D.Function)
        C.Fail(P, "describes bus " + std::to_string(D.Bus) + " device " + std::to_string(D.Device) + " function " +
                      std::to_string(D.Function) + " a second time");
    D.DeviceId = (uint16_t)(0x0100 + ((D.Device << 3) | D.Function));
    if (E.contains("vendor_id")) D.VendorId = (uint16_t)C.Number(E["vendor_id"], P + ".vendor_id", Max("pci_devices[].vendor_id"));
    if (E.contains("device_id")) D.DeviceId = (uint16_t)C.Number(E["device_id"], P + ".device_id", Max("pci_devices[].device_id"));
    // Registers from offset 4 (the IDs have fields of their own) to the end of the function's
    // 4 KiB; no byte given twice.
    std::vector<bool> Given(0x1000, false);
    auto Registers = [&](const char *Key, unsigned Width, uint64_t Max, auto &Out) {
      if (!E.contains(Key)) return;
      const json &R = E[Key];
      std::string RP = P + "." + Key;
      if (!R.is_object()) C.Fail(RP, "must be an object of register offsets to values");
      for (auto It = R.begin(); It != R.end(); ++It) {
        std::string Here = RP + "." + It.key();
        uint64_t Offset = C.Key(RP, It.key(), 0x1000 - Width, Out, "a register offset");
        if (Offset < 4) C.Fail(Here, "overlaps the vendor and device IDs; give vendor_id and device_id instead");
        for (unsigned b = 0; b < Width; b++) {
          if (Given[Offset + b]) C.Fail(Here, "overlaps a register given already");
          Given[Offset + b] = true;
        }
        Out[(uint16_t)Offset] = (typename std::decay_t<decltype(Out)>::mapped_type)C.Number(*It, Here, Max);
      }
    };
    Registers("registers32", 4, 0xFFFFFFFF, D.Registers32);
    Registers("registers8", 1, 0xFF, D.Registers8);
    if (E.contains("indexed")) {
      std::map<uint32_t, uint32_t> File;
      const json &R = E["indexed"];
      if (!R.is_object()) C.Fail(P + ".indexed", "must be an object of indexes to values");
      for (auto It = R.begin(); It != R.end(); ++It) {
        uint32_t Index = (uint32_t)C.Key(P + ".indexed", It.key(), 0xFFFFFFFF, File, "an index");
        File[Index] = (uint32_t)C.Number(*It, P + ".indexed." + It.key(), 0xFFFFFFFF);
      }
      D.Indexed = File;
    }
    Devices.push_back(D);
  }
  B.PciDevices = Devices;
}

void ParseS3SaveTable(const Checker &C, const json &V, BoardDescription &B) {
  if (V.is_null()) return;
  C.Fields(V, "s3_save_table", "s3_save_table");
  S3TableSpec T;
  if (V.contains("signature")) T.Signature = C.Signature(V["signature"], "s3_save_table.signature");
  if (V.contains("size")) T.Size = C.Number(V["size"], "s3_save_table.size", Max("s3_save_table.size"));
  if (V.contains("boundary_offset")) T.BoundaryOffset = C.Number(V["boundary_offset"], "s3_save_table.boundary_offset", Max("s3_save_table.boundary_offset"));
  if (V.contains("boundary_marker"))
    T.BoundaryMarker = (uint32_t)C.Number(V["boundary_marker"], "s3_save_table.boundary_marker", Max("s3_save_table.boundary_marker"));
  if (V.contains("end_offset")) T.EndOffset = C.Number(V["end_offset"], "s3_save_table.end_offset", Max("s3_save_table.end_offset"));
  if (T.Size < vp::kS3SaveTableHeaderSize)
    C.Fail("s3_save_table.size", "must be at least " + Hex(vp::kS3SaveTableHeaderSize) + " (the table's fields)");
  auto Inside = [&](const char *Field, uint64_t Offset, uint64_t Width) {
    if (Offset < vp::kS3SaveTableHeaderSize)
      C.Fail(std::string("s3_save_table.") + Field,
             "lies inside the table's fields (below " + Hex(vp::kS3SaveTableHeaderSize) + ")");
    if (Offset > T.Size - Width) C.Fail(std::string("s3_save_table.") + Field, "lies outside the table");
  };
  Inside("boundary_offset", T.BoundaryOffset, 4);
  Inside("end_offset", T.EndOffset, 2);
  if (T.EndOffset + 2 > T.BoundaryOffset && T.BoundaryOffset + 4 > T.EndOffset)
    C.Fail("s3_save_table.end_offset", "overlaps the boundary marker");
  B.S3SaveTable = T;
}

void ParseChipsetRegisters(const Checker &C, const json &V, BoardDescription &B) {
  if (!V.is_object()) C.Fail("chipset_registers", "must be an object of register addresses to values");
  for (auto It = V.begin(); It != V.end(); ++It) {
    std::string P = "chipset_registers." + It.key();
    uint64_t Address = C.Key("chipset_registers", It.key(), ~0ull, B.ChipsetRegisters, "a register address");
    if (!vp::ChipsetRegisterModel::IsRegister(Address))
      C.Fail(P, "is not a chipset register (0xFED80288, 0xFED802B0 or 0xFED80298)");
    BoardDescription::ChipsetRegisterSpec R;
    if (It->is_object()) {
      C.Fields(*It, P, "chipset_registers{}");
      if (It->contains("value")) R.Value = (uint32_t)C.Number((*It)["value"], P + ".value", Max("chipset_registers{}.value"));
      if (It->contains("power_on")) R.PowerOn = (uint32_t)C.Number((*It)["power_on"], P + ".power_on", Max("chipset_registers{}.power_on"));
    } else {
      R.Value = (uint32_t)C.Number(*It, P, 0xFFFFFFFF);
    }
    B.ChipsetRegisters[Address] = R;
  }
}

}  // namespace

void AppendS3Resume(BoardDescription &Board) {
  SequenceStep S;
  S.Action = SequenceStep::S3Resume;
  Board.Sequence.push_back(S);
}

const char *SequenceActionName(SequenceStep::Kind Kind) {
  for (const SequenceAction &A : kSequenceActions)
    if (A.Kind == Kind) return A.Name;
  return "";
}

// The protocols of the board's device table, by their names.
const std::vector<std::string> &KnownProtocols() {
  static const std::vector<std::string> Names = [] {
    std::vector<std::string> Out;
    for (const vp::DeviceEntry &E : vp::DeviceTable())
      if (E.Protocol) Out.push_back(E.Name);
    return Out;
  }();
  return Names;
}

const std::vector<FaultService> &KnownFaultServices() {
  static const std::vector<FaultService> Services = [] {
    std::vector<FaultService> Out;
    for (const vp::ServiceInfo &S : vp::kServices)
      if (S.Faults) Out.push_back({S.Id, S.Name.data(), S.HandsBack});
    return Out;
  }();
  return Services;
}

BoardDescription ParseBoard(const std::string &Text, const std::string &Name, const std::string &Directory) {
  Checker C(Name);
  json J = ParseStrict(Text, C);
  C.Fields(J, "", "");
  BoardDescription B;
  B.Name = Name;
  if (J.contains("description")) B.Description = C.String(J["description"], "description");
  if (J.contains("setup")) ParseSetup(C, J["setup"], Directory, B);
  if (J.contains("heap_buffers")) ParseHeapBuffers(C, J["heap_buffers"], B);
  if (J.contains("heap_buffer_list_of_another_driver"))
    B.HeapBufferListOfAnotherDriver =
        C.Bool(J["heap_buffer_list_of_another_driver"], "heap_buffer_list_of_another_driver");
  if (J.contains("pcds")) {
    const json &V = J["pcds"];
    if (!V.is_object()) C.Fail("pcds", "must be an object of token numbers to values");
    for (auto It = V.begin(); It != V.end(); ++It) {
      uint64_t Token = C.Key("pcds", It.key(), ~0ull, B.Pcds, "a token number");
      B.Pcds[Token] = C.Number(*It, "pcds." + It.key());
    }
  }
  if (J.contains("pcd_buffers")) {
    const json &V = J["pcd_buffers"];
    if (!V.is_object()) C.Fail("pcd_buffers", "must be an object of token numbers to buffers");
    if (V.size() > kPcdBufferLimit)
      C.Fail("pcd_buffers",
             "has " + std::to_string(V.size()) + " entries, more than " + std::to_string(kPcdBufferLimit));
    uint64_t Total = 0;
    for (auto It = V.begin(); It != V.end(); ++It) {
      std::string P = "pcd_buffers." + It.key();
      uint64_t Token = C.Key("pcd_buffers", It.key(), ~0ull, B.PcdBuffers, "a token number");
      if (B.Pcds.count(Token)) C.Fail(P, "names token " + Hex(Token) + ", which pcds gives a value already");
      C.Fields(*It, P, "pcd_buffers{}");
      size_t Size = It->contains("size") ? C.Number((*It)["size"], P + ".size", Max("pcd_buffers{}.size")) : 16;
      Total += Size;
      if (Total > kPcdBufferBytesLimit)
        C.Fail(P + ".size", "brings the PCD buffers to more than " + std::to_string(kPcdBufferBytesLimit) + " bytes");
      uint8_t Fill = It->contains("fill") ? (uint8_t)C.Number((*It)["fill"], P + ".fill", Max("pcd_buffers{}.fill")) : 0;
      std::vector<uint8_t> Data(Size, Fill);
      if (It->contains("bytes")) C.Bytes((*It)["bytes"], P + ".bytes", Data);
      B.PcdBuffers[Token] = std::move(Data);
    }
  }
  if (J.contains("subsystem_ids_terminated"))
    B.SubsystemIdsTerminated = C.Bool(J["subsystem_ids_terminated"], "subsystem_ids_terminated");
  if (J.contains("subsystem_ids")) {
    const json &V = C.Array(J["subsystem_ids"], "subsystem_ids", Max("subsystem_ids"));
    std::vector<std::pair<uint64_t, uint32_t>> List;
    for (size_t i = 0; i < V.size(); i++) {
      std::string P = "subsystem_ids[" + std::to_string(i) + "]";
      C.Fields(V[i], P, "subsystem_ids[]");
      if (!V[i].contains("key")) C.Fail(P + ".key", "is required");
      if (!V[i].contains("ids")) C.Fail(P + ".ids", "is required");
      List.push_back({C.Number(V[i]["key"], P + ".key", Max("subsystem_ids[].key")), (uint32_t)C.Number(V[i]["ids"], P + ".ids", Max("subsystem_ids[].ids"))});
    }
    B.SubsystemIds = std::move(List);
  }
  if (J.contains("pci_devices")) ParsePciDevices(C, J["pci_devices"], B);
  if (J.contains("ecam_window")) {
    C.Fields(J["ecam_window"], "ecam_window", "ecam_window");
    if (J["ecam_window"].contains("decodes"))
      B.EcamWindowDecodes = C.Bool(J["ecam_window"]["decodes"], "ecam_window.decodes");
    if (J["ecam_window"].contains("unmapped_reads"))
      B.EcamUnmappedReads = (uint32_t)C.Number(J["ecam_window"]["unmapped_reads"], "ecam_window.unmapped_reads",
                                               Max("ecam_window.unmapped_reads"));
  }
  if (J.contains("msrs")) {
    const json &V = J["msrs"];
    if (!V.is_object()) C.Fail("msrs", "must be an object of MSR numbers to values");
    for (auto It = V.begin(); It != V.end(); ++It) {
      uint32_t Index = (uint32_t)C.Key("msrs", It.key(), 0xFFFFFFFF, B.Msrs, "an MSR number");
      B.Msrs[Index] = C.Number(*It, "msrs." + It.key());
    }
  }
  if (J.contains("uart")) {
    C.Fields(J["uart"], "uart", "uart");
    if (J["uart"].contains("ready_at_read"))
      B.UartReadyAtRead = C.Number(J["uart"]["ready_at_read"], "uart.ready_at_read", Max("uart.ready_at_read"));
    if (J["uart"].contains("restart_after_write"))
      B.UartRestartAfterWrite = C.Bool(J["uart"]["restart_after_write"], "uart.restart_after_write");
  }
  if (J.contains("dr2")) B.Dr2 = C.Number(J["dr2"], "dr2", Max("dr2"));
  if (J.contains("dr3")) B.Dr3 = C.Number(J["dr3"], "dr3", Max("dr3"));
  if (J.contains("dr7")) B.Dr7 = C.Number(J["dr7"], "dr7", Max("dr7"));
  if (J.contains("cr4")) B.Cr4 = C.Number(J["cr4"], "cr4", Max("cr4"));
  // The driver writes CR4 back with a bit of its own set: from a CR4 that no processor holds,
  // that move would fault.
  if (B.Cr4 && (*B.Cr4 & ~vp::ProcessorModel::kCr4Defined))
    C.Fail("cr4", "sets bits that CR4 does not have (" + Hex(*B.Cr4 & ~vp::ProcessorModel::kCr4Defined) + ")");
  if (J.contains("probe")) {
    C.Fields(J["probe"], "probe", "probe");
    if (J["probe"].contains("answers")) B.ProbeAnswers = C.Bool(J["probe"]["answers"], "probe.answers");
    if (J["probe"].contains("upper_bits"))
      B.ProbeUpperBits = (uint32_t)C.Number(J["probe"]["upper_bits"], "probe.upper_bits", Max("probe.upper_bits"));
  }
  if (J.contains("tsc_step")) B.TscStep = C.Number(J["tsc_step"], "tsc_step", Max("tsc_step"));
  if (J.contains("instruction_budget")) {
    B.InstructionBudget = C.Number(J["instruction_budget"], "instruction_budget", Max("instruction_budget"));
    if (B.InstructionBudget == 0) C.Fail("instruction_budget", "must be at least 1");
  }
  if (J.contains("kept_bytes_budget")) {
    B.KeptBytesBudget = C.Number(J["kept_bytes_budget"], "kept_bytes_budget", Max("kept_bytes_budget"));
    if (B.KeptBytesBudget == 0) C.Fail("kept_bytes_budget", "must be at least 1");
  }
  if (J.contains("s3_resume_work_budget")) {
    B.ResumeWorkBudget = C.Number(J["s3_resume_work_budget"], "s3_resume_work_budget", Max("s3_resume_work_budget"));
    if (B.ResumeWorkBudget == 0) C.Fail("s3_resume_work_budget", "must be at least 1");
  }
  if (J.contains("protocols")) {
    const json &V = C.Array(J["protocols"], "protocols", KnownProtocols().size());
    for (size_t i = 0; i < V.size(); i++) {
      std::string P = "protocols[" + std::to_string(i) + "]";
      std::string Name = C.String(V[i], P);
      bool Known = false;
      for (const std::string &K : KnownProtocols()) Known |= K == Name;
      if (!Known)
        C.Fail(P, "names no protocol this board can install: " + Printable(Name) + DidYouMean(Name, KnownProtocols()));
      for (const std::string &Earlier : B.Protocols)
        if (Earlier == Name) C.Fail(P, "names " + Name + " a second time");
      B.Protocols.push_back(Name);
    }
  }
  if (J.contains("s3_save_table")) ParseS3SaveTable(C, J["s3_save_table"], B);
  if (J.contains("smm_message_buffer")) B.SmmMessageBuffer = C.Bool(J["smm_message_buffer"], "smm_message_buffer");
  if (J.contains("s3_shared_data_of_another_module"))
    B.S3SharedDataOfAnotherModule = C.Bool(J["s3_shared_data_of_another_module"], "s3_shared_data_of_another_module");
  if (J.contains("faults")) ParseFaults(C, J["faults"], B);
  if (J.contains("sequence")) ParseSequence(C, J["sequence"], B);
  if (J.contains("chipset_registers")) ParseChipsetRegisters(C, J["chipset_registers"], B);
  return B;
}

BoardDescription ReadBoardFile(const std::string &Path) {
  std::vector<uint8_t> Bytes = ReadInputFile(Path, "board file", kBoardFileLimit);
  auto Slash = Path.rfind('/');
  return ParseBoard(std::string(Bytes.begin(), Bytes.end()), Path,
                    Slash == std::string::npos ? "."
                    : Slash == 0               ? "/"
                                               : Path.substr(0, Slash));
}

BoardDescription DefaultBoard() { return ParseBoard(DefaultBoardText(), "(default)", ""); }

}  // namespace boardsim
