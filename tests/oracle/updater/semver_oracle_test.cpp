// Version parsing and precedence against node's semver package.
#include <gtest/gtest.h>

#include "integrations/updater/semver.h"
#include "oracle/node_oracle.h"

namespace tessaryn::updater {
namespace {

std::vector<std::string> samples() {
  std::vector<std::string> out = {
      "0.0.0", "0.1.61", "1.2.3", "1.2", "1", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+",
      "1.2.3-01", "1.2.3-0a", "1.2.3-a..b", "1.2.3-a.", "1.2.3+001", "1.2.3+a..b", "1.2.3-a_b", "1.2.3 -a",
      "1.2.3-alpha+", "a.b.c", "1.2.x", "-1.2.3", "1.-2.3", "1.2.3-\xC3\xA9", "9007199254740991.0.0",
  };
  const char* cores[] = {"0.1.60", "0.1.61", "0.1.62", "1.0.0", "1.10.0", "1.9.9", "2.0.0"};
  const char* pres[] = {"", "-alpha", "-alpha.1", "-alpha.beta", "-beta", "-beta.2", "-beta.11", "-rc.1", "-0", "-1.a",
                        "-a.1", "-A", "-a-b"};
  const char* builds[] = {"", "+1", "+2", "+10", "+a", "+1.a", "+0.0"};
  for (const char* c : cores)
    for (const char* p : pres)
      for (const char* b : builds) out.push_back(std::string(c) + p + b);
  return out;
}

TEST(SemverOracle, ValidityAndPrecedenceAgree) {
  const auto texts = samples();
  std::vector<nlohmann::json> cases;
  for (const auto& t : texts) cases.push_back({{"valid", t}});
  auto valid = oracle::run_node_oracle(TESSARYN_NODE, TESSARYN_SEMVER_ORACLE_SCRIPT, cases);
  ASSERT_EQ(valid.size(), texts.size());
  std::vector<std::pair<std::string, Version>> parsed;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ours = parse_version(texts[i]);
    EXPECT_EQ(ours.has_value(), !valid[i].is_null()) << texts[i];
    if (ours && !valid[i].is_null()) {
      EXPECT_EQ(version_text(*ours), texts[i]);
      parsed.emplace_back(texts[i], *ours);
    }
  }
  std::vector<nlohmann::json> pairs;
  std::vector<std::pair<std::size_t, std::size_t>> index;
  for (std::size_t i = 0; i < parsed.size(); i += 3)
    for (std::size_t j = 0; j < parsed.size(); j += 5) {
      pairs.push_back({{"compare", {parsed[i].first, parsed[j].first}}});
      index.emplace_back(i, j);
    }
  auto order = oracle::run_node_oracle(TESSARYN_NODE, TESSARYN_SEMVER_ORACLE_SCRIPT, pairs);
  ASSERT_EQ(order.size(), pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto c = compare_versions(parsed[index[k].first].second, parsed[index[k].second].second);
    const int ours = c < 0 ? -1 : c > 0 ? 1 : 0;
    EXPECT_EQ(ours, order[k].get<int>()) << pairs[k].dump();
  }
}

}  // namespace
}  // namespace tessaryn::updater
