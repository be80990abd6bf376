// What the report says about why a run went as it did: the fault rules that answered calls and
// those that never did, the Setup read against the size offered, boot-script writes refused,
// heap-buffer HOBs left in place, pool left allocated.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "BoardFile.h"
#include "Report.h"
#include "Simulation.h"

namespace {

using Json = nlohmann::ordered_json;

struct Reported {
  Json Model;
  std::string Text;
};

// The release image on a board given as board-file text.
Reported RunOn(const std::string &BoardText) {
  boardsim::Simulation S(boardsim::PeImage::Read(BOARDSIM_IMAGE), boardsim::LinkerMap::Read(BOARDSIM_MAP),
                         boardsim::ParseBoard(BoardText, "test", ""));
  S.Run();
  Reported R;
  R.Model = boardsim::BuildReport(S);
  R.Text = boardsim::RenderText(R.Model);
  return R;
}

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

TEST(ReportWhy, FaultRulesMarkTheCallsTheyAnswerAndWarnOfThoseThatNeverMatch) {
  // Rule 0 answers the Setup read; rule 1 names a size the record's allocation does not have;
  // rule 2 lets every matching call pass.
  Reported R = RunOn(R"({"faults": [
      {"service": "GetVariable", "status": "EFI_DEVICE_ERROR"},
      {"service": "AllocatePool", "arg1": 1512},
      {"service": "AllocatePool", "arg1": 1511, "skip": 5}]})");
  int Marked = 0;
  for (const Json &C : R.Model["services"]) {
    if (!C.contains("fault_rule")) continue;
    Marked++;
    EXPECT_EQ(C["service"], "GetVariable");
    EXPECT_EQ(C["status"], "EFI_DEVICE_ERROR");
    EXPECT_EQ(C["fault_rule"], 0);
  }
  EXPECT_EQ(Marked, 1);
  const Json &Rules = R.Model["fault_rules"];
  ASSERT_EQ(Rules.size(), 3u);
  EXPECT_EQ(Rules[0]["answered"], 1);
  EXPECT_EQ(Rules[1]["matched"], 0);
  EXPECT_EQ(Rules[1]["answered"], 0);
  EXPECT_EQ(Rules[2]["matched"], 1);
  EXPECT_EQ(Rules[2]["answered"], 0);
  EXPECT_TRUE(Has(R.Text, ") = EFI_DEVICE_ERROR (fault rule 0)")) << R.Text;
  EXPECT_TRUE(Has(R.Text, "  1: AllocatePool (arg1 1512), once -> EFI_OUT_OF_RESOURCES: answered 0 of 0")) << R.Text;
  EXPECT_TRUE(Has(R.Text, "  warning: fault rule 1 matched no call\n")) << R.Text;
  EXPECT_TRUE(Has(R.Text, "  warning: fault rule 2 answered no call (all it matched passed)\n")) << R.Text;
  EXPECT_FALSE(Has(R.Text, "warning: fault rule 0")) << R.Text;
}

// A board without rules reports none and its text has no section for them.
TEST(ReportWhy, NoFaultRulesNoSection) {
  Reported R = RunOn("{}");
  EXPECT_TRUE(R.Model["fault_rules"].empty());
  EXPECT_FALSE(Has(R.Text, "Fault rules:"));
  for (const Json &C : R.Model["services"]) EXPECT_FALSE(C.contains("fault_rule"));
}

TEST(ReportWhy, SetupReadSaysWhyItCountsAsMissing) {
  struct Case {
    const char *Setup;  // the board's "setup" field
    const char *Status;
    bool Read;
    const char *Why;
  };
  const Case Cases[] = {
      {"{}", "EFI_SUCCESS", true, "the variable is the 681 bytes the driver reads"},
      {R"({"size": 1000})", "EFI_BUFFER_TOO_SMALL", false, "the variable is 1000 bytes, more than the 681 the driver offers"},
      {R"({"size": 600})", "EFI_SUCCESS", true,
       "the variable is 600 bytes, fewer than the 681 the driver reads: the bytes from 600 on are not the board's"},
      {"null", "EFI_NOT_FOUND", false, "the board has no Setup variable"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Setup);
    Reported R = RunOn(std::string(R"({"setup": )") + C.Setup + "}");
    const Json &S = R.Model["setup_read"];
    EXPECT_EQ(S["offered"], 681);
    EXPECT_EQ(S["status"], C.Status);
    EXPECT_EQ(S["read"], C.Read);
    EXPECT_EQ(S["why"], C.Why);
    EXPECT_EQ(R.Model["record"]["setup_missing"], C.Read ? 0 : 1);
    EXPECT_TRUE(Has(R.Text, std::string("\nSetup read: 681 bytes offered, ")) && Has(R.Text, C.Why)) << R.Text;
  }
}

