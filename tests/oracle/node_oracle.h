// Runs a reference implementation under node: one JSON case per line in, one
// JSON answer per line out, all cases in one process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaryn::oracle {

inline std::vector<nlohmann::json> run_node_oracle(const std::string& node, const std::string& script,
                                                   const std::vector<nlohmann::json>& cases) {
  const auto in_path = std::filesystem::temp_directory_path() /
                       ("oracle_in_" + std::to_string(::getpid()) + "_" +
                        std::filesystem::path(script).stem().string() + ".txt");
  {
    std::ofstream in(in_path);
    for (const auto& c : cases) in << c.dump() << '\n';
  }
  const std::string cmd = "'" + node + "' '" + script + "' < '" + in_path.string() + "'";
  std::vector<nlohmann::json> out;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) {
      line += buf;
      if (line.back() == '\n') {
        out.push_back(nlohmann::json::parse(line));
        line.clear();
      }
    }
    ::pclose(pipe);
  }
  std::filesystem::remove(in_path);
  return out;
}

}  // namespace tessaryn::oracle
