// What Python's csv module reads from a CSV file, the reader a writer's own
// scripts would use: the check that an export reads back as it was meant.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace tolvane::testing {

// The rows Python's csv.reader reads from `path` (UTF-8, newline=""), each a
// list of fields. Throws when python3 cannot run or cannot read the file.
inline core::Json python_csv_rows(const std::filesystem::path& path) {
    const std::string command =
        "python3 -c 'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", "
        "encoding=\"utf-8\")))))' '" +
        path.string() + "'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("cannot run python3");
    }
    char buffer[4096];
    for (std::size_t read = 0; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, read);
    }
    if (::pclose(pipe) != 0) {
        throw std::runtime_error("python3 could not read " + path.string() + ": " + output);
    }
    return core::Json::parse(output);
}

}  // namespace tolvane::testing
