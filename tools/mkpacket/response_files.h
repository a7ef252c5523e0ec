// Arguments kept in files: "@FILE" stands for the arguments FILE holds, so that a product's
// recipe can live in version control with its comments.
#pragma once

#include <string>
#include <vector>

// Replaces every "@FILE" argument by FILE's arguments: one per line, with the blanks around
// it dropped; blank lines and lines whose first character is '#' are passed over; a line
// "@OTHER" names another file, read in its turn. A file name that starts with '@' is written
// "./@NAME". Everything after a "--" is the updater's and is taken as it stands. False, with
// the reason in *error, when a file cannot be read or the files name each other in a loop.
bool expand_response_files(const std::vector<std::string>& args, std::vector<std::string>* out, std::string* error);
