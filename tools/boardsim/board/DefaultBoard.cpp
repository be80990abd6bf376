// The board boardsim uses when no board file is given: a plausible platform on which every
// part of the driver has work to do, from the entry to the second ready-to-boot signal.
#include "BoardFile.h"

namespace boardsim {

// Returns board-file text, not a filled description, so it has to keep to the format in
// BoardFormat.h. The pointer is to a string literal: it stays valid for the whole run and must not
// be freed or written to.
const char *DefaultBoardText() {
  // Everything up to the closing )json" is data, so notes on it belong here. A key under "bytes"
  // is the offset of its first value: the twelve values at "230" fill 230 to 241, and "242"
  // follows on. Runs must end within "size"; the last, eight values at 669, ends at 676 of 681.
  // Steps run in the order listed, so the slots are called before ready_to_lock is installed. In
  // the S3 table, the boundary at 128 and the end at 144 both lie within its 256 bytes.
  return R"json({
  "description": "default board: Setup present, heap-buffer HOBs (the debug buffer, one more to move, one to leave), subsystem-ID list, armed debug port, S3 save table, every slot, ready-to-lock, two ready-to-boot signals",
  "setup": {
    "size": 681,
    "bytes": {
      "180": "0xAB", "195": "0x23", "196": "0x02",
      "204": [1, 0, 1, 0, 1, 0, 1, 0],
      "212": [1, 0, 0, 0, 0, 0, 0, 1],
      "220": [3, 1, 2, 3], "224": [0, 1, 2, 3],
      "228": "0x31", "230": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12],
      "242": "0x42", "243": "0x43", "244": "0x44", "245": "0x45", "246": "0x46", "247": "0x47",
      "255": 1, "256": 1, "257": 0, "258": "0x58", "259": "0x59", "260": "0x5A",
      "669": ["0x00", "0x10", 0, 0, 0, 0, 0, 0]
    }
  },
  "heap_buffers": [
    { "handle": "0xA014", "pool_selector": 8, "migrate": 1,
      "debug_buffer": { "capacity": 32, "count": 0, "enabled": 1, "buffered": 1, "filter": "0x0004000000000000" } },
    { "handle": "0x1234", "pool_selector": 0, "migrate": 1, "size": 16,
      "bytes": { "0": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16] } },
    { "handle": "0x5678", "pool_selector": 0, "migrate": 0, "size": 8 }
  ],
  "subsystem_ids": [
    { "key": "0x88", "ids": "0x12341022" },
    { "key": "0xA0", "ids": "0xFFFFFFFF" },
    { "key": "0x90", "ids": "0x55555555" },
    { "key": "0xA6", "ids": "0x56781022" }
  ],
  "msrs": { "0xC0010058": "0xE0000021", "0xC0010063": 0, "0xC0010064": "0x220" },
  "protocols": ["s3_save_state", "pci_root_bridge_io", "status_code", "smm_communication"],
  "dr2": "0x99CC",
  "dr3": 1,
  "probe": { "answers": false },
  "s3_save_table": { "signature": "QS3T", "size": 256, "boundary_offset": 128, "boundary_marker": "0x01558844", "end_offset": 144 },
  "sequence": [
    { "action": "call_slot", "slot": 0 },
    { "action": "call_slot", "slot": 1 },
    { "action": "call_slot", "slot": 2 },
    { "action": "call_slot", "slot": 3 },
    { "action": "call_slot", "slot": 4 },
    { "action": "call_slot", "slot": 5 },
    { "action": "call_slot", "slot": 6 },
    { "action": "call_slot", "slot": 7 },
    { "action": "install_protocol", "protocol": "ready_to_lock" },
    { "action": "ready_to_boot" },
    { "action": "ready_to_boot" }
  ]
})json";
}

}  // namespace boardsim
