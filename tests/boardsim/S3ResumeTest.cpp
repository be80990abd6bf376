// End-to-end: the shipped image's boot script replayed by an S3 resume of the virtual board.
// What the driver sets at boot through a recorded path must come back; what it records for
// resume only must appear then; what it changes live only is lost, by design.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BoardsimRun.h"

namespace {

using nlohmann::json;

using boardsim_test::Temp;

// The report of the release image on a board (the default one for ""), with a resume appended.
json ResumeReport(const std::string &BoardText = "") {
  std::string Command = std::string("'") + BOARDSIM_EXE + "' '" + BOARDSIM_IMAGE + "' --json --s3-resume";
  if (!BoardText.empty()) {
    std::string Path = Temp(std::to_string(std::hash<std::string>()(BoardText)) + ".json");
    std::ofstream(Path) << BoardText;
    Command += " --board '" + Path + "'";
  }
  std::string Out;
  FILE *P = popen(Command.c_str(), "r");
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof Buffer, P)) > 0) Out.append(Buffer, N);
  int Status = pclose(P);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Command;
  json J = json::parse(Out, nullptr, false);
  EXPECT_FALSE(J.is_discarded()) << Out.substr(0, 400);
  EXPECT_EQ(J["s3_resumes"].size(), 1u);
  return J;
}

// Register name to its entry, for one of the resume's lists.
std::map<std::string, json> ByName(const json &Report, const char *List) {
  std::map<std::string, json> Out;
  for (const json &R : Report["s3_resumes"][0][List]) Out[R["register"]] = R;
  return Out;
}

// The default board with its protocols; the sequence and the devices as the test gives them.
std::string BoardWith(const std::string &Fields) {
  return R"({"protocols": ["s3_save_state", "pci_root_bridge_io", "status_code", "smm_communication"], )" + Fields +
         "}";
}

TEST(S3Resume, RegistersTheDriverSetThroughARecordedPathComeBack) {
  json R = ResumeReport();
  std::map<std::string, json> Written = ByName(R, "written_by_script");
  std::map<std::string, json> Lost = ByName(R, "not_restored");
  // Slot 4 on the default board's subsystem-ID list (17.0 with its control byte, 20.0 copying
  // its own IDs, 20.6), then the nine registers slot 3 read and recorded.
  const char *Registers[] = {"0:17.0 reg 0x2C", "0:17.0 reg 0x40", "0:20.0 reg 0x2C", "0:20.6 reg 0x2C",
                             "0:18.2 reg 0x10", "0:18.2 reg 0x2C", "0:20.3 reg 0x2C", "0:20.4 reg 0x2C",
                             "0:16.0 reg 0x10", "0:16.0 reg 0x2C"};
  for (const char *Name : Registers) {
    SCOPED_TRACE(Name);
    ASSERT_EQ(Written.count(Name), 1u);
    EXPECT_EQ(Written[Name]["after_resume"], Written[Name]["before_suspend"]) << Written[Name];
    EXPECT_EQ(Lost.count(Name), 0u);
  }
  // Slot 4 changed these from their power-on values, so only the replay brought them back.
  EXPECT_EQ(Written["0:17.0 reg 0x2C"]["after_resume"], 0x12341022);
  EXPECT_EQ(Written["0:20.6 reg 0x2C"]["power_on"], 0);
  EXPECT_EQ(R["s3_resumes"][0]["smis"], json::array({0xB3, 0xB4}));
}

TEST(S3Resume, ChipsetScriptOfSlot0ShowsAsSettingsForResumeOnly) {
  struct Case {
    const char *Name;
    std::string Board;
    uint32_t Expected288, Expected2B0, Expected298;
  } Cases[] = {
      {"default board: every register powers up as 0", "", 0x00000800, 0x00400000, 0x10000000},
      {"power-on values given", BoardWith(R"("sequence": [{"action": "call_slot", "slot": 0}],
                    "chipset_registers": {"0xFED80288": {"value": "0x1", "power_on": "0x2"},
                                          "0xFED802B0": "0x00C00001", "0xFED80298": "0x80000001"})"),
       0x00000802, 0x00400001, 0x10000001},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    json R = ResumeReport(C.Board);
    std::map<std::string, json> Only = ByName(R, "resume_only");
    ASSERT_EQ(Only.size(), 3u) << R["s3_resumes"][0]["resume_only"];
    EXPECT_EQ(Only["chipset 0xFED80288"]["after_resume"], C.Expected288);
    EXPECT_EQ(Only["chipset 0xFED802B0"]["after_resume"], C.Expected2B0);
    EXPECT_EQ(Only["chipset 0xFED80298"]["after_resume"], C.Expected298);
    for (const auto &[Name, G] : Only) {
      EXPECT_FALSE(G["boot_wrote"].get<bool>()) << Name;
      EXPECT_EQ(G["kind"], "chipset");
    }
  }
}

