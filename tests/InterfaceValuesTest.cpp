// The numbers of the driver's interfaces that other firmware, SMM and the debug agent use:
// GUIDs, PCD tokens, stop codes, signatures, ports and the layouts' size macros, each written out
// as a literal. The virtual platform and boardsim take these values from the interface headers,
// so a wrong one would pass every test that runs the driver against them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "DebugOutput/DebugOutputInterface.h"
#include "Firmware/Guids.h"
#include "HeapBufferList/HeapBufferListInterface.h"
#include "PlatformConfig/PlatformConfigInterface.h"
#include "S3EntryPoints/S3EntryPointsInterface.h"
#include "S3SaveLib/QelS3SaveLibInterface.h"

namespace {

// Prints Data1 to Data3 as whole numbers and Data4 byte by byte, which gives the usual upper-case
// GUID text whatever the byte order of the integers in memory. A wrong GUID then fails with two
// readable strings.
std::string Text(const EFI_GUID &G) {
  // The text needs 37 bytes: 32 hex digits, 4 hyphens and the terminating zero. In a smaller array
  // snprintf would cut the text short and no literal would match.
  char T[40];
  // The zero-padded widths keep leading zeros, so Data4 bytes 0x00 and 0x90 come out as "0090", as
  // in the HOB list GUID below.
  std::snprintf(T, sizeof T, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return T;
}

TEST(InterfaceValues, Guids) {
  struct Case {
    const EFI_GUID &Guid;
    const char *Text;
  };
  const Case Cases[] = {
      {gPlatformConfigProtocolGuid, "FDBF9134-F2DD-49E1-BFC4-F57888F5B091"},
      {gSetupVariableGuid, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
      {gHeapBufferHobGuid, "D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C"},
      {gHeapBufferListProtocolGuid, "AF62673D-DEDA-43AE-8F03-9C2D89FD78DA"},
      {gQelS3LibSmmCommGuid, "5C4061F0-D051-4F43-BC23-5E5E89B3CEC0"},
      {gPcdProtocolGuid, "11B34006-D85B-4D0A-A290-D5A571310EF7"},
      {gEfiSmmCommunicationProtocolGuid, "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"},
      {gEfiHobListGuid, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {gEfiEventReadyToBootGuid, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
  };
  // Text returns a std::string, so this compares characters. With two const char pointers
  // EXPECT_EQ would compare addresses instead.
  for (const Case &C : Cases) EXPECT_EQ(Text(C.Guid), C.Text);
}

// A PCD is addressed by its bare token number, so a wrong one would still look like a valid call
// but reach another setting. The neighbours 715 and 716 are checked separately, which also catches
// the two being swapped.
TEST(InterfaceValues, PcdTokens) {
  EXPECT_EQ(PCD_SUBSYSTEM_ID_LIST, 27);
  EXPECT_EQ(QEL_S3_PRIVATE_DATA_PCD_TOKEN, 715);
  EXPECT_EQ(QEL_S3_COMM_BUFFER_PCD_TOKEN, 716);
}

TEST(InterfaceValues, StopCodes) {
  struct Case {
    // Both sides share one unsigned 32-bit type, so the comparison involves no sign conversion. A
    // constant too large for it would be a narrowing error in the braces below and stop the build.
    uint32_t Code, Literal;
  };
  const Case Cases[] = {
      {HEAP_BUFFER_STOP_NO_RUNTIME_POOL, 0x70177},  {HEAP_BUFFER_STOP_NO_BOOT_POOL, 0x70180},
      {HEAP_BUFFER_STOP_NOT_PUBLISHED, 0x70268},    {QEL_S3_STOP_SIGNATURE, 0x90672},
      {QEL_S3_STOP_BOUNDARY, 0x90677},              {QEL_S3_STOP_NO_COMM_BUFFER, 0x90821},
      {QEL_S3_STOP_NO_SMM_COMMUNICATION, 0x90835},  {QEL_S3_STOP_MSR, 0x90869},
      {QEL_S3_STOP_NO_POOL, 0x90875},               {QEL_S3_STOP_LOCK_EVENT, 0x90898},
      {QEL_S3_STOP_CLOSE_EVENT, 0x90915},           {QEL_S3_STOP_CLOSE_LOCK_EVENT, 0x90941},
      {QEL_S3_STOP_CLOSE_CLOSE_EVENT, 0x90946},
  };
  // The rows carry no name, so a failure shows just the two numbers in decimal: 0x70177 appears as
  // 459127. Convert the number back to hex to find its row.
  for (const Case &C : Cases) EXPECT_EQ(C.Code, C.Literal);
}

TEST(InterfaceValues, CodesSignaturesAndPorts) {
  struct Case {
    const char *Name;
    // The subsystem-ID list end has all 64 bits set, so the table needs this width; the narrower
    // constants are widened to it.
    uint64_t Value, Literal;
  };
  // Masks are pinned as values and not as bit numbers: the indexed bit 0x100 is bit 8, and CR4.DE
  // 0x8 is bit 3.
  const Case Cases[] = {
      {"halt progress code", PLATFORM_HALT_PROGRESS_CODE, 0x00061002},
      {"ECAM window", ECAM_BASE, 0xE0000000},
      {"SMI command port", SMI_COMMAND_PORT, 0xB2},
      {"slot 0 SMI", SMI_COMMAND_SLOT0, 0xB3},
      {"slot 3 SMI", SMI_COMMAND_SLOT3, 0xB4},
      {"subsystem-ID list end", SUBSYSTEM_ID_LIST_END, 0xFFFFFFFFFFFFFFFF},
      {"index register", INDEXED_INDEX_REGISTER, 0x48},
      {"data register", INDEXED_DATA_REGISTER, 0x4C},
      {"indexed register", INDEXED_REGISTER, 4},
      {"indexed bit", INDEXED_BIT_MASK, 0x100},
      {"heap buffer signature", HEAP_BUFFER_SIGNATURE, 0x50414548},
      {"runtime pool selector", HEAP_BUFFER_POOL_RUNTIME, 8},
      {"save table signature", QEL_S3_SAVE_TABLE_SIGNATURE, 0x54335351},
      {"boundary marker", QEL_S3_SAVE_TABLE_BOUNDARY_MARKER, 0x01558844},
      {"terminator", QEL_S3_SAVE_TABLE_TERMINATOR, 0xFFFF},
      {"close command", QEL_S3_CLOSE_TABLE_COMMAND, 1},
      {"required MSR", QEL_S3_REQUIRED_MSR, 0xC0010058},
      {"post-code start", POST_CODE_START_MARKER, 0x5F535452},
      {"post-code end", POST_CODE_END_MARKER, 0x5F444E45},
      {"debug port", DEBUG_PORT, 0x99CC},
      {"transfer tag", DEBUG_PORT_TRANSFER_TAG, 0xC0BF99CC},
      {"marker port", DEBUG_PORT_MARKER_PORT, 0xFFED},
      {"arming MSR", DEBUG_PORT_ARMING_MSR, 0xC001100A},
      {"armed DR7", DEBUG_PORT_DR7_ARMED, 0x02000420},
      {"CR4.DE", DEBUG_PORT_CR4_DE, 0x8},
      {"debug buffer handle", DEBUG_BUFFER_HANDLE, 0xA014},
      {"debug buffer signature", DEBUG_BUFFER_SIGNATURE, 0xDB1099CC},
  };
  // EXPECT_EQ does not end the test, so one run reports all the rows that differ, each with its
  // name.
  for (const Case &C : Cases) EXPECT_EQ(C.Value, C.Literal) << C.Name;
}

// The layouts' fields are held to their offsets and sizes by static_asserts beside their
// declarations; those compare with these macros, whose values are pinned here.
TEST(InterfaceValues, LayoutSizeMacros) {
  struct Case {
    const char *Name;
    size_t Value, Literal;
  };
  const Case Cases[] = {
      {"record", PLATFORM_CONFIG_RECORD_SIZE, 1511},
      {"configuration block", PLATFORM_CONFIG_DATA_SIZE, 1441},
      {"data table", PLATFORM_DATA_TABLE_SIZE, 112},
      {"entry-point slots", PLATFORM_CONFIG_ENTRY_POINT_COUNT, 8},
      {"slot 7", PLATFORM_SLOT_GET_PLATFORM_CONFIG, 7},
      {"debug buffer data offset", DEBUG_BUFFER_DATA_OFFSET, 0x201},
  };
  for (const Case &C : Cases) EXPECT_EQ(C.Value, C.Literal) << C.Name;
}

}  // namespace
