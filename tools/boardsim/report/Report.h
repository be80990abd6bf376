// The report of a run: built once as JSON (what --json prints) and rendered as text.
#pragma once
#include <string>

#include "Json.h"

namespace boardsim {

class Simulation;

nlohmann::ordered_json BuildReport(const Simulation &Run);
// The same with the marks of what the differential compares (ReportMarks.h) still on.
nlohmann::ordered_json BuildReportModel(const Simulation &Run);
std::string RenderText(const nlohmann::ordered_json &Report);
// The report as one self-contained web page; source lines link into the coverage pages in
// CoverageBase (as the page reaches them) when it is not empty.
std::string RenderHtml(const nlohmann::ordered_json &Report, const std::string &CoverageBase);

}  // namespace boardsim
