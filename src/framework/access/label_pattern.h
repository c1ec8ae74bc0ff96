// Window-label patterns: a case-sensitive glob over the whole label.
//   ?        any one character
//   *        any run of characters, the empty one included
//   [abc]    one of the listed characters; ranges as in [a-z]
//   [!abc]   any character but the listed ones
// A ']' right after '[' or '[!' is a member, not the end of the class.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::fw {

class LabelPattern {
 public:
  // The error names the fault, e.g. "unterminated character class".
  static std::expected<LabelPattern, std::string> parse(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

  friend bool operator==(const LabelPattern& a, const LabelPattern& b) { return a.source_ == b.source_; }

 private:
  struct Range {
    unsigned char first, last;
  };
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class };
    explicit Token(Kind k) : kind(k) {}
    Kind kind;
    char literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  bool matches_one(const Token& token, char c) const;

  std::string source_;
  std::vector<Token> tokens_;
};

}  // namespace tessaryn::fw