// The first SMI-script write refused by a fault, the next call's after ready-to-lock by the
// firmware: both are missing from the script, each with its cause.
TEST(ReportWhy, RefusedBootScriptWritesSayWhyTheyAreMissing) {
  Reported R = RunOn(R"({
      "protocols": ["s3_save_state", "pci_root_bridge_io", "status_code", "smm_communication"],
      "faults": [{"service": "S3SaveState.Write", "status": "EFI_DEVICE_ERROR"}],
      "sequence": [{"action": "call_slot", "slot": 0}, {"action": "install_protocol", "protocol": "ready_to_lock"},
                   {"action": "call_slot", "slot": 0}]})");
  const Json &Script = R.Model["boot_script"];
  ASSERT_GE(Script.size(), 2u);
  EXPECT_EQ(Script[0]["fault_rule"], 0);
  EXPECT_EQ(Script[0]["refused"], "a fault rule answered");
  const Json &Last = Script[Script.size() - 1];
  EXPECT_EQ(Last["status"], "EFI_OUT_OF_RESOURCES");
  EXPECT_EQ(Last["refused"], "after SMM ready-to-lock the boot script stays as it stands");
  size_t Refused = 0;
  for (const Json &E : Script) Refused += E.contains("refused");
  for (const Json &E : Script) EXPECT_EQ(E.contains("refused"), !E["recorded"].get<bool>()) << E;
  EXPECT_TRUE(Has(R.Text, "-> EFI_DEVICE_ERROR, not recorded (fault rule 0): a fault rule answered\n")) << R.Text;
  EXPECT_TRUE(Has(R.Text, "  " + std::to_string(Refused) +
                              " Writes were refused: missing from the script that an S3 resume replays\n"))
      << R.Text;
}

TEST(ReportWhy, SkippedHeapBufferHobsNameTheirCause) {
  Reported R = RunOn(R"({"heap_buffers": [
      {"handle": 1, "size": 4},
      {"handle": 2, "migrate": 2},
      {"handle": 3, "signature": 1},
      {"handle": 4, "size": 8, "header_size": 9},
      {"handle": 5, "size": 8, "hob_length": 30},
      {"handle": 6, "size": 1511, "pool_selector": 8}],
    "faults": [{"service": "AllocatePool", "arg0": 6, "arg1": 1543}], "probe": {"answers": true}})");
  std::vector<std::pair<uint64_t, std::string>> Skipped;
  for (const Json &H : R.Model["skipped_hobs"]) Skipped.emplace_back(H["handle"], H["why"]);
  const std::vector<std::pair<uint64_t, std::string>> Expected = {
      {2, "it is not marked to move (migrate 2)"},
      {3, "its signature is 0x1, not \"HEAP\""},
      {4, "its header's size (9) is more than the HOB holds (8)"},
      {5, "the HOB (30 bytes) is too short for a heap buffer's header"},
      {6, "no pool for its node"},
  };
  EXPECT_EQ(Skipped, Expected);
  EXPECT_TRUE(Has(R.Text, "\nHeap-buffer HOBs the driver left in place:\n  HOB 1 (handle 0x2): it is not marked"))
      << R.Text;
  // Another driver's list: no HOB is read at all.
  R = RunOn(R"({"heap_buffers": [{"handle": 1}], "heap_buffer_list_of_another_driver": true})");
  ASSERT_EQ(R.Model["skipped_hobs"].size(), 1u);
  EXPECT_EQ(R.Model["skipped_hobs"][0]["why"], "another driver's list was adopted: the driver reads no HOB");
}

