// The matching rule of WildCard written down step by step, recursing at every
// '*': the reference the fast matcher is compared with. Exponential on many
// stars; throws TooDeep past a depth of MaxDepth.
#pragma once
#include <string>

namespace wildcard_reference {

struct TooDeep {};

// Stars and question marks count in N as well as in P, so two patterns can be compared.
inline bool RefWildCard(std::string P, std::string N, bool namePartOnly, int maxDepth = 200, int depth = 0) {
  // The outermost call has depth 0; every recursive call adds one.
  if (depth > maxDepth) throw TooDeep{};
  if (namePartOnly) {
    size_t k = P.find_last_of("\\:");
    if (k != std::string::npos) P = P.substr(k + 1);
    k = N.find_last_of("\\:");
    if (k != std::string::npos) N = N.substr(k + 1);
  }
  // Only one trailing dot goes. A side with no dot gains ".*" if the other contains it: P "ab"
  // against N "x.*" becomes "ab.*". Recursive calls apply this again to the tails.
  if (!P.empty() && P.back() == '.') P.pop_back();
  else if (P.find('.') == std::string::npos && N.find(".*") != std::string::npos) P += ".*";
  if (!N.empty() && N.back() == '.') N.pop_back();
  else if (N.find('.') == std::string::npos && P.find(".*") != std::string::npos) N += ".*";
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  size_t i = 0, j = 0;
  bool r = true;
  while (r && i < P.size() && j < N.size()) {
    if ((P[i] == '*' && i + 1 == P.size()) || (N[j] == '*' && j + 1 == N.size())) {
      i = P.size();
      j = N.size();
    } else if (P[i] == '?' || N[j] == '?') {
      ++i, ++j;
    } else if (P[i] == '*') {
      if (++i == P.size()) {
        j = N.size();
      } else {
        bool any = false;
        // Tries each non-empty tail of N for the rest of P. With "*b" and "ab", k = 0 compares "b"
        // with "ab" and fails, k = 1 compares "b" with "b" and matches. The recursion settles the
        // whole remainder, so both indexes jump to the end.
        for (size_t k = j; k < N.size() && !any; ++k) any = RefWildCard(P.substr(i), N.substr(k), namePartOnly, maxDepth, depth + 1);
        if (any) i = P.size(), j = N.size();
        else r = false;
      }
    } else if (N[j] == '*') {
      if (++j == N.size()) {
        i = P.size();
      } else {
        bool any = false;
        for (size_t k = i; k < P.size() && !any; ++k) any = RefWildCard(P.substr(k), N.substr(j), namePartOnly, maxDepth, depth + 1);
        if (any) i = P.size(), j = N.size();
        else r = false;
      }
    } else if (up(P[i]) == up(N[j])) {
      ++i, ++j;
    } else {
      r = false;
    }
  }
  if (!r) return false;
  // One side is used up; what remains of the other may hold only stars, so "a" matches "a*" but
  // not "ab".
  if (i >= P.size()) return N.find_first_not_of('*', j) == std::string::npos;
  if (j >= N.size()) return P.find_first_not_of('*', i) == std::string::npos;
  return false;
}

}  // namespace wildcard_reference
