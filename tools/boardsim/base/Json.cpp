/*
 * Holds the single instantiation of the templates that Json.h declares extern.
 */
#include "Json.h"

template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template char *nlohmann::detail::to_chars<double>(char *First, const char *Last, double Value);
