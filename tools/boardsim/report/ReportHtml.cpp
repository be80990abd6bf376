// The report as one self-contained web page, from the same JSON document as the text: the run's
// life as a timeline of its phases, then the services, PCD writes, boot script and its replay,
// and the findings, each source line linked to the coverage pages when their folder is given.
// No script, no external resource: the page shows the same in any browser, offline.
#include <algorithm>
#include <sstream>

#include "Names.h"
#include "Report.h"

namespace boardsim {

using Json = nlohmann::ordered_json;

namespace {

// Makes text fit for element content and for quoted attributes, which is why both kinds of quote
// are replaced too. C is unsigned so that bytes from 0x80 up are not negative and do not fall
// under the control-character test; UTF-8 sequences pass through whole.
std::string Escape(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) {
    switch (C) {
      case '&':
        Out += "&amp;";
        break;
      case '<':
        Out += "&lt;";
        break;
      case '>':
        Out += "&gt;";
        break;
      case '"':
        Out += "&quot;";
        break;
      case '\'':
        Out += "&#39;";
        break;
      default:
        // Control characters that input brought in are shown, not obeyed.
        if (C < 0x20 && C != '\n' && C != '\t') {
          // Holds a backslash, "x", two digits and the terminator, five bytes: the byte 0x1B
          // becomes \x1B.
          char Buffer[8];
          std::snprintf(Buffer, sizeof Buffer, "\\x%02X", C);
          Out += Buffer;
        } else {
          Out += char(C);
        }
    }
  }
  return Out;
}

// A string is written without its JSON quotes; other values are written as their JSON text, so
// null shows as "null". Both are escaped.
std::string S(const Json &V) { return V.is_string() ? Escape(V.get<std::string>()) : Escape(V.dump()); }
// Numbers in hexadecimal, anything else as S writes it, so a member that may hold either a number
// or text can be passed. A negative number wraps to its unsigned 64-bit value.
std::string Hx(const Json &V) {
  return V.is_number_unsigned() || V.is_number_integer() ? Hex(V.get<uint64_t>()) : S(V);
}
// Decimal, for members known to hold a number: get throws on a string or null.
std::string N(const Json &V) { return std::to_string(V.get<uint64_t>()); }

// The state handed from section to section: they read R and append to O. R is a reference, so the
// report must outlive the page. It is const, and operator[] on a const JSON object must not be
// given a missing key, which is why optional members are tested with contains first.
struct Page {
  const Json &R;
  std::string CoverageBase;  // the coverage pages' folder as the page reaches it; "" for no links
  std::ostringstream O;

