#include "BoardFormat.h"

#include <stdexcept>

#include "BoardFile.h"

namespace boardsim {
namespace {

constexpr uint64_t kAny = ~0ull;
constexpr uint64_t k8 = 0xFF, k16 = 0xFFFF, k32 = 0xFFFFFFFF;

const std::vector<BoardField> kFields = {
    {"description", "text", 0, "\"\"", "text for the report"},
    {"setup", "object or null", 0, "none",
     "the `Setup` variable: absent or `null` for none; `{\"size\": 681, \"fill\": 0, \"bytes\": {\"260\": \"0x5A\", "
     "\"212\": [1, 0, 1]}, \"attributes\": 7}` (1 to 0x10000 bytes); or `{\"file\": \"setup.bin\", \"format\": "
     "\"raw\" \\| \"efivarfs\"}` (efivarfs: a 4-byte attribute prefix), relative to the board file"},
    {"setup.size", "number", 0x10000, "681", "bytes of the variable (at least 1)"},
    {"setup.fill", "number", k8, "0", "the value of every byte not given"},
    {"setup.bytes", "offsets to bytes", 0, "none", "bytes at offsets"},
    {"setup.attributes", "number", k32, "7", "the variable's attributes"},
    {"setup.file", "text", 0, "none", "a file of the variable's bytes"},
    {"setup.format", "text", 0, "\"raw\"", "the file's form: \"raw\" or \"efivarfs\""},
    {"heap_buffers", "array of objects", kHeapBufferLimit, "none",
     "heap-buffer HOBs in order: `handle`, `signature` (`\"HEAP\"` or a number), `size`, `pool_selector`, "
     "`migrate`, `bytes`, and `debug_buffer` (`capacity`, `count`, `enabled`, `buffered`, `filter`, `signature`) "
     "for the debug buffer's header; `header_size`: the header's Size when it is not the number of data bytes; "
     "`hob_length`: the HOB's length as it stands, its bytes cut or padded to it (below 8 the 8-byte HOB header "
     "still stands whole)"},
    {"heap_buffers[].handle", "number", k32, "required", "the buffer's handle"},
    {"heap_buffers[].signature", "\"HEAP\" or number", k32, "\"HEAP\"", "the header's signature"},
    {"heap_buffers[].size", "number", kHeapBufferDataLimit, "0, or the debug buffer's", "data bytes"},
    {"heap_buffers[].header_size", "number", k32, "the data's size", "the header's Size"},
    {"heap_buffers[].pool_selector", "number", k8, "0", "the header's pool selector"},
    {"heap_buffers[].migrate", "number", k8, "1", "the header's migrate flag"},
    {"heap_buffers[].bytes", "offsets to bytes", 0, "none", "data bytes at offsets"},
    {"heap_buffers[].debug_buffer", "object", 0, "none", "the debug buffer's header at the start of the data"},
    {"heap_buffers[].debug_buffer.signature", "number", k32, "the debug buffer's", "its signature"},
    {"heap_buffers[].debug_buffer.capacity", "number", k16, "64", "its capacity"},
    {"heap_buffers[].debug_buffer.count", "number", k16, "0", "bytes pending"},
    {"heap_buffers[].debug_buffer.enabled", "number", k8, "1", "its enabled flag"},
    {"heap_buffers[].debug_buffer.buffered", "number", k8, "1", "its buffered flag"},
    {"heap_buffers[].debug_buffer.filter", "number", kAny, "0x0004000000000000", "its filter"},
    {"heap_buffers[].hob_length", "number", k16, "what the data needs", "the HOB's length"},
    {"heap_buffer_list_of_another_driver", "true or false", 0, "false",
     "`true`: the buffers are published as another driver's list instead"},
    {"pcds", "numbers to numbers", 0, "none", "token to value, e.g. `{\"27\": \"0x7F000000\"}`; set after the lists below"},
    {"pcd_buffers", "numbers to objects", kPcdBufferLimit, "none",
     "token to a buffer placed in memory that the token points at: `{\"715\": {\"size\": 16, \"fill\": 0, \"bytes\": "
     "{...}}}`; set after `pcds`"},
    {"pcd_buffers{}.size", "number", 0x10000, "16", "the buffer's bytes"},
    {"pcd_buffers{}.fill", "number", k8, "0", "the value of every byte not given"},
    {"pcd_buffers{}.bytes", "offsets to bytes", 0, "none", "bytes at offsets"},
    {"subsystem_ids", "array of objects", kSubsystemIdLimit, "none",
     "`[{\"key\": \"0x88\", \"ids\": \"0x12341022\"}, ...]` placed in memory with its terminator; PCD 27 points at it"},
    {"subsystem_ids[].key", "number", kAny, "required", "the entry's key"},
    {"subsystem_ids[].ids", "number", k32, "required", "the entry's subsystem IDs"},
    {"subsystem_ids_terminated", "true or false", 0, "true",
     "`false`: the list has no terminator; it lies in a zeroed block of 256 entries, the most the driver takes"},
    {"msrs", "numbers to numbers", 0, "none", "MSR to value"},
    {"pci_devices", "array of objects", kPciDeviceLimit, "the standard bus-0 devices",
     "bus functions: `device`, `function`, `bus`, `vendor_id`, `device_id`, `registers32`, `registers8`, `indexed` "
     "(the index/data file at 0x48/0x4C)"},
    {"pci_devices[].bus", "number", 255, "0", "the bus"},
    {"pci_devices[].device", "number", 31, "required", "the device"},
    {"pci_devices[].function", "number", 7, "0", "the function"},
    {"pci_devices[].vendor_id", "number", k16, "0x1E5A", "the vendor ID"},
    {"pci_devices[].device_id", "number", k16, "0x100 + (device << 3 \\| function)", "the device ID"},
    {"pci_devices[].registers32", "numbers to numbers", 0, "none", "32-bit registers by offset (4 to 0xFFC)"},
    {"pci_devices[].registers8", "numbers to numbers", 0, "none", "8-bit registers by offset (4 to 0xFFF)"},
    {"pci_devices[].indexed", "numbers to numbers", 0, "none", "the index/data file by index"},
    {"ecam_window", "object", 0, "reaches every function",
     "the configuration window at 0xE0000000: `decodes`, `unmapped_reads`"},
    {"ecam_window.decodes", "true or false", 0, "true",
     "`false`: the window reaches no function (configuration accesses through the root bridge still do); its "
     "reads give `unmapped_reads`, its writes land nowhere"},
    {"ecam_window.unmapped_reads", "number", k32, "0xFFFFFFFF",
     "what a read of the window gives where no function answers, cut to the read's width"},
    {"uart", "object", 0, "ready at the first read",
     "COM1: `ready_at_read` (the line status read that first shows ready; 0 never), `restart_after_write`"},
    {"uart.ready_at_read", "number", kAny, "1", "the line status read that first shows ready"},
    {"uart.restart_after_write", "true or false", 0, "false", "the count starts again after each byte sent"},
    {"dr2", "number", kAny, "0", "DR2 at the start"},
    {"dr3", "number", kAny, "0", "DR3 at the start"},
    {"dr7", "number", kAny, "0", "DR7 at the start"},
    {"cr4", "number", kAny, "0", "CR4 at the start (bits 0 to 14 and 16 to 25)"},
    {"probe", "object", 0, "silent", "the CPUID escape probe: `answers`, `upper_bits`"},
    {"probe.answers", "true or false", 0, "false", "the probe answers"},
    {"probe.upper_bits", "number", k16, "0", "the upper bits of its answer"},
    {"tsc_step", "number", kAny, "100000000", "the virtual time-stamp counter's step per reading"},
    {"instruction_budget", "number", kInstructionBudgetLimit, "50000000", "the run's instruction limit (at least 1)"},
    {"kept_bytes_budget", "number", kKeptBytesBudgetLimit, "the largest",
     "the host budget of what the platform keeps of the run (see Limits; at least 1)"},
    {"s3_resume_work_budget", "number", kResumeWorkBudgetLimit, "the largest",
     "the host budget of each S3 resume's work (see Limits; at least 1)"},
    {"protocols", "array of texts", 0, "none",
     "installed before the entry: `s3_save_state`, `pci_root_bridge_io`, `status_code`, `smm_communication`, "
     "`ready_to_lock`; installed by another component with a NULL interface (a lookup succeeds and yields NULL): "
     "`status_code_with_null_interface`, `heap_buffer_list_with_null_interface`"},
    {"s3_save_table", "object or null", 0, "none",
     "the table other modules build, attached to the S3 library's shared data after the entry: `signature`, "
     "`size`, `boundary_offset`, `boundary_marker`, `end_offset`"},
    {"s3_save_table.signature", "\"QS3T\" or number", k32, "\"QS3T\"", "the table's signature"},
    {"s3_save_table.size", "number", 0x100000, "0x100", "its size (at least its 0x30 bytes of fields)"},
    {"s3_save_table.boundary_offset", "number", kAny, "0x80", "where the boundary marker lies"},
    {"s3_save_table.boundary_marker", "number", k32, "0x01558844", "the marker"},
    {"s3_save_table.end_offset", "number", kAny, "0x90", "where the terminator lies"},
    {"smm_message_buffer", "true or false", 0, "true", "`true` (default): PCD 716 points at a 40-byte buffer"},
    {"s3_shared_data_of_another_module", "true or false", 0, "false",
     "`true`: PCD 715 holds the S3 library's shared data that another module made before the entry"},
    {"faults", "array of objects", kFaultLimit, "none",
     "service faults: `service`, `status` (a name or number), `perform`, `skip`, `times`, `arg0`, `arg1`, `guid`; "
     "the service answers `status` without doing its work, or with `\"perform\": true` does its work and then "
     "answers `status` (every fault service, as `boardsim.FaultRules` checks)"},
    {"faults[].service", "text", 0, "required", "a service that faults apply to"},
    {"faults[].status", "status name or number", kAny, "EFI_OUT_OF_RESOURCES", "what the service answers"},
    {"faults[].perform", "true or false", 0, "false", "the service does its work first"},
    {"faults[].skip", "number", 1000000, "0", "calls that pass before the first fault"},
    {"faults[].times", "number or -1", 1000000, "1", "how many calls fault (-1: all)"},
    {"faults[].arg0", "number", kAny, "any", "only calls with this first argument"},
    {"faults[].arg1", "number", kAny, "any", "only calls with this second argument"},
    {"faults[].guid", "GUID", 0, "any", "only calls that name this protocol or event group"},
    {"sequence", "array of objects", kSequenceLimit, "none",
     "what happens after the entry, in order: `{\"action\": \"call_slot\", \"slot\": 0..7}` (slot 7 gets the record "
     "and a destination block), `{\"action\": \"install_protocol\", \"protocol\": ...}`, `{\"action\": "
     "\"ready_to_boot\"}`, `{\"action\": \"s3_resume\"}` (an S3 suspend and resume, in docs/checks.md; "
     "`--s3-resume` appends one to any board), "
     "`{\"action\": \"walk_heap_buffer_lists\"}` (another driver walks the published lists)"},
    {"sequence[].action", "text", 0, "required", "what the step does"},
    {"sequence[].slot", "number", 7, "required", "the slot called", "call_slot"},
    {"sequence[].fill", "number", k8, "0xEE", "slot 7's destination block before the call", "call_slot"},
    {"sequence[].protocol", "text", 0, "required", "the protocol installed", "install_protocol"},
    {"chipset_registers", "numbers to numbers or objects", 0, "all 0",
     "the chipset registers 0xFED80288, 0xFED802B0 and 0xFED80298: a starting value, or `{\"value\": ..., "
     "\"power_on\": ...}`; the power-on value, which the register takes again after S3, is the starting value "
     "unless given"},
    {"chipset_registers{}.value", "number", k32, "0", "the starting value"},
    {"chipset_registers{}.power_on", "number", k32, "the starting value", "the value after S3"},
};

}  // namespace

const std::vector<BoardField> &BoardFields() { return kFields; }

const BoardField &BoardFieldAt(const std::string &Path) {
  for (const BoardField &F : kFields)
    if (Path == F.Path) return F;
  throw std::logic_error("the board format has no field " + Path);
}

std::vector<std::string> BoardFieldNames(const std::string &Path, const std::string &Action) {
  std::vector<std::string> Names;
  std::string Prefix = Path.empty() ? "" : Path + ".";
  for (const BoardField &F : kFields) {
    std::string P = F.Path;
    if (P.compare(0, Prefix.size(), Prefix) != 0) continue;
    std::string Rest = P.substr(Prefix.size());
    if (Rest.find_first_of(".[{") != std::string::npos) continue;
    if (F.Only && Action != F.Only) continue;
    Names.push_back(Rest);
  }
  return Names;
}

std::string BoardFormatTable() {
  std::string Out = "| Field | Type | Default | Meaning |\n|---|---|---|---|\n";
  for (const BoardField &F : kFields) {
    std::string P = F.Path;
    if (P.find_first_of(".[{") != std::string::npos) continue;
    Out += std::string("| `") + F.Path + "` | " + F.Type + " | " + F.Default + " | " + F.Help + " |\n";
  }
  return Out;
}

}  // namespace boardsim
