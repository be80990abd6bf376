// The JSON library as boardsim's files use it (the header precompiled for all of them). The
// writer of the documents boardsim writes (ordered_json: reports, board files, the differential's
// values) is compiled once, in Json.cpp, not again in every file that writes one.
#pragma once
#include <nlohmann/json.hpp>

extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template char *nlohmann::detail::to_chars<double>(char *First, const char *Last, double Value);
