/*
 * Checks how engine command-line options are parsed: defaults taken from the program's folder, how
 * values are read and which numbers are accepted, the error kind and message for each bad input,
 * and how a resources folder and relative or empty paths resolve. Each test goes through
 * EngineOptions::parse, mostly via a helper that supplies the program name and a fixed executable
 * path.
 */
#include "engine/app/engine_options.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvant {
namespace {

namespace fs = std::filesystem;

// Defaults are derived from this path's parent folder, which is kResources.
const fs::path kExecutable = "/opt/Orvant.app/Contents/Resources/brevix";
const fs::path kResources = "/opt/Orvant.app/Contents/Resources";

// Prepends the program name as the first argument, as on a real command line, so each test lists
// only options; the vector is taken by value, so the insert leaves the caller's copy alone.
EngineOptions parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "brevix");
  return EngineOptions::parse(arguments, kExecutable);
}

TEST(EngineOptionsTest, DefaultsComeFromTheExecutableFolder) {
  const EngineOptions options = parse({});
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 5077);
  EXPECT_EQ(options.cameraIndex, 0);
  EXPECT_EQ(options.modelID, "v25_mptask_coreml");
  EXPECT_EQ(options.resources, kResources);
  EXPECT_EQ(options.visionLibrary, kResources / "libtorvane.so");
  EXPECT_EQ(options.taskModel, kResources / "face_landmarker.task");
  EXPECT_EQ(options.encoder, kResources / "models/coreml/v25_mptask_encoder.mlmodelc");
  EXPECT_EQ(options.head, kResources / "models/coreml/v25_mptask_gru_head.mlmodelc");
  EXPECT_EQ(options.fixtureDirectory, kResources / "fixtures/selftest_synthetic");
  EXPECT_FALSE(options.selfTest);
}

TEST(EngineOptionsTest, RelativeProgramPathResolvesAgainstTheCurrentDirectory) {
  // With no executable path given, the first argument is used instead: it is joined to the current
  // directory and normalised, so cwd/bin/../Resources/brevix gives cwd/Resources.
  const EngineOptions options = EngineOptions::parse({"./bin/../Resources/brevix"});
  EXPECT_EQ(options.resources, (fs::current_path() / "Resources").lexically_normal());
}

TEST(EngineOptionsTest, EmptyPathsResolveToTheCurrentDirectory) {
  // An empty path must not stay relative: the vision library would then be
  // looked up on the loader's search path.
  const EngineOptions options = parse({"--vision-lib", "", "--resources", ""});
  EXPECT_EQ(options.visionLibrary, fs::current_path());
  EXPECT_EQ(options.resources, fs::current_path());
  // Paths derived from an empty resources folder are absolute as well, because the folder itself
  // became the current directory.
  EXPECT_TRUE(options.taskModel.is_absolute());
  EXPECT_EQ(options.taskModel, fs::current_path() / "face_landmarker.task");
}

TEST(EngineOptionsTest, ReadsValues) {
  // A leading plus and leading zeros are accepted, so +6000 and 0080 parse as numbers. Camera -0
  // reads as 0, while the error cases below reject port -0 because a port of zero is invalid.
  const EngineOptions options = parse({"--host", "localhost", "--port", "+6000", "--camera", "2", "--model-id", "m1",
                                       "--selftest", "--port", "0080", "--camera", "-0"});
  EXPECT_EQ(options.host, "localhost");
  EXPECT_EQ(options.port, 80);  // the repeated option wins
  EXPECT_EQ(options.cameraIndex, 0);
  EXPECT_EQ(options.modelID, "m1");
  EXPECT_TRUE(options.selfTest);
}

TEST(EngineOptionsTest, ValueOptionTakesTheNextArgumentWhateverItIs) {
  // Each value option takes the next argument as it stands, so --port and -h here are values, not
  // options, and the port keeps its default.
  const EngineOptions options = parse({"--host", "--port", "--model-id", "-h"});
  EXPECT_EQ(options.host, "--port");
  EXPECT_EQ(options.port, 5077);
  EXPECT_EQ(options.modelID, "-h");
}

TEST(EngineOptionsTest, PortAndCameraRanges) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    uint16_t wantPort;
    int64_t wantCamera;
  };
  // Port must lie in 1..65535, while the camera index spans the non-negative int64_t range, up to
  // 9223372036854775807.
  const Case kCases[] = {
      {"port_max", {"--port", "65535"}, 65535, 0},
      {"port_min", {"--port", "1"}, 1, 0},
      {"camera_large", {"--camera", "9223372036854775807"}, 5077, 9223372036854775807},
      {"camera_plus", {"--camera", "+3"}, 5077, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const EngineOptions options = parse(c.arguments);
    EXPECT_EQ(options.port, c.wantPort);
    EXPECT_EQ(options.cameraIndex, c.wantCamera);
  }
}

