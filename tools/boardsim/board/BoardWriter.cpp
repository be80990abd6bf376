// A board description written back as a board file, so that a board made by a program (the
// fuzzer's) can be replayed and kept as a test.
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "BoardFile.h"
#include "BoardFormat.h"
#include "Names.h"

namespace boardsim {
namespace {

using nlohmann::ordered_json;

// Offsets to bytes: one run from the first to the last byte that differs from Fill.
ordered_json BytesField(const std::vector<uint8_t> &Data, uint8_t Fill = 0) {
  size_t First = 0, Last = Data.size();
  while (First < Data.size() && Data[First] == Fill) First++;
  while (Last > First && Data[Last - 1] == Fill) Last--;
  ordered_json Bytes = ordered_json::object();
  if (First < Last) Bytes[std::to_string(First)] = std::vector<unsigned>(Data.begin() + First, Data.begin() + Last);
  return Bytes;
}

ordered_json SizedBytes(const std::vector<uint8_t> &Data) {
  ordered_json J = {{"size", Data.size()}};
  ordered_json Bytes = BytesField(Data);
  if (!Bytes.empty()) J["bytes"] = Bytes;
  return J;
}

template <class Map>
ordered_json NumberMap(const Map &Values) {
  ordered_json J = ordered_json::object();
  for (const auto &[Key, Value] : Values) J[Hex(Key)] = Hex(Value);
  return J;
}

// Objects one field a line, arrays of numbers or strings on one line.
void Write(const ordered_json &J, std::string &Out, int Indent) {
  std::string Pad(Indent + 2, ' ');
  if (J.is_object() && !J.empty()) {
    Out += "{\n";
    size_t i = 0;
    for (auto It = J.begin(); It != J.end(); ++It, ++i) {
      Out += Pad + ordered_json(It.key()).dump() + ": ";
      Write(It.value(), Out, Indent + 2);
      Out += i + 1 < J.size() ? ",\n" : "\n";
    }
    Out += std::string(Indent, ' ') + "}";
  } else if (J.is_array() && !J.empty() && (J[0].is_object() || J[0].is_array())) {
    Out += "[\n";
    for (size_t i = 0; i < J.size(); i++) {
      Out += Pad;
      Write(J[i], Out, Indent + 2);
      Out += i + 1 < J.size() ? ",\n" : "\n";
    }
    Out += std::string(Indent, ' ') + "]";
  } else {
    Out += J.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
}

}  // namespace

std::string BoardToText(const BoardDescription &B) {
  ordered_json J;
  if (!B.Description.empty()) J["description"] = B.Description;
  if (B.Setup) {
    J["setup"] = SizedBytes(*B.Setup);
    if (B.SetupAttributes != 7) J["setup"]["attributes"] = B.SetupAttributes;
  } else {
    J["setup"] = nullptr;
  }
  ordered_json Buffers = ordered_json::array();
  for (const HeapBufferSpec &H : B.HeapBuffers) {
    ordered_json E = {{"handle", Hex(H.Buffer.Handle)},
                      {"signature", Hex(H.Buffer.Signature)},
                      {"pool_selector", H.Buffer.PoolSelector},
                      {"migrate", H.Buffer.Migrate}};
    ordered_json Data = SizedBytes(H.Buffer.Data);
    for (auto It = Data.begin(); It != Data.end(); ++It) E[It.key()] = It.value();
    if (H.Buffer.HeaderSize) E["header_size"] = *H.Buffer.HeaderSize;
    if (H.HobLength) E["hob_length"] = *H.HobLength;
    Buffers.push_back(E);
  }
  J["heap_buffers"] = Buffers;
  if (B.HeapBufferListOfAnotherDriver) J["heap_buffer_list_of_another_driver"] = true;
  if (!B.Pcds.empty()) J["pcds"] = NumberMap(B.Pcds);
  if (!B.PcdBuffers.empty()) {
    ordered_json P = ordered_json::object();
    for (const auto &[Token, Bytes] : B.PcdBuffers) P[std::to_string(Token)] = SizedBytes(Bytes);
    J["pcd_buffers"] = P;
  }
  if (B.SubsystemIds) {
    ordered_json L = ordered_json::array();
    for (auto [Key, Ids] : *B.SubsystemIds) L.push_back({{"key", Hex(Key)}, {"ids", Hex(Ids)}});
    J["subsystem_ids"] = L;
    if (!B.SubsystemIdsTerminated) J["subsystem_ids_terminated"] = false;
  }
  if (!B.SmmMessageBuffer) J["smm_message_buffer"] = false;
  if (B.S3SharedDataOfAnotherModule) J["s3_shared_data_of_another_module"] = true;
  if (B.PciDevices) {
    ordered_json L = ordered_json::array();
    for (const PciDeviceSpec &D : *B.PciDevices) {
      ordered_json E = {{"bus", D.Bus},
                        {"device", D.Device},
                        {"function", D.Function},
                        {"vendor_id", Hex(D.VendorId)},
                        {"device_id", Hex(D.DeviceId)}};
      if (!D.Registers32.empty()) E["registers32"] = NumberMap(D.Registers32);
      if (!D.Registers8.empty()) E["registers8"] = NumberMap(D.Registers8);
      if (D.Indexed) E["indexed"] = NumberMap(*D.Indexed);
      L.push_back(E);
    }
    J["pci_devices"] = L;
  }
  if (!B.EcamWindowDecodes || B.EcamUnmappedReads != 0xFFFFFFFF)
    J["ecam_window"] = {{"decodes", B.EcamWindowDecodes}, {"unmapped_reads", Hex(B.EcamUnmappedReads)}};
  if (!B.Msrs.empty()) J["msrs"] = NumberMap(B.Msrs);
  if (B.Dr2) J["dr2"] = Hex(*B.Dr2);
  if (B.Dr3) J["dr3"] = Hex(*B.Dr3);
  if (B.Dr7) J["dr7"] = Hex(*B.Dr7);
  if (B.Cr4) J["cr4"] = Hex(*B.Cr4);
  J["uart"] = {{"ready_at_read", B.UartReadyAtRead}, {"restart_after_write", B.UartRestartAfterWrite}};
  J["probe"] = {{"answers", B.ProbeAnswers}, {"upper_bits", Hex(B.ProbeUpperBits)}};
  J["tsc_step"] = B.TscStep;
  J["instruction_budget"] = B.InstructionBudget;
  if (B.KeptBytesBudget != kKeptBytesBudgetLimit) J["kept_bytes_budget"] = B.KeptBytesBudget;
  if (B.ResumeWorkBudget != kResumeWorkBudgetLimit) J["s3_resume_work_budget"] = B.ResumeWorkBudget;
  J["protocols"] = B.Protocols;
  if (B.S3SaveTable) {
    const S3TableSpec &T = *B.S3SaveTable;
    J["s3_save_table"] = {{"signature", Hex(T.Signature)},
                          {"size", T.Size},
                          {"boundary_offset", T.BoundaryOffset},
                          {"boundary_marker", Hex(T.BoundaryMarker)},
                          {"end_offset", T.EndOffset}};
  }
  ordered_json Faults = ordered_json::array();
  for (const vp::FaultRule &F : B.Faults) {
    ordered_json E = {{"service", vp::ServiceName(F.Service)}, {"status", StatusName(F.Status)}};
    if (F.Perform) E["perform"] = true;
    if (F.Skip) E["skip"] = F.Skip;
    E["times"] = F.Times;
    if (F.Arg0) E["arg0"] = Hex(*F.Arg0);
    if (F.Arg1) E["arg1"] = Hex(*F.Arg1);
    if (F.Guid) E["guid"] = GuidText(*F.Guid);
    Faults.push_back(E);
  }
  if (!Faults.empty()) J["faults"] = Faults;
  if (!B.ChipsetRegisters.empty()) {
    ordered_json R = ordered_json::object();
    for (const auto &[Address, Spec] : B.ChipsetRegisters) {
      ordered_json E = ordered_json::object();
      if (Spec.Value) E["value"] = Hex(*Spec.Value);
      if (Spec.PowerOn) E["power_on"] = Hex(*Spec.PowerOn);
      R[Hex(Address)] = E;
    }
    J["chipset_registers"] = R;
  }
  ordered_json Sequence = ordered_json::array();
  for (const SequenceStep &S : B.Sequence) {
    ordered_json E = {{"action", SequenceActionName(S.Action)}};
    if (S.Action == SequenceStep::CallSlot) {
      E["slot"] = S.Slot;
      if (S.Slot == 7 && S.Fill != 0xEE) E["fill"] = S.Fill;
    } else if (S.Action == SequenceStep::InstallProtocol) {
      E["protocol"] = S.Protocol;
    }
    Sequence.push_back(E);
  }
  J["sequence"] = Sequence;
  // In the board format's order; a field the format does not describe is the writer's mistake.
  ordered_json Ordered = ordered_json::object();
  for (const std::string &Name : BoardFieldNames(""))
    if (J.contains(Name)) Ordered[Name] = J[Name];
  if (Ordered.size() != J.size()) throw std::logic_error("the board writer wrote a field the format does not describe");
  std::string Out;
  Write(Ordered, Out, 0);
  return Out + "\n";
}

}  // namespace boardsim
