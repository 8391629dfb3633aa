#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrin::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs a program to completion with `input` on its standard input and extra environment variables.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& environment = {});

/// Path of a program built into the same folder as the running test.
std::filesystem::path built_program(const std::string& name);

}  // namespace kestrin::testing
