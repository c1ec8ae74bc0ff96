/*
 * Compiles a window-label glob into a list of tokens and matches labels against it byte by byte.
 * Parsing reports malformed character classes, so matching works on well-formed tokens and cannot
 * fail. The URL patterns compile their components with the same parser.
 */
#include "framework/access/label_pattern.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tessaryn::fw {

std::expected<LabelPattern, std::string> LabelPattern::parse(std::string_view pattern) {
  LabelPattern out;
  out.source_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '?') {
      out.tokens_.emplace_back(Token::Kind::AnyOne);
      ++i;
    } else if (c == '*') {
      // Consecutive stars mean the same as one.
      if (out.tokens_.empty() || out.tokens_.back().kind != Token::Kind::AnyRun) {
        out.tokens_.emplace_back(Token::Kind::AnyRun);
      }
      ++i;
    } else if (c == '[') {
      Token token(Token::Kind::Class);
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        token.negated = true;
        ++j;
      }
      bool first = true;
      // While `first` is set, a ']' is read as a member, so "[]" runs off the end and is reported
      // as unterminated.
      while (j < pattern.size() && (first || pattern[j] != ']')) {
        first = false;
        const auto lo = static_cast<unsigned char>(pattern[j]);
        // A '-' makes a range only when a member follows it: "[a-]" lists 'a' and '-'.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          const auto hi = static_cast<unsigned char>(pattern[j + 2]);
          if (hi < lo) return std::unexpected(std::string("invalid range in character class"));
          token.ranges.push_back({lo, hi});
          j += 3;
        } else {
          token.ranges.push_back({lo, lo});
          ++j;
        }
      }
      if (j >= pattern.size()) return std::unexpected(std::string("unterminated character class"));
      out.tokens_.push_back(std::move(token));
      i = j + 1;
    } else {
      Token token(Token::Kind::Literal);
      token.literal = c;
      out.tokens_.push_back(std::move(token));
      ++i;
    }
  }
  return out;
}

bool LabelPattern::matches_one(const Token& token, char c) const {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.literal == c;
    case Token::Kind::AnyOne:
      return true;
    case Token::Kind::Class: {
      const auto u = static_cast<unsigned char>(c);
      const bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                                  [u](const Range& r) { return r.first <= u && u <= r.last; });
      return in != token.negated;
    }
    case Token::Kind::AnyRun:
      break;
  }
  return false;
}

bool LabelPattern::matches(std::string_view label) const {
  // Iterative wildcard match: on a mismatch, let the last star take one more
  // character and retry from there.
  std::size_t t = 0, s = 0;
  // A star_t equal to the token count means that no star has been seen yet.
  std::size_t star_t = tokens_.size(), star_s = 0;
  while (s < label.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      star_t = t++;
      star_s = s;
    } else if (t < tokens_.size() && matches_one(tokens_[t], label[s])) {
      ++t;
      ++s;
    } else if (star_t != tokens_.size()) {
      // Only the last star is retried. For "a*bc" on "abbc", the star first takes nothing, 'c'
      // fails against the second 'b', and the star then takes one 'b' so that "bc" fits the rest.
      t = star_t + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  return t == tokens_.size();
}

}  // namespace tessaryn::fw
