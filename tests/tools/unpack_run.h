// Runs the unpack tool and collects what it prints.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace unpacktest {

struct Result {
  int status;
  std::vector<std::string> lines;
};

// Runs unpack with the arguments (already quoted) inside folder dir.
inline Result Unpack(const std::string& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir + "' && '" UNPACK_PATH "' " + args + " 2>/dev/null";
  Result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  size_t b = 0;
  for (size_t e; (e = out.find('\n', b)) != std::string::npos; b = e + 1) r.lines.push_back(out.substr(b, e - b));
  return r;
}

}  // namespace unpacktest