TEST(EngineOptionsTest, ErrorsNameTheOption) {
  using Kind = EngineOptionsError::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Kind wantKind;
    std::string wantText;
  };
  // Parsing stops at the first bad argument in order. In help_after_error the port error is
  // reported before --help is reached. In help, -h comes before --bogus, so help wins and the
  // error's description is the full usage text.
  const Case kCases[] = {
      {"port_zero", {"--port", "0"}, Kind::invalidValue, "--port has an invalid value"},
      {"port_minus_zero", {"--port", "-0"}, Kind::invalidValue, "--port has an invalid value"},
      {"port_too_large", {"--port", "70000"}, Kind::invalidValue, "--port has an invalid value"},
      {"port_negative", {"--port", "-5"}, Kind::invalidValue, "--port has an invalid value"},
      {"port_word", {"--port", "word"}, Kind::invalidValue, "--port has an invalid value"},
      {"port_empty", {"--port", ""}, Kind::invalidValue, "--port has an invalid value"},
      {"port_space", {"--port", " 80"}, Kind::invalidValue, "--port has an invalid value"},
      {"port_sign_only", {"--port", "+"}, Kind::invalidValue, "--port has an invalid value"},
      {"camera_negative", {"--camera", "-1"}, Kind::invalidValue, "--camera has an invalid value"},
      {"camera_suffix", {"--camera", "3x"}, Kind::invalidValue, "--camera has an invalid value"},
      {"camera_overflow", {"--camera", "9223372036854775808"}, Kind::invalidValue, "--camera has an invalid value"},
      {"port_last", {"--port"}, Kind::missingValue, "--port needs a value"},
      {"encoder_last", {"--selftest", "--encoder"}, Kind::missingValue, "--encoder needs a value"},
      {"unknown", {"--verbose"}, Kind::unknownArgument, "unknown argument: --verbose"},
      {"positional", {"extra"}, Kind::unknownArgument, "unknown argument: extra"},
      {"help_after_error", {"--port", "0", "--help"}, Kind::invalidValue, "--port has an invalid value"},
      {"help", {"--port", "80", "-h", "--bogus"}, Kind::help, EngineOptions::usage()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.arguments);
      ADD_FAILURE() << "no error";
    } catch (const EngineOptionsError& error) {
      EXPECT_EQ(error.kind(), c.wantKind);
      EXPECT_EQ(error.description(), c.wantText);
    }
  }
}

TEST(EngineOptionsTest, ResourcesFolderMovesThePathsNotGivenByName) {
  // The resources folder applies whatever the argument order: --encoder comes first yet keeps its
  // explicit path, and every path not given by name moves under /r.
  const EngineOptions options = parse({"--encoder", "/models/enc.mlmodelc", "--resources", "/r"});
  EXPECT_EQ(options.resources, fs::path("/r"));
  EXPECT_EQ(options.encoder, fs::path("/models/enc.mlmodelc"));
  EXPECT_EQ(options.visionLibrary, fs::path("/r/libtorvane.so"));
  EXPECT_EQ(options.taskModel, fs::path("/r/face_landmarker.task"));
  EXPECT_EQ(options.head, fs::path("/r/models/coreml/v25_mptask_gru_head.mlmodelc"));
  EXPECT_EQ(options.fixtureDirectory, fs::path("/r/fixtures/selftest_synthetic"));
}

TEST(EngineOptionsTest, PathsWithoutResourcesStayUnderTheExecutableFolder) {
  const EngineOptions options = parse({"--encoder", "enc.mlmodelc"});
  // A relative path given by name resolves against the current directory, not the executable
  // folder.
  EXPECT_EQ(options.encoder, fs::current_path() / "enc.mlmodelc");
  EXPECT_EQ(options.head, kResources / "models/coreml/v25_mptask_gru_head.mlmodelc");
  EXPECT_EQ(options.visionLibrary, kResources / "libtorvane.so");
}

TEST(EngineOptionsTest, UsageText) {
  // The usage text must match exactly, with no newline after its last line.
  EXPECT_EQ(EngineOptions::usage(),
            "brevix [options]\n"
            "  --host HOST             loopback host (default 127.0.0.1)\n"
            "  --port PORT             raw gaze service (default 5077)\n"
            "  --camera INDEX          camera index (default 0)\n"
            "  --resources DIR         packaged Resources directory\n"
            "  --vision-lib PATH       libtorvane.so\n"
            "  --task-model PATH       face_landmarker.task\n"
            "  --encoder PATH          compiled encoder .mlmodelc\n"
            "  --head PATH             compiled GRU head .mlmodelc\n"
            "  --fixture-dir DIR       synthetic self-test fixture\n"
            "  --selftest              model + native ABI headless check, then exit");
}

}  // namespace
}  // namespace orvant
