// The report's part on S3 resumes: the boot script as the resume replayed it, the software
// SMIs it raised, the registers that came back different and the settings made for resume only.
#pragma once
#include <ostream>

#include "Json.h"

namespace boardsim::report {

nlohmann::ordered_json S3ResumesJson();
// Nothing when the board made no resume.
void RenderS3Resumes(std::ostream &Out, const nlohmann::ordered_json &Resumes);

}  // namespace boardsim::report
