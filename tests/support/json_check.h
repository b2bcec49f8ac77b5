// A strict JSON checker for the library's answers: true iff the text is exactly one JSON value
// (RFC 8259) in valid UTF-8, with no control character in a string, only the JSON escapes, and
// nothing but white space after the value.
#pragma once

#include <string>

bool json_valid(const std::string &text);
