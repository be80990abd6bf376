// The report rendered as text, section by section, from its JSON document.
#include <algorithm>
#include <sstream>

#include "InputFile.h"
#include "Names.h"
#include "Report.h"
#include "ReportResume.h"

namespace boardsim {

using Json = nlohmann::ordered_json;

namespace {

// Expects a number and throws on a string or null, so optional values are tested with contains()
// or is_null() before they get here.
std::string H(const Json &V) { return Hex(V.get<uint64_t>()); }
// Text as the report prints it: control characters and line feeds that input brought in (a
// board's description, file names, names read from guest memory) escaped, so that no input
// can make a line of its own.
std::string Str(const Json &V) { return Printable(V.get<std::string>()); }

// A fault rule as the board states it: the service, the calls it is limited to, what it answers.
std::string FaultRuleText(const Json &F) {
  // Builds the text from left to right. A rule for service S limited to arg0 4, with skip 2, times
  // 1 and status X, reads "S (arg0 4), after 2 passed, once -> X".
  std::string T = Str(F["service"]);
  std::string Only;
  // Puts the comma only between parts, so one, two or three limits join without a stray separator.
  auto Add = [&](const std::string &Part) { Only += (Only.empty() ? "" : ", ") + Part; };
  if (F.contains("arg0")) Add("arg0 " + std::to_string(F["arg0"].get<uint64_t>()));
  if (F.contains("arg1")) Add("arg1 " + std::to_string(F["arg1"].get<uint64_t>()));
  if (F.contains("guid")) Add(Str(F["guid"]));
  if (!Only.empty()) T += " (" + Only + ")";
  if (F["skip"].get<int>()) T += ", after " + std::to_string(F["skip"].get<int>()) + " passed";
  int Times = F["times"].get<int>();
  // A negative count stands for no limit and is printed as "every call".
  T += Times < 0 ? ", every call" : Times == 1 ? ", once" : ", " + std::to_string(Times) + " times";
  T += " -> " + Str(F["status"]) + (F["perform"].get<bool>() ? " after doing the work" : "");
  return T;
}

// The image or host build, the guest stack, the board.
void HeadingText(std::ostream &O, const Json &R) {
  // The document is const throughout the renderer, and looking up an absent key in a const Json is
  // undefined behaviour rather than a null result. Keys that the model may leave out therefore
  // need a contains() test before use.
  const Json &I = R["image"];
  // The presence of the key decides, not its value. The host form prints no preferred base or
  // relocation count, so those two keys are read for an image alone.
  if (I.contains("host_build"))
    O << "Host build " << Str(I["path"]) << ": " << I["size"].get<uint64_t>() << " bytes in memory, loaded at "
      << H(I["loaded_at"]) << ", entry " << Str(I["entry_routine"]) << "\n";
  else
    O << "Image " << Str(I["path"]) << ": " << I["size"].get<uint64_t>() << " bytes in memory, loaded at "
      << H(I["loaded_at"]) << " (linked for " << H(I["preferred_base"]) << ", " << I["relocations"].get<uint64_t>()
      << " relocations), entry " << Str(I["entry_routine"]) << "\n";
  O << "Guest stack " << H(I["stack"]["base"]) << " to " << H(I["stack"]["top"]) << "\n";
  O << "Board " << Str(R["board"]["name"]);
  // The colon is printed together with the description, so a board without one ends after its
  // name.
  if (!Str(R["board"]["description"]).empty()) O << ": " << Str(R["board"]["description"]);
  O << "\n\n";
}

// How the run ended, the entry's status, the memory checker's findings.
void OutcomeText(std::ostream &O, const Json &R) {
  const Json &Out = R["outcome"];
  O << "Outcome: " << Str(Out["result"]);
  if (Out.contains("reason")) O << " - " << Str(Out["reason"]);
  // "routine" stands for a whole group: when it is present, "address" and "instruction" are read
  // without a test of their own. The source line is tested separately because it may be unknown.
  if (Out.contains("routine"))
    O << " (at " << Str(Out["routine"]) << (Out.contains("source") ? ", " + Str(Out["source"]) : "") << ", "
      << H(Out["address"]) << ": " << Str(Out["instruction"]) << ")";
  if (Out.contains("instructions")) O << "; " << Out["instructions"].get<uint64_t>() << " instructions";
  O << "\n";
  // The status is looked up only if the entry returned, so a run that stopped earlier needs no
  // "status" key.
  O << "Entry: " << (R["entry"]["returned"].get<bool>() ? "returned " + Str(R["entry"]["status"]) : "did not return")
    << (R["entry"]["image_unloaded"].get<bool>() ? "; the firmware unloaded the image" : "") << "\n";
  const Json &Check = R["memory_check"];
  // "dropped" exists only when the checker was on, so it must be read in the other branch.
  if (!Check["enabled"].get<bool>()) {
    O << "Memory checker: off\n";
  } else {
    O << "Memory checker: " << Check["findings"].size() << " finding" << (Check["findings"].size() == 1 ? "" : "s");
    if (Check["dropped"].get<uint64_t>()) O << " (and " << Check["dropped"].get<uint64_t>() << " more not kept)";
    O << "\n";
    for (const Json &F : Check["findings"]) {
      O << "  " << Str(F["kind"]) << ": " << Str(F["access"]);
      // A width of 0 means that no size is known or applies, and the words about it are left out.
      if (uint64_t Width = F["width"].get<uint64_t>()) O << " of " << Width << (Width == 1 ? " byte" : " bytes");
      O << " at " << H(F["address"]) << " by " << Str(F["routine"]);
      // An instruction of 0 stands for none; the address and the source line are then dropped
      // together.
      if (F["instruction"].get<uint64_t>())
        O << " (" << H(F["instruction"]) << (F.contains("source") ? ", " + Str(F["source"]) : "") << ")";
      // The offset is signed and Hex takes an unsigned value, so the sign is printed first and the
      // magnitude after it: -8 gives "-0x8" and 16 gives "+0x10".
      int64_t Offset = F["offset"].get<int64_t>();
      O << "; " << Str(F["region"]) << (Offset < 0 ? " -" : " +")
        << Hex(Offset < 0 ? (uint64_t)-Offset : (uint64_t)Offset);
      // The count is printed from 2 up, since a finding that was met once needs no count.
      if (F["count"].get<uint64_t>() > 1) O << "; " << F["count"].get<uint64_t>() << " times";
      O << "\n";
    }
  }
}

// Each step with the guest runs it caused.
void StepsText(std::ostream &O, const Json &R) {
  O << "\nSteps:\n";
  // A step may have a note, guest runs and written bytes; "runs" must be there even when it is
  // empty, while the other two are optional.
  for (const Json &S : R["steps"]) {
    O << "  " << Str(S["step"]) << ":";
    if (S.contains("note")) O << " " << Str(S["note"]);
    O << "\n";
    for (const Json &G : S["runs"]) {
      O << "    " << Str(G["routine"]) << " -> " << Str(G["result"]);
      // RunJson adds "reason" for each run that did not return, which is why it is read here
      // without a test. A run that returned without a result prints no RAX.
      if (G["result"] != "returned")
        O << ": " << Str(G["reason"]);
      else if (G.contains("rax"))
        O << ", RAX " << H(G["rax"]);
      O << "\n";
    }
    // Bytes are shown with their offset, so a value of 0x5 at offset 12 reads "[12]=0x5".
    if (S.contains("written")) {
      O << "    destination bytes written:";
      for (const Json &W : S["written"]) O << " [" << W["offset"].get<uint64_t>() << "]=" << H(W["value"]);
      O << "\n";
    }
  }
}

// Every service call, by step.
void ServicesText(std::ostream &O, const Json &R) {
  O << "\nServices called (" << R["services"].size() << "):\n";
  std::string Step;
  for (const Json &C : R["services"]) {
    // A heading is printed when the step differs from the one last shown. The calls are not sorted
    // here, so a step that comes back later gets its heading again.
    if (Str(C["step"]) != Step) {
      Step = Str(C["step"]);
      O << "  [" << (Step.empty() ? "outside the steps" : Step) << "]\n";
    }
    O << "    " << Str(C["service"]) << "(";
    // A PCD token by its number, as the PCD writes and the integrator's tables give it.
    bool Pcd = Str(C["service"]).rfind("Pcd.", 0) == 0;
    // First serves two purposes: it keeps the comma away from the first argument, and it limits
    // the decimal form to a PCD call's token, leaving the later arguments in hex.
    bool First = true;
    for (const Json &A : C["args"]) {
      O << (First ? "" : ", ");
      if (Pcd && First)
        O << A.get<uint64_t>();
      else
        O << H(A);
      First = false;
    }
    O << ") = " << Str(C["status"]);
    if (C.contains("fault_rule")) O << " (fault rule " << C["fault_rule"].get<uint64_t>() << ")";
    // CallDetail gives null where it has nothing to say, and Str would throw on null, so the key
    // must be absent in that case.
    if (C.contains("detail")) O << "   " << Str(C["detail"]);
    if (C.contains("caller")) O << "   <- " << Str(C["caller"]);
    if (C.contains("caller_source")) O << ", " << Str(C["caller_source"]);
    O << "\n";
  }
}

// The board's fault rules, with a warning for each that answered nothing.
void FaultRulesText(std::ostream &O, const Json &R) {
  // The whole section, heading included, is left out for a board without rules; most other
  // sections print "none" instead.
  if (!R["fault_rules"].empty()) {
    O << "\nFault rules:\n";
    for (const Json &F : R["fault_rules"]) {
      O << "  " << F["rule"].get<uint64_t>() << ": " << FaultRuleText(F) << ": answered " << F["answered"].get<int>()
        << " of " << F["matched"].get<int>() << " matching calls\n";
      // A rule that answered nothing either met no fitting call or let all of them pass. With skip
      // 3 and two matching calls it matched 2 and answered 0, so the second wording is used.
      if (F["answered"].get<int>() == 0)
        O << "  warning: fault rule " << F["rule"].get<uint64_t>()
          << (F["matched"].get<int>() == 0 ? " matched no call" : " answered no call (all it matched passed)") << "\n";
    }
  }
}

// The protocols the driver published.
void ProtocolsText(std::ostream &O, const Json &R) {
  O << "\nProtocols published by the driver:\n";
  // After "none" the loop has nothing to go through, so no early return is needed; several
  // sections below work the same way.
  if (R["protocols"].empty()) O << "  none\n";
  for (const Json &P : R["protocols"])
    O << "  " << Str(P["protocol"]) << " {" << Str(P["guid"]) << "} at " << H(P["interface"]) << "\n";
}

// The platform configuration record, field by field.
void RecordText(std::ostream &O, const Json &R) {
  O << "\nPlatform configuration record:";
  // Null means that no record was published. A record that was published but could not be read is
  // an object with "error", handled further down.
  if (R["record"].is_null()) {
    O << " not published\n";
  } else {
    const Json &Rec = R["record"];
    O << " at " << H(Rec["address"]);
    // RecordJson adds the pool type and size together, so one test covers both.
    if (Rec.contains("pool_type"))
      O << " (" << Str(Rec["pool_type"]) << ", " << Rec["pool_size"].get<uint64_t>() << " bytes)";
    O << "\n";
    // An unreadable record has no field keys at all, so nothing below may be looked up for it.
    if (Rec.contains("error")) {
      O << "  " << Str(Rec["error"]) << "\n";
    } else {
      O << "  [0] " << H(Rec["byte_0"]) << "  [1..4] " << H(Rec["field_1"]) << "\n";
      for (const Json &Slot : Rec["entry_points"])
        O << "  slot " << Slot["slot"].get<int>() << " [" << Slot["offset"].get<int>() << "] " << H(Slot["address"])
          << "  " << Str(Slot["routine"]) << "\n";
      // The offset in brackets is fixed text, unlike the configuration fields' offsets, which come
      // from the model. It has to be changed by hand if the record's layout changes.
      O << "  SetupMissing [1510] " << Rec["setup_missing"].get<uint64_t>() << "\n";
      for (const Json &F : Rec["config"]) {
        O << "  " << Str(F["name"]) << " [" << F["offset"].get<uint64_t>() << "] " << H(F["value"]);
        // RecordJson stores the source as an array with one Setup offset, and the first element is
        // the one printed.
        if (F.contains("from")) O << "   <- Setup [" << F["from"]["setup"][0].get<uint64_t>() << "]";
        O << "\n";
      }
      const Json &T = Rec["data_table"];
      // This offset is fixed text too and has to follow the record's layout.
      O << "  PlatformDataTable [137] " << H(T["address"]);
      if (T.contains("pool_type")) O << " (" << Str(T["pool_type"]) << ")";
      if (T.contains("entries")) {
        O << ":";
        // Starts a new line before entries 0, 7, 14 and so on, which puts seven values on a line.
        int n = 0;
        for (const Json &E : T["entries"]) O << (n++ % 7 == 0 ? "\n    " : " ") << H(E);
      }
      // The line break closes the table's line, whether or not any entries were printed.
      O << "\n  other non-zero bytes: " << (Rec["other_nonzero_bytes"].empty() ? "none" : "");
      for (const Json &B : Rec["other_nonzero_bytes"])
        O << " [" << B["offset"].get<uint64_t>() << "]=" << H(B["value"]);
      O << "\n";
    }
  }
}

// The Setup read against the size offered.
void SetupReadText(std::ostream &O, const Json &R) {
  // Null means that there is no Setup read to describe, and the section is then left out.
  if (const Json &Setup = R["setup_read"]; !Setup.is_null()) {
    O << "\nSetup read: " << Setup["offered"].get<uint64_t>() << " bytes offered, the board's variable ";
    // An absent variable is held as null, which keeps it apart from a variable of 0 bytes.
    if (Setup["variable_size"].is_null())
      O << "absent";
    else
      O << Setup["variable_size"].get<uint64_t>() << " bytes";
    O << " -> " << Str(Setup["status"]) << (Setup["read"].get<bool>() ? ", read" : ", counted as missing") << ": "
      << Str(Setup["why"]) << "\n";
  }
}

// The heap buffer lists, node by node.
void HeapBufferListsText(std::ostream &O, const Json &R) {
  O << "\nHeap buffer lists:\n";
  if (R["heap_buffer_lists"].empty()) O << "  none published\n";
  for (const Json &L : R["heap_buffer_lists"]) {
    O << "  " << Str(L["installed_by"]) << "'s list at " << H(L["interface"]) << ":";
    // A list whose interface cannot be read has no nodes; one whose links leave memory has some.
    const Json Nodes = L.contains("nodes") ? L["nodes"] : Json::array();
    // A list is called empty only if it was read without error; otherwise the error is printed and
    // the reader is not told that there were no nodes.
    if (Nodes.empty() && !L.contains("error")) O << " empty";
    if (L.contains("error")) O << " " << Str(L["error"]);
    O << "\n";
    for (const Json &N : Nodes) {
      O << "    handle " << H(N["handle"]) << ", " << N["size"].get<uint64_t>() << " bytes";
      if (N.contains("pool_type")) O << ", " << Str(N["pool_type"]);
      if (N.contains("debug_buffer")) {
        // The count is the one stored in the buffer's header and can exceed the length of the
        // pending text, which HeapListJson cuts at the buffer's end. The text goes through Str
        // because it holds raw guest bytes.
        const Json &D = N["debug_buffer"];
        O << ", debug buffer (capacity " << D["capacity"].get<uint64_t>() << ", count " << D["count"].get<uint64_t>()
          << ", pending \"" << Str(D["pending_text"]) << "\")";
      }
      O << "\n";
    }
  }
}

// Heap-buffer HOBs the driver left in place.
void SkippedHobsText(std::ostream &O, const Json &R) {
  // Left out completely when the driver skipped no HOB.
  if (!R["skipped_hobs"].empty()) {
    O << "\nHeap-buffer HOBs the driver left in place:\n";
    for (const Json &Hob : R["skipped_hobs"])
      O << "  HOB " << Hob["hob"].get<uint64_t>() << " (handle " << H(Hob["handle"]) << "): " << Str(Hob["why"])
        << "\n";
  }
}

// The S3 library's shared data.
void S3LibraryText(std::ostream &O, const Json &R) {
  const Json &L3 = R["s3_library"];
  O << "\nS3 save-table library: shared data " << H(L3["shared_data"]);
  // "locked", "closed" and "table" are added together once the shared block could be read;
  // otherwise just its address is printed. The two keys tested below depend on how far the table
  // could be followed.
  if (L3.contains("locked"))
    O << ", Locked " << L3["locked"].get<int>() << ", Closed " << L3["closed"].get<int>() << ", Table "
      << H(L3["table"]);
  if (L3.contains("table_freed")) O << (L3["table_freed"].get<bool>() ? " (freed)" : " (not freed)");
  if (L3.contains("terminator")) O << ", terminator " << H(L3["terminator"]);
  O << "\n";
}

// The boot script's Write calls, those refused with their cause.
void BootScriptText(std::ostream &O, const Json &R) {
  O << "\nBoot script (" << R["boot_script"].size() << " Write calls):\n";
  for (const Json &E : R["boot_script"]) {
    O << "  " << Str(E["name"]) << " " << E["width"].get<int>() << "-bit " << H(E["address"]);
    if (E.contains("pci")) O << " (" << Str(E["pci"]) << ")";
    // The mask marks a read-write entry, which has "data" but neither "value" nor "count"; looking
    // those up here would fail.
    if (E.contains("mask"))
      O << " data " << H(E["data"]) << " mask " << H(E["mask"]);
    else
      O << " value " << H(E["value"]) << " count " << E["count"].get<uint64_t>();
    // An entry that succeeded and was recorded gets no result text. A call that reports success
    // without being recorded still gets one, so the line shows that it is missing from the script.
    if (E["status"] != "EFI_SUCCESS" || !E["recorded"].get<bool>())
      O << " -> " << Str(E["status"]) << (E["recorded"].get<bool>() ? "" : ", not recorded");
    if (E.contains("fault_rule")) O << " (fault rule " << E["fault_rule"].get<uint64_t>() << ")";
    if (E.contains("refused")) O << ": " << Str(E["refused"]);
    O << "\n";
  }
  // Counts the entries that BootScriptJson marked as not recorded. The variable is declared in the
  // condition, so a count of 0 prints no summary line.
  if (size_t Refused = std::count_if(R["boot_script"].begin(), R["boot_script"].end(),
                                     [](const Json &E) { return E.contains("refused"); }))
    O << "  " << Refused << (Refused == 1 ? " Write was" : " Writes were")
      << " refused: missing from the script that an S3 resume replays\n";
}

// Each S3 resume.
void S3ResumesText(std::ostream &O, const Json &R) { report::RenderS3Resumes(O, R["s3_resumes"]); }

// Status codes.
void StatusCodesText(std::ostream &O, const Json &R) {
  O << "\nStatus codes:";
  if (R["status_codes"].empty()) O << " none";
  O << "\n";
  // An empty caller ID means that the report came without one, and the word "caller" is dropped
  // with it.
  for (const Json &C : R["status_codes"])
    O << "  type " << H(C["type"]) << " value " << H(C["value"]) << " instance " << C["instance"].get<uint64_t>()
      << (Str(C["caller_id"]).empty() ? "" : " caller " + Str(C["caller_id"]))
      << (C["data"].get<bool>() ? " with data" : "") << "\n";
}

// SMM messages.
void SmmMessagesText(std::ostream &O, const Json &R) {
  O << "\nSMM messages:";
  if (R["smm_messages"].empty()) O << " none";
  O << "\n";
  for (const Json &M : R["smm_messages"]) {
    O << "  Communicate(buffer " << H(M["buffer"]) << ", size " << M["comm_size"].get<uint64_t>() << ")";
    // SmmMessagesJson adds these keys according to how many bytes were copied. A message cut short
    // can therefore show its header without a command, or just the buffer and the size.
    if (M.contains("header_guid"))
      O << ": " << Str(M["header_guid"]) << ", MessageLength " << M["message_length"].get<uint64_t>();
    if (M.contains("command"))
      O << ", Command " << M["command"].get<uint64_t>() << ", reserved " << H(M["reserved"]) << ", PrivateData "
        << H(M["private_data"]);
    O << "\n";
  }
}

// PCI reads and configuration-window accesses.
void PciText(std::ostream &O, const Json &R) {
  // The root bridge reads are only counted here, while the configuration window accesses are also
  // listed below; the details of the reads stay in the JSON.
  O << "\nPCI: " << R["pci"]["root_bridge_reads"].size() << " root bridge reads, " << R["pci"]["ecam_accesses"].size()
    << " configuration window accesses\n";
  // The width is already in bits, as PciJson stored it. The spaces after "read" keep the columns
  // in line with "write".
  for (const Json &A : R["pci"]["ecam_accesses"])
    O << "  " << (A["write"].get<bool>() ? "write " : "read  ") << A["width"].get<int>() << "-bit "
      << A["bus"].get<int>() << ":" << A["device"].get<int>() << "." << A["function"].get<int>() << " reg "
      << H(A["register"]) << " = " << H(A["value"]) << "\n";
}

// Events.
void EventsText(std::ostream &O, const Json &R) {
  O << "\nEvents:\n";
  if (R["events"].empty()) O << "  none\n";
  for (const Json &E : R["events"]) {
    O << "  " << Str(E["notify"]) << " at TPL " << E["tpl"].get<uint64_t>();
    // An event without a group has no such key, and the text goes straight on to its notification
    // count.
    if (E.contains("group")) O << ", group " << Str(E["group"]);
    O << ": notified " << E["notifications"].get<int>() << " times" << (E["closed"].get<bool>() ? ", closed" : ", open")
      << "\n";
  }
}

// PCD writes.
void PcdWritesText(std::ostream &O, const Json &R) {
  O << "\nPCD writes (" << R["pcd_writes"].size() << "):\n";
  for (const Json &P : R["pcd_writes"]) {
    O << "  " << Str(P["op"]) << "(" << P["token"].get<uint64_t>() << ", " << H(P["value"]) << ")";
    // The origin and the mapping's value are independent of each other, so a write may show
    // either, both or neither.
    if (P.contains("from")) O << "   <- " << Str(P["from"]["how"]);
    if (P.contains("mapping_value")) O << " (the mapping gives " << H(P["mapping_value"]) << ")";
    O << "\n";
  }
  // The tokens left unwritten, by reason.
  std::vector<std::pair<std::string, std::string>> Skipped;
  // Joins neighbouring tokens that share a reason, comparing with the last group alone so that the
  // order is kept. Tokens 3 and 4 skipped for A, 5 for B and 6 for A give three lines: "3, 4: A",
  // "5: B" and "6: A".
  for (const Json &P : R["pcd_skipped"]) {
    std::string Why = Str(P["why"]), Token = std::to_string(P["token"].get<uint64_t>());
    if (!Skipped.empty() && Skipped.back().first == Why)
      Skipped.back().second += ", " + Token;
    else
      Skipped.emplace_back(Why, Token);
  }
  // Reasons were escaped by Str when they were gathered and the tokens are plain numbers, so both
  // can be printed as they are.
  for (const auto &[Why, Tokens] : Skipped) O << "  not written: " << Tokens << ": " << Why << "\n";
}

// Post-code port writes.
void PostCodesText(std::ostream &O, const Json &R) {
  O << "\nPost-code port 0x80 and port 0xE0 writes:";
  if (R["post_code_writes"].empty()) O << " none";
  O << "\n";
  // The width is held in bytes here and converted while printing, so 4 becomes "32-bit"; the PCI
  // and boot script widths arrive in bits and must not be multiplied again.
  for (const Json &P : R["post_code_writes"])
    O << "  port " << H(P["port"]) << " " << 8 * P["width"].get<int>() << "-bit " << H(P["value"]) << "\n";
}

// The debug output of each channel.
void DebugOutputText(std::ostream &O, const Json &R) {
  O << "\nDebug output:\n";
  const Json &D = R["debug_output"];
  O << "  UART 0x3F8: \"" << Str(D["uart_0x3F8"]) << "\"\n";
  // Frames are plain strings in an array. They hold bytes the guest wrote to the port, so they are
  // escaped like the other channels' text.
  for (const Json &F : D["post_code_frames"]) O << "  post-code frame: \"" << Printable(F.get<std::string>()) << "\"\n";
  for (const Json &T : D["debug_agent"])
    O << "  debug agent: " << T["length"].get<uint64_t>() << " bytes at " << H(T["address"]) << ", tag " << H(T["tag"])
      << ": \"" << Str(T["text"]) << "\"\n";
  // The line appears only if the marker port was written, whereas the UART line is printed even
  // when its text is empty.
  if (!D["debug_marker_writes"].empty()) {
    O << "  port 0xFFED:";
    for (const Json &M : D["debug_marker_writes"]) O << " " << H(M);
    O << "\n";
  }
}

// Fatal stops.
void FatalStopsText(std::ostream &O, const Json &R) {
  O << "\nFatal stops:";
  if (R["fatal_stops"].empty()) O << " none";
  O << "\n";
  for (const Json &F : R["fatal_stops"]) {
    // The check is already hex text from FatalStopsJson, so it is printed with Str; H would throw
    // on it.
    O << "  code " << H(F["code"]) << ": module " << F["module"].get<uint64_t>() << ", check " << Str(F["check"])
      << ", " << (F["returned"].get<bool>() ? "the probe answered and the stop returned" : "the probe was silent");
    // The display values are printed in the order they were recorded, and the label is left out
    // when there are none.
    if (!F["scrolled"].empty()) {
      O << "; display:";
      for (const Json &V : F["scrolled"]) O << " " << H(V);
    }
    if (F.contains("caller"))
      O << "; called from " << Str(F["caller"]) << (F.contains("caller_source") ? ", " + Str(F["caller_source"]) : "");
    O << "\n";
  }
}

// MSR writes and the registers at the end.
void RegistersText(std::ostream &O, const Json &R) {
  O << "\nMSR writes:";
  if (R["msr_writes"].empty()) O << " none";
  O << "\n";
  for (const Json &W : R["msr_writes"]) O << "  " << H(W["msr"]) << " <- " << H(W["value"]) << "\n";
  // The register values sit in one object that must hold all four keys, since none of them is
  // tested.
  const Json &G = R["registers"];
  O << "Registers at the end: DR2 " << H(G["dr2"]) << ", DR3 " << H(G["dr3"]) << ", DR7 " << H(G["dr7"]) << ", CR4 "
    << H(G["cr4"]) << "\n";
}

// Pool still allocated at the end.
void StillAllocatedText(std::ostream &O, const Json &R) {
  O << "\nPool still allocated at the end:";
  if (R["still_allocated"].empty()) O << " none";
  O << "\n";
  for (const Json &B : R["still_allocated"]) {
    O << "  " << B["size"].get<uint64_t>() << " bytes of " << Str(B["type"]) << " at " << H(B["address"]);
    // The allocating caller is optional, and the source line is looked at only when the caller is
    // known.
    if (B.contains("caller"))
      O << ", allocated by " << Str(B["caller"]) << (B.contains("caller_source") ? ", " + Str(B["caller_source"]) : "");
    O << "\n";
  }
}

// The sections in the order the report prints them.
constexpr void (*kSections[])(std::ostream &, const Json &) = {
    HeadingText,   OutcomeText,     StepsText,           ServicesText,    FaultRulesText,     ProtocolsText,
    RecordText,    SetupReadText,   HeapBufferListsText, SkippedHobsText, S3LibraryText,      BootScriptText,
    S3ResumesText, StatusCodesText, SmmMessagesText,     PciText,         EventsText,         PcdWritesText,
    PostCodesText, DebugOutputText, FatalStopsText,      RegistersText,   StillAllocatedText,
};

}  // namespace

// Runs the sections in the order of kSections on the same document, so a new section function
// prints nothing until it is added to that table. HeadingText ends with a blank line and most
// later sections begin with one of their own, so moving a section can change the spacing. The
// document must be complete and without marks, because the sections expect plain values.
std::string RenderText(const Json &R) {
  std::ostringstream O;
  for (auto *Section : kSections) Section(O, R);
  return O.str();
}

}  // namespace boardsim