// After a failed entry the S3 library's 16-byte block is the one block left, with the line
// that allocated it.
TEST(ReportWhy, PoolLeftAllocatedAfterAFailedEntry) {
  Reported R = RunOn(R"({"faults": [{"service": "AllocatePool", "arg0": 10, "arg1": 1511}]})");
  ASSERT_EQ(R.Model["entry"]["status"], "EFI_OUT_OF_RESOURCES");
  const Json &Left = R.Model["still_allocated"];
  ASSERT_EQ(Left.size(), 1u) << Left;
  EXPECT_EQ(Left[0]["size"], 16);
  EXPECT_EQ(Left[0]["type"], "EfiRuntimeServicesData");
  EXPECT_EQ(R.Model["services"][Left[0]["call"].get<size_t>()]["service"], "AllocatePool");
  EXPECT_TRUE(Left[0].contains("caller")) << Left[0];
  EXPECT_TRUE(Has(R.Text, "\nPool still allocated at the end:\n  16 bytes of EfiRuntimeServicesData at ")) << R.Text;
  // The page outlines the failed entry and says so among the findings.
  std::string Page = boardsim::RenderHtml(R.Model, "");
  EXPECT_TRUE(Has(Page, "<li class=\"phase k-entry failed\" data-phase=\"entry\">")) << Page.substr(0, 4000);
  EXPECT_TRUE(Has(Page, "The entry returned EFI_OUT_OF_RESOURCES; the firmware unloaded the image"));
}

TEST(ReportWhy, PcdWritesAndRecordBytesNameTheirSetupBytes) {
  Reported R = RunOn(R"({"setup": {"bytes": {"669": [255, 0, 0, 0, 0, 0, 0, 0], "260": "0x5A", "220": 7}}})");
  std::map<uint64_t, std::string> From;
  for (const Json &W : R.Model["pcd_writes"]) {
    if (W.contains("from")) From[W["token"]] = W["from"]["how"];
    EXPECT_FALSE(W.contains("mapping_value")) << W;
  }
  EXPECT_EQ(From[809], "Setup [255]");
  EXPECT_EQ(From[758], "bit 0 of Setup [204]");
  EXPECT_EQ(From[771], "bits 0-1 of Setup [220]");
  EXPECT_EQ(From[750], "fixed");
  EXPECT_FALSE(From.count(781)) << "token 781 is not written";
  EXPECT_FALSE(From.count(715)) << "the S3 library's token is not the mirroring's";
  ASSERT_EQ(R.Model["pcd_skipped"].size(), 1u);
  EXPECT_EQ(R.Model["pcd_skipped"][0]["token"], 781);
  EXPECT_EQ(R.Model["pcd_skipped"][0]["from"]["setup"].size(), 8u);
  EXPECT_TRUE(Has(R.Text, "  Set8(771, 0x3)   <- bits 0-1 of Setup [220]\n")) << R.Text;
  EXPECT_TRUE(Has(R.Text, "  not written: 781: the 64-bit value at Setup [669..676] is 0xFF: the token keeps its value\n"))
      << R.Text;
  EXPECT_TRUE(Has(R.Text, "  RecordByte136 [136] 0x5A   <- Setup [260]\n")) << R.Text;

  // Without Setup nothing is mirrored and no record byte comes from it.
  R = RunOn(R"({"setup": null})");
  EXPECT_EQ(R.Model["pcd_skipped"].size(), 47u);
  for (const Json &W : R.Model["pcd_writes"]) EXPECT_FALSE(W.contains("from")) << W;
  for (const Json &F : R.Model["record"]["config"]) EXPECT_FALSE(F.contains("from")) << F;
  EXPECT_TRUE(Has(R.Text, "  not written: 809, 225, 781, ")) << R.Text;
}

// The page shows what the model says, with input text escaped and source lines linked.
TEST(ReportWhy, PageShowsTheModelsFindings) {
  Reported R = RunOn(R"({"description": "<b>&",
      "protocols": ["s3_save_state", "pci_root_bridge_io", "status_code", "smm_communication"],
      "faults": [{"service": "S3SaveState.Write", "status": "EFI_DEVICE_ERROR"}, {"service": "FreePool", "arg0": 1}],
      "sequence": [{"action": "call_slot", "slot": 0}]})");
  R.Model["still_allocated"][0]["caller_source"] = "Entry/Helpers.cpp:20";
  std::string Page = boardsim::RenderHtml(R.Model, "../coverage/html");
  EXPECT_TRUE(Has(Page, "<p>&lt;b&gt;&amp;</p>"));
  EXPECT_FALSE(Has(Page, "<b>&"));
  EXPECT_TRUE(Has(Page, "Fault rule 1 (<code>FreePool</code> &rarr; EFI_OUT_OF_RESOURCES) matched no call"));
  EXPECT_TRUE(Has(Page, "refused (EFI_DEVICE_ERROR): a fault rule answered; missing from the resume"));
  EXPECT_TRUE(Has(Page, "<a class=\"src\" href=\"../coverage/html/Entry/Helpers.cpp.gcov.html#20\">"));
  EXPECT_FALSE(Has(boardsim::RenderHtml(R.Model, ""), "class=\"src\"")) << "no links without the coverage pages";
}

}  // namespace