TEST(S3Resume, ARegisterWhoseRecordingFailedIsNotRestored) {
  // The default board, with S3 Save State refusing slot 4's MEM_WRITE of 20.6's subsystem IDs.
  std::string Board = BoardWith(R"("subsystem_ids": [{"key": "0xA6", "ids": "0x56781022"}],
      "faults": [{"service": "S3SaveState.Write", "arg0": 2, "arg1": "0xE00A602C", "status": "EFI_OUT_OF_RESOURCES"}],
      "sequence": [{"action": "call_slot", "slot": 4}])");
  json R = ResumeReport(Board);
  std::map<std::string, json> Lost = ByName(R, "not_restored");
  ASSERT_EQ(Lost.count("0:20.6 reg 0x2C"), 1u) << R["s3_resumes"][0]["not_restored"];
  EXPECT_EQ(Lost["0:20.6 reg 0x2C"]["before_suspend"], 0x56781022);
  EXPECT_EQ(Lost["0:20.6 reg 0x2C"]["after_resume"], 0);
  EXPECT_TRUE(Lost["0:20.6 reg 0x2C"]["boot_wrote"].get<bool>());
}

TEST(S3Resume, SlotsCalledAfterReadyToLockRecordNothing) {
  // Real firmware keeps the boot script as it stands from the SMM ready-to-lock point on: every
  // Write answers EFI_OUT_OF_RESOURCES, which the entry points do not act on. Slot 4 still makes
  // its live write, which the resume then does not bring back.
  std::string Board = BoardWith(R"("subsystem_ids": [{"key": "0xA6", "ids": "0x56781022"}],
      "sequence": [{"action": "install_protocol", "protocol": "ready_to_lock"},
                   {"action": "call_slot", "slot": 0}, {"action": "call_slot", "slot": 3},
                   {"action": "call_slot", "slot": 4}])");
  json R = ResumeReport(Board);
  size_t Writes = 0;
  for (const json &Call : R["services"]) {
    if (Call["service"] != "S3SaveState.Write") continue;
    Writes++;
    EXPECT_EQ(Call["status"], "EFI_OUT_OF_RESOURCES") << Call;
  }
  EXPECT_EQ(Writes, 5u + 10u + 1u);  // slot 0's five, slot 3's nine and its SMI, slot 4's one
  EXPECT_TRUE(R["boot_script"].empty() || [&] {
    for (const json &E : R["boot_script"])
      if (E["recorded"].get<bool>()) return false;
    return true;
  }()) << R["boot_script"];
  EXPECT_TRUE(R["s3_resumes"][0]["script"].empty());
  EXPECT_EQ(ByName(R, "not_restored").count("0:20.6 reg 0x2C"), 1u) << R["s3_resumes"][0]["not_restored"];
}

TEST(S3Resume, TheIndexedBitThatSlots1And5ChangeLiveIsNotRestored) {
  struct Case {
    int Slot;
    const char *Indexed;  // register 4 at power-on
    uint32_t Before, After;
  } Cases[] = {
      {5, "0x0000", 0x100, 0x000},
      {1, "0x0300", 0x200, 0x300},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Slot);
    std::string Devices = std::string(R"("pci_devices": [{"device": 16, "function": 0, "indexed": {"4": ")") +
                          C.Indexed + R"("}}, {"device": 16, "function": 1, "indexed": {"4": ")" + C.Indexed +
                          R"("}}], "sequence": [{"action": "call_slot", "slot": )" + std::to_string(C.Slot) + "}]";
    json R = ResumeReport(BoardWith(Devices));
    std::map<std::string, json> Lost = ByName(R, "not_restored");
    for (const char *Name : {"0:16.0 indexed reg 0x4", "0:16.1 indexed reg 0x4"}) {
      ASSERT_EQ(Lost.count(Name), 1u) << Name << " " << R["s3_resumes"][0]["not_restored"];
      EXPECT_EQ(Lost[Name]["before_suspend"], C.Before);
      EXPECT_EQ(Lost[Name]["after_resume"], C.After);
      EXPECT_FALSE(Lost[Name]["script_wrote"].get<bool>());
    }
    EXPECT_TRUE(R["s3_resumes"][0]["script"].empty());
  }
}

}  // namespace
