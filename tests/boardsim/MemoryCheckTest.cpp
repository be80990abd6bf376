// The memory checker end to end: images with one planted fault each give exactly that finding,
// the unload model after a failed entry, and the shipped images clean on every board.
#include <cstdint>
#include <filesystem>

#include "BoardsimRun.h"

namespace {

using namespace boardsim_test;
using nlohmann::json;

std::string Planted(const std::string &Kind) { return std::string(BOARDSIM_PLANTED) + Kind + ".efi"; }

// Runs an image on a board and returns the report with the exit status.
json Checked(const std::vector<std::string> &Args, int &Exit) {
  std::vector<std::string> All = Args;
  All.push_back("--json");
  Result R = Boardsim(All);
  Exit = R.Exit;
  json J = json::parse(R.Out, nullptr, false);
  EXPECT_FALSE(J.is_discarded()) << R.Err;
  return J;
}

// The failed-entry board with some fields replaced.
std::string FailedEntryBoard(const std::string &Name, const std::string &Edit) {
  json B = json::parse(ReadAll(Board("failed-entry.json")));
  B.merge_patch(json::parse(Edit));
  return BoardFromText(Name, B.dump());
}

// Each planted fault on a board that has what they use: the PCI root bridge and S3 Save State
// protocols, a Setup variable of 16 bytes, GetVariable answering a warning after its work, and
// for the faults of the shared image, PCD 0x9000 naming the fault (as the driver's PlantedFault
// numbers them). A fault made through a service is the service's, called from the image; the two
// that fill a block through a service and then read it give no finding.
TEST(MemoryCheck, EachPlantedFaultGivesExactlyItsOwnFinding) {
  using vp::Service;
  constexpr int64_t kStack = 1 << 20, kAnyOffset = INT64_MIN;
  struct Case {
    const char *Name;  // the image of its own, or the fault of the shared image
    int Choice;        // the shared image's fault number; 0: an image of its own
    const char *Kind;  // the one finding, or none
    const char *Access;
    uint64_t Width;
    const char *Region;  // the start of the region's name
    int64_t Offset;      // from the region's start
    Service By;          // the service that made the access; None: the image's own instruction
  } Cases[] = {
      {"read_past_pool", 0, "out-of-bounds", "read", 1, "pool block", 16, Service::None},
      {"use_after_free", 0, "use-after-free", "read", 1, "pool block", 3, Service::None},
      {"double_free", 0, "bad-free", "free", 0, "pool block", 0, Service::FreePool},
      {"write_code", 0, "write-to-code", "write", 1, "image code", kAnyOffset, Service::None},
      {"uninitialised_read", 0, "uninitialised-read", "read", 1, "pool block", 8, Service::None},
      {"none", 0, nullptr, nullptr, 0, nullptr, 0, Service::None},
      {"PCI read into code", 1, "write-to-code", "write", 4, "image code", kAnyOffset, Service::PciRead},
      {"PCI read into a freed block", 2, "use-after-free", "write", 4, "pool block", 0, Service::PciRead},
      {"PCI read 16 bytes past a block", 3, "out-of-bounds", "write", 4, "pool block", 32, Service::PciRead},
      {"PCI read into the system table", 4, "write-to-read-only", "write", 4, "system table", 0, Service::PciRead},
      {"S3 write from uninitialised pool", 5, "uninitialised-read", "read", 4, "pool block", 0,
       Service::S3SaveStateWrite},
      {"S3 write from freed pool", 6, "use-after-free", "read", 4, "pool block", 0, Service::S3SaveStateWrite},
      {"S3 write from past the end", 7, "out-of-bounds", "read", 4, "pool block", 16, Service::S3SaveStateWrite},
      {"CopyMem from past the end", 8, "out-of-bounds", "read", 8, "pool block", 12, Service::CopyMem},
      // The stack keeps a gap above its top, as pool blocks do: the first block lies beyond it.
      {"write past the stack's top", 9, "out-of-bounds", "write", 1, "guest stack", kStack, Service::None},
      // Aligned accesses at a page boundary, given at their own address and width.
      {"read below the stack", 10, "out-of-bounds", "read", 8, "guest stack", -8, Service::None},
      {"read past a block that starts a page", 11, "out-of-bounds", "read", 8, "pool block", 0, Service::None},
      {"PCI read fills a block", 12, nullptr, nullptr, 0, nullptr, 0, Service::None},
      {"GetVariable with a warning fills a block", 13, nullptr, nullptr, 0, nullptr, 0, Service::None},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    json Board = json::parse(R"({"protocols": ["pci_root_bridge_io", "s3_save_state"], "setup": {"size": 16, "fill": 1},
        "faults": [{"service": "GetVariable", "status": "EFI_WARN_STALE_DATA", "perform": true}]})");
    if (C.Choice) Board["pcds"] = {{"36864", C.Choice}};
    int Exit = -1;
    json R = Checked({Planted(C.Choice ? "by_pcd" : C.Name), "--board", BoardFromText("planted", Board.dump())}, Exit);
    const json &Findings = R["memory_check"]["findings"];
    if (!C.Kind) {
      EXPECT_EQ(Exit, 0);
      EXPECT_TRUE(Findings.empty()) << Findings;
      continue;
    }
    EXPECT_EQ(Exit, 4);
    ASSERT_EQ(Findings.size(), 1u) << Findings;
    const json &F = Findings[0];
    EXPECT_EQ(F["kind"], C.Kind);
    EXPECT_EQ(F["access"], C.Access);
    EXPECT_EQ(F["width"], C.Width) << F;
    EXPECT_EQ(F["region"].get<std::string>().rfind(C.Region, 0), 0u) << F;
    if (C.Offset != kAnyOffset) EXPECT_EQ(F["offset"], C.Offset) << F;
    // Guest code is named from the symbol file beside the image.
    std::string Routine = C.By == Service::None ? "ImageEntry+" : Named(C.By) + ", called from ";
    EXPECT_EQ(F["routine"].get<std::string>().rfind(Routine, 0), 0u) << F;
    EXPECT_EQ(F["routine"].get<std::string>().find("image+"), std::string::npos) << F;
  }
  // The checker off: the same read past the block goes unremarked.
  int Exit = -1;
  json R = Checked({Planted("read_past_pool"), "--no-memory-check"}, Exit);
  EXPECT_EQ(Exit, 0);
  EXPECT_EQ(R["memory_check"]["enabled"], false);
}

