#include "BoardFormat.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "BoardParts.h"
#include "Names.h"

namespace boardsim {
namespace {

constexpr uint64_t kAny = ~0ull;
constexpr uint64_t k8 = 0xFF, k16 = 0xFFFF, k32 = 0xFFFFFFFF;
constexpr bool kHex = true;

template <class T>
struct ClassOf;
template <class C, class M>
struct ClassOf<M C::*> {
  using Type = C;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A member of a record, reached through members of members: At<&HeapBufferRecord::Spec,
// &HeapBufferSpec::HobLength>.
template <auto M, auto... Ms>
struct At {
  using Record = typename ClassOf<decltype(M)>::Type;
  static auto &Of(void *R) { return ((static_cast<Record *>(R)->*M).*....*Ms); }
  static const auto &Of(const void *R) { return ((static_cast<const Record *>(R)->*M).*....*Ms); }
  using Value = std::remove_cvref_t<decltype(Of(static_cast<void *>(nullptr)))>;
};

template <class R>
FieldBinding On(FieldBinding::Kind What) {
  FieldBinding B;
  B.What = What;
  B.Record = &kRecordTag<R>;
  B.Default = []() -> const void * {
    static const R Default{};
    return &Default;
  };
  return B;
}

// Numbers and what reads as one (counts, flags, signatures, statuses).
template <auto... Ms>
FieldBinding Num(FieldBinding::Kind What = FieldBinding::Number, bool Hex = false, uint64_t Least = 0) {
  using A = At<Ms...>;
  using V = typename A::Value;
  FieldBinding B = On<typename A::Record>(What);
  B.Hex = Hex;
  B.Least = Least;
  if constexpr (IsOptional<V>::value) {
    using T = typename V::value_type;
    B.Optional = true;
    B.Get = [](const void *R) { return (uint64_t)A::Of(R).value_or(T{}); };
    B.Set = [](void *R, uint64_t Value) { A::Of(R) = (T)Value; };
    B.Given = [](const void *R) { return A::Of(R).has_value(); };
  } else {
    B.Get = [](const void *R) { return (uint64_t)A::Of(R); };
    B.Set = [](void *R, uint64_t Value) { A::Of(R) = (V)Value; };
  }
  return B;
}
template <auto... Ms>
FieldBinding Num(bool Hex, uint64_t Least = 0) {
  return Num<Ms...>(FieldBinding::Number, Hex, Least);
}

template <auto... Ms>
FieldBinding Text() {
  using A = At<Ms...>;
  FieldBinding B = On<typename A::Record>(FieldBinding::Text);
  B.GetText = [](const void *R) -> const std::string * { return &A::Of(R); };
  B.SetText = [](void *R, const std::string &Value) { A::Of(R) = Value; };
  return B;
}

template <auto... Ms>
FieldBinding Bytes() {
  using A = At<Ms...>;
  FieldBinding B = On<typename A::Record>(FieldBinding::Bytes);
  B.Data = [](void *R) { return &A::Of(R); };
  B.DataIn = [](const void *R) { return &A::Of(R); };
  return B;
}

template <class R>
FieldBinding Group() {
  return On<R>(FieldBinding::Group);
}

// An object of fields on a record of its own: a std::optional member, present once given.
template <auto... Ms>
FieldBinding Object() {
  using A = At<Ms...>;
  using T = typename A::Value::value_type;
  FieldBinding B = On<typename A::Record>(FieldBinding::Object);
  B.Nested = &kRecordTag<T>;
  B.Open = [](void *R) -> void * {
    auto &O = A::Of(R);
    if (!O) O.emplace();
    return &*O;
  };
  B.Peek = [](const void *R) -> const void * {
    auto &O = A::Of(R);
    return O ? &*O : nullptr;
  };
  return B;
}

template <class R>
FieldBinding Part(PartReader Read, PartWriter Write) {
  FieldBinding B = On<R>(FieldBinding::Part);
  B.Read = Read;
  B.Write = Write;
  return B;
}

using B = BoardDescription;
using Heap = HeapBufferRecord;
using Debug = vp::DebugBufferLayout;
using Pci = PciDeviceRecord;
using Table = S3TableSpec;
using Fault = vp::FaultRule;
using Step = SequenceStep;
using Chipset = BoardDescription::ChipsetRegisterSpec;

const std::vector<BoardField> kFields = {
    {"description", "text", 0, Text<&B::Description>(), nullptr, "text for the report"},
    {"setup", "object or null", 0, Part<B>(ReadSetup, WriteSetup), "none",
     "the `Setup` variable: absent or `null` for none; `{\"size\": 681, \"fill\": 0, \"bytes\": {\"260\": \"0x5A\", "
     "\"212\": [1, 0, 1]}, \"attributes\": 7}` (1 to 0x10000 bytes); or `{\"file\": \"setup.bin\", \"format\": "
     "\"raw\" \\| \"efivarfs\"}` (efivarfs: a 4-byte attribute prefix), relative to the board file"},
    {"setup.size", "number", 0x10000, Num<&SetupRecord::Size>(), nullptr, "bytes of the variable (at least 1)"},
    {"setup.fill", "number", k8, Num<&SetupRecord::Fill>(), nullptr, "the value of every byte not given"},
    {"setup.bytes", "offsets to bytes", 0, Bytes<&SetupRecord::Data>(), "none", "bytes at offsets"},
    {"setup.attributes", "number", k32, Num<&SetupRecord::Attributes>(), nullptr, "the variable's attributes"},
    {"setup.file", "text", 0, Text<&SetupRecord::File>(), "none", "a file of the variable's bytes"},
    {"setup.format", "text", 0, Text<&SetupRecord::Format>(), nullptr, "the file's form: \"raw\" or \"efivarfs\""},
    {"heap_buffers", "array of objects", kHeapBufferLimit, Part<B>(ReadHeapBuffers, WriteHeapBuffers), "none",
     "heap-buffer HOBs in order: `handle`, `signature` (`\"HEAP\"` or a number), `size`, `pool_selector`, "
     "`migrate`, `bytes`, and `debug_buffer` (`capacity`, `count`, `enabled`, `buffered`, `filter`, `signature`) "
     "for the debug buffer's header; `header_size`: the header's Size when it is not the number of data bytes; "
     "`hob_length`: the HOB's length as it stands, its bytes cut or padded to it (below 8 the 8-byte HOB header "
     "still stands whole)"},
    {"heap_buffers[].handle", "number", k32, Num<&Heap::Spec, &HeapBufferSpec::Buffer, &vp::HeapBuffer::Handle>(kHex),
     "required", "the buffer's handle"},
    {"heap_buffers[].signature", "\"HEAP\" or number", k32,
     Num<&Heap::Spec, &HeapBufferSpec::Buffer, &vp::HeapBuffer::Signature>(FieldBinding::Signature), nullptr,
     "the header's signature"},
    {"heap_buffers[].size", "number", kHeapBufferDataLimit, Num<&Heap::Size>(), "0, or the debug buffer's",
     "data bytes"},
    {"heap_buffers[].header_size", "number", k32,
     Num<&Heap::Spec, &HeapBufferSpec::Buffer, &vp::HeapBuffer::HeaderSize>(), "the data's size", "the header's Size"},
    {"heap_buffers[].pool_selector", "number", k8,
     Num<&Heap::Spec, &HeapBufferSpec::Buffer, &vp::HeapBuffer::PoolSelector>(), nullptr, "the header's pool selector"},
    {"heap_buffers[].migrate", "number", k8, Num<&Heap::Spec, &HeapBufferSpec::Buffer, &vp::HeapBuffer::Migrate>(),
     nullptr, "the header's migrate flag"},
    {"heap_buffers[].bytes", "offsets to bytes", 0,
     Bytes<&Heap::Spec, &HeapBufferSpec::Buffer, &vp::HeapBuffer::Data>(), "none", "data bytes at offsets"},
    {"heap_buffers[].debug_buffer", "object", 0, Object<&Heap::Debug>(), "none",
     "the debug buffer's header at the start of the data"},
    {"heap_buffers[].debug_buffer.signature", "number", k32, Num<&Debug::Signature>(kHex), nullptr, "its signature"},
    {"heap_buffers[].debug_buffer.capacity", "number", k16, Num<&Debug::Capacity>(), nullptr, "its capacity"},
    {"heap_buffers[].debug_buffer.count", "number", k16, Num<&Debug::Count>(), nullptr, "bytes pending"},
    {"heap_buffers[].debug_buffer.enabled", "number", k8, Num<&Debug::Enabled>(), nullptr, "its enabled flag"},
    {"heap_buffers[].debug_buffer.buffered", "number", k8, Num<&Debug::Buffered>(), nullptr, "its buffered flag"},
    {"heap_buffers[].debug_buffer.filter", "number", kAny, Num<&Debug::Filter>(kHex), nullptr, "its filter"},
    {"heap_buffers[].hob_length", "number", k16, Num<&Heap::Spec, &HeapBufferSpec::HobLength>(), "what the data needs",
     "the HOB's length"},
    {"heap_buffer_list_of_another_driver", "true or false", 0,
     Num<&B::HeapBufferListOfAnotherDriver>(FieldBinding::Flag), nullptr,
     "`true`: the buffers are published as another driver's list instead"},
    {"pcds", "numbers to numbers", 0, Part<B>(ReadPcds, WritePcds), "none",
     "token to value, e.g. `{\"27\": \"0x7F000000\"}`; set after the lists below"},
    {"pcd_buffers", "numbers to objects", kPcdBufferLimit, Part<B>(ReadPcdBuffers, WritePcdBuffers), "none",
     "token to a buffer placed in memory that the token points at: `{\"715\": {\"size\": 16, \"fill\": 0, \"bytes\": "
     "{...}}}`; set after `pcds`"},
    {"pcd_buffers{}.size", "number", 0x10000, Num<&PcdBufferRecord::Size>(), nullptr, "the buffer's bytes"},
    {"pcd_buffers{}.fill", "number", k8, Num<&PcdBufferRecord::Fill>(), nullptr, "the value of every byte not given"},
    {"pcd_buffers{}.bytes", "offsets to bytes", 0, Bytes<&PcdBufferRecord::Data>(), "none", "bytes at offsets"},
    {"subsystem_ids", "array of objects", kSubsystemIdLimit, Part<B>(ReadSubsystemIds, WriteSubsystemIds), "none",
     "`[{\"key\": \"0x88\", \"ids\": \"0x12341022\"}, ...]` placed in memory with its terminator; PCD 27 points at it"},
    {"subsystem_ids[].key", "number", kAny, Num<&SubsystemIdRecord::first>(kHex), "required", "the entry's key"},
    {"subsystem_ids[].ids", "number", k32, Num<&SubsystemIdRecord::second>(kHex), "required",
     "the entry's subsystem IDs"},
    {"subsystem_ids_terminated", "true or false", 0, Num<&B::SubsystemIdsTerminated>(FieldBinding::Flag), nullptr,
     "`false`: the list has no terminator; it lies in a zeroed block of 256 entries, the most the driver takes"},
    {"msrs", "numbers to numbers", 0, Part<B>(ReadMsrs, WriteMsrs), "none", "MSR to value"},
    {"pci_devices", "array of objects", kPciDeviceLimit, Part<B>(ReadPciDevices, WritePciDevices),
     "the standard bus-0 devices",
     "bus functions: `device`, `function`, `bus`, `vendor_id`, `device_id`, `registers32`, `registers8`, `indexed` "
     "(the index/data file at 0x48/0x4C)"},
    {"pci_devices[].bus", "number", 255, Num<&Pci::Spec, &PciDeviceSpec::Bus>(), nullptr, "the bus"},
    {"pci_devices[].device", "number", 31, Num<&Pci::Spec, &PciDeviceSpec::Device>(), "required", "the device"},
    {"pci_devices[].function", "number", 7, Num<&Pci::Spec, &PciDeviceSpec::Function>(), nullptr, "the function"},
    {"pci_devices[].vendor_id", "number", k16, Num<&Pci::Spec, &PciDeviceSpec::VendorId>(kHex), nullptr,
     "the vendor ID"},
    {"pci_devices[].device_id", "number", k16, Num<&Pci::DeviceId>(kHex), "0x100 + (device << 3 \\| function)",
     "the device ID"},
    {"pci_devices[].registers32", "numbers to numbers", 0, Part<Pci>(ReadRegisters32, WriteRegisters32), "none",
     "32-bit registers by offset (4 to 0xFFC)"},
    {"pci_devices[].registers8", "numbers to numbers", 0, Part<Pci>(ReadRegisters8, WriteRegisters8), "none",
     "8-bit registers by offset (4 to 0xFFF)"},
    {"pci_devices[].indexed", "numbers to numbers", 0, Part<Pci>(ReadIndexed, WriteIndexed), "none",
     "the index/data file by index"},
    {"ecam_window", "object", 0, Group<B>(), "reaches every function",
     "the configuration window at 0xE0000000: `decodes`, `unmapped_reads`"},
    {"ecam_window.decodes", "true or false", 0, Num<&B::EcamWindowDecodes>(FieldBinding::Flag), nullptr,
     "`false`: the window reaches no function (configuration accesses through the root bridge still do); its "
     "reads give `unmapped_reads`, its writes land nowhere"},
    {"ecam_window.unmapped_reads", "number", k32, Num<&B::EcamUnmappedReads>(kHex), nullptr,
     "what a read of the window gives where no function answers, cut to the read's width"},
    {"uart", "object", 0, Group<B>(), "ready at the first read",
     "COM1: `ready_at_read` (the line status read that first shows ready; 0 never), `restart_after_write`"},
    {"uart.ready_at_read", "number", kAny, Num<&B::UartReadyAtRead>(), nullptr,
     "the line status read that first shows ready"},
    {"uart.restart_after_write", "true or false", 0, Num<&B::UartRestartAfterWrite>(FieldBinding::Flag), nullptr,
     "the count starts again after each byte sent"},
    {"dr2", "number", kAny, Num<&B::Dr2>(kHex), "0", "DR2 at the start"},
    {"dr3", "number", kAny, Num<&B::Dr3>(kHex), "0", "DR3 at the start"},
    {"dr7", "number", kAny, Num<&B::Dr7>(kHex), "0", "DR7 at the start"},
    {"cr4", "number", kAny, Num<&B::Cr4>(kHex), "0", "CR4 at the start (bits 0 to 14 and 16 to 25)"},
    {"probe", "object", 0, Group<B>(), "silent", "the CPUID escape probe: `answers`, `upper_bits`"},
    {"probe.answers", "true or false", 0, Num<&B::ProbeAnswers>(FieldBinding::Flag), nullptr, "the probe answers"},
    {"probe.upper_bits", "number", k16, Num<&B::ProbeUpperBits>(kHex), nullptr, "the upper bits of its answer"},
    {"tsc_step", "number", kAny, Num<&B::TscStep>(), nullptr, "the virtual time-stamp counter's step per reading"},
    {"instruction_budget", "number", kInstructionBudgetLimit, Num<&B::InstructionBudget>(false, 1), nullptr,
     "the run's instruction limit (at least 1)"},
    {"kept_bytes_budget", "number", kKeptBytesBudgetLimit, Num<&B::KeptBytesBudget>(false, 1), "the largest",
     "the host budget of what the platform keeps of the run (see Limits; at least 1)"},
    {"s3_resume_work_budget", "number", kResumeWorkBudgetLimit, Num<&B::ResumeWorkBudget>(false, 1), "the largest",
     "the host budget of each S3 resume's work (see Limits; at least 1)"},
    {"protocols", "array of texts", 0, Part<B>(ReadProtocols, WriteProtocols), "none",
     "installed before the entry: `s3_save_state`, `pci_root_bridge_io`, `status_code`, `smm_communication`, "
     "`ready_to_lock`; installed by another component with a NULL interface (a lookup succeeds and yields NULL): "
     "`status_code_with_null_interface`, `heap_buffer_list_with_null_interface`"},
    {"s3_save_table", "object or null", 0, Part<B>(ReadS3SaveTable, WriteS3SaveTable), "none",
     "the table other modules build, attached to the S3 library's shared data after the entry: `signature`, "
     "`size`, `boundary_offset`, `boundary_marker`, `end_offset`"},
    {"s3_save_table.signature", "\"QS3T\" or number", k32, Num<&Table::Signature>(FieldBinding::Signature), nullptr,
     "the table's signature"},
    {"s3_save_table.size", "number", 0x100000, Num<&Table::Size>(kHex), nullptr,
     "its size (at least its 0x30 bytes of fields)"},
    {"s3_save_table.boundary_offset", "number", kAny, Num<&Table::BoundaryOffset>(kHex), nullptr,
     "where the boundary marker lies"},
    {"s3_save_table.boundary_marker", "number", k32, Num<&Table::BoundaryMarker>(kHex), nullptr, "the marker"},
    {"s3_save_table.end_offset", "number", kAny, Num<&Table::EndOffset>(kHex), nullptr, "where the terminator lies"},
    {"smm_message_buffer", "true or false", 0, Num<&B::SmmMessageBuffer>(FieldBinding::Flag), nullptr,
     "`true` (default): PCD 716 points at a 40-byte buffer"},
    {"s3_shared_data_of_another_module", "true or false", 0, Num<&B::S3SharedDataOfAnotherModule>(FieldBinding::Flag),
     nullptr, "`true`: PCD 715 holds the S3 library's shared data that another module made before the entry"},
    {"faults", "array of objects", kFaultLimit, Part<B>(ReadFaults, WriteFaults), "none",
     "service faults: `service`, `status` (a name or number), `perform`, `skip`, `times`, `arg0`, `arg1`, `guid`; "
     "the service answers `status` without doing its work, or with `\"perform\": true` does its work and then "
     "answers `status` (every fault service, as `boardsim.FaultRules` checks)"},
    {"faults[].service", "text", 0, Part<Fault>(ReadFaultService, WriteFaultService), "required",
     "a service that faults apply to"},
    {"faults[].status", "status name or number", kAny, Num<&Fault::Status>(FieldBinding::Status), nullptr,
     "what the service answers"},
    {"faults[].perform", "true or false", 0, Num<&Fault::Perform>(FieldBinding::Flag), nullptr,
     "the service does its work first"},
    {"faults[].skip", "number", 1000000, Num<&Fault::Skip>(), nullptr, "calls that pass before the first fault"},
    {"faults[].times", "number or -1", 1000000, Num<&Fault::Times>(FieldBinding::Count), nullptr,
     "how many calls fault (-1: all)"},
    {"faults[].arg0", "number", kAny, Num<&Fault::Arg0>(kHex), "any", "only calls with this first argument"},
    {"faults[].arg1", "number", kAny, Num<&Fault::Arg1>(kHex), "any", "only calls with this second argument"},
    {"faults[].guid", "GUID", 0, Part<Fault>(ReadFaultGuid, WriteFaultGuid), "any",
     "only calls that name this protocol or event group"},
    {"sequence", "array of objects", kSequenceLimit, Part<B>(ReadSequence, WriteSequence), "none",
     "what happens after the entry, in order: `{\"action\": \"call_slot\", \"slot\": 0..7}` (slot 7 gets the record "
     "and a destination block), `{\"action\": \"install_protocol\", \"protocol\": ...}`, `{\"action\": "
     "\"ready_to_boot\"}`, `{\"action\": \"s3_resume\"}` (an S3 suspend and resume, in docs/checks.md; "
     "`--s3-resume` appends one to any board), "
     "`{\"action\": \"walk_heap_buffer_lists\"}` (another driver walks the published lists)"},
    {"sequence[].action", "text", 0, Part<Step>(ReadStepAction, WriteStepAction), "required", "what the step does"},
    {"sequence[].slot", "number", 7, Num<&Step::Slot>(), "required", "the slot called", "call_slot"},
    {"sequence[].fill", "number", k8, Num<&Step::Fill>(kHex), nullptr, "slot 7's destination block before the call",
     "call_slot"},
    {"sequence[].protocol", "text", 0, Text<&Step::Protocol>(), "required", "the protocol installed",
     "install_protocol"},
    {"chipset_registers", "numbers to numbers or objects", 0, Part<B>(ReadChipsetRegisters, WriteChipsetRegisters),
     "all 0",
     "the chipset registers 0xFED80288, 0xFED802B0 and 0xFED80298: a starting value, or `{\"value\": ..., "
     "\"power_on\": ...}`; the power-on value, which the register takes again after S3, is the starting value "
     "unless given"},
    {"chipset_registers{}.value", "number", k32, Num<&Chipset::Value>(kHex), "0", "the starting value"},
    {"chipset_registers{}.power_on", "number", k32, Num<&Chipset::PowerOn>(kHex), "the starting value",
     "the value after S3"},
};

// A number as the field is written: in hex or decimal.
std::string NumberText(const FieldBinding &B, uint64_t V) { return B.Hex ? Hex(V) : std::to_string(V); }

}  // namespace

const char *BoardField::Name() const {
  const char *Dot = std::strrchr(Path, '.');
  return Dot ? Dot + 1 : Path;
}

void BoardField::CheckRecord(const void *Tag) const {
  if (Bind.Record != Tag) throw std::logic_error(std::string("the board format binds ") + Path + " to another record");
}

bool BoardField::Required() const { return Prose && std::strcmp(Prose, "required") == 0; }

std::string BoardField::Default() const {
  if (Prose) return Prose;
  const void *R = Bind.Default();
  switch (Bind.What) {
    case FieldBinding::Number:
      return NumberText(Bind, Bind.Get(R));
    case FieldBinding::Count:
      return std::to_string((int64_t)Bind.Get(R));
    case FieldBinding::Flag:
      return Bind.Get(R) ? "true" : "false";
    case FieldBinding::Text:
      return "\"" + *Bind.GetText(R) + "\"";
    case FieldBinding::Signature: {
      uint64_t V = Bind.Get(R);
      std::string Chars;
      for (int i = 0; i < 4; i++) Chars += (char)(V >> (8 * i));
      return "\"" + Chars + "\"";
    }
    case FieldBinding::Status:
      return StatusName(Bind.Get(R));
    default:
      throw std::logic_error(std::string("the board format gives ") + Path + " no default");
  }
}

const std::vector<BoardField> &BoardFields() { return kFields; }

const BoardField &BoardFieldAt(const std::string &Path) {
  static const std::map<std::string, const BoardField *> ByPath = [] {
    std::map<std::string, const BoardField *> Out;
    for (const BoardField &F : kFields) Out[F.Path] = &F;
    return Out;
  }();
  auto It = ByPath.find(Path);
  if (It == ByPath.end()) throw std::logic_error("the board format has no field " + Path);
  return *It->second;
}

const std::vector<const BoardField *> &BoardFieldsIn(const std::string &Path) {
  static const std::map<std::string, std::vector<const BoardField *>> Objects = [] {
    std::map<std::string, std::vector<const BoardField *>> Out;
    for (const BoardField &F : kFields) {
      std::string P = F.Path;
      size_t Dot = P.rfind('.');
      Out[Dot == std::string::npos ? "" : P.substr(0, Dot)].push_back(&F);
    }
    return Out;
  }();
  static const std::vector<const BoardField *> None;
  auto It = Objects.find(Path);
  return It == Objects.end() ? None : It->second;
}

std::vector<std::string> BoardFieldNames(const std::string &Path, const std::string &Action) {
  std::vector<std::string> Names;
  for (const BoardField *F : BoardFieldsIn(Path))
    if (!F->Only || Action == F->Only) Names.push_back(F->Name());
  return Names;
}

std::string BoardFormatTable() {
  std::string Out = "| Field | Type | Default | Meaning |\n|---|---|---|---|\n";
  for (const BoardField *F : BoardFieldsIn(""))
    Out += std::string("| `") + F->Path + "` | " + F->Type + " | " + F->Default() + " | " + F->Help + " |\n";
  return Out;
}

}  // namespace boardsim
