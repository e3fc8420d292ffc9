// brevix's command line.
//
// Every path that is not given is derived from one resources folder: by default
// the folder that holds the executable, else the "--resources" folder. A value
// option takes the next argument whatever it looks like; a repeated option
// overwrites the earlier one; parsing stops at the first error. "--help" and
// "-h" end parsing with the usage text.
//
// Thread: any; parsing has no shared state.
#ifndef ORVANT_ENGINE_APP_ENGINE_OPTIONS_H_
#define ORVANT_ENGINE_APP_ENGINE_OPTIONS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvant {

// File name of the vision library in the resources folder.
inline constexpr const char* kVisionLibraryFileName = "libtorvane.so";

// `what()` is the description: the error's text, or the usage text for `help`.
class EngineOptionsError : public std::runtime_error {
 public:
  enum class Kind { missingValue, invalidValue, unknownArgument, help };

  // `payload` is the option or the argument; empty for `help`.
  EngineOptionsError(Kind kind, std::string payload);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string description() const { return what(); }

 private:
  Kind kind_;
  std::string payload_;
};

struct EngineOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 5077;
  int64_t cameraIndex = 0;
  std::string modelID = "v25_mptask_coreml";
  std::filesystem::path resources;
  std::filesystem::path visionLibrary;
  std::filesystem::path taskModel;
  std::filesystem::path encoder;
  std::filesystem::path head;
  std::filesystem::path fixtureDirectory;
  bool selfTest = false;

  // Parses the full argument list, program path first. The resources default
  // is the folder of `executable` when given (brevix passes the file behind
  // /proc/self/exe), else of the first argument. Throws EngineOptionsError.
  static EngineOptions parse(const std::vector<std::string>& arguments,
                             const std::optional<std::filesystem::path>& executable = std::nullopt);

  // The usage text, lines joined by line feeds, no line feed after the last.
  static std::string usage();
};

}  // namespace orvant

#endif  // ORVANT_ENGINE_APP_ENGINE_OPTIONS_H_
