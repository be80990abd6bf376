/*
 * Turns the platform's log of S3 resumes into JSON and renders that JSON as text. S3ResumesJson
 * copies each resume's replayed script, its software SMIs and three lists of registers;
 * RenderS3Resumes later works from the JSON alone. The two halves are tied by key names and by
 * which keys are left out, so a change to one needs the same change in the other.
 */
#include "ReportResume.h"

#include "ChipsetRegisters.h"
#include "Names.h"
#include "S3Resume.h"

namespace boardsim::report {
namespace {

using Json = nlohmann::ordered_json;

// Gives one register's location and its values around the suspend. The location keys depend on the
// register's type, but "register" always holds a printable name, which is what the renderer uses.
Json RegisterJson(const vp::RegisterOutcome &O) {
  Json J;
  const vp::DeviceRegister &R = O.Register;
  J["register"] = R.Name();
  switch (R.Type) {
    case vp::DeviceRegister::PciConfig:
    case vp::DeviceRegister::PciIndexed:
      J["kind"] = R.Type == vp::DeviceRegister::PciConfig ? "pci" : "indexed";
      J["bus"] = R.Bus;
      J["device"] = R.Device;
      J["function"] = R.Function;
      // Both kinds keep their number in the same member; the key says whether it is a
      // configuration offset or an index.
      J[R.Type == vp::DeviceRegister::PciConfig ? "offset" : "index"] = R.Register;
      break;
    case vp::DeviceRegister::Chipset:
      J["kind"] = "chipset";
      J["address"] = R.Address;
      break;
  }
  J["before_suspend"] = O.BeforeSuspend;
  J["power_on"] = O.PowerOn;
  J["after_resume"] = O.AfterResume;
  J["boot_wrote"] = O.BootWrote;
  J["script_wrote"] = O.ScriptWrote;
  return J;
}

Json RegistersJson(const std::vector<vp::RegisterOutcome> &List) {
  Json Out = Json::array();
  for (const vp::RegisterOutcome &O : List) Out.push_back(RegisterJson(O));
  return Out;
}

// Throws if the value is not numeric, so a string must not be passed here.
std::string H(const Json &V) { return Hex(V.get<uint64_t>()); }

}  // namespace

Json S3ResumesJson() {
  Json Out = Json::array();
  for (const vp::ResumeRecord &R : vp::S3Resume().Resumes()) {
    Json J;
    J["functions_powered_on"] = R.FunctionsPoweredOn;
    J["chipset_registers_powered_on"] = std::size(vp::ChipsetRegisterModel::kAddresses);
    Json Script = Json::array();
    for (const vp::ReplayedEntry &E : R.Script) {
      Json S;
      S["opcode"] = E.Entry.OpCode;
      S["name"] = vp::OpCodeName(E.Entry.OpCode);
      S["width"] = 8 * vp::BootScriptWidthBytes(E.Entry.Width);
      S["address"] = E.Entry.Address;
      if (vp::IsReadWriteOpCode(E.Entry.OpCode)) {
        S["data"] = E.Entry.Data;
        S["mask"] = E.Entry.Mask;
      } else {
        // No value is stored beside the count, because the values written are listed one by one
        // under "writes".
        S["count"] = E.Entry.Count;
      }
      Json Writes = Json::array();
      for (const vp::ReplayedWrite &W : E.Writes) {
        Json X;
        X["target"] = W.Target;
        if (W.IsRegister) X["register"] = W.Register.Name();
        // The renderer picks its form by this key: "before -> after" when it is present, "<-
        // value" for a plain write.
        if (vp::IsReadWriteOpCode(E.Entry.OpCode)) X["before"] = W.Before;
        X["value"] = W.Value;
        Writes.push_back(X);
      }
      S["writes"] = Writes;
      if (E.Smi) S["smi"] = *E.Smi;
      if (!E.Note.empty()) S["note"] = E.Note;
      Script.push_back(S);
    }
    J["script"] = Script;
    J["smis"] = R.Smis;
    J["not_restored"] = RegistersJson(R.NotRestored);
    J["resume_only"] = RegistersJson(R.ResumeOnly);
    J["written_by_script"] = RegistersJson(R.Written);
    Out.push_back(J);
  }
  return Out;
}

// Prints each resume as a block numbered from 1.
void RenderS3Resumes(std::ostream &O, const Json &Resumes) {
  int Number = 0;
  for (const Json &R : Resumes) {
    O << "\nS3 resume " << ++Number << ": " << R["functions_powered_on"].get<uint64_t>()
      << " PCI functions with their indexed register files and " << R["chipset_registers_powered_on"].get<uint64_t>()
      << " chipset registers back to their power-on values; the boot script replayed (" << R["script"].size()
      << " entries):\n";
    for (const Json &E : R["script"]) {
      std::string Head = "  " + E["name"].get<std::string>() + " " + std::to_string(E["width"].get<int>()) + "-bit ";
      // An entry that wrote nothing still gets one line, with its address and the note if there is
      // one. Otherwise there is one line for each write, so an entry with three writes repeats its
      // name and width three times.
      if (E["writes"].empty()) {
        O << Head << H(E["address"]);
        if (E.contains("note")) O << ": " << E["note"].get<std::string>();
        O << "\n";
      }
      for (const Json &W : E["writes"]) {
        O << Head << W["target"].get<std::string>();
        if (W.contains("before"))
          O << ": " << H(W["before"]) << " -> " << H(W["value"]);
        else
          O << " <- " << H(W["value"]);
        // The SMI belongs to the entry, so it is repeated on each of the entry's write lines.
        if (E.contains("smi")) O << ": software SMI " << H(E["smi"]);
        O << "\n";
      }
    }
    O << "  Software SMIs raised:";
    if (R["smis"].empty()) O << " none";
    for (const Json &V : R["smis"]) O << " " << H(V);
    O << "\n";
    O << "  Not restored (value after resume differs from just before suspend): "
      << (R["not_restored"].empty() ? "none" : std::to_string(R["not_restored"].size())) << "\n";
    for (const Json &G : R["not_restored"])
      O << "    " << G["register"].get<std::string>() << ": " << H(G["before_suspend"]) << " before suspend, "
        << H(G["after_resume"]) << " after resume (power-on " << H(G["power_on"]) << ")\n";
    O << "  Set for resume only (changed from power-on by the script, never written at boot): "
      << (R["resume_only"].empty() ? "none" : std::to_string(R["resume_only"].size())) << "\n";
    // The value after the resume comes first here, since the script's setting is what matters; the
    // power-on and earlier values follow for contrast.
    for (const Json &G : R["resume_only"])
      O << "    " << G["register"].get<std::string>() << ": " << H(G["after_resume"]) << " after resume (power-on "
        << H(G["power_on"]) << ", " << H(G["before_suspend"]) << " before suspend)\n";
  }
}

}  // namespace boardsim::report