  // "Dir/File.cpp:20" as a link to that line of the coverage page of the file.
  std::string Source(const Json &Line) const {
    if (!Line.is_string()) return "";
    std::string L = Line.get<std::string>();
    // The last colon is taken, so an earlier one in the path stays part of the file name.
    size_t Colon = L.rfind(':');
    // Without a folder, or when the text does not end in a colon and digits, the line is shown as
    // plain code instead of a link that leads nowhere.
    if (CoverageBase.empty() || Colon == std::string::npos || Colon + 1 == L.size() ||
        !std::all_of(L.begin() + Colon + 1, L.end(), [](char C) { return C >= '0' && C <= '9'; }))
      return "<code>" + Escape(L) + "</code>";
    // With the folder "cov", "Dir/File.cpp:20" links to "cov/Dir/File.cpp.gcov.html#20".
    return "<a class=\"src\" href=\"" +
           Escape(CoverageBase + "/" + L.substr(0, Colon) + ".gcov.html#" + L.substr(Colon + 1)) + "\"><code>" +
           Escape(L) + "</code></a>";
  }
  std::string Caller(const Json &C) const {
    // Takes any object that may have "caller" and "caller_source": a service call, a fatal stop or
    // a block still allocated. Without a caller it yields "", which leaves the table cell empty.
    if (!C.contains("caller")) return "";
    return "<code>" + S(C["caller"]) + "</code>" +
           (C.contains("caller_source") ? " " + Source(C["caller_source"]) : "");
  }
};

// The kind of phase a step is, for the timeline: entry, slot, ready-to-lock, ready-to-boot,
// suspend and resume (an S3 resume step stands for both), or a board action.
std::string PhaseKind(const std::string &Step) {
  // The result goes into the class name "k-..." and into data-phase, so a new kind also needs a
  // colour in the style sheet that Head writes. A step name that matches nothing here is drawn as
  // a board action.
  if (Step == "entry") return "entry";
  if (Step.rfind("slot ", 0) == 0) return "slot";
  if (Step == "install ready_to_lock") return "ready-to-lock";
  if (Step == "ready-to-boot") return "ready-to-boot";
  if (Step == "S3 resume") return "resume";
  return "board";
}

// Any status other than EFI_SUCCESS counts, warnings included. The timeline counts and the row
// colours both rest on this test.
bool Failed(const Json &Call) { return Call["status"] != "EFI_SUCCESS"; }

// Opens html and body and leaves them open for the sections that follow; RenderHtml closes them.
// The k- classes match the results of PhaseKind, plus k-suspend, which Life passes itself.
void Head(Page &P) {
  const Json &R = P.R;
  P.O << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<title>boardsim: " << S(R["board"]["name"]) << "</title>\n<style>\n"
      << "body{font:14px/1.45 system-ui,sans-serif;margin:0 2em 3em;color:#1d232a;background:#fbfbfa}\n"
      << "h1{font-size:1.5em;margin:.8em 0 .2em}h2{font-size:1.2em;border-bottom:2px solid #d5d9de;margin-top:1.6em}\n"
      << "code,td.n{font-family:ui-monospace,monospace;font-size:12.5px}\n"
      << "nav a{margin-right:1em}\n"
      << "table{border-collapse:collapse;margin:.4em 0}td,th{padding:2px 8px;border-bottom:1px solid #e3e6ea;"
         "text-align:left;vertical-align:top}\n"
      << "th{background:#eef1f4}tr.bad td{background:#fdecec}tr.rule td{background:#fff6db}\n"
      << ".timeline{display:flex;flex-wrap:wrap;gap:6px;list-style:none;padding:0;margin:.6em 0}\n"
      << ".phase{flex:1 1 0;min-width:6.5em;overflow-wrap:anywhere;border-radius:6px;padding:6px "
         "8px;color:#fff;position:relative}\n"
      << ".phase a{color:#fff;font-weight:600;text-decoration:none}.phase small{display:block;opacity:.9}\n"
      << ".phase.failed{outline:3px solid #c62828;outline-offset:1px}.phase.skipped{opacity:.45}\n"
      << ".k-entry{background:#2e5d9f}.k-slot{background:#4f7f3a}.k-ready-to-lock{background:#8a5a00}"
         ".k-ready-to-boot{background:#6b3fa0}.k-suspend{background:#455a64}.k-resume{background:#00796b}"
         ".k-board{background:#7b8794}\n"
      << ".finding{border-left:4px solid #c62828;padding:2px 10px;margin:6px 0;background:#fff}\n"
      << ".finding.warn{border-color:#e0a100}.finding.info{border-color:#7b8794}\n"
      << "details{margin:.4em 0}summary{cursor:pointer;font-weight:600}\n"
      << ".outcome{font-size:1.05em}.ok{color:#2e7d32}.err{color:#c62828}\n"
      << "</style>\n</head>\n<body>\n";
}

void Heading(Page &P) {
  const Json &R = P.R;
  const Json &I = R["image"];
  P.O << "<header>\n<h1>Board " << S(R["board"]["name"]) << "</h1>\n";
  // An empty description gives no paragraph.
  if (!R["board"]["description"].get<std::string>().empty()) P.O << "<p>" << S(R["board"]["description"]) << "</p>\n";
  P.O << "<p><code>" << S(I["path"]) << "</code>, " << N(I["size"]) << " bytes loaded at " << Hx(I["loaded_at"])
      << ", entry <code>" << S(I["entry_routine"]) << "</code></p>\n";
  const Json &Out = R["outcome"];
  bool Completed = Out["result"] == "completed";
  P.O << "<p class=\"outcome\">Outcome: <b class=\"" << (Completed ? "ok" : "err") << "\">" << S(Out["result"])
      << "</b>";
  // Reason and source are optional: a completed run has neither, and a stop has a source only when
  // its line is known.
  if (Out.contains("reason")) P.O << " &mdash; " << S(Out["reason"]);
  if (Out.contains("source")) P.O << " at " << P.Source(Out["source"]);
  P.O << "; entry ";
  // The status is shown only after a return; otherwise the value in the report says nothing about
  // the run.
  if (R["entry"]["returned"].get<bool>())
    P.O << "returned <b class=\"" << (R["entry"]["status"] == "EFI_SUCCESS" ? "ok" : "err") << "\">"
        << S(R["entry"]["status"]) << "</b>";
  else
    P.O << "<b class=\"err\">did not return</b>";
  // The links must match the id of each section written further down; a renamed id breaks its link
  // without any error.
  P.O << "</p>\n</header>\n<nav><a href=\"#life\">Life</a><a href=\"#findings\">Findings</a>"
      << "<a href=\"#services\">Services</a><a href=\"#pcd-writes\">PCD writes</a>"
      << "<a href=\"#boot-script\">Boot script</a><a href=\"#record\">Record</a></nav>\n";
}

// A table of service calls [First, End).
void CallTable(Page &P, size_t First, size_t End) {
  // First and End index the whole list of calls, so a call has the same number in its step's table
  // as in the full table.
  const Json &Calls = P.R["services"];
  P.O << "<table>\n<tr><th>#</th><th>Service</th><th>Arguments</th><th>Status</th><th>Names</th><th>Caller</th></tr>\n";
  for (size_t i = First; i < End && i < Calls.size(); i++) {
    const Json &C = Calls[i];
    // The fault rule is tested first, so an injected failure is coloured as a rule and not as a
    // bad call.
    P.O << "<tr"
        << (C.contains("fault_rule") ? " class=\"rule\""
            : Failed(C)              ? " class=\"bad\""
                                     : "")
        << "><td class=\"n\">" << i << "</td><td><code>" << S(C["service"]) << "</code></td><td class=\"n\">";
    // For services whose name starts with "Pcd.", the first argument is printed in decimal and the
    // rest in hexadecimal: a token of 16 shows as 16, not as a hexadecimal number.
    bool Pcd = C["service"].get<std::string>().rfind("Pcd.", 0) == 0;
    bool Lead = true;
    for (const Json &A : C["args"]) {
      // A PCD token by its number, as everywhere else.
      P.O << (Lead ? "" : ", ") << (Pcd && Lead && A.is_number() ? N(A) : Hx(A));
      // Cleared after the first argument; it controls both the comma and the decimal token.
      Lead = false;
    }
    P.O << "</td><td>" << S(C["status"]);
    if (C.contains("fault_rule")) P.O << " <em>(fault rule " << N(C["fault_rule"]) << ")</em>";
    P.O << "</td><td>" << (C.contains("detail") ? S(C["detail"]) : "") << "</td><td>" << P.Caller(C) << "</td></tr>\n";
  }
  P.O << "</table>\n";
}

// The steps in order; an S3 resume is its suspend and its resume.
void Life(Page &P) {
  const Json &R = P.R;
  const Json &Calls = R["services"];
  P.O << "<section id=\"life\">\n<h2>Life</h2>\n<ol class=\"timeline\">\n";
  // Counts the S3 resume steps met so far: the n-th such step belongs to the n-th element of
  // s3_resumes. This holds only while both lists are in the order of the run.
  size_t Resume = 0;
  for (size_t i = 0; i < R["steps"].size(); i++) {
    const Json &Step = R["steps"][i];
    std::string Kind = PhaseKind(Step["step"]);
    size_t First = Step["calls"][0], End = Step["calls"][1];
    size_t Bad = 0;
    // Adds 1 for each failed call of the step; the second bound guards against a range longer than
    // the list.
    for (size_t c = First; c < End && c < Calls.size(); c++) Bad += Failed(Calls[c]);
    // Outlined when a guest run in it did not return, or the entry returned an error.
    bool RunFailed = Kind == "entry" && R["entry"]["returned"].get<bool>() && R["entry"]["status"] != "EFI_SUCCESS";
    // Adds to the entry's own check, so one run that did not return is enough to outline the
    // phase.
    for (const Json &G : Step["runs"]) RunFailed |= G["result"] != "returned";
    bool Skipped = !Step["ran"].get<bool>();
    // Writes one timeline box. Name is escaped here, but Small goes in as it is, so callers escape
    // it. Both boxes of an S3 resume link to the same step-i block.
    auto Item = [&](const std::string &K, const std::string &Name, const std::string &Small) {
      P.O << "<li class=\"phase k-" << K << (RunFailed ? " failed" : "") << (Skipped ? " skipped" : "")
          << "\" data-phase=\"" << K << "\"><a href=\"#step-" << i << "\">" << Escape(Name) << "</a><small>" << Small
          << "</small></li>\n";
    };
    // Gives, for example, "1 call" or "3 calls, 2 not EFI_SUCCESS"; a skipped step shows no
    // counts.
    std::string Counts = Skipped ? "did not run"
                                 : std::to_string(End - First) + (End - First == 1 ? " call" : " calls") +
                                       (Bad ? ", " + std::to_string(Bad) + " not EFI_SUCCESS" : "");
    if (Kind == "resume") {
      std::string Replayed;
      // When no resume was recorded for this step the box is still drawn, with an empty small
      // line.
      if (Resume < R["s3_resumes"].size())
        Replayed = std::to_string(R["s3_resumes"][Resume]["script"].size()) + " entries replayed";
      Resume++;
      Item("suspend", "suspend", "boot script kept");
      Item("resume", "resume", Escape(Replayed));
    } else {
      Item(Kind, Step["step"], Escape(Counts));
    }
  }
  P.O << "</ol>\n";
  // The second pass walks the same steps again, so the pairing with s3_resumes starts over.
  Resume = 0;
  for (size_t i = 0; i < R["steps"].size(); i++) {
    const Json &Step = R["steps"][i];
    size_t First = Step["calls"][0], End = Step["calls"][1];
    // The id uses the same index as the timeline link, so both loops must cover the steps alike.
    P.O << "<details id=\"step-" << i << "\"><summary>" << S(Step["step"]);
    if (Step.contains("note")) P.O << " &mdash; " << S(Step["note"]);
    P.O << "</summary>\n<ul>\n";
    for (const Json &G : Step["runs"]) {
      P.O << "<li><code>" << S(G["routine"]) << "</code> &rarr; " << S(G["result"]);
      if (G["result"] != "returned" && G.contains("reason")) P.O << ": " << S(G["reason"]);
      P.O << "</li>\n";
    }
    P.O << "</ul>\n";
    // A step without calls gets no table, not even a header row.
    if (End > First) CallTable(P, First, End);
    if (PhaseKind(Step["step"]) == "resume" && Resume < R["s3_resumes"].size()) {
      const Json &Res = R["s3_resumes"][Resume++];
      P.O << "<p>Replayed: " << Res["script"].size() << " boot-script entries; SMIs:";
      for (const Json &V : Res["smis"]) P.O << " " << Hx(V);
      P.O << "; registers not restored: " << Res["not_restored"].size() << "</p>\n";
    }
    P.O << "</details>\n";
  }
  P.O << "</section>\n";
}

// Html is written as it is, since it may hold links and code tags; callers escape the report's
// values with S, Hx, N or Source before they join them.
void Finding(Page &P, const char *Level, const std::string &Html) {
  P.O << "<div class=\"finding " << Level << "\">" << Html << "</div>\n";
}

// What went wrong or did not happen, and why.
void Findings(Page &P) {
  const Json &R = P.R;
  P.O << "<section id=\"findings\">\n<h2>Findings</h2>\n";
  size_t Count = 0;
  // Findings go through Add so that Count is right; "None." at the end depends on it. The level ""
  // keeps the red border of the style sheet, while "warn" and "info" change its colour.
  auto Add = [&](const char *Level, const std::string &Html) {
    Finding(P, Level, Html);
    Count++;
  };
  const Json &Out = R["outcome"];
  if (Out["result"] != "completed")
    Add("", "The run ended: " + S(Out["result"]) + (Out.contains("reason") ? " &mdash; " + S(Out["reason"]) : "") +
                (Out.contains("source") ? " at " + P.Source(Out["source"]) : ""));
  if (R["entry"]["returned"].get<bool>() && R["entry"]["status"] != "EFI_SUCCESS")
    Add("", "The entry returned " + S(R["entry"]["status"]) +
                (R["entry"]["image_unloaded"].get<bool>() ? "; the firmware unloaded the image" : ""));
  // contains is false for anything but an object, so a null memory_check is passed over.
  if (R["memory_check"].contains("findings"))
    for (const Json &F : R["memory_check"]["findings"])
      Add("", "Memory checker: " + S(F["kind"]) + " " + S(F["access"]) + " at " + Hx(F["address"]) + " by <code>" +
                  S(F["routine"]) + "</code>" + (F.contains("source") ? " " + P.Source(F["source"]) : "") + " in " +
                  S(F["region"]));
  for (const Json &F : R["fatal_stops"])
    Add("", "Fatal stop " + Hx(F["code"]) + " (module " + N(F["module"]) + ", check " + S(F["check"]) + ")" +
                (F.contains("caller") ? ", called from " + P.Caller(F) : ""));
  // Injected failures are listed as information, so that a reader can tell them from failures the
  // run produced itself.
  for (const Json &C : R["services"])
    if (C.contains("fault_rule"))
      Add("info", "Injected: <code>" + S(C["service"]) + "</code> answered " + S(C["status"]) + " by fault rule " +
                      N(C["fault_rule"]) + (C.contains("caller") ? ", called from " + P.Caller(C) : ""));
  for (const Json &F : R["fault_rules"])
    if (F["answered"].get<int>() == 0)
      Add("warn", "Fault rule " + N(F["rule"]) + " (<code>" + S(F["service"]) + "</code> &rarr; " + S(F["status"]) +
                      ") " +
                      (F["matched"].get<int>() == 0 ? "matched no call" : "answered no call (all it matched passed)"));
  // Setup stays in scope in the else branch. Null skips both findings; a failed read gives the
  // first; a successful read gives the second only when the variable is smaller than the size
  // offered, such as 100 bytes against 128.
  if (const Json &Setup = R["setup_read"]; !Setup.is_null() && !Setup["read"].get<bool>())
    Add("warn", "Setup counted as missing: " + S(Setup["status"]) + ", " + S(Setup["why"]));
  else if (!Setup.is_null() && Setup["variable_size"].is_number() &&
           Setup["variable_size"].get<uint64_t>() < Setup["offered"].get<uint64_t>())
    Add("warn", "Setup read short: " + S(Setup["why"]));
  // Only entries with "refused" are reported; accepted ones appear in the boot script section
  // alone.
  for (const Json &E : R["boot_script"])
    if (E.contains("refused"))
      Add("warn", "Boot-script " + S(E["name"]) + " at " + Hx(E["address"]) + " refused (" + S(E["status"]) +
                      "): " + S(E["refused"]) + "; missing from the resume");
  for (const Json &Hob : R["skipped_hobs"])
    Add("info",
        "Heap-buffer HOB " + N(Hob["hob"]) + " (handle " + Hx(Hob["handle"]) + ") left in place: " + S(Hob["why"]));
  for (const Json &B : R["still_allocated"])
    Add("info", "Still allocated: " + N(B["size"]) + " bytes of " + S(B["type"]) + " at " + Hx(B["address"]) +
                    (B.contains("caller") ? ", allocated by " + P.Caller(B) : ""));
  // Reached with a count of 0 only when none of the checks above added anything.
  if (!Count) P.O << "<p>None.</p>\n";
  P.O << "</section>\n";
}

void Services(Page &P) {
  P.O << "<section id=\"services\">\n<h2>Services (" << P.R["services"].size() << " calls)</h2>\n";
  // The full range, so calls made outside the steps are shown here too, though no step's table has
  // them.
  CallTable(P, 0, P.R["services"].size());
  P.O << "</section>\n";
}

void PcdWrites(Page &P) {
  const Json &W = P.R["pcd_writes"];
  P.O << "<section id=\"pcd-writes\">\n<h2>PCD writes (" << W.size() << ")</h2>\n";
  P.O << "<table>\n<tr><th>Operation</th><th>Token</th><th>Value</th><th>From</th></tr>\n";
  for (const Json &Pcd : W) {
    P.O << "<tr><td><code>" << S(Pcd["op"]) << "</code></td><td class=\"n\">" << N(Pcd["token"])
        << "</td><td class=\"n\">" << Hx(Pcd["value"]) << "</td><td>";
    // The source of a value is optional, so the last cell may stay empty. A mapping value is added
    // beside it when the report holds one.
    if (Pcd.contains("from")) P.O << S(Pcd["from"]["how"]);
    if (Pcd.contains("mapping_value")) P.O << " <em>(the mapping gives " << Hx(Pcd["mapping_value"]) << ")</em>";
    P.O << "</td></tr>\n";
  }
  P.O << "</table>\n";
  // The list of tokens not written appears only when it has elements.
  if (!P.R["pcd_skipped"].empty()) {
    P.O << "<p>Not written:</p>\n<ul>\n";
    for (const Json &Pcd : P.R["pcd_skipped"]) P.O << "<li>" << N(Pcd["token"]) << ": " << S(Pcd["why"]) << "</li>\n";
    P.O << "</ul>\n";
  }
  P.O << "</section>\n";
}

void BootScript(Page &P) {
  const Json &R = P.R;
  P.O << "<section id=\"boot-script\">\n<h2>Boot script (" << R["boot_script"].size() << " Write calls)</h2>\n";
  P.O << "<table>\n<tr><th>Opcode</th><th>Width</th><th>Address</th><th>Value / data, mask</th><th>Status</th></tr>\n";
  for (const Json &E : R["boot_script"]) {
    P.O << "<tr" << (E.contains("refused") ? " class=\"bad\"" : "") << "><td><code>" << S(E["name"])
        << "</code></td><td>" << E["width"].get<int>() << "-bit</td><td class=\"n\">" << Hx(E["address"])
        << (E.contains("pci") ? " (" + S(E["pci"]) + ")" : "") << "</td><td class=\"n\">";
    // An entry with a mask shows data and mask; the others show a value and a repeat count.
    // "value" and "count" are read only when there is no mask.
    if (E.contains("mask"))
      P.O << Hx(E["data"]) << ", " << Hx(E["mask"]);
    else
      P.O << Hx(E["value"]) << " &times; " << N(E["count"]);
    P.O << "</td><td>" << S(E["status"]);
    if (E.contains("refused")) P.O << ": " << S(E["refused"]);
    P.O << "</td></tr>\n";
  }
  P.O << "</table>\n";
  // The tables are numbered from 1, in the order of s3_resumes.
  for (size_t i = 0; i < R["s3_resumes"].size(); i++) {
    const Json &Res = R["s3_resumes"][i];
    P.O << "<h3>Replay at resume " << i + 1 << "</h3>\n<table>\n<tr><th>Entry</th><th>Writes</th></tr>\n";
    for (const Json &E : Res["script"]) {
      P.O << "<tr><td><code>" << S(E["name"]) << "</code> " << Hx(E["address"]) << "</td><td>";
      // Each write names its target decoded (a PCI function's register, a port, a chipset register).
      bool First = true;
      // One entry may expand into several writes, shown in one cell and separated by semicolons;
      // an entry with no writes leaves the cell empty.
      for (const Json &W : E["writes"]) {
        P.O << (First ? "" : "; ") << S(W["target"]) << " &larr; " << Hx(W["value"]);
        First = false;
      }
      P.O << "</td></tr>\n";
    }
    P.O << "</table>\n";
  }
  P.O << "</section>\n";
}

void Record(Page &P) {
  const Json &Rec = P.R["record"];
  P.O << "<section id=\"record\">\n<h2>Platform configuration record</h2>\n";
  // The section is closed before each early return, so the page stays well formed.
  if (Rec.is_null()) {
    P.O << "<p>Not published.</p>\n</section>\n";
    return;
  }
  P.O << "<p>At " << Hx(Rec["address"]) << (Rec.contains("pool_type") ? ", " + S(Rec["pool_type"]) : "") << "</p>\n";
  // With an error the fields below are not read and only the message is shown.
  if (Rec.contains("error")) {
    P.O << "<p>" << S(Rec["error"]) << "</p>\n</section>\n";
    return;
  }
  P.O << "<table>\n<tr><th>Field</th><th>Offset</th><th>Value</th><th>From</th></tr>\n";
  for (const Json &Slot : Rec["entry_points"])
    P.O << "<tr><td>slot " << Slot["slot"].get<int>() << "</td><td class=\"n\">" << Slot["offset"].get<int>()
        << "</td><td><code>" << S(Slot["routine"]) << "</code></td></tr>\n";
  // This offset is fixed text, unlike the other rows, which take theirs from the report, so a
  // change of the record's layout has to be made here as well.
  P.O << "<tr><td>SetupMissing</td><td class=\"n\">1510</td><td class=\"n\">" << N(Rec["setup_missing"])
      << "</td></tr>\n";
  // "From" names the first element of the field's "setup" list, for example "Setup [12]"; a field
  // without a known origin has an empty cell.
  for (const Json &F : Rec["config"])
    P.O << "<tr><td>" << S(F["name"]) << "</td><td class=\"n\">" << N(F["offset"]) << "</td><td class=\"n\">"
        << Hx(F["value"]) << "</td><td>"
        << (F.contains("from") ? "Setup [" + N(F["from"]["setup"][0]) + "]" : std::string()) << "</td></tr>\n";
  P.O << "</table>\n</section>\n";
}

// The page's parts in order.
constexpr void (*kPageSections[])(Page &) = {Head, Heading, Life, Findings, Services, PcdWrites, BootScript, Record};

}  // namespace

// Expects the report in its printed form, as BuildReport gives it: a value still wrapped in a mark
// would show as JSON text, or make N throw.
std::string RenderHtml(const Json &Report, const std::string &CoverageBase) {
  Page P{Report, CoverageBase, {}};
  // Head must run first because it opens the document; the sections then append to the same
  // stream, so the array's order is the page's order.
  for (auto *Section : kPageSections) Section(P);
  P.O << "</body>\n</html>\n";
  return P.O.str();
}

}  // namespace boardsim
