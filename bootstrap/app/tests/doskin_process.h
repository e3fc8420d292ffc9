// Runs the bundle's doskin as a real child process for the program tests:
// a private environment, separate standard output and standard error, an
// optional descriptor handed down at a chosen number, and a deadline.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvant::doskin_testing {

struct DoskinRun {
  int status = -1;       // exit status, or 128 + signal
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct HandedDescriptor {
  int parentFd = -1;  // our descriptor
  int childFd = -1;   // the number the child sees it under
};

// The bundle's doskin ($ORVANT_BUNDLE_CONTENTS/MacOS/doskin).
std::filesystem::path doskinPath();

// Runs doskin with `arguments` and exactly `environment`; kills it after
// `timeoutSeconds`. `watchErr`, when given, gets the standard error read so
// far each time more of it arrives, on the calling thread.
DoskinRun runDoskin(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                    std::optional<HandedDescriptor> handed = std::nullopt, double timeoutSeconds = 90,
                    const std::function<void(const std::string&)>& watchErr = {});

}  // namespace orvant::doskin_testing
