#include "BoardFile.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>

#include "Names.h"
#include "PeImage.h"
#include "S3SaveTable.h"

namespace boardsim {
namespace {

using nlohmann::json;

class Checker {
 public:
  explicit Checker(std::string File) : File_(std::move(File)) {}

  [[noreturn]] void Fail(const std::string &Path, const std::string &What) const {
    throw InputError("board file " + File_ + ": field '" + Path + "' " + What);
  }
  void Fields(const json &Object, const std::string &Path, std::initializer_list<const char *> Allowed) const {
    if (!Object.is_object()) Fail(Path.empty() ? "(top)" : Path, "must be an object");
    for (auto It = Object.begin(); It != Object.end(); ++It) {
      bool Known = false;
      for (const char *A : Allowed) Known |= It.key() == A;
      if (!Known) throw InputError("board file " + File_ + ": unknown field '" + Join(Path, It.key()) + "'");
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
    } else if (V.is_string()) {
      auto Parsed = ParseNumber(V.get<std::string>());
      if (!Parsed) Fail(Path, "must be a number (an integer or a \"0x...\" string)");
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
  const json &Array(const json &V, const std::string &Path) const {
    if (!V.is_array()) Fail(Path, "must be an array");
    return V;
  }
  static std::optional<uint64_t> ParseNumber(const std::string &S) {
    if (S.empty()) return std::nullopt;
    size_t Used = 0;
    try {
      uint64_t V = std::stoull(S, &Used, S.rfind("0x", 0) == 0 || S.rfind("0X", 0) == 0 ? 16 : 10);
      if (Used != S.size() || S[0] == '-' || S[0] == '+' || S[0] == ' ') return std::nullopt;
      return V;
    } catch (...) {
      return std::nullopt;
    }
  }
  // Offsets to bytes: {"260": 90, "0x10": [1, 2, 3]}; writes into Bytes, which must be large enough.
  void Bytes(const json &V, const std::string &Path, std::vector<uint8_t> &Bytes) const {
    if (!V.is_object()) Fail(Path, "must be an object of offsets to byte values");
    for (auto It = V.begin(); It != V.end(); ++It) {
      std::string Here = Join(Path, It.key());
      auto Offset = ParseNumber(It.key());
      if (!Offset) Fail(Here, "is not an offset (decimal or 0x hex)");
      std::vector<uint8_t> Values;
      if (It->is_array()) {
        for (size_t i = 0; i < It->size(); i++)
          Values.push_back((uint8_t)Number((*It)[i], Here + "[" + std::to_string(i) + "]", 0xFF));
      } else {
        Values.push_back((uint8_t)Number(*It, Here, 0xFF));
      }
      if (*Offset + Values.size() > Bytes.size())
        Fail(Here, "lies beyond the " + std::to_string(Bytes.size()) + " bytes of the data");
      std::copy(Values.begin(), Values.end(), Bytes.begin() + *Offset);
    }
  }
  const std::string &File() const { return File_; }

 private:
  std::string File_;
};

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw InputError("cannot open " + Path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void ParseSetup(const Checker &C, const json &V, const std::string &Directory, BoardDescription &B) {
  if (V.is_null()) return;
  C.Fields(V, "setup", {"size", "fill", "bytes", "attributes", "file", "format"});
  if (V.contains("attributes")) B.SetupAttributes = (uint32_t)C.Number(V["attributes"], "setup.attributes", 0xFFFFFFFF);
  if (V.contains("file")) {
    for (const char *Other : {"size", "fill", "bytes"})
      if (V.contains(Other)) C.Fail(std::string("setup.") + Other, "cannot be given with setup.file");
    std::string Format = V.contains("format") ? C.String(V["format"], "setup.format") : "raw";
    if (Format != "raw" && Format != "efivarfs") C.Fail("setup.format", "must be \"raw\" or \"efivarfs\"");
    std::string Path = C.String(V["file"], "setup.file");
    if (!Path.empty() && Path[0] != '/' && !Directory.empty()) Path = Directory + "/" + Path;
    std::vector<uint8_t> Data;
    try {
      Data = ReadFile(Path);
    } catch (const InputError &) {
      C.Fail("setup.file", "names a file that cannot be read: " + Path);
    }
    if (Format == "efivarfs") {
      if (Data.size() < 4) C.Fail("setup.file", "is too short for the efivarfs attribute prefix");
      B.SetupAttributes = Data[0] | Data[1] << 8 | Data[2] << 16 | (uint32_t)Data[3] << 24;
      Data.erase(Data.begin(), Data.begin() + 4);
    }
    B.Setup = std::move(Data);
    return;
  }
  if (V.contains("format")) C.Fail("setup.format", "needs setup.file");
  size_t Size = V.contains("size") ? C.Number(V["size"], "setup.size", 0x10000) : 681;
  uint8_t Fill = V.contains("fill") ? (uint8_t)C.Number(V["fill"], "setup.fill", 0xFF) : 0;
  std::vector<uint8_t> Data(Size, Fill);
  if (V.contains("bytes")) C.Bytes(V["bytes"], "setup.bytes", Data);
  B.Setup = std::move(Data);
}

void ParseHeapBuffers(const Checker &C, const json &V, BoardDescription &B) {
  C.Array(V, "heap_buffers");
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = "heap_buffers[" + std::to_string(i) + "]";
    const json &E = V[i];
    C.Fields(E, P,
             {"handle", "signature", "size", "pool_selector", "migrate", "bytes", "debug_buffer", "declared_size",
              "hob_length"});
    HeapBufferSpec S;
    if (!E.contains("handle")) C.Fail(P + ".handle", "is required");
    S.Buffer.Handle = (uint32_t)C.Number(E["handle"], P + ".handle", 0xFFFFFFFF);
    if (E.contains("signature")) {
      if (E["signature"].is_string() && E["signature"].get<std::string>().size() == 4 &&
          E["signature"].get<std::string>().rfind("0x", 0) != 0) {
        std::string Sig = E["signature"].get<std::string>();
        S.Buffer.Signature =
            (uint8_t)Sig[0] | (uint8_t)Sig[1] << 8 | (uint8_t)Sig[2] << 16 | (uint32_t)(uint8_t)Sig[3] << 24;
      } else {
        S.Buffer.Signature = (uint32_t)C.Number(E["signature"], P + ".signature", 0xFFFFFFFF);
      }
    }
    if (E.contains("pool_selector"))
      S.Buffer.PoolSelector = (uint8_t)C.Number(E["pool_selector"], P + ".pool_selector", 0xFF);
    if (E.contains("migrate")) S.Buffer.Migrate = (uint8_t)C.Number(E["migrate"], P + ".migrate", 0xFF);
    if (E.contains("debug_buffer")) {
      const json &D = E["debug_buffer"];
      std::string DP = P + ".debug_buffer";
      C.Fields(D, DP, {"signature", "capacity", "count", "enabled", "buffered", "filter"});
      vp::DebugBufferLayout Debug;
      if (D.contains("signature")) Debug.Signature = (uint32_t)C.Number(D["signature"], DP + ".signature", 0xFFFFFFFF);
      if (D.contains("capacity")) Debug.Capacity = (uint16_t)C.Number(D["capacity"], DP + ".capacity", 0xFFFF);
      if (D.contains("count")) Debug.Count = (uint16_t)C.Number(D["count"], DP + ".count", 0xFFFF);
      if (D.contains("enabled")) Debug.Enabled = (uint8_t)C.Number(D["enabled"], DP + ".enabled", 0xFF);
      if (D.contains("buffered")) Debug.Buffered = (uint8_t)C.Number(D["buffered"], DP + ".buffered", 0xFF);
      if (D.contains("filter")) Debug.Filter = C.Number(D["filter"], DP + ".filter");
      S.Debug = Debug;
    }
    size_t Size = S.Debug ? vp::kDebugBufferDataOffset + S.Debug->Capacity : 0;
    if (E.contains("size")) Size = C.Number(E["size"], P + ".size", 0xFFF0);
    S.Buffer.Data.assign(Size, 0);
    if (S.Debug) vp::WriteDebugBufferHeader(S.Buffer.Data, *S.Debug);
    if (E.contains("bytes")) C.Bytes(E["bytes"], P + ".bytes", S.Buffer.Data);
    if (E.contains("declared_size"))
      S.DeclaredSize = (uint32_t)C.Number(E["declared_size"], P + ".declared_size", 0xFFFFFFFF);
    if (E.contains("hob_length")) S.HobLength = (uint16_t)C.Number(E["hob_length"], P + ".hob_length", 0xFFFF);
    B.HeapBuffers.push_back(std::move(S));
  }
}

void ParseFaults(const Checker &C, const json &V, BoardDescription &B) {
  C.Array(V, "faults");
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = "faults[" + std::to_string(i) + "]";
    const json &E = V[i];
    C.Fields(E, P, {"service", "status", "perform", "skip", "times", "arg0", "arg1", "guid"});
    vp::FaultRule R;
    if (!E.contains("service")) C.Fail(P + ".service", "is required");
    R.Service = C.String(E["service"], P + ".service");
    if (E.contains("status")) {
      if (E["status"].is_string() && ParseStatus(E["status"].get<std::string>()))
        R.Status = *ParseStatus(E["status"].get<std::string>());
      else if (E["status"].is_string() && !Checker::ParseNumber(E["status"].get<std::string>()))
        C.Fail(P + ".status", "is not a status name (EFI_OUT_OF_RESOURCES, ...) or a number");
      else
        R.Status = C.Number(E["status"], P + ".status");
    }
    if (E.contains("perform")) R.Perform = C.Bool(E["perform"], P + ".perform");
    if (E.contains("skip")) R.Skip = (int)C.Number(E["skip"], P + ".skip", 1000000);
    if (E.contains("times")) {
      if (E["times"].is_number_integer() && E["times"].get<int64_t>() == -1)
        R.Times = -1;
      else
        R.Times = (int)C.Number(E["times"], P + ".times", 1000000);
    }
    if (E.contains("arg0")) R.Arg0 = C.Number(E["arg0"], P + ".arg0");
    if (E.contains("arg1")) R.Arg1 = C.Number(E["arg1"], P + ".arg1");
    if (E.contains("guid")) {
      auto G = ParseGuid(C.String(E["guid"], P + ".guid"));
      if (!G) C.Fail(P + ".guid", "must be a GUID of the form 01234567-89AB-CDEF-0123-456789ABCDEF");
      R.Guid = *G;
    }
    B.Faults.push_back(R);
  }
}

void ParseSequence(const Checker &C, const json &V, BoardDescription &B) {
  C.Array(V, "sequence");
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = "sequence[" + std::to_string(i) + "]";
    const json &E = V[i];
    if (!E.is_object()) C.Fail(P, "must be an object");
    if (!E.contains("action")) C.Fail(P + ".action", "is required");
    std::string Action = C.String(E["action"], P + ".action");
    SequenceStep S;
    if (Action == "call_slot") {
      C.Fields(E, P, {"action", "slot", "fill"});
      if (!E.contains("slot")) C.Fail(P + ".slot", "is required");
      S.Action = SequenceStep::CallSlot;
      S.Slot = (int)C.Number(E["slot"], P + ".slot", 7);
      if (E.contains("fill")) S.Fill = (uint8_t)C.Number(E["fill"], P + ".fill", 0xFF);
    } else if (Action == "install_protocol") {
      C.Fields(E, P, {"action", "protocol"});
      S.Action = SequenceStep::InstallProtocol;
      if (!E.contains("protocol")) C.Fail(P + ".protocol", "is required");
      S.Protocol = C.String(E["protocol"], P + ".protocol");
      bool Known = false;
      for (const std::string &K : KnownProtocols()) Known |= K == S.Protocol;
      if (!Known) C.Fail(P + ".protocol", "names no protocol this board can install: " + S.Protocol);
    } else if (Action == "ready_to_boot") {
      C.Fields(E, P, {"action"});
      S.Action = SequenceStep::ReadyToBoot;
    } else {
      C.Fail(P + ".action", "must be \"call_slot\", \"install_protocol\" or \"ready_to_boot\"");
    }
    B.Sequence.push_back(S);
  }
}

}  // namespace

const std::vector<std::string> &KnownProtocols() {
  static const std::vector<std::string> Names = {"s3_save_state", "pci_root_bridge_io", "status_code",
                                                 "smm_communication", "ready_to_lock"};
  return Names;
}

BoardDescription ParseBoard(const std::string &Text, const std::string &Name, const std::string &Directory) {
  Checker C(Name);
  json J;
  try {
    J = json::parse(Text);
  } catch (const json::parse_error &E) {
    std::string What = E.what();
    throw InputError("board file " + Name + ": not valid JSON (" + What.substr(What.find(' ') + 1) + ")");
  }
  C.Fields(J, "",
           {"description",
            "setup",
            "heap_buffers",
            "heap_buffer_list_of_another_driver",
            "pcds",
            "pcd_buffers",
            "subsystem_ids",
            "subsystem_ids_terminated",
            "msrs",
            "pci_devices",
            "uart",
            "dr2",
            "dr3",
            "dr7",
            "cr4",
            "probe",
            "tsc_step",
            "instruction_budget",
            "protocols",
            "s3_save_table",
            "smm_message_buffer",
            "s3_shared_data_of_another_module",
            "faults",
            "sequence"});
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
      auto Token = Checker::ParseNumber(It.key());
      if (!Token) C.Fail("pcds." + It.key(), "is not a token number");
      B.Pcds[*Token] = C.Number(*It, "pcds." + It.key());
    }
  }
  if (J.contains("pcd_buffers")) {
    const json &V = J["pcd_buffers"];
    if (!V.is_object()) C.Fail("pcd_buffers", "must be an object of token numbers to buffers");
    for (auto It = V.begin(); It != V.end(); ++It) {
      std::string P = "pcd_buffers." + It.key();
      auto Token = Checker::ParseNumber(It.key());
      if (!Token) C.Fail(P, "is not a token number");
      C.Fields(*It, P, {"size", "fill", "bytes"});
      size_t Size = It->contains("size") ? C.Number((*It)["size"], P + ".size", 0x10000) : 16;
      uint8_t Fill = It->contains("fill") ? (uint8_t)C.Number((*It)["fill"], P + ".fill", 0xFF) : 0;
      std::vector<uint8_t> Data(Size, Fill);
      if (It->contains("bytes")) C.Bytes((*It)["bytes"], P + ".bytes", Data);
      B.PcdBuffers[*Token] = std::move(Data);
    }
  }
  if (J.contains("subsystem_ids_terminated"))
    B.SubsystemIdsTerminated = C.Bool(J["subsystem_ids_terminated"], "subsystem_ids_terminated");
  if (J.contains("subsystem_ids")) {
    const json &V = C.Array(J["subsystem_ids"], "subsystem_ids");
    std::vector<std::pair<uint64_t, uint32_t>> List;
    for (size_t i = 0; i < V.size(); i++) {
      std::string P = "subsystem_ids[" + std::to_string(i) + "]";
      C.Fields(V[i], P, {"key", "ids"});
      if (!V[i].contains("key")) C.Fail(P + ".key", "is required");
      if (!V[i].contains("ids")) C.Fail(P + ".ids", "is required");
      List.push_back({C.Number(V[i]["key"], P + ".key"), (uint32_t)C.Number(V[i]["ids"], P + ".ids", 0xFFFFFFFF)});
    }
    B.SubsystemIds = std::move(List);
  }
  if (J.contains("pci_devices")) {
    const json &V = C.Array(J["pci_devices"], "pci_devices");
    std::vector<PciDeviceSpec> Devices;
    for (size_t i = 0; i < V.size(); i++) {
      std::string P = "pci_devices[" + std::to_string(i) + "]";
      const json &E = V[i];
      C.Fields(E, P, {"bus", "device", "function", "vendor_id", "device_id", "registers32", "registers8", "indexed"});
      PciDeviceSpec D;
      if (!E.contains("device")) C.Fail(P + ".device", "is required");
      if (E.contains("bus")) D.Bus = (uint8_t)C.Number(E["bus"], P + ".bus", 255);
      D.Device = (uint8_t)C.Number(E["device"], P + ".device", 31);
      if (E.contains("function")) D.Function = (uint8_t)C.Number(E["function"], P + ".function", 7);
      D.DeviceId = (uint16_t)(0x0100 + ((D.Device << 3) | D.Function));
      if (E.contains("vendor_id")) D.VendorId = (uint16_t)C.Number(E["vendor_id"], P + ".vendor_id", 0xFFFF);
      if (E.contains("device_id")) D.DeviceId = (uint16_t)C.Number(E["device_id"], P + ".device_id", 0xFFFF);
      auto Registers = [&](const char *Key, uint64_t Max, auto &Out) {
        if (!E.contains(Key)) return;
        const json &R = E[Key];
        std::string RP = P + "." + Key;
        if (!R.is_object()) C.Fail(RP, "must be an object of register offsets to values");
        for (auto It = R.begin(); It != R.end(); ++It) {
          auto Offset = Checker::ParseNumber(It.key());
          if (!Offset || *Offset > 0xFFF) C.Fail(RP + "." + It.key(), "is not a register offset (0 to 0xFFF)");
          Out[(uint16_t)*Offset] =
              (typename std::decay_t<decltype(Out)>::mapped_type)C.Number(*It, RP + "." + It.key(), Max);
        }
      };
      Registers("registers32", 0xFFFFFFFF, D.Registers32);
      Registers("registers8", 0xFF, D.Registers8);
      if (E.contains("indexed")) {
        std::map<uint32_t, uint32_t> File;
        const json &R = E["indexed"];
        if (!R.is_object()) C.Fail(P + ".indexed", "must be an object of indexes to values");
        for (auto It = R.begin(); It != R.end(); ++It) {
          auto Index = Checker::ParseNumber(It.key());
          if (!Index || *Index > 0xFFFFFFFF) C.Fail(P + ".indexed." + It.key(), "is not an index");
          File[(uint32_t)*Index] = (uint32_t)C.Number(*It, P + ".indexed." + It.key(), 0xFFFFFFFF);
        }
        D.Indexed = File;
      }
      Devices.push_back(D);
    }
    B.PciDevices = Devices;
  }
  if (J.contains("msrs")) {
    const json &V = J["msrs"];
    if (!V.is_object()) C.Fail("msrs", "must be an object of MSR numbers to values");
    for (auto It = V.begin(); It != V.end(); ++It) {
      auto Index = Checker::ParseNumber(It.key());
      if (!Index || *Index > 0xFFFFFFFF) C.Fail("msrs." + It.key(), "is not an MSR number");
      B.Msrs[(uint32_t)*Index] = C.Number(*It, "msrs." + It.key());
    }
  }
  if (J.contains("uart")) {
    C.Fields(J["uart"], "uart", {"ready_at_read", "restart_after_write"});
    if (J["uart"].contains("ready_at_read"))
      B.UartReadyAtRead = C.Number(J["uart"]["ready_at_read"], "uart.ready_at_read");
    if (J["uart"].contains("restart_after_write"))
      B.UartRestartAfterWrite = C.Bool(J["uart"]["restart_after_write"], "uart.restart_after_write");
  }
  if (J.contains("dr2")) B.Dr2 = C.Number(J["dr2"], "dr2");
  if (J.contains("dr3")) B.Dr3 = C.Number(J["dr3"], "dr3");
  if (J.contains("dr7")) B.Dr7 = C.Number(J["dr7"], "dr7");
  if (J.contains("cr4")) B.Cr4 = C.Number(J["cr4"], "cr4");
  if (J.contains("probe")) {
    C.Fields(J["probe"], "probe", {"answers", "upper_bits"});
    if (J["probe"].contains("answers")) B.ProbeAnswers = C.Bool(J["probe"]["answers"], "probe.answers");
    if (J["probe"].contains("upper_bits"))
      B.ProbeUpperBits = (uint32_t)C.Number(J["probe"]["upper_bits"], "probe.upper_bits", 0xFFFF);
  }
  if (J.contains("tsc_step")) B.TscStep = C.Number(J["tsc_step"], "tsc_step");
  if (J.contains("instruction_budget")) B.InstructionBudget = C.Number(J["instruction_budget"], "instruction_budget");
  if (J.contains("protocols")) {
    const json &V = C.Array(J["protocols"], "protocols");
    for (size_t i = 0; i < V.size(); i++) {
      std::string P = "protocols[" + std::to_string(i) + "]";
      std::string Name = C.String(V[i], P);
      bool Known = false;
      for (const std::string &K : KnownProtocols()) Known |= K == Name;
      if (!Known) C.Fail(P, "names no protocol this board can install: " + Name);
      B.Protocols.push_back(Name);
    }
  }
  if (J.contains("s3_save_table")) {
    const json &V = J["s3_save_table"];
    if (!V.is_null()) {
      C.Fields(V, "s3_save_table", {"signature", "size", "boundary_offset", "boundary_marker", "end_offset"});
      S3TableSpec T;
      if (V.contains("signature")) {
        if (V["signature"].is_string() && V["signature"].get<std::string>().size() == 4 &&
            V["signature"].get<std::string>().rfind("0x", 0) != 0) {
          std::string Sig = V["signature"].get<std::string>();
          T.Signature =
              (uint8_t)Sig[0] | (uint8_t)Sig[1] << 8 | (uint8_t)Sig[2] << 16 | (uint32_t)(uint8_t)Sig[3] << 24;
        } else {
          T.Signature = (uint32_t)C.Number(V["signature"], "s3_save_table.signature", 0xFFFFFFFF);
        }
      }
      if (V.contains("size")) T.Size = C.Number(V["size"], "s3_save_table.size", 0x100000);
      if (V.contains("boundary_offset"))
        T.BoundaryOffset = C.Number(V["boundary_offset"], "s3_save_table.boundary_offset");
      if (V.contains("boundary_marker"))
        T.BoundaryMarker = (uint32_t)C.Number(V["boundary_marker"], "s3_save_table.boundary_marker", 0xFFFFFFFF);
      if (V.contains("end_offset")) T.EndOffset = C.Number(V["end_offset"], "s3_save_table.end_offset");
      if (T.Size < vp::kS3SaveTableHeaderSize)
        C.Fail("s3_save_table.size", "must be at least 0x30 (the table's fields)");
      if (T.BoundaryOffset > T.Size - 4) C.Fail("s3_save_table.boundary_offset", "lies outside the table");
      if (T.EndOffset > T.Size - 2) C.Fail("s3_save_table.end_offset", "lies outside the table");
      B.S3SaveTable = T;
    }
  }
  if (J.contains("smm_message_buffer")) B.SmmMessageBuffer = C.Bool(J["smm_message_buffer"], "smm_message_buffer");
  if (J.contains("s3_shared_data_of_another_module"))
    B.S3SharedDataOfAnotherModule = C.Bool(J["s3_shared_data_of_another_module"], "s3_shared_data_of_another_module");
  if (J.contains("faults")) ParseFaults(C, J["faults"], B);
  if (J.contains("sequence")) ParseSequence(C, J["sequence"], B);
  return B;
}

BoardDescription ReadBoardFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw InputError("cannot open board file " + Path);
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  auto Slash = Path.rfind('/');
  return ParseBoard(Text, Path, Slash == std::string::npos ? "." : Path.substr(0, Slash));
}

// The built-in text passes through the same checks as a file, so a mistake in it is thrown as an
// InputError under the name "(default)".
BoardDescription DefaultBoard() { return ParseBoard(DefaultBoardText(), "(default)", ""); }

}  // namespace boardsim
