// The board file's parts that take more than a value: each one's reader (BoardFile.cpp) and
// writer (BoardWriter.cpp), which the board format binds to its field.
#pragma once
#include "BoardFormat.h"

namespace boardsim {

#define BOARD_PART(Name)                                                                                           \
  void Read##Name(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record); \
  void Write##Name(const BoardField &F, const void *Record, void *Json);
BOARD_PART(Setup)
BOARD_PART(HeapBuffers)
BOARD_PART(Pcds)
BOARD_PART(PcdBuffers)
BOARD_PART(SubsystemIds)
BOARD_PART(Msrs)
BOARD_PART(PciDevices)
BOARD_PART(Registers32)
BOARD_PART(Registers8)
BOARD_PART(Indexed)
BOARD_PART(Protocols)
BOARD_PART(S3SaveTable)
BOARD_PART(Faults)
BOARD_PART(FaultService)
BOARD_PART(FaultGuid)
BOARD_PART(Sequence)
BOARD_PART(StepAction)
BOARD_PART(ChipsetRegisters)
#undef BOARD_PART

}  // namespace boardsim
