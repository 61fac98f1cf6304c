// Collects what is written to std::cerr while it lives. Not for use while
// other threads write to std::cerr.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace testsupport {

class CerrCapture {
public:
  CerrCapture() : old(std::cerr.rdbuf(text.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old); }
  CerrCapture(const CerrCapture &) = delete;
  CerrCapture &operator=(const CerrCapture &) = delete;
  std::string str() const { return text.str(); }

private:
  std::ostringstream text;
  std::streambuf *old;
};

} // namespace testsupport
