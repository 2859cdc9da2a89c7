// Test fixtures for the table of listed names.
#pragma once
#include <string>
#include <vector>
#include "listed_names.h"

// Lists the names with the hex digits under algorithm a, held as listed_add
// wants them: in that algorithm's text.
void list_names(listed_folder* f, algorithm a, const std::vector<std::string>& names, const std::string& hex);