TEST(MemoryCheck, ShippedImagesGiveNoFindingOnAnyBoard) {
  const std::pair<const char *, const char *> Images[] = {{BOARDSIM_IMAGE, BOARDSIM_MAP},
                                                          {BOARDSIM_DEBUG_IMAGE, BOARDSIM_DEBUG_MAP}};
  for (const auto &Entry : std::filesystem::directory_iterator(BOARDSIM_BOARDS)) {
    if (Entry.path().extension() != ".json") continue;
    for (auto [Image, Map] : Images) {
      SCOPED_TRACE(Entry.path().filename().string() + " " + Image);
      int Exit = -1;
      json R = Checked({Image, "--map", Map, "--board", Entry.path().string()}, Exit);
      EXPECT_NE(Exit, 4);
      EXPECT_EQ(R["memory_check"]["enabled"], true);
      EXPECT_TRUE(R["memory_check"]["findings"].empty()) << R["memory_check"];
    }
  }
}

// After the entry fails the firmware unloads the image. Another driver that walks the heap
// buffer lists afterwards finds none of the image's: the tear-down withdrew it. Where the
// withdrawal fails (as it did before the tear-down withdrew the list at all), the walker reads
// the list head in the unloaded image's data, and that is a finding.
TEST(MemoryCheck, NothingReachesTheImageAfterItIsUnloaded) {
  const char *Walk =
      R"({"sequence": [{"action": "install_protocol", "protocol": "ready_to_lock"}, {"action": "walk_heap_buffer_lists"}]})";
  struct Case {
    const char *Name;
    std::string Edit;
    const char *Kind;    // the one finding, or none
    const char *Access;  // its access
    const char *Note;    // in the walk's note
  } Cases[] = {
      {"own list withdrawn", Walk, nullptr, nullptr, "no HEAP_BUFFER_LIST_PROTOCOL is installed"},
      {"withdrawal fails",
       R"({"faults": [{"service": "UninstallProtocolInterface", "status": "EFI_DEVICE_ERROR"},
                      {"service": "AllocatePool", "arg0": 10, "arg1": 1511, "status": "EFI_OUT_OF_RESOURCES"}],
           "sequence": [{"action": "walk_heap_buffer_lists"}]})",
       "unloaded-image", "read", "(0 nodes)"},
      {"adopted list left alone",
       R"({"heap_buffer_list_of_another_driver": true, "heap_buffers": [{"handle": "0x1111", "size": 8}],
           "sequence": [{"action": "walk_heap_buffer_lists"}]})",
       nullptr, nullptr, "0x1111 (1 nodes)"},
      // The events stay open when closing them fails (the probe lets that fatal stop return):
      // the lock notification then runs code of the unloaded image.
      {"notification after unload",
       R"({"probe": {"answers": true}, "faults": [{"service": "CloseEvent", "status": "EFI_INVALID_PARAMETER", "times": 2},
                      {"service": "AllocatePool", "arg0": 10, "arg1": 1511, "status": "EFI_OUT_OF_RESOURCES"}],
           "sequence": [{"action": "install_protocol", "protocol": "ready_to_lock"}]})",
       "unloaded-image", "execute", nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    int Exit = -1;
    json R = Checked({BOARDSIM_IMAGE, "--map", BOARDSIM_MAP, "--board", FailedEntryBoard("unload", C.Edit)}, Exit);
    EXPECT_EQ(R["entry"]["status"], "EFI_OUT_OF_RESOURCES");
    EXPECT_EQ(R["entry"]["image_unloaded"], true);
    const json &Findings = R["memory_check"]["findings"];
    if (C.Note) EXPECT_NE(R["steps"].back()["note"].get<std::string>().find(C.Note), std::string::npos) << R["steps"];
    if (!C.Kind) {
      EXPECT_EQ(Exit, 0);
      EXPECT_TRUE(Findings.empty()) << Findings;
      continue;
    }
    // The walker's read is the one finding; the notification, once it runs there, also reads
    // the image's data, and its first instruction comes first.
    EXPECT_EQ(Exit, 4);
    ASSERT_GE(Findings.size(), 1u);
    if (std::string(C.Access) == "read") EXPECT_EQ(Findings.size(), 1u) << Findings;
    EXPECT_EQ(Findings[0]["kind"], C.Kind);
    EXPECT_EQ(Findings[0]["access"], C.Access);
    if (std::string(C.Access) == "read") {
      EXPECT_EQ(Findings[0]["routine"], "another driver walking HEAP_BUFFER_LIST_PROTOCOL");
      EXPECT_EQ(Findings[0]["region"].get<std::string>().rfind("image data", 0), 0u) << Findings[0];
    } else {
      EXPECT_EQ(Findings[0]["routine"].get<std::string>().rfind("QelS3SaveBootScriptLockCallBack", 0), 0u)
          << Findings[0];
    }
  }
}

}  // namespace
