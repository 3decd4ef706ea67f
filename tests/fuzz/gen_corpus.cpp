// Writes the query texts of the parser's test tables, one file each, as the fuzzer's seeds, plus a
// few deep and long texts near the parser's limits.
//   gen_corpus DIR
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cpp/adapters/gql/query_cases.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  std::vector<std::string> texts;
  for (const auto& c : korvane_gql_cases::kParseCases) texts.emplace_back(c.text);
  for (const auto& c : korvane_gql_cases::kErrorCases) texts.emplace_back(c.text);
  for (const auto& c : korvane_gql_cases::kBlockCases) texts.emplace_back(c.text);
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  texts.push_back("MATCH (n) RETURN " + repeat("(", 250) + "1" + repeat(")", 250));
  texts.push_back("MATCH (n) WHERE n.x = 0" + repeat(" OR n.x = 1", 300) + " RETURN n");
  texts.push_back("MATCH (a)" + repeat("-[r:T]->(b {k: [1, 'x']})", 60) + " RETURN a");
  texts.push_back("MATCH (n) WHERE " + repeat("EXISTS { MATCH (n {k: ", 40) + "1" + repeat("}) }", 40) + " RETURN n");
  int i = 0;
  for (const std::string& t : texts) {
    std::ofstream out(dir / ("seed_" + std::to_string(i++)), std::ios::binary);
    out.write(t.data(), static_cast<std::streamsize>(t.size()));
  }
  return 0;
}
