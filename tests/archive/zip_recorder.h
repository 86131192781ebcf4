// What the ZIP reader tests share: an event recorder and a reader of the
// files below a folder.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "archive/Qorunzip.h"

namespace ziptest {

struct ErrorCall {
  std::string FN, MsgEx;
  Integer ECode;
};

// Records a reader's begin, end and error events.
struct Recorder {
  explicit Recorder(TUnZIP& r) {
    r.OnBegin = [this](TObject*, const AnsiString& fn, Integer, bool&) { begins.push_back(fn); };
    r.OnEnd = [this](TObject*, const AnsiString& fn, bool pass) { ends.emplace_back(fn, pass); };
    r.OnError = [this](TObject*, const AnsiString& fn, const AnsiString& msgEx, const AnsiString&, Integer code) {
      errors.push_back({fn, msgEx, code});
    };
  }
  std::vector<Integer> Codes() const {
    std::vector<Integer> c;
    for (const ErrorCall& e : errors) c.push_back(e.ECode);
    return c;
  }
  int Passed() const {
    int n = 0;
    for (const auto& e : ends) n += e.second;
    return n;
  }
  std::vector<std::string> begins;
  std::vector<std::pair<std::string, bool>> ends;
  std::vector<ErrorCall> errors;
};

// Every file below root, by its path relative to root with '/'.
inline std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), root).generic_string()] = testutil::ReadFile(e.path());
  return files;
}

}  // namespace ziptest
